#pragma once

// The memory of all image work in the process: one budget that every image buffer is counted
// against, whichever job makes it. Each decode is already held to 512 MiB, but the command pool
// runs many jobs side by side, and one job makes several buffers (the decoded image, a converted
// copy, the output), so the sum has to be bounded too.
//
// Work is counted per account: every image job has one (see jobs.h), work outside a job shares one.
// An account holds what its buffers take now and may hold room beyond that, made ahead of a
// buffer. Room is made before a buffer is allocated, from what an image's header says it will take:
//  - the first room a job asks for, while it holds nothing, may wait until other jobs give memory
//    back; a job that already holds memory never waits (two jobs that each held memory and waited
//    for the other's would wait for ever), it fails instead;
//  - room that the whole budget could never give fails at once.
// A buffer allocated beyond its account's room takes what is free without waiting, and the
// allocation throws `ImageMemoryExhausted` when too little is.
//
// Jobs run in the process's slots (jobs.h) must not fail only because they ran beside each other:
// a slot job that is refused memory while another slot job holds some is marked so, and when it
// then fails, it gives back everything it holds and is run again from the start with the budget
// to itself (`SlotShare::Alone`). A job that is to run alone waits, in turn, until no other slot
// job holds memory; while it waits or runs, other slot jobs that hold nothing wait for their first
// room and any other slot job's buffer is refused (that job is then run alone later in its turn).
// This cannot deadlock: a job waiting to run alone holds nothing, waits only for jobs that hold
// memory, and those never wait; a job running alone waits for nothing. What it is refused then,
// it would be refused by any order of the jobs, so it fails. Memory held outside the slots (work
// outside a job, buffers that outlived their job) is never waited for, as it may never come back.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "os/usable_memory.h"

namespace corvexa::images {

// What all image buffers of the process may take together, and the working memory of the encoders
// and the resampler beside them, sized from what the process may use (os/usable_memory.h) whenever
// work that holds nothing asks for its first room, so that a limit, and what the process and its
// siblings use under it, is followed while the process runs:
//  - without a cgroup limit, half the physical memory (the other half stays for the rest of the
//    process and the machine);
//  - under one, what the cgroup still allows (its clean file cache counted as free) less a reserve
//    for the rest of the process (`image_memory_reserve`), and at most half the physical memory.
//    What image buffers hold already is added back, as the cgroup counts it as used. There is no
//    floor: a budget above what the cgroup allows lets the kernel kill the whole process at the
//    limit, terminals and sessions with it.
// A job asks at its start for the room its whole peak takes (job_memory.h, measured per kind of
// job): the budget then holds what the encoders take beside the buffers, which it cannot see.
// Whether a job could ever fit is judged more kindly than whether it fits now: the cgroup's use
// counts the working memory of jobs that run, which the budget only knows as their room; a job that
// could fit once they end waits for them, one that could not even then is refused at once.
[[nodiscard]] std::uint64_t image_budget_for(const os::UsableMemory& memory, std::uint64_t held);
// What stays for the rest of the process under a cgroup limit of `limit` bytes: a sixteenth of it, at
// least 64 MiB (the allocator's slack, the files the job writes until they reach the disk, and
// whatever the page and its other commands take meanwhile).
[[nodiscard]] std::uint64_t image_memory_reserve(std::uint64_t limit);
// What image work holds outside this process that its memory cgroup counts as used (the image
// helpers' own memory, idle ones included, which the pool can end), read whenever the budget is
// sized: it is added back as the buffers are. Unset, nothing.
void set_image_memory_elsewhere(std::function<std::uint64_t()> held);
// The budget now, as work admitted now would find it.
[[nodiscard]] std::uint64_t process_image_budget();
// The most the budget can be on this machine (with no cgroup limit): a helper process that draws for
// image work is started with this cap and told each time what it may take then.
[[nodiscard]] std::uint64_t largest_image_budget();

// Sets the budget to `bytes` while it lives, whatever the memory (tests run image work near the
// limits on a small budget). Only while no image work holds memory.
class ScopedImageBudget {
public:
    explicit ScopedImageBudget(std::uint64_t bytes);
    ~ScopedImageBudget();
    ScopedImageBudget(const ScopedImageBudget&) = delete;
    ScopedImageBudget& operator=(const ScopedImageBudget&) = delete;

private:
    std::optional<std::uint64_t> m_previous;
};

struct ImageAccount;

// Thrown by the allocator of image buffers when the budget has no room for a buffer.
struct ImageMemoryExhausted : std::bad_alloc {
    const char* what() const noexcept override { return "image memory budget exhausted"; }
};

// Makes room for `bytes` more in the calling thread's account (see above). False when there is none.
[[nodiscard]] bool make_image_room(std::uint64_t bytes);

// The first room of a job, for its whole peak: as `make_image_room`, and when there is none, what
// image work could take with the budget to itself and the limit it is sized from, for the job's
// refusal to name.
struct ImageAdmission {
    bool ok = false;
    std::uint64_t most = 0;            // what image work may take alone
    std::uint64_t limit = 0;           // the cgroup's limit, or else the physical memory
    bool under_cgroup = false;
};
[[nodiscard]] ImageAdmission admit_image_work(std::uint64_t bytes);

// The room the calling job was admitted for (by `admit_image_work`) that
// its buffers do not hold yet; none for work that was not admitted. An admitted job's decoder
// decodes within it, and a library's working memory (`ImageScratch`) is drawn from it.
[[nodiscard]] std::optional<std::uint64_t> admitted_image_room();

// What the buffers of all accounts hold now, and what is promised to accounts on top, in bytes.
struct ImageBudgetUse {
    std::uint64_t held = 0;
    std::uint64_t committed = 0;  // held plus room not yet used
};
[[nodiscard]] ImageBudgetUse image_budget_use();

// The most `committed` has been since the previous call (or the start), and starts over from now.
[[nodiscard]] std::uint64_t restart_image_budget_peak();

namespace budget_detail {
std::shared_ptr<ImageAccount> current_account();
// `buffer`: memory the allocator hands out (it is there once made), else a library's working memory
// counted ahead of its allocations.
void take(ImageAccount& account, std::size_t bytes, bool buffer = true);  // throws ImageMemoryExhausted
void give(ImageAccount& account, std::size_t bytes, bool buffer = true) noexcept;
}  // namespace budget_detail

// The allocator of image buffers: each buffer is counted against the account of the thread that
// made it, and given back to that account when freed, wherever that happens.
template <class T>
class BudgetAllocator {
public:
    using value_type = T;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_copy_assignment = std::false_type;
    using propagate_on_container_swap = std::true_type;
    using is_always_equal = std::false_type;

