// The MCP tools as agents call them: through the relay, with a session token or as an outside
// client, against the real stores, process manager and endpoint. Fake agents are shell scripts.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstring>
#include <fstream>
#include <set>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "common/time.h"
#include "mcp/approval.h"
#include "mcp/peer_identity.h"
#include "mcp/server.h"
#include "mcp/tools/catalogue.h"
#include "mcp/tools/dispatch.h"
#include "os/process.h"
#include "processes/process_manager.h"
#include "projects/projects.h"
#include "sessions/session_manager.h"
#include "sessions/session_start.h"
#include "sessions/session_store.h"
#include "sessions/subagents.h"
#include "support/raw_client.h"
#include "support/relay_process.h"
#include "support/workspace_services.h"

namespace corvexa {
namespace {

namespace fs = std::filesystem;
using model::Json;
using test_support::WorkspaceServices;

const fs::path kRelay = fs::path(CORVEXA_BINARY_DIR) / "corvexa";

test_support::ServiceOptions options() {
    test_support::ServiceOptions out;
    out.relay_executable = kRelay;
    return out;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string error_of(const Result<Json>& answer) { return answer ? "(answered " + answer->dump() + ")" : answer.error(); }

// Every key of `expected` with the same value in `actual`.
void expect_subset(const Json& actual, const Json& expected, const std::string& what) {
    for (const auto& [key, value] : expected.items()) {
        ASSERT_TRUE(actual.contains(key)) << what << ": no key " << key << " in " << actual.dump();
        EXPECT_EQ(actual[key], value) << what << ": key " << key;
    }
}

std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// A sub-agent that sleeps until it is stopped.
constexpr std::string_view kSleeper = "echo READY\nexec sleep 300\n";

TEST(McpTools, ProjectAndCommandToolsAnswerASessionAgent) {
    WorkspaceServices ws(options());
    auto parent = ws.add_parent_session();
    const std::string project = ws.project_id();

    auto listed = ws.call(parent.token, "project_list");
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ((*listed)["projects"].size(), 1u);
    const Json& record = (*listed)["projects"][0];
    EXPECT_EQ(keys_of(record),
              (std::vector<std::string>{"id", "name", "path", "favorite", "dirMissing", "branch", "commands"}));
    expect_subset(record, {{"id", project}, {"dirMissing", false}, {"branch", nullptr}, {"commands", Json::array()}},
                  "project record");

    // Added by an agent: untrusted, with the note last; it cannot be started until the user trusts it.
    auto added = ws.call(parent.token, "command_add",
                         {{"name", "Web"}, {"command", "echo web; exec sleep 300"}, {"cwd", "  "}, {"env", {{"PORT", "3000"}}}});
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(keys_of(*added), (std::vector<std::string>{"id", "name", "command", "cwd", "env", "autoStart",
                                                         "autoRestart", "restartWhenChanged", "source", "trusted",
                                                         "state", "note"}));
    expect_subset(*added, {{"cwd", nullptr}, {"source", "agent"}, {"trusted", false}, {"state", "stopped"},
                           {"note", "Added, but untrusted: the user must review and trust this command in Corvexa "
                                    "before command_start can run it."}},
                  "command_add");
    const std::string command = (*added)["id"];
    EXPECT_EQ(error_of(ws.call(parent.token, "command_start", {{"commandId", command}})),
              "Command 'Web' is not trusted yet. The user must review and trust it in Corvexa (open the project, then "
              "the command, and click Trust) before it can run. Ask them to do that, then retry.");
    EXPECT_GE(ws.projects_changed.load(), 1);

    ASSERT_TRUE(ws.projects->trust_command(project, command));
    auto started = ws.call(parent.token, "command_start", {{"commandId", command}});
    ASSERT_TRUE(started) << started.error();
    expect_subset(*started, {{"started", true}, {"commandId", command}, {"processId", "cmd:" + command}},
                  "command_start");
    EXPECT_EQ(error_of(ws.call(parent.token, "command_start", {{"commandId", command}})),
              fmt::format("Process 'cmd:{}' is already running", command));
    auto stopping = ws.call(parent.token, "command_stop", {{"commandId", command}});
    ASSERT_TRUE(stopping) << stopping.error();
    EXPECT_EQ(*stopping, (Json{{"stopping", true}, {"commandId", command}}));
    ASSERT_TRUE(ws.processes->wait_until_stopped("cmd:" + command, std::chrono::seconds(20)));

    // A changed command line makes it untrusted again; the note says so. Only the name keeps trust.
    auto renamed = ws.call(parent.token, "command_update", {{"commandId", command}, {"name", "Site"}});
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ((*renamed)["trusted"], true);
    EXPECT_FALSE(renamed->contains("note"));
    auto changed = ws.call(parent.token, "command_update", {{"commandId", command}, {"command", "rm -rf ~"}});
    ASSERT_TRUE(changed) << changed.error();
    expect_subset(*changed, {{"trusted", false}, {"command", "rm -rf ~"},
                             {"note", "Updated; the command is untrusted until the user reviews and trusts it in "
                                      "Corvexa."}},
                  "command_update");
    EXPECT_EQ(error_of(ws.call(parent.token, "command_start", {{"commandId", command}})).substr(0, 33),
              "Command 'Site' is not trusted yet");

    // The arguments' refusals, each the first check that fails.
    struct Refusal {
        std::string tool;
        Json arguments;
        std::string error;
    };
    const std::vector<Refusal> refusals = {
        {"command_add", {{"name", "A"}, {"command", "x"}, {"env", {{"PORT", 3000}}}},
         "env value for 'PORT' must be a string"},
        {"command_add", {{"name", "A"}, {"command", "x"}, {"env", Json::array({"PORT"})}},
         "Argument 'env' must be an object of strings"},
        {"command_add", {{"name", "A"}, {"command", "x"}, {"restartWhenChanged", Json::array({"src/**", 1})}},
         "'restartWhenChanged' must be an array of strings"},
        {"command_add", {{"name", "A"}, {"command", "x"}, {"restartWhenChanged", "src/**"}},
         "Argument 'restartWhenChanged' must be an array of strings"},
        {"command_add", {{"name", "A"}, {"command", "x"}, {"autoStart", "yes"}}, "Argument 'autoStart' must be a boolean"},
        {"command_add", {{"name", "A"}, {"command", "x"}, {"cwd", 5}}, "Argument 'cwd' must be a string"},
        {"command_add", {{"name", "Site"}, {"command", "x"}}, "A command named 'Site' already exists"},
        {"command_add", {{"name", " "}, {"command", "x"}}, "Missing required argument 'name'"},
        {"command_update", {{"commandId", command}, {"cwd", false}}, "Argument 'cwd' must be a string or null"},
        {"command_update", {{"commandId", command}, {"name", "  "}}, "Command name and command line cannot be empty"},
        {"command_update", {{"commandId", "nope"}}, "No command 'nope'"},
        {"command_start", {{"commandId", "nope"}}, "No command 'nope'"},
        {"command_stop", {{"commandId", "nope"}}, "No command 'nope' in this project"},
        {"command_remove", {{"commandId", "nope"}}, "No command 'nope' in this project"},
        {"command_stop", {{"projectId", 42}, {"commandId", "c"}}, "Argument 'projectId' must be a string"},
        {"command_start", {{"projectId", "elsewhere"}, {"commandId", "c"}}, "No project 'elsewhere'"},
        {"project_register", {{"path", "src"}}, "'src' is not an absolute path"},
        {"project_register", {{"path", 7}}, "Argument 'path' must be a string"},
        {"project_register", {{"path", "  "}}, "Missing required argument 'path'"},
        // A NUL would end the path early: the existing folder before it must not be registered instead.
        {"project_register", {{"path", ws.home().string() + std::string("\0/x", 3)}},
         "Argument 'path' must not contain a NUL character"},
        {"command_add", {{"name", "N"}, {"command", "x"}, {"cwd", std::string("sub\0dir", 7)}},
         "Argument 'cwd' must not contain a NUL character"},
        {"command_update", {{"commandId", command}, {"cwd", std::string("\0", 1)}},
         "Argument 'cwd' must not contain a NUL character"},
        {"session_list", {{"projectId", " p"}}, "No project ' p'"},
    };
    for (const auto& r : refusals) EXPECT_EQ(error_of(ws.call(parent.token, r.tool, r.arguments)), r.error) << r.tool;

    auto removed = ws.call(parent.token, "command_remove", {{"commandId", command}});
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, (Json{{"removed", true}, {"commandId", command}}));
    EXPECT_EQ(error_of(ws.call(parent.token, "command_stop", {{"commandId", command}})),
              fmt::format("No command '{}' in this project", command));

    // Registering: the same folder twice is one project; a name renames it, blanks keep it.
    fs::path other = ws.home() / "other";
    fs::create_directories(other);
    auto first = ws.call(parent.token, "project_register", {{"path", other.string()}});
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["alreadyRegistered"], false);
    auto again = ws.call(parent.token, "project_register", {{"path", (other / ".").string()}, {"name", "Web"}});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["alreadyRegistered"], true);
    EXPECT_EQ((*again)["project"]["id"], (*first)["project"]["id"]);
    EXPECT_EQ((*again)["project"]["name"], "Web");
    EXPECT_EQ(error_of(ws.call(parent.token, "project_register", {{"path", (other / "missing").string()}})),
              fmt::format("Cannot open project directory '{}': No such file or directory", (other / "missing").string()));

