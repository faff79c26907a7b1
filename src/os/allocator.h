#pragma once

// How the C library's allocator treats large blocks in this process.
//
// By default glibc maps every block of 128 KiB or more on its own and unmaps it when it is freed,
// and raises that threshold only after such a block has been freed (to the freed block's size, at
// most 32 MiB, keeping twice that free at the heap's top). Until then each large block costs fresh
// pages, which the kernel must find, clear and fault in one by one: each of the first calls that
// carried a 10 MB document to a helper and its 17 MB answer back faulted in 8,500 to 14,500 pages
// (about 70 ms of a 420 ms call), until the threshold had risen. `keep_large_blocks` starts the process
// in the state glibc would adapt to: blocks up to 32 MiB come from the heap, and up to 64 MiB freed
// at its top stay for the next ones. Larger blocks are still mapped apart and given back.
//
// For the application's long-lived processes (the window's, the test host's), before their threads
// start; helpers that set their own allocator policy do not call it.

namespace corvexa::os {

// False when the C library refused a setting (another allocator, as under the sanitizers).
bool keep_large_blocks();

// Gives back to the system what the heaps keep free after large work: the free pages inside every
// heap, the main heap's top, and the top of the calling thread's heap, which glibc trims only when
// a free there finds the top above the trim threshold (64 MiB under `keep_large_blocks`, as large
// as a thread's heap: in effect never). A job that held hundreds of MiB calls it on its own thread
// as it ends, so that work admitted after it finds that memory free, not counted against the
// process by its cgroup. Costs a walk of the heaps' free blocks; never needed after small work.
void give_back_free_heap();

}  // namespace corvexa::os
