#pragma once

// How much image work the process does at once. Every image job holds one of a few slots of the
// whole process while it runs (a job that finds them all taken waits for one, in turn, for a bounded
// time), and counts its buffers against the process's image budget under an account of its own
// (budget.h).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "common/result.h"
#include "images/budget.h"

namespace corvexa::images {

inline constexpr int kMaxImageJobs = 2;
// How long a job waits for a slot before it gives up and says how many were before it.
inline constexpr std::chrono::milliseconds kImageQueueWait{120'000};
// How long a job may run. Decoding the largest image the decoders take is a matter of seconds; a
// job still decoding after this is stuck on a file it will never finish, and stops, so that its
// slot is free for the next. The decoders look at it between rows and reads (`image_job_stopped`).
inline constexpr std::chrono::milliseconds kImageJobTime{120'000};

// What a job that found no room for a buffer fails with, when nothing more particular applies.
inline constexpr std::string_view kOutOfImageMemory = "Out of memory: image work in progress holds the image budget";

// One of the process's image job slots, taken in the order the jobs asked for one. A job that does
// not get one within `wait` goes without (`ok` false) and knows how many jobs were before it then
// (running or waiting ahead of it).
class ImageJobSlot {
public:
    explicit ImageJobSlot(std::chrono::milliseconds wait = kImageQueueWait);
    ~ImageJobSlot();
    ImageJobSlot(const ImageJobSlot&) = delete;
    ImageJobSlot& operator=(const ImageJobSlot&) = delete;
    [[nodiscard]] bool ok() const { return m_ok; }
    [[nodiscard]] std::size_t before() const { return m_before; }
    // Whether the wait ended because the program stopped the image work (`stop_image_work`).
    [[nodiscard]] bool stopped() const { return m_stopped; }

private:
    bool m_ok = false;
    bool m_stopped = false;
    std::size_t m_before = 0;
};

// The answer of a job that got no slot in time.
[[nodiscard]] std::string image_queue_busy_text(std::size_t before, std::chrono::milliseconds wait);
// The answer of a job that was stopped at its deadline.
[[nodiscard]] std::string image_job_time_text(std::chrono::milliseconds limit);
// The answer of a job that was stopped because the program quits.
inline constexpr std::string_view kImageWorkStopped = "Image work stopped: the application is shutting down";

// When the image job on a thread is to stop: its deadline, and the count of `stop_image_work` calls
// when it started (a later call stops it).
struct ImageJobTime {
    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline;
    std::uint64_t stops = 0;
};
// The job of the calling thread while it lives (none outside a job). A thread that does part of a
// job's work takes the job's with `ImageJobDeadline(image_job_deadline())`.
class ImageJobDeadline {
public:
    using Clock = ImageJobTime::Clock;
    explicit ImageJobDeadline(Clock::time_point deadline);
    explicit ImageJobDeadline(std::optional<ImageJobTime> job);
    ~ImageJobDeadline();
    ImageJobDeadline(const ImageJobDeadline&) = delete;
    ImageJobDeadline& operator=(const ImageJobDeadline&) = delete;

private:
    std::optional<ImageJobTime> m_previous;
};
[[nodiscard]] std::optional<ImageJobTime> image_job_deadline();

// Whether the work on the calling thread is to stop: its job's deadline has passed, or the program
// has asked the image work that runs to stop since the job started. A decoder that sees it fails at
// once, with any text; the job then answers with the text of its stop.
[[nodiscard]] bool image_job_stopped();
// Whether the job on the calling thread was stopped by `stop_image_work` (rather than its deadline).
[[nodiscard]] bool image_job_stopped_by_quit();
// Every image job that runs now stops at its decoder's next look, and every one waiting for a slot
// gives up its turn: the program is quitting and waits for the threads that run them. Jobs that
// start later run as usual (nothing starts them once the program's pool has stopped).
void stop_image_work();

// Runs `body` as one image job: in a slot, under its own account and deadline (`limit` from when it
// got its slot); a buffer the budget had no room for fails the job with kOutOfImageMemory, a job
// that waited too long for a slot fails with the busy text, and one that failed after its deadline
// (or while the program quits) with the text of its stop. A job that failed after it was refused memory while another slot job held some
// is run again, from the start and in the same slot, with the budget to itself (budget.h), so
// `body` may be called twice; only what that run answers counts.
template <class Body>
auto run_image_job(Body&& body, std::chrono::milliseconds wait = kImageQueueWait,
                   std::chrono::milliseconds limit = kImageJobTime) -> decltype(body()) {
    ImageJobSlot slot(wait);
    if (slot.stopped()) return fail(std::string(kImageWorkStopped));
    if (!slot.ok()) return fail(image_queue_busy_text(slot.before(), wait));
    const ImageJobDeadline deadline(ImageJobDeadline::Clock::now() + limit);
    for (SlotShare share = SlotShare::Beside;; share = SlotShare::Alone) {
        ImageAccountScope account(share);
        // Inside the account's scope, so that a failed run's buffers are given back before the next.
        std::optional<decltype(body())> result;
        try {
            result.emplace(body());
        } catch (const ImageMemoryExhausted&) {
            result.emplace(fail(std::string(kOutOfImageMemory)));
        }
        if (!*result && image_job_stopped()) {
            return fail(image_job_stopped_by_quit() ? std::string(kImageWorkStopped) : image_job_time_text(limit));
        }
        if (*result || share == SlotShare::Alone || !account.refused_beside_others()) return std::move(*result);
    }
}

}  // namespace corvexa::images