    // Sessions of the caller's own project, the caller among them.
    auto sessions = ws.call(parent.token, "session_list");
    ASSERT_TRUE(sessions) << sessions.error();
    EXPECT_EQ((*sessions)["projectId"], project);
    ASSERT_EQ((*sessions)["sessions"].size(), 1u);
    EXPECT_EQ((*sessions)["sessions"][0],
              (Json{{"id", parent.id}, {"name", "Parent"}, {"kind", "agent"}, {"agentToolId", "claude-fake"},
                    {"projectId", project}, {"processState", "running"}, {"activity", nullptr}}));

    auto who = ws.call(parent.token, "whoami");
    ASSERT_TRUE(who) << who.error();
    expect_subset(*who, {{"caller", "session"}, {"sessionId", parent.id}, {"projectId", project},
                         {"canSpawnSubagents", true}},
                  "whoami");
}

// The session token as any process of the user can read it: from the environment of the
// session's process.
std::string token_in_environment(std::uint32_t pid) {
    const std::string environment = read_text(fmt::format("/proc/{}/environ", pid));
    constexpr std::string_view kName = "CORVEXA_SESSION_TOKEN=";
    for (std::size_t at = 0; at < environment.size();) {
        const std::size_t end = std::min(environment.find('\0', at), environment.size());
        std::string_view entry(environment.data() + at, end - at);
        if (entry.starts_with(kName)) return std::string(entry.substr(kName.size()));
        at = end + 1;
    }
    return {};
}

// Waits for the gate to ask about `tool`, then answers Deny.
void deny_next_request(WorkspaceServices& ws, std::size_t seen, const std::string& tool) {
    std::string id;
    ASSERT_TRUE(ws.wait_for([&] {
        auto events = ws.events();
        for (std::size_t i = seen; i < events.size(); ++i) {
            if (events[i].first == "mcp-approval-request" && events[i].second["tool"] == tool) {
                id = events[i].second["id"];
                return true;
            }
        }
        return false;
    })) << "no approval asked for " << tool;
    EXPECT_TRUE(ws.approvals->respond(id, false));
}

TEST(McpTools, ASessionTokenCountsOnlyFromTheSessionsOwnRunningProcesses) {
    WorkspaceServices ws(options());
    auto parent = ws.add_parent_session();
    auto process = ws.processes->get(parent.id);
    ASSERT_TRUE(process && process->pid);
    const std::string copied = token_in_environment(*process->pid);
    ASSERT_EQ(copied, parent.token);

    // The session's own agent (a process it started) changes the project without being asked.
    auto added = ws.call(parent.token, "command_add", {{"name", "Web"}, {"command", "x"}});
    ASSERT_TRUE(added) << added.error();
    const std::string command = (*added)["id"];
    auto who = ws.call(parent.token, "whoami");
    ASSERT_TRUE(who) << who.error();
    EXPECT_EQ((*who)["caller"], "session");

    // Another process of the user sending the copied token is an outside caller: asked, then denied.
    auto outside_who = ws.call_from_here(copied, "whoami");
    ASSERT_TRUE(outside_who) << outside_who.error();
    EXPECT_EQ((*outside_who)["caller"], "external");
    Result<Json> removed;
    std::thread remover([&] {
        removed = ws.call_from_here(copied, "command_remove", {{"projectId", ws.project_id()}, {"commandId", command}});
    });
    deny_next_request(ws, 0, "command_remove");
    remover.join();
    EXPECT_TRUE(error_of(removed).starts_with("The user denied this request in Corvexa")) << error_of(removed);
    EXPECT_EQ(ws.projects->get_project(ws.project_id())->commands.size(), 1u);

    // Once the session is stopped its token carries no trust, from anywhere.
    ASSERT_TRUE(ws.processes->stop(parent.id, processes::StopMode::Graceful));
    ASSERT_TRUE(ws.processes->wait_until_stopped(parent.id, std::chrono::seconds(20)));
    const std::size_t seen = ws.events().size();
    Result<Json> late;
    std::thread adder([&] {
        late = ws.call_from_here(copied, "command_add", {{"projectId", ws.project_id()}, {"name", "Api"}, {"command", "y"}});
    });
    deny_next_request(ws, seen, "command_add");
    adder.join();
    EXPECT_TRUE(error_of(late).starts_with("The user denied this request in Corvexa")) << error_of(late);
    EXPECT_EQ(ws.projects->get_project(ws.project_id())->commands.size(), 1u);
}

TEST(McpTools, AnOutsideClientNamesTheProjectAndItsChangesWaitForTheUser) {
    WorkspaceServices ws(options());
    const std::string project = ws.project_id();
    // Reading needs no approval, but a project.
    EXPECT_EQ(error_of(ws.call(std::nullopt, "session_list")),
              "projectId is required when calling from outside a Corvexa session. Use project_list to find it.");
    auto sessions = ws.call(std::nullopt, "session_list", {{"projectId", project}});
    ASSERT_TRUE(sessions) << sessions.error();
    EXPECT_EQ((*sessions)["sessions"], Json::array());
    auto who = ws.call(std::nullopt, "whoami");
    ASSERT_TRUE(who) << who.error();
    EXPECT_EQ((*who)["caller"], "external");

    // Each change asks the user once per call here (the relay sends no client key); Allow runs it,
    // Deny refuses it, and the audit has one entry per call.
    auto answer_next_request = [&](bool allow) {
        std::size_t seen = ws.events().size();
        std::string id;
        EXPECT_TRUE(ws.wait_for([&] {
            auto events = ws.events();
            for (std::size_t i = seen; i < events.size(); ++i) {
                if (events[i].first == "mcp-approval-request") {
                    id = events[i].second["id"];
                    EXPECT_EQ(events[i].second["tool"], "command_add");
                    return true;
                }
            }
            return false;
        }));
        EXPECT_TRUE(ws.approvals->respond(id, allow));
    };
    Result<Json> allowed;
    std::thread caller([&] {
        allowed = ws.call(std::nullopt, "command_add", {{"projectId", project}, {"name", "Web"}, {"command", "x"}});
    });
    answer_next_request(true);
    caller.join();
    ASSERT_TRUE(allowed) << allowed.error();
    EXPECT_EQ((*allowed)["trusted"], false);

    Result<Json> denied;
    std::thread refused([&] {
        denied = ws.call(std::nullopt, "command_add", {{"projectId", project}, {"name", "Api"}, {"command", "y"}});
    });
    answer_next_request(false);
    refused.join();
    EXPECT_TRUE(error_of(denied).starts_with("The user denied this request in Corvexa")) << error_of(denied);
    EXPECT_EQ(ws.projects->get_project(project)->commands.size(), 1u);

    auto entries = ws.audit->list();
    std::size_t adds = 0;
    for (const auto& entry : entries) {
        if (entry.tool == "command_add") ++adds;
    }
    EXPECT_EQ(adds, 2u);
}

// The prompt of the child, its task, its calls through the relay and 3 MB of output.
std::string fake_subagent(const WorkspaceServices& ws) {
    return fmt::format(
        "for a in \"$@\"; do last=\"$a\"; done\n"
        "out='{out}'/\"$CORVEXA_SESSION_ID\"\n"
        "printf '%s' \"$last\" > \"$out.prompt\"\n"
        "cat '{ws}'/subagents/\"$CORVEXA_SESSION_ID\"/task.md > \"$out.task\"\n"
        "call() {{ (printf '%s\\n' \"$1\"; while [ ! -s \"$2\" ]; do sleep 0.02; done) | '{relay}' mcp "
        "--endpoint-file '{endpoint}' > \"$2\"; }}\n"
        "call '{{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{{\"name\":\"spawn_subagent\","
        "\"arguments\":{{\"title\":\"deeper\",\"prompt\":\"p\"}}}}}}' \"$out.spawn\"\n"
        "call '{{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{{\"name\":\"report_result\","
        "\"arguments\":{{\"summary\":\"all done\"}}}}}}' \"$out.report\"\n"
        "seq 1 450000 | tr '\\n' ' '\n",
        fmt::arg("out", ws.home().string()), fmt::arg("ws", ws.workspace().string()),
        fmt::arg("relay", kRelay.string()), fmt::arg("endpoint", ws.endpoint_file().string()));
}

std::string expected_output() {
    std::string text;
    for (int i = 1; i <= 450000; ++i) text += std::to_string(i) + " ";
    return text;
}

