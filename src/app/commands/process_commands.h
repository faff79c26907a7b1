#pragma once

// The page's commands for managed processes, terminal shells, agent activity and the quit guard,
// and the two start-up steps that create the services behind them.

#include "app/setup.h"

namespace corvexa::app {

class Dispatcher;

// process_spawn/get/list/write/resize/stop/remove/read_buffer/set_output_buffer_cap,
// terminal_list_shells, terminal_set_shell, agent_activities, agent_activity_ack,
// app_set_quit_guard, app_confirm_quit.
void register_process_commands(Dispatcher& dispatcher);

// Step 2: the PATH warm-up thread, then the ActivityEngine with its scanner, registered.
[[nodiscard]] Result<void> start_activity_engine_step(SetupState& state);
// Step 3: the event sink, the ProcessManager (3 s stop grace) and the shell choice, registered;
// the quit check on closing "main" and the kill of every process tree at exit.
[[nodiscard]] Result<void> create_process_manager_step(SetupState& state);

}  // namespace corvexa::app
