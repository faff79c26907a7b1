#include "images/jobs.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace corvexa::images {

namespace {

// The running jobs and the tickets of the waiting ones, first come first served.
struct SlotQueue {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    std::uint64_t next_ticket = 0;
    std::deque<std::uint64_t> waiting;
};

SlotQueue& slot_queue() {
    static auto* const instance = new SlotQueue;
    return *instance;
}

}  // namespace

ImageJobSlot::ImageJobSlot(std::chrono::milliseconds wait) {
    SlotQueue& q = slot_queue();
    std::unique_lock lock(q.mutex);
    const std::uint64_t ticket = q.next_ticket++;
    q.waiting.push_back(ticket);
    const auto turn = [&] { return q.running < kMaxImageJobs && q.waiting.front() == ticket; };
    m_ok = q.changed.wait_for(lock, wait, turn);
    const auto at = std::ranges::find(q.waiting, ticket);
    if (!m_ok) m_before = std::size_t(q.running) + std::size_t(at - q.waiting.begin());
    q.waiting.erase(at);
    if (m_ok) ++q.running;
    lock.unlock();
    // The next in line may go now (a slot may still be free), or is now first.
    q.changed.notify_all();
}

ImageJobSlot::~ImageJobSlot() {
    if (!m_ok) return;
    SlotQueue& q = slot_queue();
    {
        std::lock_guard lock(q.mutex);
        --q.running;
    }
    q.changed.notify_all();
}

std::string image_queue_busy_text(std::size_t before, std::chrono::milliseconds wait) {
    return fmt::format("Image work is busy: {} jobs were still before this one after {} s; try again later", before,
                       std::chrono::duration<double>(wait).count());
}

}  // namespace corvexa::images
