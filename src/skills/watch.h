#pragma once

// The skills watcher: the shared inotify watcher over every existing skill root (recursively) and
// the folders of Claude's settings.json and Codex's config.toml (alone), and the shared debouncer.
// A burst of changes (closed after the quiet time without a new one) that holds changes other than
// the application's own emits "skills-changed" once per kind ({"reason": "settings"}, then
// {"reason": "roots", "paths": [...]}: at most 20 distinct paths) and empties the store's listing.
//
// The watcher holds only a weak reference to the store (the store's slot owns the watcher).
// Destroying the handle stops the file watching; a burst already being gathered is closed at once
// and still emits.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/json.h"
#include "skills/own_writes.h"
#include "skills/roots.h"

namespace corvexa::os {
class Watcher;
class Debouncer;
}  // namespace corvexa::os

namespace corvexa::skills {

class SkillStore;

using SkillsEmitter = std::function<void(std::string_view name, const model::Json& payload)>;

struct WatchTimings {
    std::chrono::milliseconds quiet{500};
    std::size_t entry_cap = 5000;
    std::size_t paths_cap = 20;
    // The clock a batch is judged by (own writes are recent for 1 s of it); the monotonic clock
    // when empty.
    std::function<MonoClock::time_point()> now;
    // No quiet-time thread: a burst closes only when `SkillsWatcher::flush` is called, so a caller
    // decides exactly where one burst ends.
    bool manual_flush = false;
};

class SkillsWatcher {
public:
    ~SkillsWatcher();
    [[nodiscard]] const std::set<std::filesystem::path>& roots() const { return m_roots; }
    // Closes the burst gathered so far at once (what the quiet time does by itself).
    void flush();
    // The changed paths the open burst holds, settings files first.
    [[nodiscard]] std::vector<std::filesystem::path> pending() const;

    struct Batch;

private:
    friend std::unique_ptr<SkillsWatcher> start_watcher(SkillsEmitter, std::weak_ptr<SkillStore>, const AgentHomes&,
                                                        const std::vector<SkillRoot>&, bool, WatchTimings);
    SkillsWatcher() = default;
    std::set<std::filesystem::path> m_roots;
    std::shared_ptr<Batch> m_batch;
    std::shared_ptr<os::Debouncer> m_debouncer;
    std::function<void()> m_process;
    std::unique_ptr<os::Watcher> m_watcher;
};

// None when watching is off, the watcher cannot be created or nothing could be watched.
[[nodiscard]] std::unique_ptr<SkillsWatcher> start_watcher(SkillsEmitter emit, std::weak_ptr<SkillStore> store,
                                                           const AgentHomes& homes, const std::vector<SkillRoot>& roots,
                                                           bool enabled, WatchTimings timings = {});

namespace watch {

// Temporary files of atomic writes and copies, staging folders of installs, .git and node_modules.
[[nodiscard]] bool is_ignored_path(const std::filesystem::path& path);
// The distinct existing root folders, in listing order.
[[nodiscard]] std::vector<std::filesystem::path> watched_roots(const std::vector<SkillRoot>& roots);
[[nodiscard]] bool roots_differ(const SkillsWatcher* watcher, const std::vector<SkillRoot>& roots);

}  // namespace watch
}  // namespace corvexa::skills
