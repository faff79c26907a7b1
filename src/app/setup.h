#pragma once
// Start-up of the workspace services: the one routine both hosts (the window and the test host)
// run once, after the host exists and before the first command is served.
//
//     corvexa::app::install_commands(host);      // before any page can call
//     ...                                        // the event loop is ready, "main" exists
//     if (auto started = corvexa::app::setup(host.handle()); !started) {
//         std::fputs((started.error() + "\n").c_str(), stderr);  // one line, the fatal text
//         return 1;                                // or handle.exit(1) from inside the loop
//     }
//
// `install_commands` builds the dispatcher (every module's `register_*_commands`) and installs it
// as the host's command router with its table closed: calls that arrive early wait on the command
// thread. `setup` runs the steps below in order and then opens the table (it installs the
// dispatcher itself when the host has none yet). A fatal step ends `setup` with "<what>: <error>"
// and no later step runs; an optional step that fails prints its one line to standard error and
// start-up goes on.
//
// Before the steps, a data folder that exists but cannot be written ends start-up with the one
// line "The data folder {path} cannot be written: {reason}".
// Steps (each is one function in setup.cpp; a service joins by filling its step there):
//   1 toast identity (optional: "[notifications] init failed: ")
//   2 ActivityEngine                       3 process event sink + ProcessManager
//   4 application data folder ("no app data dir")
//   5 workspace folder = data folder / "workspace" (not created here)
//   6 ProjectStore ("failed to open project store")   7 CommandSupervisor
//   8 SessionStore ("failed to open session store")   9 AgentToolStore ("failed to open agent tool store")
//  10 McpSettingsStore ("failed to open MCP settings") 11 SessionTokens
//  12 attachments folder ("no app data dir")          13 SessionManager
//  14 event emitter, AuditLog, ApprovalGate           15 projects emitter, AppToolHandler, McpServer
//  16 register AuditLog, ApprovalGate, McpServer      17 start MCP if enabled (optional: "MCP server failed to start: ")
//  18 SubagentMonitor + sweeper                       19 SkillStore ("failed to open skill store")
//  20 extra roots  21 home folder  22 AgentHomes  23 skill roots  24 skills watcher
//  25 the window "main" must exist ("no main window")  26 done

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/host.h"
#include "common/result.h"

namespace corvexa::mcp {
class ApprovalGate;
class AuditLog;
class McpServer;
}  // namespace corvexa::mcp

namespace corvexa::app {

class Dispatcher;

// The three emitters that services hold. Each keeps the handle; an event goes to every page and a
// failure to emit is ignored.
using ChangeEmitter = std::function<void()>;
using EventEmitter = std::function<void(std::string_view name, const json& payload)>;
[[nodiscard]] ChangeEmitter make_sessions_changed_emitter(const AppHandle& app);  // "sessions-changed", null
[[nodiscard]] ChangeEmitter make_projects_changed_emitter(const AppHandle& app);  // "projects-changed", null
[[nodiscard]] EventEmitter make_event_emitter(const AppHandle& app);             // any name, any payload

// What the steps hand to each other besides the registered objects (which later steps fetch with
// `app.state<T>()`). Owners add the unregistered pieces their later steps need.
struct SetupState {
    AppHandle app;
    std::filesystem::path app_data_dir;  // step 4
    std::filesystem::path workspace;     // step 5
    std::filesystem::path attachments;   // step 12
    std::filesystem::path home;          // step 21
    EventEmitter emit_event;             // step 14, shared by AuditLog and ApprovalGate
    ChangeEmitter emit_projects_changed; // step 15
    ChangeEmitter emit_sessions_changed; // step 13
    std::shared_ptr<mcp::AuditLog> audit;          // steps 14-16, then registered
    std::shared_ptr<mcp::ApprovalGate> approvals;  // steps 14-16, then registered
    std::shared_ptr<mcp::McpServer> mcp_server;    // steps 15-16, then registered
    // Undone in reverse order when a later step is fatal (for example a started MCP server, whose
    // endpoint file would otherwise outlive the process).
    std::vector<std::function<void()>> on_abort;
};

enum class OnFailure {
    Fatal,   // start-up stops: "<what>: <error>"
    Report,  // "<what><error>" on standard error, start-up goes on
};

struct SetupStep {
    int number;
    std::string_view what;  // the fatal message, or the line's prefix of an optional step
    OnFailure on_failure;
    std::function<Result<void>(SetupState&)> run;
};

// The 26 steps of the application, in order.
[[nodiscard]] std::vector<SetupStep> setup_steps();

// Runs `steps` in order with the rules above; the fatal text is the error.
[[nodiscard]] Result<void> run_setup_steps(SetupState& state, const std::vector<SetupStep>& steps);

// Every module's commands. Each module adds its `register_<module>_commands(dispatcher)` here
// (src/app/commands.cpp) when its bodies exist.
void register_all_commands(Dispatcher& dispatcher);

// The dispatcher with every module's commands, installed closed as the router of `host` and
// managed on it (so `app.state<Dispatcher>()` finds it).
std::shared_ptr<Dispatcher> install_commands(Host& host);

// Makes the application data folder, which the window needs before the host and its steps run (the
// instance lock and the web view keep files there). One that cannot be made ends start-up with the
// line step 6 gives when its store cannot make the folder: "failed to open project store: Cannot
// create data dir: {reason}".
[[nodiscard]] Result<void> create_app_data_dir(const std::filesystem::path& data_dir);

// The steps, then the table opens; see the top of this file.
[[nodiscard]] Result<void> setup(const AppHandle& app);

}  // namespace corvexa::app
