#pragma once

// Protects running work when the main window closes: while any managed process is active, a
// close of "main" is refused, the window is brought forward and the page is told what still
// runs ("app://quit-requested"); the page then confirms (the application exits) or switches the
// guard off. At exit every managed process is killed with its whole tree.
//
// The guard itself is two flags, nothing else: both are written with sequentially consistent
// stores and read without a lock, from any thread.

#include <atomic>
#include <vector>

#include "app/host.h"
#include "process_records.h"

namespace corvexa::quit_guard {

struct QuitGuard {
    // Ask before quitting while processes run; the page sets it from its own setting.
    std::atomic<bool> enabled{true};
    // The user confirmed quitting; once true it stays true for the life of the process.
    std::atomic<bool> confirmed{false};
};

// {total, commands, terminals, agents, processes: [{id, name, kind, projectId}]} over the active
// records, in the list's order.
app::json running_summary(const std::vector<process_manager::ProcessInfo>& processes);

// True when the quit must wait: the guard is on, not confirmed, and something runs. Then the main
// window is brought forward and "app://quit-requested" is sent.
bool intercept_quit(const app::AppHandle& app);

// The close hook ("main" only) and the exit clean-up.
void install_run_event_hooks(app::AppHandle app);

}  // namespace corvexa::quit_guard
