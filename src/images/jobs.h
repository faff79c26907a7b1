#pragma once

// How much image work the process does at once. Every image job holds one of a few slots of the
// whole process while it runs (a job that finds them all taken waits for one, in turn, for a bounded
// time), and counts its buffers against the process's image budget under an account of its own
// (budget.h).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "common/result.h"
#include "images/budget.h"

namespace corvexa::images {

// The slots of the process. The last `kQuickImageJobs` of them are kept for jobs that end quickly:
// a job takes one only when the others are all taken, and leaves it for one of the others (waiting
// its turn there, ahead of the jobs that came after it) once its admission finds it large
// (`image_job_sized`), so that a small job never waits behind large encodes for minutes.
inline constexpr int kMaxImageJobs = 3;
inline constexpr int kQuickImageJobs = 1;
// A job is quick when it decodes no pixels (a probe, metadata) or decodes and encodes at most this
// many (2048 x 2048): at the slowest encoder's rate on a busy machine that takes some seconds.
inline constexpr std::uint64_t kQuickImagePixels = 2048ull * 2048;
// How long a job waits for a slot before it gives up and says how many were before it.
inline constexpr std::chrono::milliseconds kImageQueueWait{120'000};
// How long a job may decode. Decoding the largest image the decoders take is a matter of seconds; a
// job still decoding after this is stuck on a file it will never finish, and stops, so that its
// slot is free for the next. The decoders look at it between rows and reads (`image_job_stopped`).
inline constexpr std::chrono::milliseconds kImageJobTime{120'000};
// How long encoding may take per million pixels of what is encoded, on a slow machine: AVIF at
// quality 100, the slowest of the encoders, took 62 s for 69 MP on one idle core and 206 s on a busy
// one (3.0 s per million); this leaves a third more. A job's encoding may take this long for its
// admitted size, or `kImageJobTime` where that is longer, so that a real photo is never cut and a
// stuck encoder always is.
inline constexpr std::chrono::milliseconds kImageEncodeTimePerMegapixel{4'000};
[[nodiscard]] std::chrono::milliseconds image_encoding_time(std::uint64_t pixels);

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
    // Whether it is one of the slots kept for quick jobs.
    [[nodiscard]] bool quick() const { return m_quick; }
    // Gives a quick slot up for one of the others, waiting at the head of the queue for at most
    // `wait`; false when none came (then the job holds no slot: `ok`, `before` and `stopped` say why).
    [[nodiscard]] bool leave_quick(std::chrono::milliseconds wait);

private:
    bool take(std::chrono::milliseconds wait, bool first_in_line, bool quick_allowed);
    bool m_ok = false;
    bool m_stopped = false;
    bool m_quick = false;
    std::size_t m_before = 0;
};

// The answer of a job that got no slot in time.
[[nodiscard]] std::string image_queue_busy_text(std::size_t before, std::chrono::milliseconds wait);
// The answer of a job that was stopped at its deadline, `limit` after it got its slot.
[[nodiscard]] std::string image_job_time_text(std::chrono::milliseconds limit);
// The answer of a job that was stopped because the program quits.
inline constexpr std::string_view kImageWorkStopped = "Image work stopped: the application is shutting down";

// Why a job stopped: which of its ends it reached first.
enum class ImageJobEnd { None, Decoding, Encoding, Quit };

// When the image job on a thread is to stop: the deadlines of its decoding and of its encoding, and
// the count of `stop_image_work` calls when it started (a later call stops it). The threads of one
// job share what stopped it first.
struct ImageJobTime {
    using Clock = std::chrono::steady_clock;
    Clock::time_point start;            // when the job got its slot
    Clock::time_point deadline;         // of its decoding
    Clock::time_point encode_deadline;  // of its encoding
    std::uint64_t stops = 0;
    std::shared_ptr<std::atomic<ImageJobEnd>> ended;
};
// The job of the calling thread while it lives (none outside a job). A thread that does part of a
// job's work takes the job's with `ImageJobDeadline(image_job_deadline())`.
class ImageJobDeadline {
public:
    explicit ImageJobDeadline(std::optional<ImageJobTime> job);
    ~ImageJobDeadline();
    ImageJobDeadline(const ImageJobDeadline&) = delete;
    ImageJobDeadline& operator=(const ImageJobDeadline&) = delete;

private:
    std::optional<ImageJobTime> m_previous;
};
[[nodiscard]] std::optional<ImageJobTime> image_job_deadline();

// Whether the work on the calling thread is to stop: its job's decoding deadline has passed, or the
// program has asked the image work that runs to stop since the job started. A decoder that sees it
// fails at once, with any text; the job then answers with the text of its stop.
[[nodiscard]] bool image_job_stopped();
// The same for an encoder, against the job's encoding deadline.
[[nodiscard]] bool image_encode_stopped();
// Whether the job on the calling thread was stopped by `stop_image_work` (rather than its deadline).
[[nodiscard]] bool image_job_stopped_by_quit();
// Every image job that runs now stops at its decoder's or encoder's next look, and every one waiting
// for a slot gives up its turn: the program is quitting and waits for the threads that run them. Jobs
// that start later run as usual.
void stop_image_work();
// The program is quitting: `stop_image_work`, and every job that starts from now on (a command whose
// arguments were still arriving when the quit began) is stopped before it takes a slot, so that the
// quit never waits for work that began after it.
void end_image_work();

// What a job's admission learnt once the job's size was known: whether it ends quickly, and how long
// its encoding may take (`image_encoding_time` of what it encodes; zero for a job that encodes
// nothing of the image's size).
struct ImageJobPace {
    bool quick = true;
    std::chrono::milliseconds encoding{0};
};
// Sets the calling job's encoding deadline (`kImageJobTime`, or the pace's time where longer, from
// its slot) and moves a large job out of a quick slot. Fails with the text of the job's answer when
// it got no other slot (the queue's busy text, or the quit's). Outside a job it does nothing.
[[nodiscard]] Result<void> image_job_sized(const ImageJobPace& pace);

// The calling thread's job while it lives: its slot, deadlines and stop.
class ImageJobScope {
public:
    ImageJobScope(ImageJobSlot& slot, std::chrono::milliseconds wait, std::chrono::milliseconds limit,
                  std::optional<std::chrono::milliseconds> encode_limit);
    ~ImageJobScope();
    ImageJobScope(const ImageJobScope&) = delete;
    ImageJobScope& operator=(const ImageJobScope&) = delete;
    // The answer of a job that failed after it was stopped; none when it was not.
    [[nodiscard]] std::optional<std::string> stop_text() const;

private:
    std::optional<ImageJobTime> m_previous_time;
    void* m_previous_control;
};

// Runs `body` as one image job: in a slot, under its own account and deadlines (`limit` for its
// decoding from when it got its slot, and for its encoding `encode_limit` when given, else `limit`
// or the time its admitted size needs where that is longer); a buffer the budget had no room for
// fails the job with kOutOfImageMemory, a job that waited too long for a slot fails with the busy
// text, and one that failed after it was stopped (at a deadline, or because the program quits) with
// the text of its stop. A job that failed after it was refused memory while another slot job held
// some, or whose run outgrew its admission (`note_image_job_outgrown`), is run again, from the start
// and in the same slot, with the budget to itself (budget.h), so `body` may be called twice; only
// what that run answers counts.
template <class Body>
auto run_image_job(Body&& body, std::chrono::milliseconds wait = kImageQueueWait,
                   std::chrono::milliseconds limit = kImageJobTime,
                   std::optional<std::chrono::milliseconds> encode_limit = std::nullopt) -> decltype(body()) {
    ImageJobSlot slot(wait);
    if (slot.stopped()) return fail(std::string(kImageWorkStopped));
    if (!slot.ok()) return fail(image_queue_busy_text(slot.before(), wait));
    const ImageJobScope job(slot, wait, limit, encode_limit);
    for (SlotShare share = SlotShare::Beside;; share = SlotShare::Alone) {
        ImageAccountScope account(share);
        // Inside the account's scope, so that a failed run's buffers are given back before the next.
        std::optional<decltype(body())> result;
        try {
            result.emplace(body());
        } catch (const ImageMemoryExhausted&) {
            result.emplace(fail(std::string(kOutOfImageMemory)));
        }
        if (!*result) {
            if (auto stopped = job.stop_text()) return fail(std::move(*stopped));
        }
        if (*result || share == SlotShare::Alone || !account.refused_beside_others()) return std::move(*result);
    }
}

}  // namespace corvexa::images