TEST(McpTools, ASubAgentRunsReportsSavesItsOutputAndIsSweptAway) {
    WorkspaceServices ws(options());
    ws.processes->set_output_buffer_cap(std::nullopt);  // the manager keeps all 3 MB here
    ws.add_agent_tool("claude-fake", fake_subagent(ws));
    auto parent = ws.add_parent_session();

    // Backquotes, dollars and quotes in the brief reach the child untouched, never through a shell.
    const std::string brief = "Port `hash` tests; keep $(HOME) and \"quotes\" and 'these' as they are.  \n";
    auto spawned = ws.call(parent.token, "spawn_subagent", {{"title", "  Port hash tests  "}, {"prompt", brief}});
    ASSERT_TRUE(spawned) << spawned.error();
    EXPECT_EQ(keys_of(*spawned), (std::vector<std::string>{"subagentId", "name"}));
    EXPECT_EQ((*spawned)["name"], "Port hash tests");
    const std::string child = (*spawned)["subagentId"];

    auto waited = ws.call(parent.token, "wait_for_subagents", {{"ids", Json::array({child})}, {"timeoutSeconds", 50}});
    ASSERT_TRUE(waited) << waited.error();
    EXPECT_EQ((*waited)["timedOut"], false);
    ASSERT_EQ((*waited)["subagents"].size(), 1u);
    expect_subset((*waited)["subagents"][0],
                  {{"id", child}, {"title", "Port hash tests"}, {"agentToolId", "claude-fake"}, {"state", "done"},
                   {"needsAttention", false}},
                  "wait_for_subagents");
    EXPECT_EQ((*waited)["subagents"][0]["result"]["summary"], "all done");

    ASSERT_TRUE(ws.wait_for([&] {
        auto row = ws.store->get(child);
        return row && row->subagent->has_saved_output;
    }));
    const fs::path out = ws.home() / child;
    const std::string task_file = sessions::task_file_path(ws.workspace(), child).string();
    EXPECT_EQ(read_text(fs::path(out.string() + ".prompt")), sessions::subagent_prompt(task_file));
    EXPECT_EQ(read_text(fs::path(out.string() + ".task")), sessions::task_file_text(brief));
    Json depth = Json::parse(read_text(fs::path(out.string() + ".spawn")));
    EXPECT_EQ(depth["result"]["content"][0]["text"],
              "Sub-agents cannot spawn sub-agents (depth limit is 1). Do the work yourself or report back to your "
              "parent with report_result.");
    Json report = Json::parse(read_text(fs::path(out.string() + ".report")));
    EXPECT_EQ(report["result"]["structuredContent"], (Json{{"recorded", true}, {"status", "done"}}));

    const std::string saved = read_text(sessions::output_log_path(ws.workspace(), child));
    const std::string printed = expected_output();
    ASSERT_EQ(saved.size(), sessions::kSavedOutputLimit);
    EXPECT_TRUE(saved == printed.substr(printed.size() - sessions::kSavedOutputLimit)) << "not the last 2 MiB";

    // Reading it back: the saved log, cut to the asked size at its end.
    auto read = ws.call(parent.token, "read_subagent_output", {{"id", child}, {"maxBytes", 12}});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ((*read)["source"], "saved");
    EXPECT_EQ((*read)["output"], "49999 450000");
    EXPECT_FALSE(read->contains("lastAssistantMessage"));
    auto status = ws.call(parent.token, "subagent_status", {{"id", child}});
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["state"], "done");
    auto sessions_list = ws.call(parent.token, "session_list");
    ASSERT_TRUE(sessions_list) << sessions_list.error();
    ASSERT_EQ((*sessions_list)["sessions"].size(), 2u);
    expect_subset((*sessions_list)["sessions"][1],
                  {{"id", child}, {"isSubagent", true}, {"parentSessionId", parent.id}, {"title", "Port hash tests"}},
                  "session_list of a sub-agent");
    EXPECT_EQ((*sessions_list)["sessions"][1]["result"]["status"], "done");
    // Nothing left to wait for: the answer comes at once, with the note.
    auto idle = ws.call(parent.token, "wait_for_subagents");
    ASSERT_TRUE(idle) << idle.error();
    EXPECT_EQ(*idle, (Json{{"timedOut", false}, {"subagents", Json::array()},
                           {"note", "None of your sub-agents is still running. Use list_subagents to see all of them."}}));

    // The sweep: kept for the retention time after it finished, then removed with its folder.
    auto row = *ws.store->get(child);
    auto finished = *common::parse_rfc3339(*row.subagent->finished_at);
    sessions::sweep(*ws.manager, finished + std::chrono::hours(24) - std::chrono::seconds(1));
    EXPECT_TRUE(ws.store->get(child));
    sessions::sweep(*ws.manager, finished + std::chrono::hours(24));
    EXPECT_FALSE(ws.store->get(child));
    EXPECT_FALSE(fs::exists(sessions::subagent_dir(ws.workspace(), child)));
}

TEST(McpTools, TheSweepStopsASubAgentAWhileAfterItsResult) {
    WorkspaceServices ws(options());
    ws.add_agent_tool("claude-fake", std::string(kSleeper));
    auto parent = ws.add_parent_session();
    auto spawned = ws.call(parent.token, "spawn_subagent", {{"title", "t"}, {"prompt", "p"}});
    ASSERT_TRUE(spawned) << spawned.error();
    const std::string child = (*spawned)["subagentId"];
    ASSERT_TRUE(ws.processes->get(child));
    auto reported = sessions::report_subagent_result(*ws.manager, child, model::ResultStatus::Done, "ok");
    ASSERT_TRUE(reported) << reported.error();
    auto at = *common::parse_rfc3339(reported->subagent->result->reported_at);

    sessions::sweep(*ws.manager, at + std::chrono::minutes(5) - std::chrono::seconds(1));
    EXPECT_FALSE(ws.store->get(child)->subagent->auto_stopped);
    sessions::sweep(*ws.manager, at + std::chrono::minutes(5));
    EXPECT_TRUE(ws.store->get(child)->subagent->auto_stopped);
    ASSERT_TRUE(ws.processes->wait_until_stopped(child, std::chrono::seconds(20)));
    ASSERT_TRUE(ws.wait_for([&] { return ws.store->get(child)->subagent->finished_at.has_value(); }));
    auto stopped = ws.call(parent.token, "stop_subagent", {{"id", child}});
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(*stopped, (Json{{"id", child}, {"alreadyStopped", true}}));
}