    BudgetAllocator() : m_account(budget_detail::current_account()) {}
    template <class U>
    BudgetAllocator(const BudgetAllocator<U>& other) noexcept : m_account(other.account()) {}

    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T)) throw ImageMemoryExhausted();
        budget_detail::take(*m_account, n * sizeof(T));
        try {
            return std::allocator<T>().allocate(n);
        } catch (...) {
            budget_detail::give(*m_account, n * sizeof(T));
            throw;
        }
    }
    void deallocate(T* p, std::size_t n) noexcept {
        std::allocator<T>().deallocate(p, n);
        budget_detail::give(*m_account, n * sizeof(T));
    }
    // A copy is made by the thread that copies, so it counts against that thread's account.
    BudgetAllocator select_on_container_copy_construction() const { return {}; }

    const std::shared_ptr<ImageAccount>& account() const noexcept { return m_account; }
    template <class U>
    bool operator==(const BudgetAllocator<U>& other) const noexcept {
        return m_account == other.account();
    }

private:
    std::shared_ptr<ImageAccount> m_account;
};

using Samples = std::vector<std::uint8_t, BudgetAllocator<std::uint8_t>>;

// Memory that a library takes by itself for one piece of work (an encoder's working memory and its
// output, a resampler's intermediate rows), counted against the calling thread's account while the
// object lives, as a buffer of that size would be: without waiting, from the room made for the job
// or else from what the budget has free. `ok` is false, and nothing is counted, when there is too
// little; the work must then not start. In a job admitted for its whole peak, whose estimate holds
// this memory beside the job's buffers, it is drawn from the admitted room only, never beyond it:
// the job is not refused later for memory it was admitted with.
class ImageScratch {
public:
    explicit ImageScratch(std::uint64_t bytes);
    ~ImageScratch();
    ImageScratch(const ImageScratch&) = delete;
    ImageScratch& operator=(const ImageScratch&) = delete;
    [[nodiscard]] bool ok() const { return m_account != nullptr; }

private:
    std::shared_ptr<ImageAccount> m_account;
    std::uint64_t m_bytes = 0;
};

// A job admitted for a large room (64 MiB or more) gives back, on its own thread as it ends and
// before its room ends, the memory the allocator keeps free after it (os::give_back_free_heap): the
// cgroup counts that kept heap as used, and a job that waited for the room would otherwise find
// less of it than it fit in alone when it was queued. A test sets what is called instead while
// this lives.
class ScopedHeapRelease {
public:
    explicit ScopedHeapRelease(std::function<void()> release);
    ~ScopedHeapRelease();
    ScopedHeapRelease(const ScopedHeapRelease&) = delete;
    ScopedHeapRelease& operator=(const ScopedHeapRelease&) = delete;

private:
    std::function<void()> m_previous;
};

// How a job that holds one of the process's slots shares the budget with the other slot jobs.
enum class SlotShare {
    Beside,  // with whatever else runs
    Alone,   // with the budget to itself among the slot jobs (waits for its turn first)
};

// Marks the calling slot job as one whose run outgrew its admission (its helper was ended by the
// kernel for want of memory, or an allocation failed at the room it was given): when it fails, it is
// run again alone, as a job refused memory beside others is.
void note_image_job_outgrown();
// Whether the calling job runs alone among the slot jobs (`SlotShare::Alone`, its turn come). Such a
// job's admission takes the whole room the budget has then, not only its estimate: nothing else can
// run beside it, and its run shows what it really needs.
[[nodiscard]] bool image_job_runs_alone();

// Runs the calling thread's image work under a job account of its own until it is destroyed: the
// room made for the job ends with it, buffers that outlive it still count until they are freed.
// Constructed with a `SlotShare`, the account is that of a slot job (see above).
class ImageAccountScope {
public:
    ImageAccountScope();
    explicit ImageAccountScope(SlotShare share);
    ~ImageAccountScope();
    ImageAccountScope(const ImageAccountScope&) = delete;
    ImageAccountScope& operator=(const ImageAccountScope&) = delete;
    // True when the job was refused memory while another slot job held some, or its run outgrew
    // what it was admitted for (`note_image_job_outgrown`).
    [[nodiscard]] bool refused_beside_others() const;

private:
    std::shared_ptr<ImageAccount> m_previous;
};

}  // namespace corvexa::images
