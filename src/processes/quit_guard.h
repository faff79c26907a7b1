#pragma once

// The quit guard's two flags and the summary of what still runs. The application installs the
// hooks that use them (app/quit_hooks.h): while any managed process is active, a close of "main" is
// refused, the window is brought forward and the page is told what still runs; the page then
// confirms (the application exits) or switches the guard off.
//
// The guard itself is two flags, nothing else: both are written with sequentially consistent
// stores and read without a lock, from any thread.

#include <atomic>
#include <vector>

#include <nlohmann/json.hpp>

#include "processes/process_records.h"

namespace corvexa::processes {

struct QuitGuard {
    // Ask before quitting while processes run; the page sets it from its own setting.
    std::atomic<bool> enabled{true};
    // The user confirmed quitting; once true it stays true for the life of the process.
    std::atomic<bool> confirmed{false};
};

// {total, commands, terminals, agents, processes: [{id, name, kind, projectId}]} over the active
// records, in the list's order.
nlohmann::ordered_json running_summary(const std::vector<ProcessInfo>& processes);

}  // namespace corvexa::processes