TEST(McpTools, SubAgentToolsActOnlyOnTheCallersOwnSubAgents) {
    WorkspaceServices ws(options());
    // Echoes what it is sent, so typed input shows in its output.
    // Its own calls run in its process tree.
    ws.add_agent_tool("claude-fake", ws.call_runner() + "echo READY\nwhile read line; do echo \"GOT<$line>\"; done\n");
    auto parent = ws.add_parent_session();
    auto other = ws.add_parent_session();
    auto spawned = ws.call(parent.token, "spawn_subagent", {{"title", "t"}, {"prompt", "p"}, {"agent", "   "}});
    ASSERT_TRUE(spawned) << spawned.error();
    const std::string child = (*spawned)["subagentId"];
    const std::string child_token = ws.tokens->issue(child);
    ASSERT_TRUE(ws.wait_for([&] {
        auto buffer = ws.processes->read_buffer(child);
        return buffer && buffer->data.find("READY") != std::string::npos;
    }));

    const std::string sessions_only = "Sub-agent tools are only available to agents running inside a Corvexa session.";
    const std::string not_yours = fmt::format("No sub-agent '{}' among your sub-agents.", child);
    struct Refusal {
        std::optional<std::string> token;
        std::string tool;
        Json arguments;
        std::string error;
    };
    const std::vector<Refusal> refusals = {
        {std::nullopt, "spawn_subagent", {{"title", "t"}, {"prompt", "p"}},
         "Only agents running inside a Corvexa session can spawn sub-agents. Start your agent from a Corvexa agent "
         "session."},
        {std::nullopt, "list_subagents", Json::object(), sessions_only},
        {std::nullopt, "subagent_status", Json::object(), "Missing required argument 'id'"},
        {std::nullopt, "subagent_status", {{"id", child}}, sessions_only},
        {std::nullopt, "wait_for_subagents", Json::object(), sessions_only},
        {other.token, "subagent_status", {{"id", child}}, not_yours},
        {other.token, "read_subagent_output", {{"id", child}}, not_yours},
        {other.token, "send_to_subagent", {{"id", child}, {"message", "hi"}}, not_yours},
        {other.token, "stop_subagent", {{"id", child}}, not_yours},
        {other.token, "wait_for_subagents", {{"ids", Json::array({child, 1})}}, not_yours},
        {parent.token, "subagent_status", {{"id", parent.id}}, fmt::format("No sub-agent '{}' among your sub-agents.", parent.id)},
        {parent.token, "spawn_subagent", {{"title", " "}, {"prompt", "p"}}, "Missing required argument 'title'"},
        {parent.token, "spawn_subagent", {{"title", "t"}, {"prompt", "p"}, {"agent", 5}}, "Argument 'agent' must be a string"},
        {parent.token, "spawn_subagent", {{"title", "t"}, {"prompt", "p"}, {"agent", " codex"}}, "Unknown agent tool ' codex'"},
        {parent.token, "spawn_subagent", {{"title", "t"}, {"prompt", " \n"}}, "Missing required argument 'prompt'"},
        {parent.token, "report_result", {{"summary", "s"}}, "report_result is only for sub-agents spawned through Corvexa; you are not one."},
        {child_token, "report_result", {{"summary", "s"}, {"status", "DONE"}}, "status must be \"done\" or \"failed\", got 'DONE'"},
        {child_token, "report_result", {{"summary", "s"}, {"status", 1}}, "Argument 'status' must be a string"},
        {child_token, "spawn_subagent", {{"title", "t"}, {"prompt", "p"}},
         "Sub-agents cannot spawn sub-agents (depth limit is 1). Do the work yourself or report back to your parent "
         "with report_result."},
        {parent.token, "wait_for_subagents", {{"ids", Json::array()}}, "ids must not be empty"},
        {parent.token, "wait_for_subagents", {{"ids", "abc"}}, "ids must be an array of strings"},
        {parent.token, "wait_for_subagents", {{"mode", "ALL"}}, "mode must be \"all\" or \"any\", got 'ALL'"},
        {parent.token, "wait_for_subagents", {{"timeoutSeconds", -1}}, "Argument 'timeoutSeconds' must be a non-negative integer"},
        {parent.token, "read_subagent_output", {{"id", child}, {"maxBytes", "8"}}, "Argument 'maxBytes' must be a non-negative integer"},
        {parent.token, "send_to_subagent", {{"id", child}, {"message", "\n"}}, "Missing required argument 'message'"},
    };
    for (const auto& r : refusals) {
        EXPECT_EQ(error_of(ws.call(r.token, r.tool, r.arguments)), r.error) << r.tool << " " << r.arguments.dump();
    }

    // The caller's own sub-agent: listed, typed into (without the line ends, then Enter), stopped.
    auto list = ws.call(parent.token, "list_subagents");
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ((*list)["subagents"].size(), 1u);
    EXPECT_EQ((*list)["subagents"][0]["agentToolId"], "claude-fake") << "no agent falls back to the parent's tool";
    EXPECT_EQ(keys_of((*list)["subagents"][0]),
              (std::vector<std::string>{"id", "name", "title", "agentToolId", "state", "needsAttention"}));
    auto other_list = ws.call(other.token, "list_subagents");
    ASSERT_TRUE(other_list) << other_list.error();
    EXPECT_EQ((*other_list)["subagents"], Json::array());
    ASSERT_TRUE(ws.wait_for([&] {
        auto buffer = ws.processes->read_buffer(child);
        return buffer && buffer->data.find("READY") != std::string::npos;
    }));
    auto sent = ws.call(parent.token, "send_to_subagent", {{"id", child}, {"message", "yes\r\n"}});
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(*sent, (Json{{"sent", true}, {"id", child}}));
    ASSERT_TRUE(ws.wait_for([&] {
        auto buffer = ws.processes->read_buffer(child);
        return buffer && buffer->data.find("GOT<yes>") != std::string::npos;
    }));
    auto live = ws.call(parent.token, "read_subagent_output", {{"id", child}});
    ASSERT_TRUE(live) << live.error();
    EXPECT_EQ((*live)["source"], "live");
    EXPECT_TRUE((*live)["output"].get<std::string>().ends_with("GOT<yes>")) << (*live)["output"];
    EXPECT_EQ((*live)["output"].get<std::string>().find('\r'), std::string::npos);

    auto reported = ws.call(child_token, "report_result", {{"summary", "gave up"}, {"status", "failed"}});
    ASSERT_TRUE(reported) << reported.error();
    EXPECT_EQ(*reported, (Json{{"recorded", true}, {"status", "failed"}}));
    auto stopping = ws.call(parent.token, "stop_subagent", {{"id", child}});
    ASSERT_TRUE(stopping) << stopping.error();
    EXPECT_EQ(*stopping, (Json{{"id", child}, {"stopping", true}}));
    ASSERT_TRUE(ws.processes->wait_until_stopped(child, std::chrono::seconds(20)));
    EXPECT_EQ(error_of(ws.call(parent.token, "send_to_subagent", {{"id", child}, {"message", "hi"}})),
              "That sub-agent is not running, so it cannot receive input.");
    auto status = ws.call(parent.token, "subagent_status", {{"id", child}});
    ASSERT_TRUE(status) << status.error();
    expect_subset(*status, {{"state", "failed"}, {"needsAttention", true}}, "a failed sub-agent");
}

TEST(McpTools, SpawnLimitsHoldPerParentAndInAll) {
    WorkspaceServices ws(options());
    ws.add_agent_tool("claude-fake", std::string(kSleeper));
    std::vector<WorkspaceServices::Session> parents;
    for (int i = 0; i < 4; ++i) parents.push_back(ws.add_parent_session());
    for (int i = 0; i < 4; ++i) {
        auto spawned = ws.call(parents[0].token, "spawn_subagent", {{"title", "t"}, {"prompt", "p"}});
        ASSERT_TRUE(spawned) << spawned.error();
    }
    EXPECT_EQ(error_of(ws.call(parents[0].token, "spawn_subagent", {{"title", "t"}, {"prompt", "p"}})),
              "This session already has 4 running sub-agents (limit 4). Wait for some to finish before spawning more.");
    for (int p = 1; p < 3; ++p) {
        for (int i = 0; i < 4; ++i) {
            auto spawned = ws.call(parents[p].token, "spawn_subagent", {{"title", "t"}, {"prompt", "p"}});
            ASSERT_TRUE(spawned) << spawned.error();
        }
    }
    EXPECT_EQ(error_of(ws.call(parents[3].token, "spawn_subagent", {{"title", "t"}, {"prompt", "p"}})),
              "12 sub-agents are already running across Corvexa (limit 12). Try again once some have finished.");
    EXPECT_EQ(ws.store->list().size(), 16u) << "a refused spawn leaves no row";
}

std::size_t threads_named(std::string_view name) {
    std::size_t count = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return 0;
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::string comm = read_text(fs::path("/proc/self/task") / entry->d_name / "comm");
        if (comm.starts_with(name)) ++count;
    }
    ::closedir(tasks);
    return count;
}

TEST(McpTools, ManyWaitingParentsLeaveOtherCallsAnswering) {
    // A long wait unit: the waits must still be in progress however slowly the machine brings
    // all of them in, and they end on the results, not on their deadline.
    auto long_waits = options();
    long_waits.wait_unit = std::chrono::seconds(10);
    WorkspaceServices ws(long_waits);
    ws.add_agent_tool("claude-fake", std::string(kSleeper));
    std::vector<WorkspaceServices::Session> parents;
    std::vector<std::string> children;
    for (int i = 0; i < 4; ++i) {
        parents.push_back(ws.add_parent_session());
        auto spawned = ws.call(parents.back().token, "spawn_subagent", {{"title", "t"}, {"prompt", "p"}});
        ASSERT_TRUE(spawned) << spawned.error();
        children.push_back((*spawned)["subagentId"]);
    }
    constexpr int kWaiters = 200;
    std::vector<std::string> replies(kWaiters);
    const std::string secret = ws.secret();
    // Each wait is posted by a shell of its parent's process tree (a session's token counts only
    // there), its answer written to a file. It names its sub-agent: a call whose connection is still
    // being looked up when the results come in then finds it done instead of finding none running.
    for (int i = 0; i < kWaiters; ++i) {
        Json call = {{"jsonrpc", "2.0"}, {"id", i}, {"method", "tools/call"},
                     {"params",
                      {{"name", "wait_for_subagents"},
                       {"arguments", {{"ids", Json::array({children[i % 4]})}, {"timeoutSeconds", 50}}}}}};
        const std::string body = call.dump();
        const fs::path request = ws.home() / fmt::format("wait-{}.request", i);
        std::ofstream(request, std::ios::binary) << fmt::format(
            "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nx-corvexa-session-token: {}\r\n"
            "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
            ws.port(), secret, parents[i % 4].token, body.size(), body);
        ASSERT_TRUE(ws.run_in_session(
            parents[i % 4].id,
            fmt::format("bash -c 'exec 3<>/dev/tcp/127.0.0.1/{}; cat \"$0\" >&3; cat <&3 > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"' "
                        "'{}' '{}'",
                        ws.port(), request.string(), (ws.home() / fmt::format("wait-{}.reply", i)).string())));
    }
    // Every wait is in a call of its own; the endpoint still answers others as usual.
    // Each call in progress holds a thread of the endpoint's pool; idle ones are reused first.
    ASSERT_TRUE(ws.wait_for([&] { return threads_named("mcp-server") >= kWaiters + 2; }, std::chrono::seconds(90)));
    auto listed = ws.call(parents[0].token, "project_list");
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ((*listed)["projects"].size(), 1u);
    auto sessions = ws.call(std::nullopt, "session_list", {{"projectId", ws.project_id()}});
    ASSERT_TRUE(sessions) << sessions.error();
    EXPECT_EQ((*sessions)["sessions"].size(), 8u);

    for (const auto& child : children) {
        ASSERT_TRUE(sessions::report_subagent_result(*ws.manager, child, model::ResultStatus::Done, "ok"));
    }
    for (int i = 0; i < kWaiters; ++i) {
        const fs::path reply_file = ws.home() / fmt::format("wait-{}.reply", i);
        ASSERT_TRUE(ws.wait_for([&] { return fs::exists(reply_file); }, std::chrono::seconds(120))) << i;
        const std::string answered = read_text(reply_file);
        const auto split = answered.find("\r\n\r\n");
        replies[i] = split == std::string::npos ? std::string() : answered.substr(split + 4);
    }
    for (int i = 0; i < kWaiters; ++i) {
        Json reply = Json::parse(replies[i], nullptr, false);
        ASSERT_TRUE(reply.is_object()) << replies[i];
        const Json& answer = reply["result"]["structuredContent"];
        EXPECT_EQ(answer["timedOut"], false);
        ASSERT_EQ(answer["subagents"].size(), 1u) << replies[i];
        EXPECT_EQ(answer["subagents"][0]["id"], children[i % 4]);
        EXPECT_EQ(answer["subagents"][0]["state"], "done");
    }
}

