/*
 * Turns file-system events into "skills-changed" messages. The callback built by start_watcher
 * sorts event paths into a shared Batch and signals the debouncer; when the burst closes, or flush
 * is called, process_batch empties the Batch, leaves out the application's own writes and emits.
 * The Batch is shared by the handle and both closures, and its mutex lets gathering and emitting
 * run on different threads.
 */
#include "skills/watch.h"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "os/fs_watch.h"
#include "skills/safe_io.h"
#include "skills/store.h"

namespace corvexa::skills {

namespace fs = std::filesystem;
using model::Json;

struct SkillsWatcher::Batch {
    std::mutex mutex;
    std::vector<fs::path> settings;
    std::vector<fs::path> roots;
};

SkillsWatcher::~SkillsWatcher() {
    // Stopped before any member is destroyed. The pointer is null when start_watcher gives up on a
    // half-built handle.
    if (m_watcher) m_watcher->stop();
}

void SkillsWatcher::flush() {
    // The debouncer may still run later; it then finds the batch empty and does nothing, unless
    // new changes came.
    if (m_process) m_process();
}

std::vector<fs::path> SkillsWatcher::pending() const {
    std::lock_guard lock(m_batch->mutex);
    std::vector<fs::path> out = m_batch->settings;
    out.insert(out.end(), m_batch->roots.begin(), m_batch->roots.end());
    return out;
}

namespace watch {

// Tests each component, so a file deep below .git is ignored too. `.a.tmp-7` matches, while
// `a.tmp-7` lacks the leading dot and does not.
bool is_ignored_path(const fs::path& path) {
    for (const auto& part : path) {
        std::string name = part.string();
        if (name.empty()) continue;
        if (name == "node_modules" || name == ".git") return true;
        if (name.starts_with(".") && name.find(".tmp-") != std::string::npos) return true;
        if (name.starts_with(".corvexa-install-")) return true;
    }
    return false;
}

std::vector<fs::path> watched_roots(const std::vector<SkillRoot>& roots) {
    std::vector<fs::path> out;
    for (const auto& root : roots) {
        if (!root.exists) continue;
        fs::path path(root.path);
        if (std::ranges::find(out, path) == out.end()) out.push_back(path);
    }
    return out;
}

bool roots_differ(const SkillsWatcher* watcher, const std::vector<SkillRoot>& roots) {
    auto wanted = watched_roots(roots);
    if (!watcher) return !wanted.empty();
    // Compared as sets, so the same roots in another order need no restart.
    std::set<fs::path> wanted_set(wanted.begin(), wanted.end());
    return wanted_set != watcher->roots();
}

}  // namespace watch

namespace {

// Counts direct children only. A folder that cannot be opened counts as 0 and so never exceeds the
// cap.
std::size_t entry_count(const fs::path& folder) {
    std::size_t count = 0;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) ++count;
    return count;
}

// Purely lexical, so it also works for a file that was just deleted.
bool same_file(const fs::path& a, const fs::path& b) {
    return a.filename() == b.filename() && a.parent_path().lexically_normal() == b.parent_path().lexically_normal();
}

void process_batch(const std::shared_ptr<SkillsWatcher::Batch>& batch, const SkillsEmitter& emit,
                   const std::weak_ptr<SkillStore>& weak_store, std::size_t paths_cap,
                   const std::function<MonoClock::time_point()>& clock) {
    std::vector<fs::path> settings;
    std::vector<fs::path> roots;
    {
        // Swapped out under the lock and handled after its release, so the callback can queue the
        // next burst while emit runs.
        std::lock_guard lock(batch->mutex);
        settings.swap(batch->settings);
        roots.swap(batch->roots);
    }
    if (settings.empty() && roots.empty()) return;
    auto store = weak_store.lock();
    if (!store) return;
    // One time for the whole batch, taken when it is processed. Own writes are recent for 1 s, so
    // a quiet time above that would report them as outside changes.
    auto now = clock ? clock() : MonoClock::now();
    auto& own = store->own_writes();
    own.prune(now);
    bool emitted = false;
    if (std::ranges::any_of(settings, [&](const fs::path& path) { return !own.is_own(path, now); })) {
        emit("skills-changed", Json{{"reason", "settings"}});
        emitted = true;
    }
    std::vector<std::string> reported;
    bool any_root = false;
    for (const auto& path : roots) {
        if (own.is_own(path, now)) continue;
        // Set before the cap applies, so the burst is announced even when no path may be named. Of
        // 25 distinct paths under a cap of 20, the first 20 are sent.
        any_root = true;
        auto text = safe_io::path_text(path);
        if (reported.size() < paths_cap && std::ranges::find(reported, text) == reported.end()) reported.push_back(text);
    }
    if (any_root) {
        Json payload = Json::object();
        payload["reason"] = "roots";
        if (!reported.empty()) payload["paths"] = reported;
        emit("skills-changed", payload);
        emitted = true;
    }
    if (emitted) store->invalidate_listing();
}

}  // namespace

