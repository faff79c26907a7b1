#pragma once

// How much image work the process does at once. Every image job holds one of a few slots of the
// whole process while it runs (a job that finds them all taken waits for one), and counts its
// buffers against the process's image budget under an account of its own (budget.h).

#include <semaphore>
#include <type_traits>

#include "common/result.h"
#include "images/budget.h"

namespace corvexa::images {

inline constexpr int kMaxImageJobs = 2;

// What a job that found no room for a buffer fails with, when nothing more particular applies.
inline constexpr std::string_view kOutOfImageMemory = "Out of memory: image work in progress holds the image budget";

class ImageJobSlot {
public:
    ImageJobSlot() { slots().acquire(); }
    ~ImageJobSlot() { slots().release(); }
    ImageJobSlot(const ImageJobSlot&) = delete;
    ImageJobSlot& operator=(const ImageJobSlot&) = delete;

private:
    static std::counting_semaphore<kMaxImageJobs>& slots() {
        static std::counting_semaphore<kMaxImageJobs> semaphore(kMaxImageJobs);
        return semaphore;
    }
};

// Runs `body` as one image job: in a slot, under its own account; a buffer the budget had no room
// for fails the job with kOutOfImageMemory.
template <class Body>
auto run_image_job(Body&& body) -> decltype(body()) {
    ImageJobSlot slot;
    ImageAccountScope account;
    try {
        return body();
    } catch (const ImageMemoryExhausted&) {
        return fail(std::string(kOutOfImageMemory));
    }
}

}  // namespace corvexa::images
