#include "images/budget.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "os/allocator.h"
#include "os/usable_memory.h"

namespace corvexa::images {

struct ImageAccount {
    bool job = false;
    bool slot = false;            // a slot job's, while the job runs
    bool refused_beside = false;  // refused memory while another slot job held some
    bool admitted = false;        // admitted for its whole peak: its room holds what its libraries take
    std::uint64_t held = 0;       // what the account's buffers take now
    std::uint64_t room = 0;       // what it may hold without asking again
    [[nodiscard]] std::uint64_t claim() const { return std::max(held, room); }
};

namespace {

// A job admitted for at least this much gives back what the heaps keep free of it as it ends: what it
// could leave behind is more than the reserve beside image work holds for the allocator's slack.
constexpr std::uint64_t kGiveBackAfter = 64ull << 20;

// How often a job that waits for room reads the memory again: what the cgroup allows also grows when
// the process's other work or its siblings give memory back, which no image job announces.
constexpr std::chrono::milliseconds kRecheck{250};

// Every account's claim (what it holds, or the room made for it when that is more) is counted in
// `committed`, which never passes the budget; the claims of slot jobs are also counted apart.
class Budget {
public:
    void take(ImageAccount& account, std::uint64_t bytes, bool buffer) {
        std::lock_guard lock(m_mutex);
        const std::uint64_t before = account.claim();
        account.held += bytes;
        const std::uint64_t extra = account.claim() - before;
        if (extra > 0 && (shut_out(account, before) || extra > free_room())) {
            account.held -= bytes;
            note_refusal(account);
            throw ImageMemoryExhausted();
        }
        m_held += bytes;
        if (buffer) m_buffers += bytes;
        grow(account, extra);
    }

    void give(ImageAccount& account, std::uint64_t bytes, bool buffer) noexcept {
        {
            std::lock_guard lock(m_mutex);
            const std::uint64_t before = account.claim();
            bytes = std::min(bytes, account.held);
            account.held -= bytes;
            m_held -= bytes;
            if (buffer) m_buffers -= std::min(bytes, m_buffers);
            shrink(account, before - account.claim());
        }
        m_freed.notify_all();
    }

    bool make_room(ImageAccount& account, std::uint64_t bytes) {
        std::unique_lock lock(m_mutex);
        // Work that holds nothing is admitted now: the budget follows what the process may use now.
        const bool admitted = account.held == 0 && account.room == 0;
        if (admitted) resize(lock);
        // Only a job that holds nothing may wait: whatever it waits for is held by jobs that never wait.
        const bool may_wait = account.job && admitted;
        for (;;) {
            // More than image work could take even with the budget to itself.
            if (bytes > (may_wait ? m_alone_limit : m_limit)) return false;
            const std::uint64_t target = account.held + bytes;
            if (target <= account.claim()) {
                account.room = std::max(account.room, target);
                return true;
            }
            const std::uint64_t before = account.claim();
            const std::uint64_t extra = target - before;
            // Work outside a job keeps no room: its buffers are counted when they are made.
            if (!account.job) return extra <= free_room();
            if (!shut_out(account, before) && extra <= free_room()) {
                // A job that runs alone takes all there is: its estimate may fall short of its run.
                const std::uint64_t taken = m_alone == &account ? free_room() : extra;
                account.room = before + taken;
                grow(account, taken);
                return true;
            }
            if (!may_wait) {
                note_refusal(account);
                return false;
            }
            m_freed.wait_for(lock, kRecheck);
            resize(lock);
        }
    }

    // A library's working memory in an admitted job: what of `bytes` the room still holds, counted.
    std::uint64_t take_within_room(ImageAccount& account, std::uint64_t bytes) {
        std::lock_guard lock(m_mutex);
        const std::uint64_t counted = std::min(bytes, account.room > account.held ? account.room - account.held : 0);
        account.held += counted;
        m_held += counted;
        return counted;
    }

    void admit(ImageAccount& account) {
        std::lock_guard lock(m_mutex);
        account.admitted = true;
    }

    std::optional<std::uint64_t> admitted_room(const ImageAccount& account) {
        std::lock_guard lock(m_mutex);
        if (!account.admitted) return std::nullopt;
        return account.room > account.held ? account.room - account.held : 0;
    }

    // What image work could take with the budget to itself, and what it is sized from.
    ImageAdmission alone() {
        std::unique_lock lock(m_mutex);
        resize(lock);
        return {false, m_alone_limit, m_sized_from, m_under_cgroup};
    }

    // Makes `account` a slot job's; one that is to run alone first waits for its turn (see budget.h).
    void enter_slot(ImageAccount& account, SlotShare share) {
        std::unique_lock lock(m_mutex);
        account.slot = true;
        if (share != SlotShare::Alone) return;
        const std::uint64_t ticket = m_next_alone++;
        m_alone_queue.push_back(ticket);
        m_freed.wait(lock, [&] {
            return m_alone_queue.front() == ticket && m_alone == nullptr && m_slot_claims == account.claim();
        });
        m_alone_queue.pop_front();
        m_alone = &account;
    }

