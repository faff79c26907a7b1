#pragma once
// Whether quitting must be confirmed while managed processes run. Two flags, nothing else: both are
// written with sequentially consistent stores and read without a lock, from any thread.

#include <atomic>

namespace corvexa::quit_guard {

struct QuitGuard {
    // Ask before quitting while processes run; the page sets it from its own setting.
    std::atomic<bool> enabled{true};
    // The user confirmed quitting; once true it stays true for the life of the process.
    std::atomic<bool> confirmed{false};
};

}  // namespace corvexa::quit_guard
