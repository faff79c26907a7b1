/*
 * Holds back a close of the main window while processes are active, and ends the managed processes
 * at exit. The close hook asks `intercept_quit`, which sends the page the summary built by
 * `running_summary`. Once `confirmed` is set or `enabled` is cleared, the next close goes through.
 */
#include "quit_guard.h"

#include <algorithm>

#include "process_manager.h"

namespace corvexa::quit_guard {

using process_manager::ProcessKind;

// Inactive records are skipped. Two active commands, one active terminal and one stopped agent
// give total 3, commands 2, terminals 1, agents 0.
app::json running_summary(const std::vector<process_manager::ProcessInfo>& processes) {
    uint64_t commands = 0, terminals = 0, agents = 0;
    app::json entries = app::json::array();
    for (const auto& info : processes) {
        if (!process_manager::is_active(info.lifecycle_state)) continue;
        if (info.kind == ProcessKind::Command) {
            ++commands;
        } else if (info.kind == ProcessKind::Terminal) {
            ++terminals;
        } else {
            // Takes each remaining kind, so the three counts add up to the total.
            ++agents;
        }
        app::json entry;
        entry["id"] = info.id;
        entry["name"] = info.name;
        entry["kind"] = process_manager::to_string(info.kind);
        entry["projectId"] = info.project_id;
        entries.push_back(std::move(entry));
    }
    app::json summary;
    // Must be read before `entries` is moved into the summary below.
    summary["total"] = entries.size();
    summary["commands"] = commands;
    summary["terminals"] = terminals;
    summary["agents"] = agents;
    summary["processes"] = std::move(entries);
    return summary;
}

bool intercept_quit(const app::AppHandle& app) {
    auto guard = app.state<QuitGuard>();
    auto manager = app.state<process_manager::ProcessManager>();
    if (!guard || !manager) return false;
    auto processes = manager->list(std::nullopt);
    if (!guard->enabled.load() || guard->confirmed.load()) return false;
    app::json summary = running_summary(processes);
    if (summary["total"].get<uint64_t>() == 0) return false;
    auto labels = app.window_labels();
    // Focus needs an existing window; the event is sent either way.
    if (std::find(labels.begin(), labels.end(), "main") != labels.end()) app.focus_main();
    app.emit("app://quit-requested", summary);
    return true;
}

void install_run_event_hooks(app::AppHandle app) {
    app.host().on_close_requested([app](app::CloseRequest& request) {
        // The label is tested first, so closing another window neither moves the focus nor sends
        // the event.
        if (request.window() == "main" && intercept_quit(app)) request.prevent();
    });
    app.host().on_exit([app](int) {
        if (auto manager = app.state<process_manager::ProcessManager>()) {
            // The kill comes before the wait, whose result is ignored: exit goes on either way.
            manager->kill_all();
            (void)manager->wait_quiescent(std::chrono::seconds(2));
        }
    });
}

}  // namespace corvexa::quit_guard
