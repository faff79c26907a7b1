#pragma once
// The one way core tests wait for what they expect when no event reports it: the condition is
// looked at again and again until it holds or a generous ceiling passes. The ceiling is only a
// bound against hangs, never a pace: a test waits for the event itself, not for a time.

#include <chrono>
#include <functional>

namespace corvexa::testing {

// How long a test waits for what it expects before it fails: wide enough for a loaded two-core
// machine running the sanitizers' build.
inline constexpr auto kWaitLimit = std::chrono::seconds(30);

// Looks at `condition` every few milliseconds until it holds (true) or `limit` has passed (false,
// after one last look).
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = kWaitLimit);

}  // namespace corvexa::testing
