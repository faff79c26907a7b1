/*
 * Connects the page's named commands to the process manager, the shell preference, the activity
 * engine and the quit guard, and creates these services at start-up. A registration gives the
 * handler first, then its services and arguments in the order of the handler's parameters; most
 * handlers forward to a single service call. start_activity_engine_step has to run before
 * create_process_manager_step, which takes the engine from the app state to build the process
 * event sink. Commands and start-up steps share the services as shared pointers registered on the
 * app.
 */
#include "app/commands/process_commands.h"

#include <cstdlib>
#include <thread>

#include "agents/agent_activity.h"
#include "app/dispatcher.h"
#include "app/process_events.h"
#include "app/quit_hooks.h"
#include "common/base64.h"
#include "model/decode.h"
#include "processes/process_manager.h"
#include "processes/pty.h"
#include "processes/quit_guard.h"
#include "processes/shell_env.h"

namespace corvexa::app {

// Lets a handler take SpawnOptions through arg<>. A value that does not decode comes back as a
// failed Result, so process_spawn never runs with half-read options.
template <>
struct ArgumentCodec<model::SpawnOptions> {
    static Result<model::SpawnOptions> decode(const json& value) { return model::decode_value<model::SpawnOptions>(value); }
};

// Lets a handler return ProcessInfo as it is. The JSON comes from the same processes::to_json that
// the project commands call, so the page sees one shape for a process.
template <>
struct ResultEncoder<processes::ProcessInfo> {
    static Result<json> encode(const processes::ProcessInfo& info) { return processes::to_json(info); }
};

namespace {

using agents::ActivityEngine;
using processes::ProcessManager;
using processes::StopMode;
using processes::QuitGuard;

json shell_json(const processes::ShellInfo& shell) {
    json j;
    j["id"] = shell.id;
    j["label"] = shell.label;
    j["path"] = shell.path;
    j["args"] = shell.args;
    return j;
}

void register_process_manager_commands(Dispatcher& d) {
    d.sync(
        "process_spawn",
        [](std::shared_ptr<ProcessManager> manager, model::SpawnOptions options) { return manager->spawn(options); },
        shared<ProcessManager>("manager"), arg<model::SpawnOptions>("options"));
    d.sync(
        "process_get", [](std::shared_ptr<ProcessManager> manager, std::string id) { return manager->get(id); },
        shared<ProcessManager>("manager"), arg<std::string>("id"));
    // projectId is optional: without it, list receives an empty optional instead of the call being
    // refused.
    d.sync(
        "process_list",
        [](std::shared_ptr<ProcessManager> manager, std::optional<std::string> project_id) {
            return manager->list(project_id);
        },
        shared<ProcessManager>("manager"), opt<std::string>("projectId"));
    d.sync(
        "process_write",
        [](std::shared_ptr<ProcessManager> manager, std::shared_ptr<ActivityEngine> engine, std::string id,
           std::string data) -> Result<void> {
            // The write goes first and its failure returns at once, so the engine notes only input
            // that the manager accepted. Swapping the two calls would record activity for text
            // that never reached the process.
            if (auto written = manager->write_input(id, data); !written) return written;
            engine->note_input(id, data);
            return {};
        },
        shared<ProcessManager>("manager"), shared<ActivityEngine>("activity"), arg<std::string>("id"),
        arg<std::string>("data"));
    d.sync(
        "process_resize",
        [](std::shared_ptr<ProcessManager> manager, std::string id, uint16_t cols, uint16_t rows) {
            return manager->resize(id, cols, rows);
        },
        shared<ProcessManager>("manager"), arg<std::string>("id"), arg<uint16_t>("cols"), arg<uint16_t>("rows"));
    d.sync(
        "process_stop",
        [](std::shared_ptr<ProcessManager> manager, std::string id, std::optional<bool> force) {
            // A missing force counts as false, so only an explicit true gives a forced stop.
            return manager->stop(id, force.value_or(false) ? StopMode::Forced : StopMode::Graceful);
        },
        shared<ProcessManager>("manager"), arg<std::string>("id"), opt<bool>("force"));
    d.sync(
        "process_remove", [](std::shared_ptr<ProcessManager> manager, std::string id) { return manager->remove(id); },
        shared<ProcessManager>("manager"), arg<std::string>("id"));
    d.sync(
        "process_read_buffer",
        [](std::shared_ptr<ProcessManager> manager, std::string id) -> Result<json> {
            auto snapshot = manager->read_buffer(id);
            if (!snapshot) return fail(std::move(snapshot.error()));
            json out;
            // Process output is raw bytes and may be cut in the middle of a UTF-8 character, which
            // a JSON string cannot carry; base64 brings the bytes through unchanged. The end
            // offset is taken from the same snapshot, so it belongs to exactly this data.
            out["data"] = common::base64_encode(snapshot->data);
            out["endOffset"] = snapshot->end_offset;
            return out;
        },
        shared<ProcessManager>("manager"), arg<std::string>("id"));
    d.sync(
        "process_ack_output",
        [](std::shared_ptr<ProcessManager> manager, std::string id, uint64_t offset) {
            return manager->acknowledge_output(id, offset);
        },
        shared<ProcessManager>("manager"), arg<std::string>("id"), arg<uint64_t>("offset"));
    d.sync(
        "process_set_output_buffer_cap",
        [](std::shared_ptr<ProcessManager> manager, std::optional<uint64_t> bytes) -> Result<void> {
            // Zero is refused here, while an absent value goes on to the manager as an empty
            // optional. So 0 gives the error, 65536 is passed on as the cap, and leaving bytes out
            // is a valid call.
            if (bytes && *bytes == 0) return fail("Output buffer cap must be positive");
            manager->set_output_buffer_cap(bytes);
            return {};
        },
        shared<ProcessManager>("manager"), opt<uint64_t>("bytes"));
}

void register_shell_commands(Dispatcher& d) {
    d.sync("terminal_list_shells", [] {
        // Starts as an array, so finding no shells gives [] and not null.
        json out = json::array();
        for (const auto& shell : processes::list_shells(processes::system_shell_probe())) out.push_back(shell_json(shell));
        return out;
    });
    // An absent id is passed on as an empty choice. The preference is the object that
    // create_process_manager_step also put into the manager's options, so the manager holds the
    // one changed here.
    d.sync(
        "terminal_set_shell",
        [](std::shared_ptr<processes::ShellPreference> preference, std::optional<std::string> id) { preference->set(id); },
        shared<processes::ShellPreference>("preference"), opt<std::string>("id"));
}

void register_activity_commands(Dispatcher& d) {
    d.sync(
        "agent_activities",
        [](std::shared_ptr<ActivityEngine> engine) {
            // Keyed by id, and an object from the start, so an engine with no activities answers
            // {} and not null.
            json out = json::object();
            for (const auto& [id, activity] : engine->snapshot()) out[id] = agents::to_json(activity);
            return out;
        },
        shared<ActivityEngine>("engine"));
    d.sync(
        "agent_activity_ack", [](std::shared_ptr<ActivityEngine> engine, std::string id) { engine->acknowledge(id); },
        shared<ActivityEngine>("engine"), arg<std::string>("id"));
}

void register_quit_commands(Dispatcher& d) {
    d.sync(
        "app_set_quit_guard", [](std::shared_ptr<QuitGuard> guard, bool enabled) { guard->enabled.store(enabled); },
        shared<QuitGuard>("guard"), arg<bool>("enabled"));
    d.sync(
        "app_confirm_quit",
        [](AppHandle app, std::shared_ptr<QuitGuard> guard) {
            // The confirmation is stored before exit is called, so a quit check that reads the
            // guard during shutdown already finds it set. In the opposite order the check could
            // still see an unconfirmed quit.
            guard->confirmed.store(true);
            app.exit(0);
        },
        app(), shared<QuitGuard>("guard"));
}

}  // namespace

// A command group added to this file has to be called here too, or the page cannot reach its
// commands.
void register_process_commands(Dispatcher& dispatcher) {
    register_process_manager_commands(dispatcher);
    register_shell_commands(dispatcher);
    register_activity_commands(dispatcher);
    register_quit_commands(dispatcher);
}

Result<void> start_activity_engine_step(SetupState& state) {
    try {
        // The thread is detached, so start-up does not wait for the PATH lookup and nothing joins
        // it later. std::thread throws std::system_error when no thread can be started; the catch
        // turns that into a failed step.
        std::thread(processes::warm_path).detach();
    } catch (const std::system_error&) {
        return fail("failed to spawn thread");
    }
    AppHandle app = state.app;
    agents::EngineOptions options;
    // The empty case is handled apart because joining an empty path with ".claude" gives the
    // relative path ".claude", which would point into the current working directory. A home of
    // /home/u gives /home/u/.claude.
    options.claude_home = app.home_dir().empty() ? std::string() : (app.home_dir() / ".claude").string();
    options.codex_home = app.codex_dir().string();
    // The callback outlives this function, so it captures its own copy of the app handle and no
    // reference to state or the local variable.
    auto engine = ActivityEngine::start(
        [app](const std::string& id, const agents::Activity& activity) {
            app.emit("agent-activity", agents::event_json(id, activity));
        },
        std::move(options));
    if (!engine) return fail("failed to spawn thread");
    // Registering the engine is what lets the activity commands, process_write and the next
    // start-up step find it.
    app.manage(engine);
    return {};
}

Result<void> create_process_manager_step(SetupState& state) {
    AppHandle app = state.app;
    // One preference object is both handed to the manager through its options and registered for
    // terminal_set_shell. Creating a second one for either side would cut the user's choice off
    // from the manager.
    auto preference = std::make_shared<processes::ShellPreference>();
    processes::ManagerOptions options;
    options.stop_grace = std::chrono::seconds(3);
    options.shell_preference = preference;
    // The event sink receives the engine as it is registered at this moment, so the activity step
    // must have succeeded before.
    auto manager = ProcessManager::create(make_event_sink(app, app.state<ActivityEngine>()),
                                          std::move(options));
    app.manage(preference);
    app.manage(manager);
    // The window registers the guard before setup; a host without one (the test host) gets it here.
    if (!app.state<QuitGuard>()) app.manage(std::make_shared<QuitGuard>());
    // The hooks are installed last, when the manager and the quit guard are both registered on the
    // app.
    install_run_event_hooks(app);
    return {};
}

}  // namespace corvexa::app
