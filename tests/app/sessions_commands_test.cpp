// Terminal sessions and project removal through the host and the real start-up, the way the
// workspace pages drive them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "app/setup.h"
#include "sessions/session_tokens.h"
#include "support/command_host.h"

using namespace corvexa;
using corvexa::testing::json;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// Keeps the object's own iteration order, so comparing the result also pins the order of the
// fields.
std::vector<std::string> keys_of(const json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// Gives each test a started host with one project, rooted at the "shop" folder under the test
// home. The helpers observe a session through command replies, terminal output, recorded backend
// events and the sessions file on disk.
class SessionCommandsTest : public test_support::StartedHostTest<> {
protected:
    void SetUp() override {
        StartedHostTest::SetUp();
        // A fatal failure in the base SetUp returns from that function alone, so it has to be
        // checked here before the host is used.
        if (HasFatalFailure()) return;
        project_folder = home.path() / "shop";
        fs::create_directories(project_folder);
        auto added = call("project_add", {{"path", project_folder.string()}});
        ASSERT_TRUE(added) << added.error();
        project_id = (*added)["id"];
    }

    // The first value printed as "<name>=<value>" on a line of its own.
    std::optional<std::string> printed(const std::string& id, const std::string& name) {
        // The match holds iterators into this string, so it needs a named local that lives until
        // the value has been copied out.
        std::string text = output_of(id);
        std::smatch match;
        // The name must open a line and the line must be complete. The terminal's echo of the
        // typed "echo SID=$CORVEXA_SESSION_ID" does not match, because "SID=" follows other text
        // there, and a value still arriving is not returned cut short. Output holding
        // "\r\nSID=abc\r\n" gives "abc".
        if (std::regex_search(text, match, std::regex("(?:^|[\r\n])" + name + "=([^\r\n]*)\r?\n"))) return match[1];
        return std::nullopt;
    }
    // Polls until the line appears; the assignment inside the predicate keeps the value found by
    // the last try. On a timeout the output is reported as JSON, which makes control characters
    // visible.
    std::optional<std::string> wait_printed(const std::string& id, const std::string& name) {
        std::optional<std::string> value;
        test_support::eventually([&] { return (value = printed(id, name)).has_value(); });
        if (!value) ADD_FAILURE() << "no " << name << "= in: " << json(output_of(id)).dump();
        return value;
    }
    // The session token the shell of session `id` sees in its environment.
    std::optional<std::string> printed_token(const std::string& id) {
        // The carriage return acts as the Enter key. The shell expands the variable itself, so the
        // printed line shows what its environment really holds.
        auto written = call("process_write", {{"id", id}, {"data", "echo TOKEN=$CORVEXA_SESSION_TOKEN\r"}});
        if (!written) {
            ADD_FAILURE() << "process_write: " << written.error();
            return std::nullopt;
        }
        return wait_printed(id, "TOKEN");
    }
    // A failed process_get becomes "none", so callers can compare plain strings without handling
    // an error.
    std::string state_of(const std::string& id) {
        auto info = call("process_get", {{"id", id}});
        return info ? (*info)["lifecycleState"].get<std::string>() : "none";
    }
    // Tests for the absence of the three active states, so a process whose record is gone ("none")
    // counts as ended too.
    bool ends(const std::string& id) {
        return test_support::eventually([&] {
            auto state = state_of(id);
            return state != "starting" && state != "running" && state != "stopping";
        });
    }
    size_t count_events(std::string_view name) {
        size_t n = 0;
        for (const auto& event : backend.events()) n += event.name == name;
        return n;
    }
    fs::path workspace() const { return home.path() / "data" / "workspace"; }
    // Reads the file again on each call, so the rows show what has reached the disk and not what
    // the host holds in memory.
    json stored_rows() {
        std::ifstream in(workspace() / "sessions.json");
        return json::parse(in)["sessions"];
    }
    Result<json> new_terminal() {
        return call("session_create", {{"projectId", project_id}, {"kind", "terminal"}, {"agentToolId", nullptr}});
    }

    fs::path project_folder;
    std::string project_id;
};

}  // namespace

