#include "images/jobs.h"

#include <algorithm>
#include <atomic>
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
    bool stopping = false;  // under `mutex`, beside `g_stopping`, so that a waiting job wakes for it
};

std::atomic<bool> g_stopping{false};
thread_local std::optional<ImageJobDeadline::Clock::time_point> t_deadline;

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
    const auto turn = [&] { return q.stopping || (q.running < kMaxImageJobs && q.waiting.front() == ticket); };
    m_ok = q.changed.wait_for(lock, wait, turn) && !q.stopping;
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

std::string image_job_time_text(std::chrono::milliseconds limit) {
    return fmt::format("Image work stopped: the job was still running after {} s (the file may be damaged); try "
                       "again with another file",
                       std::chrono::duration<double>(limit).count());
}

ImageJobDeadline::ImageJobDeadline(std::optional<Clock::time_point> deadline) : m_previous(t_deadline) {
    t_deadline = deadline;
}

ImageJobDeadline::~ImageJobDeadline() { t_deadline = m_previous; }

std::optional<ImageJobDeadline::Clock::time_point> image_job_deadline() { return t_deadline; }

bool image_work_stopping() { return g_stopping.load(std::memory_order_relaxed); }

bool image_job_stopped() {
    return image_work_stopping() || (t_deadline && ImageJobDeadline::Clock::now() >= *t_deadline);
}

void stop_image_work() {
    SlotQueue& q = slot_queue();
    {
        std::lock_guard lock(q.mutex);
        q.stopping = true;
        g_stopping = true;
    }
    q.changed.notify_all();
}

}  // namespace corvexa::images
