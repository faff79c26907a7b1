// The process's image job slots: however many jobs the pool runs, at most a few do image work at
// once, and every one of them gets its turn.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "images/jobs.h"

namespace corvexa::images {
namespace {

TEST(ImageJobs, AtMostTheSlotsRunAtOnce) {
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 16; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                ImageJobSlot slot;
                const int now = ++running;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::yield();
                --running;
                ++done;
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(done.load(), 16 * 200);
    EXPECT_LE(most.load(), kMaxImageJobs);
    EXPECT_GE(most.load(), 1);
}

}  // namespace
}  // namespace corvexa::images