// An outside client's change call sent on a connection of its own, its answer read later; it claims
// whatever key and pid it is given.
struct OutsideCall {
    test_support::RawClient client;
    OutsideCall(const WorkspaceServices& ws, const std::string& key, const Json& message, std::uint32_t pid = 4242)
        : client(ws.port()) {
        const std::string body = message.dump();
        EXPECT_TRUE(client.send(fmt::format(
            "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nx-corvexa-client-key: {}\r\n"
            "x-corvexa-client-pid: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
            ws.port(), ws.secret(), key, pid, body.size(), body)));
    }
    // The tool's error text (or what came instead).
    std::string error_text() const {
        const std::string answer = client.response();
        auto reply = Json::parse(answer.substr(std::min(answer.size(), answer.find("\r\n\r\n") + 4)), nullptr, false);
        if (!reply.is_object() || !reply.contains("result")) return "(no tool result: " + answer + ")";
        return reply["result"]["content"][0]["text"];
    }
};

Json command_add_call(const std::string& project, int id) {
    return {{"jsonrpc", "2.0"},
            {"id", id},
            {"method", "tools/call"},
            {"params",
             {{"name", "command_add"},
              {"arguments", {{"projectId", project}, {"name", fmt::format("c{}", id)}, {"command", "true"}}}}}};
}

std::size_t count_events(const WorkspaceServices& ws, std::string_view name) {
    std::size_t n = 0;
    for (const auto& event : ws.events()) n += event.first == name;
    return n;
}

std::string tool_text(const std::string& line) {
    auto reply = Json::parse(line, nullptr, false);
    if (!reply.is_object() || !reply.contains("result")) return "(no tool result: " + line + ")";
    return reply["result"]["content"][0]["text"];
}

// Waiting approvals belong to their callers as the system names them, the process holding the
// connection: one caller may keep 16 waiting, all of them 64; a change call beyond either is refused
// at once with its text (at the whole's, a caller holding nothing still gets one place). One process
// claiming a fresh key and pid on each of 70 connections is one caller: it fills its 16 places and
// leaves the rest to the agents behind their relays, and the connections that asked leave the
// endpoint answering everyone else, holding no thread each while the user decides.
TEST(McpTools, WaitingApprovalsAreBoundedPerCallerAndInAllAndLeaveTheEndpointAnswering) {
    WorkspaceServices ws(options());
    const std::string project = ws.project_id();
    const auto per_caller = mcp::ApprovalGate::kWaitingPerCaller;
    const auto in_all = mcp::ApprovalGate::kWaitingInAll;
    std::vector<std::unique_ptr<OutsideCall>> waiting;
    std::vector<std::unique_ptr<OutsideCall>> refused;
    int next_id = 0;
    const auto per_caller_text =
        fmt::format("This agent already has {} requests waiting for the user's approval in Corvexa (command_add). "
                    "Wait for the user to answer them before asking again.",
                    per_caller);
    // One after another, so that each either waits (its request reaches the page) or is refused.
    for (int i = 0; i < 70; ++i) {
        auto call = std::make_unique<OutsideCall>(ws, fmt::format("claimed-agent-key-{:04}-xxxx", i),
                                                  command_add_call(project, ++next_id), 5000 + i);
        if (waiting.size() < per_caller) {
            waiting.push_back(std::move(call));
            ASSERT_TRUE(ws.wait_for([&] { return count_events(ws, "mcp-approval-request") == waiting.size(); }));
        } else {
            ASSERT_EQ(call->error_text(), per_caller_text) << "call " << i;
            refused.push_back(std::move(call));
        }
    }
    // Three agents through their relays take the rest of the room.
    std::vector<std::unique_ptr<testing::RelayProcess>> agents;
    for (int agent = 0; agent < 3; ++agent) {
        agents.push_back(std::make_unique<testing::RelayProcess>(
            std::vector<std::string>{"--endpoint-file", ws.endpoint_file().string()}));
        for (std::size_t i = 0; i < per_caller; ++i) {
            agents.back()->write_line(command_add_call(project, ++next_id).dump());
            const std::size_t expected = per_caller * agents.size() + i + 1;
            ASSERT_TRUE(ws.wait_for([&] { return count_events(ws, "mcp-approval-request") == expected; }));
        }
    }
    ASSERT_EQ(ws.approvals->pending().size(), in_all);
    // A fifth agent finds the whole full: its first call still waits, in place of the newest call of
    // the last agent to ask of those holding the most, which is told why; its others are refused.
    const std::string all_text = fmt::format(
        "Corvexa already has {} requests of 5 agents waiting for the user's approval (command_add). Ask the user to "
        "answer them, then retry.",
        in_all);
    testing::RelayProcess late({"--endpoint-file", ws.endpoint_file().string()});
    late.write_line(command_add_call(project, ++next_id).dump());
    EXPECT_EQ(tool_text(agents.back()->read_line()), mcp::ApprovalGate::made_room_text("command_add", per_caller));
    ASSERT_TRUE(ws.wait_for([&] { return count_events(ws, "mcp-approval-request") == in_all + 1; }));
    for (int i = 0; i < 19; ++i) {
        late.write_line(command_add_call(project, ++next_id).dump());
        EXPECT_EQ(tool_text(late.read_line()), all_text);
    }
    EXPECT_EQ(count_events(ws, "mcp-approval-request"), in_all + 1) << "refused calls never reach the page";
    EXPECT_EQ(ws.approvals->pending().size(), in_all);

    // The endpoint still answers others, and the waiting calls hold no thread of its pool each.
    Json ping = ws.send(std::nullopt, {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}});
    EXPECT_EQ(ping["result"], Json::object()) << ping.dump();
    auto listed = ws.call(std::nullopt, "project_list");
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_LT(threads_named("mcp-server"), in_all / 4);

    // Each waiting call gets the user's answer on its own connection; nothing was added.
    for (const auto& request : ws.approvals->pending()) ASSERT_TRUE(ws.approvals->respond(request["id"], false));
    const std::string denied = "The user denied this request in Corvexa (command_add). Do not retry; ask the user "
                               "to allow it or change it themselves.";
    for (const auto& call : waiting) EXPECT_EQ(call->error_text(), denied);
    for (auto& agent : agents) {
        const std::size_t left = agent == agents.back() ? per_caller - 1 : per_caller;
        for (std::size_t i = 0; i < left; ++i) EXPECT_EQ(tool_text(agent->read_line()), denied);
    }
    EXPECT_EQ(tool_text(late.read_line()), denied);
    EXPECT_TRUE(ws.projects->get_project(project)->commands.empty());
}