    [[nodiscard]] bool refused_beside(const ImageAccount& account) {
        std::lock_guard lock(m_mutex);
        return account.refused_beside;
    }

    void outgrown(ImageAccount& account) {
        std::lock_guard lock(m_mutex);
        if (account.slot) account.refused_beside = true;
    }

    [[nodiscard]] bool runs_alone(const ImageAccount& account) {
        std::lock_guard lock(m_mutex);
        return m_alone == &account;
    }

    // Whether the job was admitted for so much that it gives back the heap it leaves as it ends.
    [[nodiscard]] bool leaves_heap(const ImageAccount& account) {
        std::lock_guard lock(m_mutex);
        return account.admitted && account.room >= kGiveBackAfter;
    }

    void end_room(ImageAccount& account) {
        {
            std::lock_guard lock(m_mutex);
            const std::uint64_t before = account.claim();
            account.room = 0;
            account.admitted = false;
            shrink(account, before - account.claim());
            // What the job's buffers hold after it ended no longer counts as a slot job's.
            if (account.slot) m_slot_claims -= account.claim();
            account.slot = false;
            if (m_alone == &account) m_alone = nullptr;
        }
        m_freed.notify_all();
    }

    ImageBudgetUse use() {
        std::lock_guard lock(m_mutex);
        return {m_held, m_committed};
    }

    // What the budget would admit work to now.
    std::uint64_t limit() {
        std::unique_lock lock(m_mutex);
        resize(lock);
        return m_limit;
    }
    void set_elsewhere(std::function<std::uint64_t()> held) {
        std::lock_guard lock(m_mutex);
        m_elsewhere = std::move(held);
    }
    std::optional<std::uint64_t> set_fixed(std::optional<std::uint64_t> bytes) {
        std::lock_guard lock(m_mutex);
        if (bytes) m_limit = m_alone_limit = m_sized_from = *bytes, m_under_cgroup = false;
        return std::exchange(m_fixed, bytes);
    }

    std::uint64_t restart_peak() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_peak, m_committed);
    }

private:
    // A slot job that holds nothing gets no memory while a job runs alone or waits to.
    [[nodiscard]] bool shut_out(const ImageAccount& account, std::uint64_t claim) const {
        return account.slot && claim == 0 && m_alone != &account && (m_alone != nullptr || !m_alone_queue.empty());
    }
    void note_refusal(ImageAccount& account) const {
        if (account.slot && (m_slot_claims > account.claim() || m_alone != nullptr || !m_alone_queue.empty())) {
            account.refused_beside = true;
        }
    }
    void grow(const ImageAccount& account, std::uint64_t bytes) {
        m_committed += bytes;
        if (account.slot) m_slot_claims += bytes;
        m_peak = std::max(m_peak, m_committed);
    }
    void shrink(const ImageAccount& account, std::uint64_t bytes) {
        m_committed -= bytes;
        if (account.slot) m_slot_claims -= bytes;
    }

    [[nodiscard]] std::uint64_t free_room() const { return m_committed < m_limit ? m_limit - m_committed : 0; }

    // Sizes the budget from what the process may use now, read without the lock held. The cgroup's
    // use includes what image work holds, which the budget is a total of: it is added back. What it
    // holds for certain is its buffers (a library's working memory is counted before the library
    // takes it), which sizes the budget work is admitted to now; the slot jobs hold at most what they
    // claim, and give it back when they end, which sizes what the budget could be then (memory held
    // outside the slots may never come back, and is not counted on).
    void resize(std::unique_lock<std::mutex>& lock) {
        if (m_fixed) return;
        const auto elsewhere_of = m_elsewhere;
        lock.unlock();
        const os::UsableMemory memory = os::usable_memory();
        const std::uint64_t elsewhere = elsewhere_of ? elsewhere_of() : 0;
        lock.lock();
        if (m_fixed) return;
        m_limit = image_budget_for(memory, m_buffers + elsewhere);
        m_alone_limit = std::max(m_limit, image_budget_for(memory, m_buffers + elsewhere + m_slot_claims));
        // Version 1 writes "no limit" as a huge number.
        m_under_cgroup = memory.cgroup_limit && *memory.cgroup_limit < memory.physical;
        m_sized_from = m_under_cgroup ? *memory.cgroup_limit : memory.physical;
    }

    std::mutex m_mutex;
    std::condition_variable m_freed;
    std::uint64_t m_limit = image_budget_for(os::usable_memory(), 0);
    std::uint64_t m_alone_limit = m_limit;  // what the budget could be once every job has ended
    std::uint64_t m_sized_from = 0;         // the limit or physical memory the budget was sized from
    bool m_under_cgroup = false;
    std::optional<std::uint64_t> m_fixed;  // set by a test
    std::function<std::uint64_t()> m_elsewhere;  // called without the lock
    std::uint64_t m_committed = 0;
    std::uint64_t m_held = 0;
    std::uint64_t m_buffers = 0;  // of `m_held`, what the allocator handed out
    std::uint64_t m_peak = 0;
    std::uint64_t m_slot_claims = 0;        // what slot jobs claim, of `m_committed`
    const ImageAccount* m_alone = nullptr;  // the slot job that runs alone now
    std::uint64_t m_next_alone = 0;
    std::deque<std::uint64_t> m_alone_queue;  // the jobs waiting to run alone, in turn
};

