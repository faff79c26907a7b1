/*
 * Builds a set of workspace services in a temporary folder and lets a test make agent calls
 * against them. A call goes into a numbered request file, through the relay to the MCP server, and
 * back through a reply file; the relay runs from the test or, by way of a named pipe, inside the
 * process tree of the token's session. m_mutex guards the tools, settings, events and the handover
 * of the monitor, and m_changed wakes wait_for. Construction follows the dependencies between the
 * services; the destructor cuts off the event sink, then stops the server, then the processes.
 */
#include "support/workspace_services.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "agents/agent_activity.h"
#include "mcp/approval.h"
#include "mcp/server.h"
#include "mcp/tool_handler.h"
#include "processes/process_manager.h"
#include "projects/projects.h"
#include "sessions/session_manager.h"
#include "sessions/session_start.h"
#include "sessions/session_store.h"
#include "sessions/session_tokens.h"
#include "sessions/subagents.h"

namespace corvexa::test_support {

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

WorkspaceServices::WorkspaceServices(ServiceOptions options) : m_relay(options.relay_executable) {
    // The sink as the application's fan-out has it: an ended agent's sub-agent bookkeeping first.
    processes = processes::ProcessManager::create([this](processes::ProcessEvent event) {
        if (auto* state = std::get_if<processes::StateEvent>(&event)) {
            const auto& info = state->info;
            if (info.kind == model::ProcessKind::Agent && !processes::is_active(info.lifecycle_state)) {
                // The monitor is copied under the lock but called with m_mutex free, since the
                // call may lead back to settings() or the tool lookup, which lock it too. Before
                // the monitor is made, and after the destructor drops it, held is null and nothing
                // is told.
                std::shared_ptr<sessions::SubagentMonitor> held;
                {
                    std::lock_guard lock(m_mutex);
                    held = monitor;
                }
                if (held) held->on_agent_process_ended(info.id);
            }
        }
        m_changed.notify_all();
    });
    agents::EngineOptions engine;
    // Both agent homes lie in the temporary folder, so the engine is not pointed at the user's
    // own.
    engine.claude_home = (home() / ".claude").string();
    engine.codex_home = (home() / ".codex").string();
    engine.start_scanner = false;
    activity = agents::ActivityEngine::start([](const std::string&, const agents::Activity&) {}, engine);
    projects = *projects::ProjectStore::open(workspace());
    m_project_dir = home() / "project";
    fs::create_directories(m_project_dir);
    m_project_id = projects->add_project(m_project_dir.string())->id;
    store = *sessions::SessionStore::open(workspace());
    tokens = sessions::SessionTokens::create();

    sessions::SessionManagerParts parts;
    parts.workspace = workspace();
    parts.attachments = home() / "attachments";
    parts.processes = processes;
    parts.projects = projects;
    parts.activity = activity;
    parts.store = store;
    parts.tokens = tokens;
    parts.agent_tool = [this](const std::string& id) -> Result<model::AgentTool> {
        std::lock_guard lock(m_mutex);
        // An id that add_agent_tool has not registered is an error; a known one is copied out
        // while the lock is held.
        auto found = m_tools.find(id);
        if (found == m_tools.end()) return fail(fmt::format("No agent tool '{}'", id));
        return found->second;
    };
    parts.mcp_settings = [this] { return settings(); };
    parts.emit_sessions_changed = [this] {
        ++sessions_changed;
        m_changed.notify_all();
    };
    manager = *sessions::SessionManager::create(std::move(parts));
    {
        // The process sink reads monitor under this lock from its own callback, so it is set under
        // it as well.
        std::lock_guard lock(m_mutex);
        monitor = sessions::SubagentMonitor::create(manager);
    }

    m_sink->owner = this;
    // Lock order is the sink's mutex first, then the owner's m_mutex. Holding the first for the
    // whole recording keeps the destructor from clearing owner halfway through, and the captured
    // shared pointer keeps the sink alive for events that come after these services are gone.
    auto record = [sink = m_sink](std::string_view name, const Json& payload) {
        std::lock_guard held(sink->mutex);
        WorkspaceServices* owner = sink->owner;
        if (!owner) return;
        {
            std::lock_guard lock(owner->m_mutex);
            owner->m_events.emplace_back(std::string(name), payload);
        }
        owner->m_changed.notify_all();
    };
    audit = mcp::AuditLog::create(record);
    approvals = mcp::ApprovalGate::create(record, options.approval_timeout);
    mcp::tools::ToolServices services;
    services.sessions = manager;
    // This counter wakes nobody; a wait_for on it sees the change at its next 50 ms look.
    services.emit_projects_changed = [this] { ++projects_changed; };
    services.typing_pause = std::chrono::milliseconds(150);
    services.wait_unit = options.wait_unit;
    services.poll_interval = options.poll_interval;
    services.claude_projects = home() / ".claude" / "projects";
    auto handler = std::make_shared<mcp::AppToolHandler>(
        std::move(services), [this] { return settings(); }, audit, approvals);
    server = mcp::McpServer::create(handler, workspace());
    m_port = *server->start();
}

WorkspaceServices::~WorkspaceServices() {
    {
        // Taking the sink's mutex waits out a recording in progress; events after this find no
        // owner.
        std::lock_guard held(m_sink->mutex);
        m_sink->owner = nullptr;
    }
    server->stop(corvexa::mcp::WaitEnd::ServerStopped);
    {
        std::lock_guard lock(m_mutex);
        // With the monitor dropped, agents ended by kill_all below set off no sub-agent
        // bookkeeping.
        monitor.reset();
    }
    // The process sink captured this, so the processes get up to ten seconds to end while the
    // members it uses still exist.
    processes->kill_all();
    (void)processes->wait_quiescent(std::chrono::seconds(10));
}

void WorkspaceServices::add_agent_tool(const std::string& id, const std::string& script_body) {
    fs::path script = home() / ("agent-" + id);
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is made executable.
    std::ofstream(script) << "#!/bin/sh\n" << script_body;
    fs::permissions(script, fs::perms::owner_all);
    model::AgentTool tool;
    tool.id = id;
    tool.name = "Fake " + id;
    tool.command = script.string();
    tool.enabled = true;
    tool.initial_prompt_args = std::vector<std::string>{"{prompt}"};
    std::lock_guard lock(m_mutex);
    // A second tool with the same id replaces the first.
    m_tools[id] = tool;
}

void WorkspaceServices::set_settings(const model::McpSettings& settings) {
    std::lock_guard lock(m_mutex);
    m_settings = settings;
}

model::McpSettings WorkspaceServices::settings() const {
    std::lock_guard lock(m_mutex);
    return m_settings;
}

// Each call runs in a background shell of its own, so a slow one does not hold up the next. The
// pipe's name, calls-7 under home for a session with id 7, has to match the one run_in_session and
// add_parent_session build.
std::string WorkspaceServices::call_runner() const {
    // Each line written to the session's pipe is one call; the loop reopens the pipe after each
    // round of writers.
    return fmt::format("calls='{}'/calls-\"$CORVEXA_SESSION_ID\"\n"
                       "[ -p \"$calls\" ] || mkfifo \"$calls\"\n"
                       "(while :; do while IFS= read -r line; do sh -c \"$line\" & done < \"$calls\"; done) &\n",
                       home().string());
}

// The tool id only goes on the row: the process is /bin/sh whatever tools are registered. A
// process that does not start, or that makes no pipe in time, throws.
WorkspaceServices::Session WorkspaceServices::add_parent_session(const std::string& tool_id) {
    auto row = store->create(m_project_id, model::ProcessKind::Agent, "Parent", tool_id);
    std::string token = tokens->issue(row->id);
    model::SpawnOptions options;
    options.id = row->id;
    options.project_id = row->project_id;
    options.kind = row->kind;
    options.name = row->name;
    options.command = "/bin/sh";
    // The call loop runs in the background, so without the final wait the shell would exit at once
    // and the session would have no running process.
    options.args = std::vector<std::string>{"-c", call_runner() + "wait\n"};
    options.cwd = m_project_dir.string();
    options.env = sessions::session_env(*row, token);
    auto spawned = processes->spawn(options);
    if (!spawned) throw std::runtime_error("the parent session's process did not start: " + spawned.error());
    // Its calls go nowhere until its loop reads them.
    const fs::path calls = home() / ("calls-" + row->id);
    if (!wait_for([&] { return fs::is_fifo(calls); })) throw std::runtime_error("the parent session made no pipe");
    return Session{row->id, std::move(token)};
}

fs::path WorkspaceServices::endpoint_file() const { return server->endpoint_file(); }

std::string WorkspaceServices::secret() const { return Json::parse(read_text(endpoint_file()))["secret"]; }

// Opening the pipe for writing blocks until the session's loop has it open for reading. The shell
// line must hold no newline, because each line read is run as a separate call.
bool WorkspaceServices::run_in_session(const std::string& session_id, const std::string& shell_line) const {
    const fs::path calls = home() / ("calls-" + session_id);
    if (!fs::is_fifo(calls)) return false;
    std::ofstream(calls) << shell_line << "\n";
    return true;
}

// Gives null when the relay fails or no status comes in time, and a discarded value when the reply
// is not JSON. An inherited CORVEXA_SESSION_TOKEN is removed before the given one is set, so a
// call without a token really has none.
Json WorkspaceServices::send(const std::optional<std::string>& token, const Json& message,
                             bool in_session_when_possible) const {
    // A number per call keeps the files of overlapping calls apart: the third uses relay-3.in and
    // relay-3.out.
    const int call = ++m_calls;
    fs::path request = home() / fmt::format("relay-{}.in", call);
    fs::path reply = home() / fmt::format("relay-{}.out", call);
    std::ofstream(request) << message.dump() << "\n";
    // Input stays open until the reply is there: the relay only gives lines in flight a short
    // grace at the end of its input, and a loaded machine must not turn that into a lost reply.
    std::string line = fmt::format(
        "(cat '{}'; while [ ! -s '{}' ]; do sleep 0.02; done) | env -u CORVEXA_SESSION_TOKEN {} '{}' mcp "
        "--endpoint-file '{}' > '{}'",
        request.string(), reply.string(), token ? "CORVEXA_SESSION_TOKEN=" + *token : std::string(),
        m_relay.string(), endpoint_file().string(), reply.string());
    std::optional<std::string> session_id;
    if (token && in_session_when_possible) session_id = tokens->lookup(*token);
    // The session's loop runs the line; its status comes back in a file of its own.
    const fs::path status = home() / fmt::format("relay-{}.status", call);
    // The status is written under this name and then renamed, so the loop below cannot find it
    // half written. It is the relay's exit code, the relay being the last command of the pipeline.
    const fs::path written = home() / fmt::format("relay-{}.status.tmp", call);
    if (session_id && run_in_session(*session_id, fmt::format("{{ {}; }}; echo $? > '{}'; mv '{}' '{}'", line,
                                                              written.string(), written.string(), status.string()))) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!fs::exists(status)) {
            if (std::chrono::steady_clock::now() > give_up) return Json(nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // echo ends the code with a newline, so success reads as exactly this text.
        if (read_text(status) != "0\n") return Json(nullptr);
    } else if (std::system(line.c_str()) != 0) {
        return Json(nullptr);
    }
    std::string text = read_text(reply);
    // Only the first line is the reply; anything the relay wrote after it is cut off.
    if (auto end = text.find('\n'); end != std::string::npos) text.resize(end);
    return Json::parse(text, nullptr, false);
}

namespace {

Json tool_call(const std::string& tool, const Json& arguments) {
    Json params = Json::object();
    params["name"] = tool;
    params["arguments"] = arguments;
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["id"] = 1;
    message["method"] = "tools/call";
    message["params"] = params;
    return message;
}

// A JSON-RPC error has no result, so the whole reply becomes the error text, as do the null and
// discarded values send gives. A tool's own failure does arrive as a result, with isError set, and
// its first content text becomes the error.
Result<Json> tool_result(const Json& reply) {
    if (!reply.is_object() || !reply.contains("result")) return fail("no tool result: " + reply.dump());
    const Json& result = reply["result"];
    if (result.value("isError", false)) return fail(result["content"][0]["text"].get<std::string>());
    return result["structuredContent"];
}

}  // namespace

Result<Json> WorkspaceServices::call(const std::optional<std::string>& token, const std::string& tool,
                                     const Json& arguments) const {
    return tool_result(send(token, tool_call(tool, arguments)));
}

Result<Json> WorkspaceServices::call_from_here(const std::optional<std::string>& token, const std::string& tool,
                                               const Json& arguments) const {
    return tool_result(send(token, tool_call(tool, arguments), false));
}

// The condition runs with m_mutex free, so it may itself call events() or settings(). It is looked
// at at least once, even with a zero limit. The 50 ms cap on each sleep catches changes that
// notify nobody, such as a file appearing, and a notification that falls between the look and the
// sleep.
bool WorkspaceServices::wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(m_mutex);
    while (true) {
        lock.unlock();
        if (condition()) return true;
        lock.lock();
        if (std::chrono::steady_clock::now() >= deadline) return false;
        m_changed.wait_for(lock, std::chrono::milliseconds(50));
    }
}

std::vector<std::pair<std::string, Json>> WorkspaceServices::events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

}  // namespace corvexa::test_support
