#pragma once

// How much image work the process does at once. Each decode and output buffer of one job is held
// to the 512 MiB image budget, but the command pool runs many jobs side by side: eight QR decodes
// of one wide PNG at once took almost 3 GB. Every image job therefore holds one of a few slots of
// the whole process while it runs; a job that finds them all taken waits for one.

#include <semaphore>

namespace corvexa::images {

inline constexpr int kMaxImageJobs = 2;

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

}  // namespace corvexa::images
