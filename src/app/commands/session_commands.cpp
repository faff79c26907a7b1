/*
 * Connects the session commands to the functions in sessions and builds the session service at
 * start-up. A handler gets shared services and decoded arguments from the dispatcher, forwards
 * them and returns the result. The setup steps pass their products on through the app's managed
 * state and SetupState. The token and attachments steps therefore come before the manager step,
 * and the monitor step comes after it.
 */
#include "app/commands/session_commands.h"

#include "agents/agent_activity.h"
#include "agents/agent_tools.h"
#include "agents/attachments.h"
#include "app/dispatcher.h"
#include "mcp/settings.h"
#include "processes/process_manager.h"
#include "projects/projects.h"
#include "sessions/session_manager.h"
#include "sessions/session_ops.h"
#include "sessions/session_store.h"
#include "sessions/session_tokens.h"
#include "sessions/subagents.h"

namespace corvexa::app {

// Lets a handler return a SessionView as it is. The specialisation has to stand before the
// registrations below, because a template must be specialised before its first use would
// instantiate it.
template <>
struct ResultEncoder<sessions::SessionView> {
    static Result<json> encode(const sessions::SessionView& view) { return sessions::to_json(view); }
};

namespace {

using processes::ProcessManager;
using processes::StopMode;
using sessions::SessionManager;
using Context = std::shared_ptr<SessionManager>;

}  // namespace

// The descriptors after each lambda match its parameters by position and type, so a parameter
// added or moved in one list must be added or moved in the other.
void register_session_commands(Dispatcher& d) {
    d.sync(
        "session_list",
        [](Context ctx, std::optional<std::string> project_id) { return sessions::list_sessions(*ctx, project_id); },
        shared<SessionManager>("ctx"), opt<std::string>("projectId"));
    d.sync(
        "session_create",
        [](Context ctx, std::string project_id, model::ProcessKind kind, std::optional<std::string> tool_id) {
            return sessions::create_session(*ctx, project_id, kind, tool_id);
        },
        shared<SessionManager>("ctx"), arg<std::string>("projectId"), arg<model::ProcessKind>("kind"),
        opt<std::string>("agentToolId"));
    d.sync(
        "session_start",
        [](Context ctx, std::string session_id) { return sessions::start_stored_session(*ctx, session_id); },
        shared<SessionManager>("ctx"), arg<std::string>("sessionId"));
    // Goes straight to the ProcessManager, with the session id as the process key. A missing force
    // counts as false and stops gracefully; only an explicit true forces the stop.
    d.sync(
        "session_stop",
        [](std::shared_ptr<ProcessManager> manager, std::string session_id, std::optional<bool> force) {
            return manager->stop(session_id, force.value_or(false) ? StopMode::Forced : StopMode::Graceful);
        },
        shared<ProcessManager>("manager"), arg<std::string>("sessionId"), opt<bool>("force"));
    d.async(
        "session_restart",
        [](Context ctx, std::string session_id) {
            // The inner lambda borrows ctx and session_id from this handler's parameters, so it
            // must have finished before they go out of scope.
            return run_blocking_io("the session restart", [&] { return sessions::restart_session(*ctx, session_id); });
        },
        shared<SessionManager>("ctx"), arg<std::string>("sessionId"));
    d.sync(
        "session_remove",
        [](Context ctx, std::string session_id) -> Result<void> {
            // The value of a successful removal is dropped and the command answers with nothing;
            // only the error is passed on.
            auto removed = sessions::remove_session_tree_locked(*ctx, session_id);
            if (!removed) return fail(removed.error());
            return {};
        },
        shared<SessionManager>("ctx"), arg<std::string>("sessionId"));
    d.sync(
        "session_set_pinned",
        [](Context ctx, std::string session_id, bool pinned) {
            return sessions::set_subagent_pinned(*ctx, session_id, pinned);
        },
        shared<SessionManager>("ctx"), arg<std::string>("sessionId"), arg<bool>("pinned"));
    d.sync(
        "session_acknowledge",
        [](Context ctx, std::string session_id) { return sessions::acknowledge_subagent(*ctx, session_id); },
        shared<SessionManager>("ctx"), arg<std::string>("sessionId"));
    d.sync(
        "session_clear_finished",
        [](Context ctx, std::string parent_id) { return sessions::clear_finished_subagents(*ctx, parent_id); },
        shared<SessionManager>("ctx"), arg<std::string>("parentSessionId"));
    // Base64 keeps output bytes that are not valid UTF-8 intact inside a JSON answer.
    d.sync(
        "session_saved_output",
        [](Context ctx, std::string session_id) { return sessions::saved_output_base64(*ctx, session_id); },
        shared<SessionManager>("ctx"), arg<std::string>("sessionId"));
    d.sync(
        "session_task", [](Context ctx, std::string session_id) { return sessions::subagent_task(*ctx, session_id); },
        shared<SessionManager>("ctx"), arg<std::string>("sessionId"));
}

// Needs the manager step's result in the app's state and fails without it. The sweeper and the
// app's state are given the same monitor.
Result<void> start_subagent_monitor_step(SetupState& state) {
    auto manager = state.app.state<SessionManager>();
    if (!manager) return fail("the session service must exist first");
    auto monitor = sessions::SubagentMonitor::create(manager);
    sessions::start_sweeper(monitor);
    state.app.manage(monitor);
    return {};
}

// The manager step takes this table out of the app's state, so a table managed after that step
// would not reach the manager.
Result<void> create_session_tokens_step(SetupState& state) {
    state.app.manage(sessions::SessionTokens::create());
    return {};
}

// The folder goes into SetupState, not the managed state, and the manager step copies it from
// there. On failure state.attachments is left as it was.
Result<void> resolve_attachments_dir_step(SetupState& state) {
    auto folder = agents::app_attachments_dir(state.app_data_dir);
    if (!folder) return fail(folder.error());
    state.attachments = *folder;
    return {};
}

// Collects the services managed so far into one parts value and builds the manager from it. An
// error from create ends the step before anything is managed.
Result<void> create_session_manager_step(SetupState& state) {
    const AppHandle& app = state.app;
    sessions::SessionManagerParts parts;
    parts.workspace = state.workspace;
    parts.attachments = state.attachments;
    parts.processes = app.state<ProcessManager>();
    parts.projects = app.state<projects::ProjectStore>();
    parts.activity = app.state<agents::ActivityEngine>();
    parts.store = app.state<sessions::SessionStore>();
    parts.tokens = app.state<sessions::SessionTokens>();
    parts.emit_sessions_changed = state.emit_sessions_changed;
    auto tools = app.state<agents::AgentToolStore>();
    if (!tools) return fail("the agent tool store must exist first");
    // The callback shares ownership of the tool store and asks it on each call, so it does not
    // work from a snapshot taken at start-up.
    parts.agent_tool = [tools](const std::string& id) { return tools->get(id); };
    // The settings store is optional: without one, mcp_settings keeps its default and the step
    // goes on.
    if (auto settings = app.state<mcp::McpSettingsStore>()) parts.mcp_settings = [settings] { return settings->get(); };
    auto manager = SessionManager::create(std::move(parts));
    if (!manager) return fail(manager.error());
    app.manage(*manager);
    return {};
}

}  // namespace corvexa::app
