#include "images/jobs.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace corvexa::images {

namespace {

constexpr int kLargeImageJobs = kMaxImageJobs - kQuickImageJobs;

// A job waiting for a slot; one that left a quick slot waits for another kind.
struct Waiting {
    std::uint64_t ticket = 0;
    bool quick_allowed = true;
};

// The running jobs and the waiting ones, first come first served: the first in line takes the next
// of the other slots, the first that may take a quick one the next quick slot.
struct SlotQueue {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    int running_quick = 0;
    std::uint64_t next_ticket = 0;
    std::deque<Waiting> waiting;
};

// How many times the image work was stopped; written under the queue's mutex, so that a waiting job
// wakes for it.
std::atomic<std::uint64_t> g_stops{0};
// Set once the program quits: no job runs from then on.
std::atomic<bool> g_ended{false};
thread_local std::optional<ImageJobTime> t_job;

// What the job on this thread needs beyond its times: its slot and its limits.
struct JobControl {
    ImageJobSlot* slot;
    std::chrono::milliseconds wait;
    std::chrono::milliseconds limit;
    std::optional<std::chrono::milliseconds> encode_limit;
};
thread_local JobControl* t_control = nullptr;

SlotQueue& slot_queue() {
    static auto* const instance = new SlotQueue;
    return *instance;
}

// Marks what stopped the job first; true (the job is to stop) for any end.
bool ended(ImageJobEnd end) {
    auto expected = ImageJobEnd::None;
    if (t_job->ended) t_job->ended->compare_exchange_strong(expected, end);
    return true;
}

bool quit_since_start() { return g_ended.load() || g_stops.load(std::memory_order_relaxed) != t_job->stops; }

}  // namespace

std::chrono::milliseconds image_encoding_time(std::uint64_t pixels) {
    // Whole seconds, so that the text of a stop names a plain figure.
    const auto millis = std::uint64_t(double(pixels) / 1e6 * double(kImageEncodeTimePerMegapixel.count()));
    return std::chrono::milliseconds((millis + 999) / 1000 * 1000);
}

ImageJobSlot::ImageJobSlot(std::chrono::milliseconds wait) { (void)take(wait, false, true); }

bool ImageJobSlot::take(std::chrono::milliseconds wait, bool first_in_line, bool quick_allowed) {
    SlotQueue& q = slot_queue();
    std::unique_lock lock(q.mutex);
    const std::uint64_t ticket = q.next_ticket++;
    if (first_in_line) q.waiting.push_front({ticket, quick_allowed});
    else q.waiting.push_back({ticket, quick_allowed});
    const std::uint64_t stops = g_stops.load();
    const auto stopped = [&] { return g_ended.load() || g_stops.load() != stops; };
    const auto large_free = [&] { return q.running - q.running_quick < kLargeImageJobs && q.waiting.front().ticket == ticket; };
    const auto quick_free = [&] {
        if (!quick_allowed || q.running_quick >= kQuickImageJobs) return false;
        const auto first = std::ranges::find_if(q.waiting, [](const Waiting& w) { return w.quick_allowed; });
        return first != q.waiting.end() && first->ticket == ticket;
    };
    m_ok = q.changed.wait_for(lock, wait, [&] { return stopped() || large_free() || quick_free(); }) && !stopped();
    m_stopped = stopped();
    const auto at = std::ranges::find_if(q.waiting, [&](const Waiting& w) { return w.ticket == ticket; });
    if (!m_ok) m_before = std::size_t(q.running) + std::size_t(at - q.waiting.begin());
    if (m_ok) m_quick = !large_free();
    q.waiting.erase(at);
    if (m_ok) {
        ++q.running;
        if (m_quick) ++q.running_quick;
    }
    lock.unlock();
    // The next in line may go now (a slot may still be free), or is now first.
    q.changed.notify_all();
    return m_ok;
}