TEST_F(SessionCommandsTest, ATerminalSessionIsCreatedTypedIntoAndRemoved) {
    auto created = new_terminal();
    ASSERT_TRUE(created) << created.error();
    const json& view = *created;
    std::string id = view["id"];
    EXPECT_EQ(keys_of(view), (std::vector<std::string>{"id", "projectId", "kind", "name", "agentToolId", "createdAt",
                                                       "process"}));
    EXPECT_EQ(view["name"], "Terminal");
    EXPECT_EQ(view["kind"], "terminal");
    EXPECT_TRUE(view["agentToolId"].is_null());
    EXPECT_EQ(view["process"]["id"], id);
    EXPECT_EQ(view["process"]["lifecycleState"], "running");
    EXPECT_EQ(view["process"]["cwd"], project_folder.string());

    // Sent as one typed line, so a single write asks for the identity variables, the window size
    // and the token.
    ASSERT_TRUE(call("process_write", {{"id", id},
                                       {"data", "echo SID=$CORVEXA_SESSION_ID; echo PID=$CORVEXA_PROJECT_ID; "
                                                "echo TP=$TERM_PROGRAM; echo SIZE=$(stty size); "
                                                "echo TOKEN=$CORVEXA_SESSION_TOKEN\r"}}));
    EXPECT_EQ(wait_printed(id, "SID"), id);
    EXPECT_EQ(printed(id, "PID"), project_id);
    EXPECT_EQ(printed(id, "TP"), "Corvexa");
    // stty prints rows before columns: the terminal opens with 30 rows and 120 columns.
    EXPECT_EQ(wait_printed(id, "SIZE"), "30 120");
    auto token = wait_printed(id, "TOKEN");
    ASSERT_TRUE(token);
    auto tokens = host->handle().state<sessions::SessionTokens>();
    // The token resolves back to the session id, which ties the value in the shell's environment
    // to the host's own table.
    EXPECT_EQ(tokens->lookup(*token), id);

    auto listed = call("session_list", {{"projectId", project_id}});
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["process"]["lifecycleState"], "running");
    // An unknown project gives an empty list, not an error.
    EXPECT_EQ(call("session_list", {{"projectId", "other"}}), Result<json>(json::array()));

    auto second = new_terminal();
    ASSERT_TRUE(second) << second.error();
    // The plain name is taken by the first session, so the next one in this project gets the
    // number 2.
    EXPECT_EQ((*second)["name"], "Terminal 2");

    EXPECT_EQ(call("session_start", {{"sessionId", id}}), Result<json>(fail("'Terminal' is already running")));

    auto removed = call("session_remove", {{"sessionId", id}});
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_TRUE(removed->is_null());
    // Removal takes the process record, the token and the stored row together. The second
    // session's row must be the one left.
    EXPECT_EQ(call("process_get", {{"id", id}}), Result<json>(fail("No process '" + id + "'")));
    EXPECT_EQ(tokens->lookup(*token), std::nullopt);
    ASSERT_EQ(stored_rows().size(), 1u);
    EXPECT_EQ(stored_rows()[0]["id"], (*second)["id"]);
    EXPECT_EQ(count_events("sessions-changed"), 0u) << "removing a lone session emits nothing";
    EXPECT_EQ(call("session_remove", {{"sessionId", id}}), Result<json>(fail("No session '" + id + "'")));
}

TEST_F(SessionCommandsTest, AStoppedSessionStartsAgainWithANewToken) {
    auto created = new_terminal();
    ASSERT_TRUE(created) << created.error();
    std::string id = (*created)["id"];
    auto first_token = printed_token(id);
    ASSERT_TRUE(first_token);

    ASSERT_TRUE(call("session_stop", {{"sessionId", id}, {"force", true}}));
    // Starting a running session is refused, so the end has to be awaited before session_start.
    ASSERT_TRUE(ends(id));
    auto tokens = host->handle().state<sessions::SessionTokens>();
    EXPECT_EQ(tokens->lookup(*first_token), id) << "the end of a process does not revoke its token";

    auto started = call("session_start", {{"sessionId", id}});
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ((*started)["process"]["lifecycleState"], "running");
    EXPECT_NE((*started)["process"]["pid"], (*created)["process"]["pid"]);
    // The old token is revoked by the new start, not by the stop: the lookup before session_start
    // still found it.
    EXPECT_EQ(tokens->lookup(*first_token), std::nullopt);

    auto restarted = call("session_restart", {{"sessionId", id}});
    ASSERT_TRUE(restarted) << restarted.error();
    EXPECT_EQ((*restarted)["process"]["lifecycleState"], "running");
    // The restart is given a running session, and the changed pid shows that its process was
    // replaced, not kept.
    EXPECT_NE((*restarted)["process"]["pid"], (*started)["process"]["pid"]);
    EXPECT_EQ(call("session_stop", {{"sessionId", id}}), Result<json>(json(nullptr))) << "force may be left out";
}

TEST_F(SessionCommandsTest, AMissingProjectFolderStopsTheStartAndTheSessionStays) {
    fs::remove_all(project_folder);
    // The call fails, yet the session has already been stored. The listing below finds it, so a
    // failed start must not be taken to mean that nothing was created.
    auto created = new_terminal();
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(),
              "Project directory is missing: " + project_folder.string() + ". It may have been moved or deleted.");
    auto listed = call("session_list", {{"projectId", nullptr}});
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    // A session without a process leaves the key out altogether, so readers must test for its
    // presence and not for null.
    EXPECT_FALSE((*listed)[0].contains("process"));

    // The folder is back: a restart of a session that never ran just starts it.
    fs::create_directories(project_folder);
    std::string id = (*listed)[0]["id"];
    auto restarted = call("session_restart", {{"sessionId", id}});
    ASSERT_TRUE(restarted) << restarted.error();
    EXPECT_EQ((*restarted)["process"]["lifecycleState"], "running");
}

