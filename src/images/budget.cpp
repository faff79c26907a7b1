#include "images/budget.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace corvexa::images {

struct ImageAccount {
    bool job = false;
    std::uint64_t held = 0;  // what the account's buffers take now
    std::uint64_t room = 0;  // what it may hold without asking again
    [[nodiscard]] std::uint64_t claim() const { return std::max(held, room); }
};

namespace {

// Every account's claim (what it holds, or the room made for it when that is more) is counted in
// `committed`, which never passes the budget.
class Budget {
public:
    void take(ImageAccount& account, std::uint64_t bytes) {
        std::lock_guard lock(m_mutex);
        const std::uint64_t before = account.claim();
        account.held += bytes;
        const std::uint64_t extra = account.claim() - before;
        if (extra > kProcessImageBudget - m_committed) {
            account.held -= bytes;
            throw ImageMemoryExhausted();
        }
        m_committed += extra;
        m_held += bytes;
    }

    void give(ImageAccount& account, std::uint64_t bytes) noexcept {
        {
            std::lock_guard lock(m_mutex);
            const std::uint64_t before = account.claim();
            bytes = std::min(bytes, account.held);
            account.held -= bytes;
            m_held -= bytes;
            m_committed -= before - account.claim();
        }
        m_freed.notify_all();
    }

    bool make_room(ImageAccount& account, std::uint64_t bytes) {
        if (bytes > kProcessImageBudget) return false;
        std::unique_lock lock(m_mutex);
        // Only a job that holds nothing may wait: whatever it waits for is held by jobs that never wait.
        const bool may_wait = account.job && account.held == 0 && account.room == 0;
        for (;;) {
            const std::uint64_t target = account.held + bytes;
            if (target <= account.claim()) {
                account.room = std::max(account.room, target);
                return true;
            }
            const std::uint64_t extra = target - account.claim();
            // Work outside a job keeps no room: its buffers are counted when they are made.
            if (!account.job) return extra <= kProcessImageBudget - m_committed;
            if (extra <= kProcessImageBudget - m_committed) {
                account.room = target;
                m_committed += extra;
                return true;
            }
            if (!may_wait) return false;
            m_freed.wait(lock);
        }
    }

    void end_room(ImageAccount& account) {
        {
            std::lock_guard lock(m_mutex);
            const std::uint64_t before = account.claim();
            account.room = 0;
            m_committed -= before - account.claim();
        }
        m_freed.notify_all();
    }

    ImageBudgetUse use() {
        std::lock_guard lock(m_mutex);
        return {m_held, m_committed};
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_freed;
    std::uint64_t m_committed = 0;
    std::uint64_t m_held = 0;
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

}  // namespace

namespace budget_detail {

std::shared_ptr<ImageAccount> current_account() { return t_account ? t_account : loose_account(); }
void take(ImageAccount& account, std::size_t bytes) { budget().take(account, bytes); }
void give(ImageAccount& account, std::size_t bytes) noexcept { budget().give(account, bytes); }

}  // namespace budget_detail

bool make_image_room(std::uint64_t bytes) { return budget().make_room(*budget_detail::current_account(), bytes); }

ImageBudgetUse image_budget_use() { return budget().use(); }

ImageScratch::ImageScratch(std::uint64_t bytes) : m_bytes(bytes) {
    auto account = budget_detail::current_account();
    if (bytes > kProcessImageBudget) return;
    try {
        budget().take(*account, bytes);
    } catch (const ImageMemoryExhausted&) {
        return;
    }
    m_account = std::move(account);
}

ImageScratch::~ImageScratch() {
    if (m_account) budget().give(*m_account, m_bytes);
}

ImageAccountScope::ImageAccountScope() : m_previous(std::move(t_account)) {
    t_account = std::make_shared<ImageAccount>();
    t_account->job = true;
}

ImageAccountScope::~ImageAccountScope() {
    budget().end_room(*t_account);
    t_account = std::move(m_previous);
}

}  // namespace corvexa::images
