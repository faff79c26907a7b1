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
};

// How many times the image work was stopped; written under the queue's mutex, so that a waiting job
// wakes for it.
std::atomic<std::uint64_t> g_stops{0};
thread_local std::optional<ImageJobTime> t_job;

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
    const std::uint64_t stops = g_stops.load();
    const auto stopped = [&] { return g_stops.load() != stops; };
    const auto turn = [&] { return stopped() || (q.running < kMaxImageJobs && q.waiting.front() == ticket); };
    m_ok = q.changed.wait_for(lock, wait, turn) && !stopped();
    m_stopped = stopped();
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

ImageJobDeadline::ImageJobDeadline(Clock::time_point deadline)
    : ImageJobDeadline(ImageJobTime{deadline, g_stops.load()}) {}

ImageJobDeadline::ImageJobDeadline(std::optional<ImageJobTime> job) : m_previous(t_job) { t_job = job; }

ImageJobDeadline::~ImageJobDeadline() { t_job = m_previous; }

std::optional<ImageJobTime> image_job_deadline() { return t_job; }

bool image_job_stopped_by_quit() { return t_job && g_stops.load(std::memory_order_relaxed) != t_job->stops; }

bool image_job_stopped() {
    return t_job && (image_job_stopped_by_quit() || ImageJobTime::Clock::now() >= t_job->deadline);
}

void stop_image_work() {
    SlotQueue& q = slot_queue();
    {
        std::lock_guard lock(q.mutex);
        ++g_stops;
    }
    q.changed.notify_all();
}

}  // namespace corvexa::images