TEST_F(SessionCommandsTest, RemovingAProjectTakesItsSessionsWithIt) {
    auto created = new_terminal();
    ASSERT_TRUE(created) << created.error();
    std::string id = (*created)["id"];
    auto token = printed_token(id);
    ASSERT_TRUE(token);
    // The folder carries the session's id, which is how leftovers on disk are matched to the
    // session being removed. The file inside means the removal has to take contents as well as the
    // folder.
    fs::path subagent_folder = workspace() / "subagents" / id;
    fs::create_directories(subagent_folder);
    std::ofstream(subagent_folder / "output.log") << "old output";

    // A session of another project is left alone.
    fs::path other_folder = home.path() / "other";
    fs::create_directories(other_folder);
    auto other = call("project_add", {{"path", other_folder.string()}});
    ASSERT_TRUE(other);
    // agentToolId is left out here, while new_terminal sends it as null; a terminal session
    // accepts both forms.
    auto other_session = call("session_create", {{"projectId", (*other)["id"]}, {"kind", "terminal"}});
    ASSERT_TRUE(other_session) << other_session.error();

    // The session's process is still running at this point, so removing the project has to stop it
    // as well as delete its data.
    auto removed = call("project_remove", {{"projectId", project_id}});
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_TRUE(removed->is_null());

    EXPECT_TRUE(ends(id)) << "the session's process is force-stopped";
    ASSERT_EQ(stored_rows().size(), 1u);
    EXPECT_EQ(stored_rows()[0]["id"], (*other_session)["id"]);
    EXPECT_EQ(host->handle().state<sessions::SessionTokens>()->lookup(*token), std::nullopt);
    EXPECT_FALSE(fs::exists(subagent_folder));
    auto projects = call("project_list");
    ASSERT_TRUE(projects);
    ASSERT_EQ(projects->size(), 1u);
    // The other project's process must survive, which shows that the stop is limited to the
    // removed project's sessions.
    EXPECT_EQ(state_of((*other_session)["id"]), "running");

    EXPECT_EQ(call("project_remove", {{"projectId", project_id}}), Result<json>(fail("No project '" + project_id + "'")));
}

TEST_F(SessionCommandsTest, AnAgentSessionRunsItsToolAndIsNamedAfterIt) {
    // The shell prints the id and then exec replaces it with sleep, so the tool stays alive for up
    // to 30 s under the same pid while the checks run.
    auto added = call("agent_tool_add", {{"name", "Fake Agent"},
                                         {"command", "/bin/sh"},
                                         {"args", {"-c", "echo AGENT=$CORVEXA_SESSION_ID; exec sleep 30"}}});
    ASSERT_TRUE(added) << added.error();
    // The reply is the list of tools, with the new one at its end.
    json tool = added->back();
    ASSERT_EQ(tool["name"], "Fake Agent");

    auto created = call("session_create", {{"projectId", project_id}, {"kind", "agent"}, {"agentToolId", tool["id"]}});
    ASSERT_TRUE(created) << created.error();
    std::string id = (*created)["id"];
    EXPECT_EQ((*created)["name"], "Fake Agent");
    EXPECT_EQ((*created)["agentToolId"], tool["id"]);
    EXPECT_EQ((*created)["process"]["kind"], "agent");
    EXPECT_EQ(wait_printed(id, "AGENT"), id);
    auto activities = call("agent_activities");
    ASSERT_TRUE(activities);
    // Activities are keyed by session id.
    EXPECT_TRUE(activities->contains(id)) << activities->dump();

    // The update sends the whole tool object back with one field changed.
    tool["enabled"] = false;
    ASSERT_TRUE(call("agent_tool_update", {{"tool", tool}}));
    auto refused = call("session_create", {{"projectId", project_id}, {"kind", "agent"}, {"agentToolId", tool["id"]}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Agent tool 'Fake Agent' is disabled");
    auto listed = call("session_list", {{"projectId", project_id}});
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u) << "the refused session stays, stopped";
    // The number 2 shows that the session was named and stored before the disabled tool was
    // refused.
    EXPECT_EQ((*listed)[1]["name"], "Fake Agent 2");
    EXPECT_FALSE((*listed)[1].contains("process"));

    EXPECT_EQ(call("session_create", {{"projectId", project_id}, {"kind", "agent"}, {"agentToolId", "nope"}}),
              Result<json>(fail("No agent tool 'nope'")));
}
