// The process, shell, activity and quit commands through the host and the real start-up.

#include <gtest/gtest.h>
#include <fmt/ranges.h>

#include "processes/process_manager.h"
#include "support/command_host.h"

using namespace corvexa;
using corvexa::testing::json;
using namespace std::chrono_literals;

namespace {

// Drives a started host by command name and checks the answers, error texts and events for
// processes, shells, activity and quitting. The backend keeps the requested exit code, and the
// fixture picks one process's lifecycle states out of the recorded events. Output, state changes
// and events arrive after a command has answered, so the tests poll for them. Within a test the
// order matters: a process is spawned before it is resized, written to or stopped, and stopped
// before it is removed.
class ExitRecordingBackend : public corvexa::testing::RecordingBackend {
public:
    void request_exit(int code) override {
        exit_code = code;
        RecordingBackend::request_exit(code);
    }
    // Starts at -1 because 0 is the code a confirmed quit asks for. Atomic, so a test can read it
    // while another thread stores it.
    std::atomic<int> exit_code{-1};
};

class ProcessCommandsTest : public test_support::StartedHostTest<ExitRecordingBackend> {
protected:
    // Hides the base's two-argument form, so the call must name the base: unqualified, it would
    // find this one-parameter function and not compile.
    std::string output_of(const std::string& id) { return StartedHostTest::output_of(id, true); }
    // Searches the whole output on each try, so a needle that arrives in two pieces, or came
    // before the call, is still found.
    bool wait_output(const std::string& id, const std::string& needle) {
        return test_support::eventually([&] { return output_of(id).find(needle) != std::string::npos; });
    }
    // Keeps order and repeats, so comparing with an exact list also catches a skipped or doubled
    // state.
    std::vector<std::string> states_of(const std::string& id) {
        std::vector<std::string> out;
        for (const auto& event : backend.events()) {
            if (event.name == "process-state" && event.payload["id"] == id) out.push_back(event.payload["lifecycleState"]);
        }
        return out;
    }
};

json terminal(const std::string& id) {
    return {{"options", {{"id", id}, {"projectId", "p1"}, {"kind", "terminal"}, {"name", "Terminal"},
                         {"command", "/bin/sh"}}}};
}

}  // namespace

TEST_F(ProcessCommandsTest, TerminalRoundTrip) {
    auto spawned = call("process_spawn", terminal("t1"));
    ASSERT_TRUE(spawned) << spawned.error();
    EXPECT_EQ((*spawned)["lifecycleState"], "running");
    EXPECT_EQ((*spawned)["kind"], "terminal");
    EXPECT_FALSE(spawned->contains("exitCode"));

    ASSERT_TRUE(call("process_resize", {{"id", "t1"}, {"cols", 100}, {"rows", 40}}));
    // The terminal may echo the typed line, but that holds "done-$((1+1))". "done-2" appears only
    // once the shell has evaluated the sum, and by then stty has printed too.
    ASSERT_TRUE(call("process_write", {{"id", "t1"}, {"data", "stty size; echo done-$((1+1))\r"}}));
    ASSERT_TRUE(wait_output("t1", "done-2"));
    // stty prints rows before columns, the reverse of the order given to process_resize.
    EXPECT_NE(output_of("t1").find("40 100"), std::string::npos);

    auto buffer = call("process_read_buffer", {{"id", "t1"}});
    ASSERT_TRUE(buffer);
    std::string replay = test_support::base64_decode((*buffer)["data"].get<std::string>());
    EXPECT_NE(replay.find("done-2"), std::string::npos);
    EXPECT_GE((*buffer)["endOffset"].get<uint64_t>(), replay.size());

    auto listed = call("process_list", {{"projectId", "p1"}});
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    // An empty project id matches no process here; it does not mean all projects.
    EXPECT_EQ(call("process_list", {{"projectId", ""}})->size(), 0u);

    ASSERT_TRUE(call("process_stop", {{"id", "t1"}}));
    ASSERT_TRUE(test_support::eventually([&] { return (*call("process_get", {{"id", "t1"}}))["lifecycleState"] == "stopped"; }));
    // Events reach the recorder on the host's event thread, which may still be behind the record.
    const std::vector<std::string> expected{"starting", "running", "stopping", "stopped"};
    EXPECT_TRUE(test_support::eventually([&] { return states_of("t1") == expected; })) << fmt::format("{}", fmt::join(states_of("t1"), ","));
    // A stopped process keeps its record, hence "not running"; after process_remove the id itself
    // is unknown.
    EXPECT_EQ(call("process_write", {{"id", "t1"}, {"data", "x"}}).error(), "Process 't1' is not running");
    ASSERT_TRUE(call("process_remove", {{"id", "t1"}}));
    EXPECT_EQ(call("process_get", {{"id", "t1"}}).error(), "No process 't1'");
}

