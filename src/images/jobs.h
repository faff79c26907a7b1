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
#include <type_traits>

#include <fmt/format.h>

#include "common/result.h"
#include "images/budget.h"

namespace corvexa::images {

inline constexpr int kMaxImageJobs = 2;
// How long a job waits for a slot before it gives up and says how many were before it.
inline constexpr std::chrono::milliseconds kImageQueueWait{120'000};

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

private:
    bool m_ok = false;
    std::size_t m_before = 0;
};

// The answer of a job that got no slot in time.
[[nodiscard]] std::string image_queue_busy_text(std::size_t before, std::chrono::milliseconds wait);

// Runs `body` as one image job: in a slot, under its own account; a buffer the budget had no room
// for fails the job with kOutOfImageMemory, and a job that waited too long for a slot fails with
// the busy text. A job that failed after it was refused memory while another slot job held some
// is run again, from the start and in the same slot, with the budget to itself (budget.h), so
// `body` may be called twice; only what that run answers counts.
template <class Body>
auto run_image_job(Body&& body, std::chrono::milliseconds wait = kImageQueueWait) -> decltype(body()) {
    ImageJobSlot slot(wait);
    if (!slot.ok()) return fail(image_queue_busy_text(slot.before(), wait));
    for (SlotShare share = SlotShare::Beside;; share = SlotShare::Alone) {
        ImageAccountScope account(share);
        // Inside the account's scope, so that a failed run's buffers are given back before the next.
        std::optional<decltype(body())> result;
        try {
            result.emplace(body());
        } catch (const ImageMemoryExhausted&) {
            result.emplace(fail(std::string(kOutOfImageMemory)));
        }
        if (*result || share == SlotShare::Alone || !account.refused_beside_others()) return std::move(*result);
    }
}

}  // namespace corvexa::images