std::unique_ptr<SkillsWatcher> start_watcher(SkillsEmitter emit, std::weak_ptr<SkillStore> store,
                                             const AgentHomes& homes, const std::vector<SkillRoot>& roots,
                                             bool enabled, WatchTimings timings) {
    if (!enabled) return nullptr;
    std::vector<fs::path> settings_files;
    if (!homes.claude.empty()) settings_files.push_back(homes.claude / "settings.json");
    if (!homes.codex.empty()) settings_files.push_back(homes.codex / "config.toml");
    auto root_paths = watch::watched_roots(roots);

    std::unique_ptr<SkillsWatcher> handle(new SkillsWatcher());
    // Records the wanted roots, including those skipped below for their size, so roots_differ does
    // not ask for a restart because of them.
    handle->m_roots = std::set<fs::path>(root_paths.begin(), root_paths.end());
    auto batch = std::make_shared<SkillsWatcher::Batch>();
    handle->m_batch = batch;
    // Captures copies and not the handle, because a pending burst may still run while the handle
    // is being destroyed.
    handle->m_process = [batch, emit, store, cap = timings.paths_cap, clock = timings.now] {
        process_batch(batch, emit, store, cap, clock);
    };
    // A watcher that is replaced still finishes the burst it was gathering: the changes were seen,
    // and its successor starts with nothing.
    if (!timings.manual_flush) {
        handle->m_debouncer = std::make_shared<os::Debouncer>(timings.quiet, handle->m_process, os::Debouncer::OnStop::RunPending);
    }
    // Stays empty with manual_flush; the callback then queues paths without signalling.
    std::weak_ptr<os::Debouncer> debouncer = handle->m_debouncer;

    auto callback = [batch, debouncer, settings_files, root_paths](const os::Event& event) {
        if (event.kind == os::ChangeKind::Error) return;
        fs::path path(event.path);
        bool queued = false;
        {
            std::lock_guard lock(batch->mutex);
            // Settings files are tested first, so one inside a root is queued once, as settings.
            // Unrelated neighbours in its folder queue nothing and do not prolong the quiet time.
            if (std::ranges::any_of(settings_files, [&](const fs::path& file) { return same_file(file, path); })) {
                batch->settings.push_back(path);
                queued = true;
            } else if (!watch::is_ignored_path(path) &&
                       std::ranges::any_of(root_paths, [&](const fs::path& root) { return safe_io::path_within(path, root); })) {
                batch->roots.push_back(path);
                queued = true;
            }
        }
        if (!queued) return;
        if (auto live = debouncer.lock()) live->signal();
    };
    auto watcher = os::Watcher::create(callback);
    if (!watcher) return nullptr;
    std::size_t watched = 0;
    for (const auto& file : settings_files) {
        std::error_code error;
        if (!fs::is_directory(file.parent_path(), error)) continue;
        // The folder is watched instead of the file: an inotify watch follows the inode and would
        // lose a file replaced by rename.
        if ((*watcher)->add(file.parent_path(), {.recursive = os::Recursive::No, .descend = {}})) ++watched;
    }
    for (const auto& root : root_paths) {
        auto count = entry_count(root);
        // A root with exactly entry_cap entries is still watched.
        if (count > timings.entry_cap) {
            std::fputs(fmt::format("skills: not watching {} for live changes \u2014 {} entries exceeds the {}-entry cap\n",
                                   display_path(homes, root), count, timings.entry_cap)
                           .c_str(),
                       stderr);
            continue;
        }
        if ((*watcher)->add(root)) ++watched;
    }
    // A null result also lets roots_differ ask for a new attempt as long as there are roots to
    // watch.
    if (watched == 0) return nullptr;
    handle->m_watcher = std::move(*watcher);
    return handle;
}

}  // namespace corvexa::skills