// The agent's user pressed Esc: its client sends notifications/cancelled naming the call, and the
// waiting approval is withdrawn with the cancellation's text (to the agent and in the audit; an
// Allow afterwards reaches nothing). A cancellation from another process withdraws nothing, even
// one that names the agent's pid, and the relay and the agent's session go on.
TEST(McpTools, ACancelledCallsApprovalIsWithdrawnWhileTheAgentGoesOn) {
    WorkspaceServices ws(options());
    const std::string project = ws.project_id();
    testing::RelayProcess agent({"--endpoint-file", ws.endpoint_file().string()});
    agent.write_line(command_add_call(project, 7).dump());
    std::string id;
    ASSERT_TRUE(ws.wait_for([&] {
        auto pending = ws.approvals->pending();
        if (!pending.empty()) id = pending[0]["id"];
        return !pending.empty();
    }));
    const Json cancel = {{"jsonrpc", "2.0"},
                         {"method", "notifications/cancelled"},
                         {"params", {{"requestId", 7}, {"reason", "User pressed Esc"}}}};
    // Another process naming the same id withdraws nothing, whatever key it claims, even with the
    // agent's own pid; its notification is taken (202) once it has been handled.
    for (const auto* key : {"another-agent-key-0123456789", ""}) {
        OutsideCall other(ws, key, cancel, static_cast<std::uint32_t>(agent.pid()));
        EXPECT_EQ(other.client.status(), 202);
    }
    EXPECT_EQ(ws.approvals->pending().size(), 1u);
    Json ping = agent.request(R"({"jsonrpc":"2.0","id":8,"method":"ping"})");
    EXPECT_EQ(ping["id"], 8) << "the agent's other messages are answered while its call waits";

    agent.write_line(cancel.dump());
    Json reply = Json::parse(agent.read_line(), nullptr, false);
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply["id"], 7);
    EXPECT_EQ(reply["result"]["isError"], true);
    const std::string withdrawn =
        "The request was withdrawn: the agent cancelled it before the user answered (command_add).";
    EXPECT_EQ(reply["result"]["content"][0]["text"], withdrawn);
    EXPECT_TRUE(ws.approvals->pending().empty());
    EXPECT_FALSE(ws.approvals->respond(id, true)) << "nothing is left to allow";
    EXPECT_TRUE(ws.projects->get_project(project)->commands.empty());
    EXPECT_EQ(count_events(ws, "mcp-approval-resolved"), 1u);
    auto entries = ws.audit->list();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().tool, "command_add");
    EXPECT_FALSE(entries.back().ok);
    EXPECT_TRUE(entries.back().summary.ends_with(" \u2014 " + withdrawn)) << entries.back().summary;

    // The agent goes on: its next change waits for the user again, and an Allow runs it.
    agent.write_line(command_add_call(project, 9).dump());
    ASSERT_TRUE(ws.wait_for([&] { return ws.approvals->pending().size() == 1; }));
    ASSERT_TRUE(ws.approvals->respond(ws.approvals->pending()[0]["id"], true));
    Json added = Json::parse(agent.read_line(), nullptr, false);
    EXPECT_EQ(added["id"], 9);
    EXPECT_FALSE(added["result"].contains("isError")) << added.dump();
    EXPECT_EQ(ws.projects->get_project(project)->commands.size(), 1u);
}

// In a forked child (system calls only): a connection to the endpoint, and bytes written to it
// whole; the child ends at once when either fails.
int connect_or_exit(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) ::_exit(1);
    return fd;
}

void send_or_exit(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0) ::_exit(1);
        sent += static_cast<std::size_t>(n);
    }
}

// An outside agent of its own process (forked): it sends its change call on a connection it opened
// itself, then does as it is told through a pipe: 'c' closes that connection, 'k' sends a
// cancellation of the call on a second connection, 'e' leaves the connection to a child of its own
// and ends. It holds on until the pipe closes. Only system calls run in the children.
class ForkedAgent {
public:
    ForkedAgent(std::uint16_t port, std::string call, std::string cancel) {
        int command[2];
        int done[2];
        EXPECT_EQ(::pipe2(command, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(done, O_CLOEXEC), 0);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(command[1]);
            ::close(done[0]);
            run(port, call, cancel, command[0], done[1]);
        }
        ::close(command[0]);
        ::close(done[1]);
        m_command = command[1];
        m_done = done[0];
    }
    ~ForkedAgent() {
        ::close(m_command);
        ::close(m_done);
        if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
    }
    void tell(char what) const { EXPECT_EQ(::write(m_command, &what, 1), 1); }
    // Waits until the agent has done what it was told ('c' and 'k').
    void wait_done() const {
        char byte = 0;
        EXPECT_EQ(::read(m_done, &byte, 1), 1);
    }
    // SIGKILL, and the process reaped: the system no longer lists it.
    void kill_and_reap() {
        EXPECT_EQ(::kill(m_pid, SIGKILL), 0);
        reap();
    }
    // Reaps the agent once it has ended on its own (after 'e'), so the system no longer lists it.
    void reap() {
        if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
        m_pid = 0;
    }

private:
    [[noreturn]] static void run(std::uint16_t port, const std::string& call, const std::string& cancel, int command,
                                 int done) {
        auto open_and_send = [port](const std::string& bytes) {
            const int fd = connect_or_exit(port);
            send_or_exit(fd, bytes);
            return fd;
        };
        const int connection = open_and_send(call);
        char what = 0;
        char rest = 0;
        if (::read(command, &what, 1) == 1) {
            if (what == 'c') ::close(connection);
            if (what == 'k') (void)open_and_send(cancel);
            (void)!::write(done, "d", 1);
            if (what == 'e') {
                if (::fork() == 0) {
                    while (::read(command, &rest, 1) > 0) {
                    }
                    ::_exit(0);
                }
                ::_exit(0);
            }
        }
        while (::read(command, &rest, 1) > 0) {
        }
        ::_exit(0);
    }

    pid_t m_pid = -1;
    int m_command = -1;
    int m_done = -1;
};

// A program of its own (forked) that sends `calls` from `helpers` processes of its own: forked
// children that each open their connections, or, with `hand_on`, helpers it hands connections it
// opened itself over a unix socket (SCM_RIGHTS), keeping no copy. All hold on until the program is
// let go. Only system calls run in the children.
class ForkingProgram {
public:
    ForkingProgram(std::uint16_t port, const std::vector<std::string>& calls, int helpers, bool hand_on) {
        int release[2];
        EXPECT_EQ(::pipe2(release, O_CLOEXEC), 0);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(release[1]);
            run(port, calls, helpers, hand_on, release[0]);
        }
        ::close(release[0]);
        m_release = release[1];
    }
    ~ForkingProgram() {
        ::close(m_release);
        if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
    }

private:
    // One byte and room for one descriptor beside it, as a unix socket passes it.
    struct Passed {
        char byte = 'f';
        iovec piece{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        Passed() {
            message.msg_iov = &piece;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
        }
        Passed(const Passed&) = delete;
        Passed& operator=(const Passed&) = delete;
    };
    static void hold(int release) {
        char byte = 0;
        while (::read(release, &byte, 1) > 0) {
        }
    }

    [[noreturn]] static void run(std::uint16_t port, const std::vector<std::string>& calls, int helpers, bool hand_on,
                                 int release) {
        const std::size_t each = calls.size() / static_cast<std::size_t>(helpers);
        std::array<int, 16> links{};
        std::array<pid_t, 16> children{};
        for (int h = 0; h < helpers && h < 16; ++h) {
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) ::_exit(1);
            children[h] = ::fork();
            if (children[h] == 0) {
                ::close(pair[0]);
                for (std::size_t i = 0; i < each; ++i) {
                    const std::string& call = calls[h * each + i];
                    int fd = -1;
                    if (hand_on) {
                        // One connection at a time from the program.
                        Passed passed;
                        if (::recvmsg(pair[1], &passed.message, MSG_CMSG_CLOEXEC) != 1) ::_exit(1);
                        const cmsghdr* header = CMSG_FIRSTHDR(&passed.message);
                        if (!header || header->cmsg_type != SCM_RIGHTS) ::_exit(1);
                        std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
                    } else {
                        fd = connect_or_exit(port);
                    }
                    send_or_exit(fd, call);
                }
                hold(release);
                ::_exit(0);
            }
            ::close(pair[1]);
            links[h] = pair[0];
        }
        if (hand_on) {
            for (int h = 0; h < helpers && h < 16; ++h) {
                for (std::size_t i = 0; i < each; ++i) {
                    const int fd = connect_or_exit(port);
                    Passed passed;
                    cmsghdr* header = CMSG_FIRSTHDR(&passed.message);
                    header->cmsg_level = SOL_SOCKET;
                    header->cmsg_type = SCM_RIGHTS;
                    header->cmsg_len = CMSG_LEN(sizeof(int));
                    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
                    if (::sendmsg(links[h], &passed.message, 0) != 1) ::_exit(1);
                    ::close(fd);
                }
            }
        }
        hold(release);
        for (int h = 0; h < helpers && h < 16; ++h) ::waitpid(children[h], nullptr, 0);
        ::_exit(0);
    }

    pid_t m_pid = -1;
    int m_release = -1;
};

std::string post_text(const WorkspaceServices& ws, const Json& message) {
    const std::string body = message.dump();
    return fmt::format(
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nx-corvexa-client-pid: 4242\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        ws.port(), ws.secret(), body.size(), body);
}

// Every way a waiting request stops being answerable ends it: the row's end is driven against one
// change call of an agent in a process of its own, and the request is withdrawn (the page told,
// the audit and the agent given the row's text), and an Allow afterwards reaches nothing. Every
// `WaitEnd` has a row: a new way of ending a wait does not compile here until it has one.
struct WaitEndRow {
    mcp::WaitEnd why;
    const char* name;
    void (*end)(WorkspaceServices& ws, ForkedAgent& agent);
};
constexpr std::array kWaitEndRows{
    WaitEndRow{mcp::WaitEnd::ConnectionClosed, "the agent closes its connection",
               [](WorkspaceServices&, ForkedAgent& agent) { agent.tell('c'); }},
    WaitEndRow{mcp::WaitEnd::CallerEnded, "the agent's process ends, its connection left open in a child",
               [](WorkspaceServices&, ForkedAgent& agent) {
                   agent.tell('e');
                   agent.reap();
               }},
    WaitEndRow{mcp::WaitEnd::Cancelled, "the agent cancels the call on another connection",
               [](WorkspaceServices&, ForkedAgent& agent) { agent.tell('k'); }},
    WaitEndRow{mcp::WaitEnd::ServerStopped, "the server is turned off",
               [](WorkspaceServices& ws, ForkedAgent&) { ASSERT_TRUE(mcp::apply_enabled(*ws.server, false)); }},
    WaitEndRow{mcp::WaitEnd::ServerStopped, "the server is turned off and on again",
               [](WorkspaceServices& ws, ForkedAgent&) {
                   ASSERT_TRUE(mcp::apply_enabled(*ws.server, false));
                   ASSERT_TRUE(mcp::apply_enabled(*ws.server, true));
               }},
    WaitEndRow{mcp::WaitEnd::ProgramQuit, "the program quits",
               [](WorkspaceServices& ws, ForkedAgent&) { ws.server->stop(mcp::WaitEnd::ProgramQuit); }},
};
constexpr bool every_end_has_a_row() {
    for (std::size_t end = 0; end < static_cast<std::size_t>(mcp::WaitEnd::Count); ++end) {
        bool found = false;
        for (const auto& row : kWaitEndRows) found = found || static_cast<std::size_t>(row.why) == end;
        if (!found) return false;
    }
    return true;
}
static_assert(every_end_has_a_row(), "every way a waiting request can end needs its row");

