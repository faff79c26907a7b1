#pragma once

// The paths the application itself has just changed, so the skills watcher does not report its own
// writes back to the page. A record covers its path and everything below it for one second.
// Canonical forms are worked out before the lock is taken; the lock guards only the map.

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>

namespace corvexa::skills {

using MonoClock = std::chrono::steady_clock;

class OwnWrites {
public:
    static constexpr auto kWindow = std::chrono::seconds(1);

    void note(const std::filesystem::path& path, MonoClock::time_point at);
    [[nodiscard]] bool is_own(const std::filesystem::path& path, MonoClock::time_point now) const;
    void prune(MonoClock::time_point now);
    [[nodiscard]] std::size_t size() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::filesystem::path, MonoClock::time_point> m_records;
};

}  // namespace corvexa::skills
