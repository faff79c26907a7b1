#include "os/allocator.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>

namespace corvexa::os {

namespace {

// glibc's own ceiling for its adaptive threshold on 64-bit systems, and the top it then keeps.
constexpr int kLargestHeapBlock = 32 << 20;
constexpr int kKeptTop = 2 * kLargestHeapBlock;
// A free of at least glibc's consolidation threshold (64 KiB) makes it look at its heap's top.
constexpr std::size_t kTrimProbe = 128 << 10;

std::atomic<bool> g_keeps_large_blocks{false};

}  // namespace

bool keep_large_blocks() {
    // Setting either turns glibc's adaptation off; both are set to where it would have ended.
    const bool threshold = ::mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock) == 1;
    const bool trim = ::mallopt(M_TRIM_THRESHOLD, kKeptTop) == 1;
    g_keeps_large_blocks = threshold && trim;
    return threshold && trim;
}

void give_back_free_heap() {
    // `malloc_trim` gives back the free pages of every heap and the main heap's top, but no thread
    // heap's top: a free on this thread does, while the threshold is low. Under glibc's own adaptive
    // policy the threshold is left alone (setting it ends the adaptation).
    if (g_keeps_large_blocks) {
        ::mallopt(M_TRIM_THRESHOLD, int(kTrimProbe));
        // Through a volatile, so that the compiler keeps the pair it could otherwise drop.
        void* volatile probe = std::malloc(kTrimProbe);
        std::free(probe);
        ::mallopt(M_TRIM_THRESHOLD, kKeptTop);
    }
    ::malloc_trim(0);
}

}  // namespace corvexa::os