TEST(McpTools, AWaitingRequestEndsWheneverItCanNoLongerBeAnswered) {
    for (const auto& row : kWaitEndRows) {
        SCOPED_TRACE(row.name);
        WorkspaceServices ws(options());
        const std::string project = ws.project_id();
        const Json cancel = {{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 3}}}};
        ForkedAgent agent(ws.port(), post_text(ws, command_add_call(project, 3)), post_text(ws, cancel));
        std::string id;
        ASSERT_TRUE(ws.wait_for([&] {
            auto pending = ws.approvals->pending();
            if (!pending.empty()) id = pending[0]["id"];
            return !pending.empty();
        }));
        row.end(ws, agent);
        EXPECT_TRUE(ws.wait_for([&] { return ws.approvals->pending().empty(); }));
        EXPECT_TRUE(ws.wait_for([&] { return count_events(ws, "mcp-approval-resolved") == 1; }));
        EXPECT_FALSE(ws.approvals->respond(id, true)) << "nothing is left to allow";
        EXPECT_TRUE(ws.projects->get_project(project)->commands.empty());
        // The call's entry is written once its outcome has been handed over, after the page heard.
        EXPECT_TRUE(ws.wait_for([&] { return !ws.audit->list().empty(); }));
        auto entries = ws.audit->list();
        if (entries.empty()) continue;
        EXPECT_EQ(entries.back().tool, "command_add");
        EXPECT_FALSE(entries.back().ok);
        const std::string text = mcp::ApprovalGate::withdrawal_text(row.why, "command_add");
        EXPECT_TRUE(entries.back().summary.ends_with(" \u2014 " + text)) << entries.back().summary;
    }
    EXPECT_EQ(mcp::ApprovalGate::withdrawal_text(mcp::WaitEnd::Cancelled, "command_add"),
              "The request was withdrawn: the agent cancelled it before the user answered (command_add).");
    // One text for each way a wait ends: turning the server off does not say the agent ended the call.
    std::set<std::string> texts;
    for (std::size_t end = 0; end < static_cast<std::size_t>(mcp::WaitEnd::Count); ++end) {
        texts.insert(mcp::ApprovalGate::withdrawal_text(static_cast<mcp::WaitEnd>(end), "command_add"));
    }
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(mcp::WaitEnd::Count));
    EXPECT_EQ(mcp::ApprovalGate::withdrawal_text(mcp::WaitEnd::ConnectionClosed, "command_add"),
              "The request was withdrawn: the agent's connection to Corvexa ended before the user answered "
              "(command_add).");
    EXPECT_EQ(mcp::ApprovalGate::withdrawal_text(mcp::WaitEnd::ServerStopped, "command_add"),
              "The request was withdrawn: Corvexa's MCP server was turned off or restarted before the user answered "
              "(command_add). Retry once it runs again.");
}