// Never destroyed: buffers of static lifetime may give their bytes back after main returns.
Budget& budget() {
    static Budget* const instance = new Budget;
    return *instance;
}

const std::shared_ptr<ImageAccount>& loose_account() {
    static const auto* const instance = new std::shared_ptr<ImageAccount>(std::make_shared<ImageAccount>());
    return *instance;
}

thread_local std::shared_ptr<ImageAccount> t_account;

std::mutex& heap_release_mutex() {
    static std::mutex instance;
    return instance;
}

std::function<void()>& heap_release() {
    static auto* const instance = new std::function<void()>(os::give_back_free_heap);
    return *instance;
}

}  // namespace

namespace budget_detail {

std::shared_ptr<ImageAccount> current_account() { return t_account ? t_account : loose_account(); }
void take(ImageAccount& account, std::size_t bytes, bool buffer) { budget().take(account, bytes, buffer); }
void give(ImageAccount& account, std::size_t bytes, bool buffer) noexcept { budget().give(account, bytes, buffer); }

}  // namespace budget_detail

bool make_image_room(std::uint64_t bytes) { return budget().make_room(*budget_detail::current_account(), bytes); }

ImageAdmission admit_image_work(std::uint64_t bytes) {
    const auto account = budget_detail::current_account();
    if (budget().make_room(*account, bytes)) {
        if (account->job) budget().admit(*account);
        return {true};
    }
    return budget().alone();
}

std::optional<std::uint64_t> admitted_image_room() { return budget().admitted_room(*budget_detail::current_account()); }

ImageBudgetUse image_budget_use() { return budget().use(); }

std::uint64_t restart_image_budget_peak() { return budget().restart_peak(); }

std::uint64_t process_image_budget() { return budget().limit(); }

void set_image_memory_elsewhere(std::function<std::uint64_t()> held) { budget().set_elsewhere(std::move(held)); }

std::uint64_t image_memory_reserve(std::uint64_t limit) { return std::max<std::uint64_t>(64ull << 20, limit / 16); }

std::uint64_t image_budget_for(const os::UsableMemory& memory, std::uint64_t held) {
    const std::uint64_t half = memory.physical / 2;
    if (!memory.cgroup_room || !memory.cgroup_limit) return half;
    // A limit above the physical memory (version 1 writes "no limit" as a huge number) reserves as
    // the physical memory would.
    const std::uint64_t reserve = image_memory_reserve(std::min(*memory.cgroup_limit, memory.physical));
    const std::uint64_t room = *memory.cgroup_room > UINT64_MAX - held ? UINT64_MAX : *memory.cgroup_room + held;
    return std::min(half, room > reserve ? room - reserve : 0);
}

std::uint64_t largest_image_budget() { return os::usable_memory().physical / 2; }

ScopedImageBudget::ScopedImageBudget(std::uint64_t bytes) : m_previous(budget().set_fixed(bytes)) {}
ScopedImageBudget::~ScopedImageBudget() {
    (void)budget().set_fixed(m_previous);
    (void)budget().limit();
}

ImageScratch::ImageScratch(std::uint64_t bytes) : m_bytes(bytes) {
    auto account = budget_detail::current_account();
    if (budget().admitted_room(*account)) {
        m_bytes = budget().take_within_room(*account, bytes);
        m_account = std::move(account);
        return;
    }
    try {
        budget().take(*account, bytes, false);
    } catch (const ImageMemoryExhausted&) {
        return;
    }
    m_account = std::move(account);
}

ImageScratch::~ImageScratch() {
    if (m_account) budget().give(*m_account, m_bytes, false);
}

ImageAccountScope::ImageAccountScope() : m_previous(std::move(t_account)) {
    t_account = std::make_shared<ImageAccount>();
    t_account->job = true;
}

ImageAccountScope::ImageAccountScope(SlotShare share) : ImageAccountScope() { budget().enter_slot(*t_account, share); }

void note_image_job_outgrown() { budget().outgrown(*budget_detail::current_account()); }

bool image_job_runs_alone() { return budget().runs_alone(*budget_detail::current_account()); }

bool ImageAccountScope::refused_beside_others() const { return budget().refused_beside(*t_account); }

ScopedHeapRelease::ScopedHeapRelease(std::function<void()> release) {
    std::lock_guard lock(heap_release_mutex());
    m_previous = std::exchange(heap_release(), std::move(release));
}

ScopedHeapRelease::~ScopedHeapRelease() {
    std::lock_guard lock(heap_release_mutex());
    heap_release() = std::move(m_previous);
}

ImageAccountScope::~ImageAccountScope() {
    // Before the job's room ends: a job waiting for that room reads the memory again once it has,
    // and must find what this job's heap kept given back, or it would be refused the room it fit in
    // when it was queued.
    if (budget().leaves_heap(*t_account)) {
        std::lock_guard lock(heap_release_mutex());
        heap_release()();
    }
    budget().end_room(*t_account);
    t_account = std::move(m_previous);
}

}  // namespace corvexa::images