bool ImageJobSlot::leave_quick(std::chrono::milliseconds wait) {
    if (!m_ok || !m_quick) return m_ok;
    SlotQueue& q = slot_queue();
    {
        std::lock_guard lock(q.mutex);
        --q.running;
        --q.running_quick;
    }
    m_ok = m_quick = false;
    q.changed.notify_all();
    return take(wait, true, false);
}

ImageJobSlot::~ImageJobSlot() {
    if (!m_ok) return;
    SlotQueue& q = slot_queue();
    {
        std::lock_guard lock(q.mutex);
        --q.running;
        if (m_quick) --q.running_quick;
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

ImageJobDeadline::ImageJobDeadline(std::optional<ImageJobTime> job) : m_previous(t_job) { t_job = job; }

ImageJobDeadline::~ImageJobDeadline() { t_job = m_previous; }

std::optional<ImageJobTime> image_job_deadline() { return t_job; }

bool image_job_stopped_by_quit() { return t_job && quit_since_start(); }

bool image_job_stopped() {
    if (!t_job) return false;
    if (quit_since_start()) return ended(ImageJobEnd::Quit);
    return ImageJobTime::Clock::now() >= t_job->deadline && ended(ImageJobEnd::Decoding);
}

bool image_encode_stopped() {
    if (!t_job) return false;
    if (quit_since_start()) return ended(ImageJobEnd::Quit);
    return ImageJobTime::Clock::now() >= t_job->encode_deadline && ended(ImageJobEnd::Encoding);
}

void stop_image_work() {
    SlotQueue& q = slot_queue();
    {
        std::lock_guard lock(q.mutex);
        ++g_stops;
    }
    q.changed.notify_all();
}

void end_image_work() {
    SlotQueue& q = slot_queue();
    {
        std::lock_guard lock(q.mutex);
        g_ended = true;
        ++g_stops;
    }
    q.changed.notify_all();
}

Result<void> image_job_sized(const ImageJobPace& pace) {
    if (!t_job || !t_control) return {};
    JobControl& control = *t_control;
    if (control.slot->quick() && !pace.quick) {
        if (!control.slot->leave_quick(control.wait)) {
            if (control.slot->stopped()) return fail(std::string(kImageWorkStopped));
            return fail(image_queue_busy_text(control.slot->before(), control.wait));
        }
        // Its time counts from the slot it runs in.
        t_job->start = ImageJobTime::Clock::now();
        t_job->deadline = t_job->start + control.limit;
    }
    t_job->encode_deadline = t_job->start + (control.encode_limit ? *control.encode_limit : std::max(control.limit, pace.encoding));
    return {};
}

ImageJobScope::ImageJobScope(ImageJobSlot& slot, std::chrono::milliseconds wait, std::chrono::milliseconds limit,
                             std::optional<std::chrono::milliseconds> encode_limit)
    : m_previous_time(t_job), m_previous_control(t_control) {
    const auto now = ImageJobTime::Clock::now();
    t_job = ImageJobTime{now, now + limit, now + (encode_limit ? *encode_limit : limit), g_stops.load(),
                         std::make_shared<std::atomic<ImageJobEnd>>(ImageJobEnd::None)};
    t_control = new JobControl{&slot, wait, limit, encode_limit};
}

ImageJobScope::~ImageJobScope() {
    delete t_control;
    t_control = static_cast<JobControl*>(m_previous_control);
    t_job = m_previous_time;
}

std::optional<std::string> ImageJobScope::stop_text() const {
    if (quit_since_start()) (void)ended(ImageJobEnd::Quit);
    switch (t_job->ended->load()) {
        case ImageJobEnd::None: return std::nullopt;
        case ImageJobEnd::Quit: return std::string(kImageWorkStopped);
        case ImageJobEnd::Decoding: return image_job_time_text(t_control->limit);
        case ImageJobEnd::Encoding:
            return image_job_time_text(std::chrono::duration_cast<std::chrono::milliseconds>(t_job->encode_deadline - t_job->start));
    }
    return std::nullopt;
}

}  // namespace corvexa::images
