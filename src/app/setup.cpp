#include "app/setup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agents/agent_tools.h"
#include "app/commands/mcp_commands.h"
#include "app/commands/process_commands.h"
#include "app/commands/session_commands.h"
#include "app/commands/skill_commands.h"
#include "app/dispatcher.h"
#include "app/notifications.h"
#include "model/store.h"
#include "processes/process_manager.h"
#include "projects/command_supervisor.h"
#include "projects/project_runs.h"
#include "projects/projects.h"
#include "sessions/session_store.h"

namespace corvexa::app {

namespace fs = std::filesystem;

ChangeEmitter make_sessions_changed_emitter(const AppHandle& app) {
    return [app] { app.emit("sessions-changed", json(nullptr)); };
}

ChangeEmitter make_projects_changed_emitter(const AppHandle& app) {
    return [app] { app.emit("projects-changed", json(nullptr)); };
}

EventEmitter make_event_emitter(const AppHandle& app) {
    return [app](std::string_view name, const json& payload) { app.emit(name, payload); };
}

namespace {

constexpr std::string_view kProjectStoreFailure = "failed to open project store";

// A store over the workspace folder, opened and registered.
template <class Store>
Result<void> open_store(SetupState& s) {
    auto store = Store::open(s.workspace);
    if (!store) return fail(store.error());
    s.app.manage(*store);
    return {};
}

// ---- the steps, in order. A step whose service does not exist yet is an empty slot that the
// service's owner fills; the order and the failure texts are fixed by `setup_steps` below.

Result<void> register_toast_identity(SetupState& s) { return notifications::register_app_user_model_id(s.app); }

// The PATH warm-up thread, then `ActivityEngine::start(app)` (starts the scanner thread), managed.
Result<void> start_activity_engine(SetupState& s) { return start_activity_engine_step(s); }

// The process event sink holds the handle and the ActivityEngine and passes every ProcessEvent to
// `app::publish_event`; `ProcessManager` with the sink and a 3 s stop grace period,
// managed; the quit check and the exit clean-up hooked into the host's run events.
Result<void> create_process_manager(SetupState& s) { return create_process_manager_step(s); }

Result<void> resolve_app_data_dir(SetupState& s) {
    const fs::path& dir = s.app.data_dir();
    std::error_code error;
    if (dir.empty()) return fail("the data folder has no path");
    if (!fs::is_directory(dir, error)) {
        return fail(error ? error.message() : fmt::format("{} is not a folder", dir.string()));
    }
    s.app_data_dir = dir;
    return {};
}

// Each store creates the workspace folder when it opens; nothing is created here.
Result<void> choose_workspace(SetupState& s) {
    s.workspace = s.app_data_dir / "workspace";
    return {};
}

Result<void> open_project_store(SetupState& s) { return open_store<projects::ProjectStore>(s); }

// The restart policy is the supervisor's default: 5 restarts in 60 s, 500 ms doubling to 8 s, and
// a 500 ms debounce of file changes.
Result<void> create_command_supervisor(SetupState& s) {
    auto store = s.app.state<projects::ProjectStore>();
    auto manager = s.app.state<processes::ProcessManager>();
    if (!store || !manager) return fail("the project store and the process manager must exist first");
    s.app.manage(projects::CommandSupervisor::create(projects::supervisor_ports(store, manager)));
    return {};
}

Result<void> open_session_store(SetupState& s) { return open_store<sessions::SessionStore>(s); }

Result<void> open_agent_tool_store(SetupState& s) { return open_store<agents::AgentToolStore>(s); }

Result<void> load_mcp_settings(SetupState& s) { return load_mcp_settings_step(s); }

Result<void> create_session_tokens(SetupState& s) { return create_session_tokens_step(s); }

// `<app data>/attachments`; created by whoever first saves an attachment.
Result<void> resolve_attachments_dir(SetupState& s) { return resolve_attachments_dir_step(s); }

// The sessions emitter exists from here on; `SessionManager` from the parts of the steps before.
Result<void> create_session_manager(SetupState& s) {
    s.emit_sessions_changed = make_sessions_changed_emitter(s.app);
    return create_session_manager_step(s);
}

// `AuditLog` comes first, then `ApprovalGate` (120 s answer timeout); both hold this one emitter.
// Both are registered in step 16.
Result<void> create_audit_and_approval(SetupState& s) {
    s.emit_event = make_event_emitter(s.app);
    return create_audit_and_approval_step(s);
}

// `AppToolHandler` over the SessionManager, the MCP settings, AuditLog and ApprovalGate, then
// `McpServer` around it; the server is not started here.
Result<void> create_mcp_server(SetupState& s) {
    s.emit_projects_changed = make_projects_changed_emitter(s.app);
    return create_mcp_server_step(s);
}

// AuditLog, ApprovalGate and McpServer, in this order.
Result<void> register_mcp_objects(SetupState& s) { return register_mcp_objects_step(s); }

// When the stored MCP settings say enabled, `McpServer::start`; its stop joins `s.on_abort`. The
// stored settings are not changed by a failed start.
Result<void> start_mcp_server(SetupState& s) { return start_mcp_server_step(s); }

// `SubagentMonitor` around SessionManager, its sweeper started, managed.
Result<void> start_subagent_monitor(SetupState& s) { return start_subagent_monitor_step(s); }

Result<void> load_skill_store(SetupState& s) { return load_skill_store_step(s); }

// Slot: `SkillStore::extra_roots`.
Result<void> read_extra_roots(SetupState&) { return {}; }

// The host resolved the home folder ($HOME, else the passwd entry). When neither gives one the
// path stays empty; the skill roots must then treat home-based roots as absent rather than
// resolving them against the current folder.
Result<void> resolve_home(SetupState& s) {
    s.home = s.app.home_dir();
    return {};
}

// Slot: `AgentHomes` from the home folder and the extra roots.
Result<void> create_agent_homes(SetupState&) { return {}; }

// Slot: `skills::list_roots` over a copy of every agent tool and the AgentHomes.
Result<void> list_skill_roots(SetupState&) { return {}; }

// Reads the extra roots, builds the agent homes and lists the roots itself (steps 20, 22 and 23
// only mark the places), then starts the watcher into the store's slot.
Result<void> start_skills_watcher(SetupState& s) { return start_skills_watcher_step(s); }

Result<void> require_main_window(SetupState& s) {
    for (const auto& label : s.app.window_labels()) {
        if (label == "main") return {};
    }
    return fail("the window \"main\" does not exist");
}

}  // namespace

Result<void> create_app_data_dir(const fs::path& data_dir) {
    if (auto created = model::create_data_dir(data_dir); !created) return fail(fmt::format("{}: {}", kProjectStoreFailure, created.error()));
    return {};
}

std::vector<SetupStep> setup_steps() {
    using enum OnFailure;
    return {
        {1, "[notifications] init failed: ", Report, register_toast_identity},
        {2, "failed to start activity engine", Fatal, start_activity_engine},
        {3, "failed to create process manager", Fatal, create_process_manager},
        {4, "no app data dir", Fatal, resolve_app_data_dir},
        {5, "no workspace folder", Fatal, choose_workspace},
        {6, kProjectStoreFailure, Fatal, open_project_store},
        {7, "failed to create command supervisor", Fatal, create_command_supervisor},
        {8, "failed to open session store", Fatal, open_session_store},
        {9, "failed to open agent tool store", Fatal, open_agent_tool_store},
        {10, "failed to open MCP settings", Fatal, load_mcp_settings},
        {11, "failed to create session tokens", Fatal, create_session_tokens},
        {12, "no app data dir", Fatal, resolve_attachments_dir},
        {13, "failed to create session manager", Fatal, create_session_manager},
        {14, "failed to create audit log", Fatal, create_audit_and_approval},
        {15, "failed to create MCP server", Fatal, create_mcp_server},
        {16, "failed to register MCP objects", Fatal, register_mcp_objects},
        {17, "MCP server failed to start: ", Report, start_mcp_server},
        {18, "failed to start sub-agent monitor", Fatal, start_subagent_monitor},
        {19, "failed to open skill store", Fatal, load_skill_store},
        {20, "failed to read extra skill roots", Fatal, read_extra_roots},
        {21, "no home folder", Fatal, resolve_home},
        {22, "failed to create agent homes", Fatal, create_agent_homes},
        {23, "failed to list skill roots", Fatal, list_skill_roots},
        {24, "failed to start skills watcher", Fatal, start_skills_watcher},
        {25, "no main window", Fatal, require_main_window},
        {26, "", Fatal, [](SetupState&) -> Result<void> { return {}; }},
    };
}

Result<void> run_setup_steps(SetupState& state, const std::vector<SetupStep>& steps) {
    for (const auto& step : steps) {
        auto ran = step.run(state);
        if (ran) continue;
        if (step.on_failure == OnFailure::Report) {
            std::fputs(fmt::format("{}{}\n", step.what, ran.error()).c_str(), stderr);
            continue;
        }
        for (auto undo = state.on_abort.rbegin(); undo != state.on_abort.rend(); ++undo) (*undo)();
        state.on_abort.clear();
        return fail(fmt::format("{}: {}", step.what, ran.error()));
    }
    return {};
}

std::shared_ptr<Dispatcher> install_commands(Host& host) {
    auto dispatcher = std::make_shared<Dispatcher>();
    register_all_commands(*dispatcher);
    dispatcher->close();
    install_dispatcher(host, dispatcher);
    host.handle().manage(dispatcher);
    return dispatcher;
}

namespace {

// A data folder that exists but cannot be written (a read-only disk, a folder of another user)
// would fail every step that writes, each with a line of its own; it is said once, before any.
Result<void> data_folder_writable(const std::filesystem::path& dir) {
    if (dir.empty() || ::faccessat(AT_FDCWD, dir.c_str(), W_OK, AT_EACCESS) == 0) return {};
    const int error = errno;
    if (error != EROFS && error != EACCES && error != EPERM) return {};  // left to the steps
    return fail(fmt::format("The data folder {} cannot be written: {}", dir.string(), std::strerror(error)));
}

}  // namespace

Result<void> setup(const AppHandle& app) {
    auto dispatcher = app.state<Dispatcher>();
    if (!dispatcher) dispatcher = install_commands(app.host());

    SetupState state;
    state.app = app;
    auto started = data_folder_writable(app.data_dir());
    if (started) started = run_setup_steps(state, setup_steps());
    // After a fatal step the process is ending; the held calls are released rather than left
    // blocking the command thread that the host joins on its way out.
    dispatcher->open();
    return started;
}

}  // namespace corvexa::app