// Whoever ends an agent's waiting call by stopping the server, the agent behind its relay is told
// so on its call, before the connection goes: not that Corvexa is not running.
TEST(McpTools, StoppingTheServerAnswersTheWaitingAgentWithWhy) {
    struct Row {
        const char* name;
        mcp::WaitEnd why;
        void (*stop)(WorkspaceServices& ws);
    };
    const Row rows[] = {
        {"turned off", mcp::WaitEnd::ServerStopped,
         [](WorkspaceServices& ws) { ASSERT_TRUE(mcp::apply_enabled(*ws.server, false)); }},
        {"restarted", mcp::WaitEnd::ServerStopped,
         [](WorkspaceServices& ws) {
             ASSERT_TRUE(mcp::apply_enabled(*ws.server, false));
             ASSERT_TRUE(mcp::apply_enabled(*ws.server, true));
         }},
        {"the program quits", mcp::WaitEnd::ProgramQuit,
         [](WorkspaceServices& ws) { ws.server->stop(mcp::WaitEnd::ProgramQuit); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WorkspaceServices ws(options());
        const std::string project = ws.project_id();
        testing::RelayProcess agent({"--endpoint-file", ws.endpoint_file().string()});
        for (int id = 1; id <= 3; ++id) agent.write_line(command_add_call(project, id).dump());
        ASSERT_TRUE(ws.wait_for([&] { return ws.approvals->pending().size() == 3; }));
        row.stop(ws);
        const std::string text = mcp::ApprovalGate::withdrawal_text(row.why, "command_add");
        for (int i = 0; i < 3; ++i) EXPECT_EQ(tool_text(agent.read_line()), text);
        EXPECT_TRUE(ws.projects->get_project(project)->commands.empty());
        auto entries = ws.audit->list();
        ASSERT_EQ(entries.size(), 3u);
        for (const auto& entry : entries) EXPECT_TRUE(entry.summary.ends_with(" \u2014 " + text)) << entry.summary;
    }
}

// An Allow that comes right after the caller has ended (SIGKILLed and gone from the system, or
// its connection closed) applies nothing, however soon it comes: the answer itself looks.
TEST(McpTools, AnAllowAfterTheCallerEndedAppliesNothing) {
    struct Row {
        const char* name;
        void (*end)(ForkedAgent& agent);
    };
    const Row rows[] = {
        {"SIGKILL", [](ForkedAgent& agent) { agent.kill_and_reap(); }},
        {"the connection closed",
         [](ForkedAgent& agent) {
             agent.tell('c');
             agent.wait_done();
         }},
    };
    WorkspaceServices ws(options());
    const std::string project = ws.project_id();
    const std::set<std::string> withdrawn{
        mcp::ApprovalGate::withdrawal_text(mcp::WaitEnd::CallerEnded, "command_add"),
        mcp::ApprovalGate::withdrawal_text(mcp::WaitEnd::ConnectionClosed, "command_add")};
    int call = 100;
    std::size_t audited = 0;
    for (const auto& row : rows) {
        for (int round = 0; round < 6; ++round) {
            SCOPED_TRACE(fmt::format("{}, round {}", row.name, round));
            ForkedAgent agent(ws.port(), post_text(ws, command_add_call(project, ++call)), "");
            std::string id;
            ASSERT_TRUE(ws.wait_for([&] {
                auto pending = ws.approvals->pending();
                if (!pending.empty()) id = pending[0]["id"];
                return !pending.empty();
            }));
            row.end(agent);
            EXPECT_FALSE(ws.approvals->respond(id, true)) << "the Allow reached a caller that had ended";
            ASSERT_TRUE(ws.wait_for([&] { return ws.audit->list().size() == audited + 1; }));
            ++audited;
            const auto entry = ws.audit->list().back();
            EXPECT_FALSE(entry.ok);
            const auto dash = entry.summary.rfind(" \u2014 ");
            ASSERT_NE(dash, std::string::npos) << entry.summary;
            EXPECT_TRUE(withdrawn.contains(entry.summary.substr(dash + std::string(" \u2014 ").size()))) << entry.summary;
            EXPECT_TRUE(ws.projects->get_project(project)->commands.empty());
            EXPECT_TRUE(ws.approvals->pending().empty());
        }
    }
}

// A program that forks, or hands its connections to helpers of its own over a unix socket, is one
// caller: four children with sixteen change calls each (or four helpers given sixteen connections
// each) get sixteen places in all, and another agent's call through its relay still waits for the
// user.
TEST(McpTools, AProgramThatForksOrHandsOnItsConnectionsIsOneCaller) {
    constexpr int kHelpers = 4;
    const auto per_caller = mcp::ApprovalGate::kWaitingPerCaller;
    for (const bool hand_on : {false, true}) {
        SCOPED_TRACE(hand_on ? "connections handed on over SCM_RIGHTS" : "forked children");
        WorkspaceServices ws(options());
        const std::string project = ws.project_id();
        std::vector<std::string> calls;
        for (std::size_t i = 0; i < kHelpers * per_caller; ++i) {
            calls.push_back(post_text(ws, command_add_call(project, static_cast<int>(i) + 1)));
        }
        ForkingProgram program(ws.port(), calls, kHelpers, hand_on);
        const std::string refused =
            fmt::format("This agent already has {} requests waiting for the user's approval in Corvexa (command_add). "
                        "Wait for the user to answer them before asking again.",
                        per_caller);
        const std::size_t others = kHelpers * per_caller - per_caller;
        ASSERT_TRUE(ws.wait_for([&] {
            std::size_t n = 0;
            for (const auto& entry : ws.audit->list()) n += entry.summary.ends_with(refused);
            return n == others;
        })) << "the program's calls beyond its share are refused";
        EXPECT_EQ(ws.approvals->pending().size(), per_caller);
        // Another agent, through its relay, still waits for the user; allowed, its call is carried out.
        testing::RelayProcess agent({"--endpoint-file", ws.endpoint_file().string()});
        agent.write_line(command_add_call(project, 500).dump());
        ASSERT_TRUE(ws.wait_for([&] { return ws.approvals->pending().size() == per_caller + 1; }));
        ASSERT_TRUE(ws.approvals->respond(ws.approvals->pending().back()["id"], true));
        Json added = Json::parse(agent.read_line(), nullptr, false);
        EXPECT_EQ(added["id"], 500);
        EXPECT_FALSE(added["result"].contains("isError")) << added.dump();
    }
}



// A program (forked, leading a session of its own as a shell's command leads its group) that sends
// each call from an orphan of a double fork: the middle process ends at once and init adopts the
// orphan, which sends its call once adopted, after starting a session of its own with
// `each_in_a_session`. All hold on until the program is let go. Only system calls run in the
// children.
class OrphaningProgram {
public:
    OrphaningProgram(std::uint16_t port, const std::vector<std::string>& calls, bool each_in_a_session) {
        int release[2];
        EXPECT_EQ(::pipe2(release, O_CLOEXEC), 0);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(release[1]);
            (void)::setsid();
            for (const auto& call : calls) {
                const pid_t middle = ::fork();
                if (middle == 0) {
                    const pid_t self = ::getpid();
                    if (::fork() == 0) {
                        if (each_in_a_session) (void)::setsid();
                        while (::getppid() == self) ::usleep(1000);
                        send_or_exit(connect_or_exit(port), call);
                        hold(release[0]);
                    }
                    ::_exit(0);
                }
                ::waitpid(middle, nullptr, 0);
            }
            hold(release[0]);
        }
        ::close(release[0]);
        m_release = release[1];
    }
    ~OrphaningProgram() {
        ::close(m_release);
        if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
    }

private:
    [[noreturn]] static void hold(int release) {
        char byte = 0;
        while (::read(release, &byte, 1) > 0) {
        }
        ::_exit(0);
    }

    pid_t m_pid = -1;
    int m_release = -1;
};

std::size_t audited_ending_with(const WorkspaceServices& ws, const std::string& text) {
    std::size_t n = 0;
    for (const auto& entry : ws.audit->list()) n += entry.summary.ends_with(text);
    return n;
}

// Orphans of a double fork count with the session they were in: a program's twenty orphans get one
// caller's sixteen places. Orphans that each start a session are a caller each, and fill the gate
// one request each beside an agent's only call; one more is refused, saying how many agents wait,
// and the agent's call, which made no room, still waits and is carried out when allowed.
TEST(McpTools, OrphansCountWithTheirSessionAndAFullGateKeepsAnAgentsOnlyCall) {
    const auto per_caller = mcp::ApprovalGate::kWaitingPerCaller;
    const auto in_all = mcp::ApprovalGate::kWaitingInAll;
    {
        SCOPED_TRACE("a program's orphans");
        WorkspaceServices ws(options());
        const std::string project = ws.project_id();
        std::vector<std::string> calls;
        for (int i = 0; i < 20; ++i) calls.push_back(post_text(ws, command_add_call(project, i + 1)));
        OrphaningProgram program(ws.port(), calls, false);
        const std::string refused =
            fmt::format("This agent already has {} requests waiting for the user's approval in Corvexa (command_add). "
                        "Wait for the user to answer them before asking again.",
                        per_caller);
        ASSERT_TRUE(ws.wait_for([&] { return audited_ending_with(ws, refused) == calls.size() - per_caller; }))
            << ws.approvals->pending().size() << " wait";
        EXPECT_EQ(ws.approvals->pending().size(), per_caller);
    }
    SCOPED_TRACE("orphans that each start a session");
    WorkspaceServices ws(options());
    const std::string project = ws.project_id();
    std::vector<std::string> calls;
    for (std::size_t i = 0; i + 1 < in_all; ++i) calls.push_back(post_text(ws, command_add_call(project, static_cast<int>(i) + 1)));
    OrphaningProgram program(ws.port(), calls, true);
    ASSERT_TRUE(ws.wait_for([&] { return ws.approvals->pending().size() == in_all - 1; }));
    testing::RelayProcess agent({"--endpoint-file", ws.endpoint_file().string()});
    agent.write_line(command_add_call(project, 500).dump());
    ASSERT_TRUE(ws.wait_for([&] { return ws.approvals->pending().size() == in_all; }));
    const std::string agents_request = ws.approvals->pending().back()["id"];
    OrphaningProgram one_more(ws.port(), {post_text(ws, command_add_call(project, 600))}, true);
    const std::string full = mcp::ApprovalGate::full_text("command_add", in_all, in_all);
    ASSERT_TRUE(ws.wait_for([&] { return audited_ending_with(ws, full) == 1; }))
        << (ws.audit->list().empty() ? std::string("no audit entry") : ws.audit->list().back().summary);
    for (const auto& entry : ws.audit->list()) {
        EXPECT_EQ(entry.summary.find("held the most"), std::string::npos) << entry.summary;
    }
    ASSERT_EQ(ws.approvals->pending().size(), in_all);
    ASSERT_TRUE(ws.approvals->respond(agents_request, true));
    Json added = Json::parse(agent.read_line(), nullptr, false);
    EXPECT_EQ(added["id"], 500);
    EXPECT_FALSE(added["result"].contains("isError")) << added.dump();
}

// A session token's weighing against the connection's holder is kept, a "no" as a "yes": a process
// outside the session at the bottom of a chain of processes asks with the session's token, and only
// its first call reads the holder's parents.
TEST(McpTools, ATokenWeighedOnceIsKeptForTheConnection) {
    constexpr int kDepth = 48;
    // The session's leader first: the chain, started after it, is not of it, so its walk goes
    // all the way up.
    int release[2];
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const pid_t leader = ::fork();
    if (leader == 0) {
        ::close(release[1]);
        (void)::setsid();
        char byte = 0;
        while (::read(release[0], &byte, 1) > 0) {
        }
        ::_exit(0);
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::uint16_t port = ntohs(address.sin_port);
    const pid_t chain = ::fork();
    if (chain == 0) {
        ::close(release[1]);
        pid_t below = 0;
        for (int level = 0; level < kDepth && below == 0; ++level) {
            below = ::fork();
            if (below > 0) break;
        }
        if (below == 0) (void)connect_or_exit(port);
        char byte = 0;
        while (::read(release[0], &byte, 1) > 0) {
        }
        if (below > 0) ::waitpid(below, nullptr, 0);
        ::_exit(0);
    }
    ::close(release[0]);
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    const int accepted = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    auto start = os::process_start_ticks(leader);
    ASSERT_NE(start, 0u);
    const os::TreeId tree{.session = leader, .start_ticks = start, .marker = {}};
    mcp::ConnectionPeer holder(ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port), port, std::nullopt, nullptr);
    const auto before = os::started_within_parents_read();
    EXPECT_FALSE(holder.held_within(tree));
    const auto first = os::started_within_parents_read() - before;
    EXPECT_GE(first, static_cast<std::uint64_t>(kDepth)) << "the first weighing reads the holder's parents";
    for (int call = 0; call < 8; ++call) EXPECT_FALSE(holder.held_within(tree));
    EXPECT_EQ(os::started_within_parents_read() - before, first) << "later calls read no parent";
    ::close(release[1]);
    ::waitpid(chain, nullptr, 0);
    ::waitpid(leader, nullptr, 0);
    ::close(accepted);
    ::close(listener);
}

TEST(McpTools, EveryCatalogueToolHasABody) {
    WorkspaceServices ws(options());
    mcp::tools::ToolServices services;
    services.sessions = ws.manager;
    const Json arguments = {{"projectId", "none"}, {"commandId", "c"}, {"id", "x"}, {"path", "/nonexistent-corvexa"},
                            {"summary", "s"}, {"name", "n"}, {"command", "c"}};
    for (const auto& entry : mcp::tools::tool_list()) {
        const std::string name = entry["name"];
        auto answer = mcp::tools::call_tool(services, name, arguments, sessions::Caller::external(std::nullopt, std::nullopt));
        EXPECT_FALSE(!answer && answer.error().starts_with("Unknown tool")) << name;
    }
    EXPECT_EQ(mcp::tools::call_tool(services, "Whoami", Json::object(), sessions::Caller::external(std::nullopt, std::nullopt))
                  .error(),
              "Unknown tool 'Whoami'");
}

}  // namespace
}  // namespace corvexa