TEST_F(ProcessCommandsTest, ForcedStopOfACommand) {
    // The options also come as an array in field order: id, project, kind, name, command,
    // arguments, then four nulls.
    auto spawned = call("process_spawn", {{"options", json::array({"c1", "p1", "command", "Sleep", "sleep",
                                                                    json::array({"1000"}), nullptr, nullptr, nullptr,
                                                                    nullptr})}});
    ASSERT_TRUE(spawned) << spawned.error();
    ASSERT_TRUE(call("process_stop", {{"id", "c1"}, {"force", true}}));
    ASSERT_TRUE(test_support::eventually([&] { return (*call("process_get", {{"id", "c1"}}))["lifecycleState"] == "stopped"; }));
    // 137 is 128 + 9, the usual code for a process ended by SIGKILL.
    EXPECT_EQ((*call("process_get", {{"id", "c1"}}))["exitCode"], 137);
}

TEST_F(ProcessCommandsTest, ArgumentAndBodyErrors) {
    // 65536 is one above the u16 maximum. No process "x" exists, so the range is checked before
    // the id is looked up.
    EXPECT_EQ(call("process_resize", {{"id", "x"}, {"cols", 65536}, {"rows", 1}}).error(),
              "invalid args `cols` for command `process_resize`: invalid value: integer `65536`, expected u16");
    EXPECT_EQ(call("process_set_output_buffer_cap", {{"bytes", -1}}).error(),
              "invalid args `bytes` for command `process_set_output_buffer_cap`: invalid value: integer `-1`, expected u64");
    // Zero is a valid u64, so it passes the argument check and the command itself refuses it.
    EXPECT_EQ(call("process_set_output_buffer_cap", {{"bytes", 0}}).error(), "Output buffer cap must be positive");
    EXPECT_TRUE(call("process_set_output_buffer_cap", {{"bytes", nullptr}}));
    EXPECT_TRUE(call("process_set_output_buffer_cap", {{"bytes", 4096}}));
    EXPECT_EQ(call("process_stop", {{"id", "nope"}}).error(), "No process 'nope'");
    EXPECT_FALSE(call("process_spawn", {{"options", {{"id", "x"}}}}));
    EXPECT_TRUE(call("terminal_set_shell", {{"id", ""}}));
    EXPECT_TRUE(call("terminal_set_shell", json::object()));
    auto shells = call("terminal_list_shells");
    ASSERT_TRUE(shells);
    EXPECT_EQ((*shells)[0]["id"], "login");
    EXPECT_EQ(*call("agent_activities"), json::object());
    EXPECT_EQ(*call("agent_activity_ack", {{"id", "nobody"}}), json(nullptr));
}

TEST_F(ProcessCommandsTest, QuitGuardAndConfirmedQuit) {
    ASSERT_TRUE(call("process_spawn", terminal("t1")));
    // True means the close is held back: the guard is on and a process runs.
    EXPECT_TRUE(host->close_requested("main"));
    auto requested = backend.wait_event("app://quit-requested");
    ASSERT_TRUE(requested);
    EXPECT_EQ(requested->payload["total"], 1);
    EXPECT_EQ(requested->payload["processes"][0],
              (json{{"id", "t1"}, {"name", "Terminal"}, {"kind", "terminal"}, {"projectId", "p1"}}));

    ASSERT_TRUE(call("app_set_quit_guard", {{"enabled", false}}));
    EXPECT_FALSE(host->close_requested("main"));
    ASSERT_TRUE(call("app_set_quit_guard", {{"enabled", true}}));
    EXPECT_TRUE(host->close_requested("main"));
    EXPECT_EQ(call("app_set_quit_guard", {{"enabled", "yes"}}).error(),
              "invalid args `enabled` for command `app_set_quit_guard`: invalid type: string \"yes\", expected a boolean");

    pid_t shell = static_cast<pid_t>((*call("process_get", {{"id", "t1"}}))["pid"].get<int>());
    ASSERT_TRUE(call("app_confirm_quit"));
    EXPECT_EQ(backend.exit_code, 0);
    // Once the quit is confirmed, the guard no longer holds the window, though it was enabled
    // above.
    EXPECT_FALSE(host->close_requested("main"));
    // The hooks are run by hand here. The shell must be gone when they return, as the next check
    // does not poll.
    host->run_exit_hooks(0);
    EXPECT_FALSE(test_support::process_alive(shell));
}
