/*
 * Brings up the MCP server in start-up steps and gives the page its commands for status, settings,
 * audit log and approvals. The steps pass objects along through SetupState: the settings store is
 * registered first, the audit log and approval gate are made next, the server is built over them,
 * and then all three are registered and the server may start. The commands later find the same
 * objects by type, so a saved setting reaches the running server without a restart of the
 * application.
 */
#include "app/commands/mcp_commands.h"

#include "app/dispatcher.h"
#include "mcp/approval.h"
#include "mcp/server.h"
#include "mcp/settings.h"
#include "mcp/tool_handler.h"
#include "projects/command_supervisor.h"
#include "sessions/session_manager.h"

namespace corvexa::app {

namespace {

using mcp::McpServer;
using mcp::McpSettingsStore;

}  // namespace

// The server steps look this store up by type, so it must be registered before them; a failed load
// registers nothing.
Result<void> load_mcp_settings_step(SetupState& state) {
    auto store = McpSettingsStore::load(state.workspace);
    if (!store) return fail(store.error());
    state.app.manage(*store);
    return {};
}

// Both objects copy or read state.emit_event here, so it has to be set before this step. They stay
// in SetupState until register_mcp_objects_step hands them over.
Result<void> create_audit_and_approval_step(SetupState& state) {
    state.audit = mcp::AuditLog::create(state.emit_event);
    state.approvals = mcp::ApprovalGate::create(state.emit_event);
    return {};
}

Result<void> create_mcp_server_step(SetupState& state) {
    auto sessions = state.app.state<sessions::SessionManager>();
    auto settings = state.app.state<McpSettingsStore>();
    // Catches steps run out of order with an error, before a handler is built over null pointers.
    if (!sessions || !settings || !state.audit || !state.approvals) {
        return fail("the session service, the MCP settings, the audit log and the approval gate must exist first");
    }
    mcp::tools::ToolServices services;
    services.sessions = sessions;
    services.supervisor = state.app.state<projects::CommandSupervisor>();
    services.emit_projects_changed = state.emit_projects_changed;
    // The handler gets a function rather than a copy of the settings, so each time it asks it sees
    // what mcp_set_settings last stored. The audit log and gate are passed as shared pointers,
    // leaving the state's own for the next step.
    auto handler = std::make_shared<mcp::AppToolHandler>(
        std::move(services), [settings] { return settings->get(); }, state.audit,
        state.approvals);
    state.mcp_server = McpServer::create(handler, state.workspace);
    return {};
}

// All three are checked before the first is handed over, so a missing one leaves none registered.
Result<void> register_mcp_objects_step(SetupState& state) {
    if (!state.audit || !state.approvals || !state.mcp_server) return fail("the MCP server was not created");
    state.app.manage(std::move(state.audit));
    state.app.manage(std::move(state.approvals));
    state.app.manage(std::move(state.mcp_server));
    return {};
}

// Takes the server from the app rather than from SetupState, whose pointer the previous step has
// moved from.
Result<void> start_mcp_server_step(SetupState& state) {
    auto server = state.app.state<McpServer>();
    auto settings = state.app.state<McpSettingsStore>();
    if (!server || !settings) return fail("the MCP server was not created");
    // Being disabled counts as success: the server stays registered but stopped, and
    // mcp_set_settings can find it later.
    if (!settings->get().enabled) return {};
    auto started = server->start();
    if (!started) return fail(started.error());
    // Added only after a successful start, so an abort has a stop to run only for a started
    // server. The captured pointer keeps the server alive until then.
    state.on_abort.push_back([server] { server->stop(mcp::WaitEnd::ProgramQuit); });
    return {};
}

void register_mcp_commands(Dispatcher& d) {
    d.sync(
        "mcp_status",
        [](std::shared_ptr<McpServer> server, std::shared_ptr<McpSettingsStore> settings) {
            return server->status(settings->get().enabled);
        },
        shared<McpServer>("server"), shared<McpSettingsStore>("settings"));
    d.sync(
        "mcp_get_settings", [](std::shared_ptr<McpSettingsStore> settings) { return settings->get(); },
        shared<McpSettingsStore>("settings"));
    d.sync(
        "mcp_set_settings",
        [](std::shared_ptr<McpSettingsStore> store, std::shared_ptr<McpServer> server,
           model::McpSettings settings) -> Result<model::McpSettings> {
            // Saved before it is applied: a failed save leaves the server as it was, while a
            // failure to apply comes when the settings are already stored.
            if (auto saved = store->save(settings); !saved) return fail(saved.error());
            // The flag is read back from the store, so the server follows what was stored rather
            // than what the page sent.
            if (auto applied = mcp::apply_enabled(*server, store->get().enabled); !applied) {
                return fail(applied.error());
            }
            return store->get();
        },
        shared<McpSettingsStore>("settings"), shared<McpServer>("server"), arg<model::McpSettings>("settings"));
    d.sync(
        "mcp_audit_log",
        [](std::shared_ptr<mcp::AuditLog> audit) {
            // Starting from an array makes an empty log answer [] instead of null;
            // mcp_approval_pending does the same.
            json list = json::array();
            for (const auto& entry : audit->list()) list.push_back(entry.to_json());
            return list;
        },
        shared<mcp::AuditLog>("audit"));
    // The window's dialog asks once it listens: a request put before then had no one to hear it.
    d.sync(
        "mcp_approval_pending",
        [](std::shared_ptr<mcp::ApprovalGate> approvals) {
            json list = json::array();
            for (auto& request : approvals->pending()) list.push_back(std::move(request));
            return list;
        },
        shared<mcp::ApprovalGate>("approvals"));
    d.sync(
        "mcp_approval_respond",
        [](std::shared_ptr<mcp::ApprovalGate> approvals, std::string id, bool allow) {
            (void)approvals->respond(id, allow);
        },
        shared<mcp::ApprovalGate>("approvals"), arg<std::string>("id"), arg<bool>("allow"));
}

}  // namespace corvexa::app
