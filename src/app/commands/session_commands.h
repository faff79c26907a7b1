#pragma once

// The page's session commands (session_list, session_create, session_start, session_stop,
// session_restart, session_remove, and the
// sub-agent ones: session_set_pinned, session_acknowledge, session_clear_finished,
// session_saved_output, session_task) and the start-up steps of the session service.

#include "app/setup.h"

namespace corvexa::app {

class Dispatcher;

void register_session_commands(Dispatcher& dispatcher);

// Step 11: an empty SessionTokens table, registered.
[[nodiscard]] Result<void> create_session_tokens_step(SetupState& state);
// Step 12: the application data's attachments folder (not created here).
[[nodiscard]] Result<void> resolve_attachments_dir_step(SetupState& state);
// Step 13: the SessionManager over the parts of the steps before and the sessions emitter, registered.
[[nodiscard]] Result<void> create_session_manager_step(SetupState& state);
// Step 18: the SubagentMonitor over the SessionManager, its sweeper started, registered.
[[nodiscard]] Result<void> start_subagent_monitor_step(SetupState& state);

}  // namespace corvexa::app
