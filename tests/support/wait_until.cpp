/*
 * Polls on the steady clock with 10 ms pauses; even a zero or negative limit gets the one look
 * after the loop.
 */
#include "support/wait_until.h"

#include <thread>

namespace corvexa::testing {

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

}  // namespace corvexa::testing
