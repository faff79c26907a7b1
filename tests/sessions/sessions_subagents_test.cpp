// Sub-agents: the sweep's rule, the task file, a spawn that fails half-way, the exit bookkeeping,
// stopping an ended session's sub-agents and the page's pin, acknowledge, clear, output and task.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "common/time.h"
#include "processes/process_manager.h"
#include "sessions/session_manager.h"
#include "sessions/session_ops.h"
#include "sessions/session_store.h"
#include "sessions/subagents.h"
#include "support/workspace_services.h"

namespace corvexa {
namespace {

namespace fs = std::filesystem;
using agents::ActivityState;
using common::UtcTime;
using model::SessionRow;
using sessions::SweepDecision;
using sessions::SweepFacts;
using test_support::WorkspaceServices;

// The parse result is used unchecked, so pass only well-formed times written in the test.
UtcTime at(const char* text) { return *common::parse_rfc3339(text); }

// The common start of the sweep cases: created at 09:00, with no result, finish time, pin or
// acknowledgement. Each case sets only what its rule needs.
SessionRow subagent_row() {
    SessionRow row;
    row.id = "s1";
    row.kind = model::ProcessKind::Agent;
    row.created_at = "2026-01-01T09:00:00+00:00";
    row.subagent = model::SubagentInfo{};
    return row;
}

TEST(SubagentSweep, TheRuleForOneSubAgent) {
    model::McpSettings settings;  // 5 minutes, 24 hours
    // Zero turns a rule off. It does not mean "at once".
    model::McpSettings off = settings;
    off.auto_stop_minutes = 0;
    off.retention_hours = 0;
    // Each call starts from a fresh row, so changes made for one case do not leak into another.
    auto with = [](auto change) {
        SessionRow row = subagent_row();
        change(*row.subagent);
        return row;
    };
    const auto done_at_10 = [](model::SubagentInfo& s) {
        s.result = model::SubagentResult{model::ResultStatus::Done, "ok", "2026-01-01T10:00:00+00:00"};
    };
    const auto failed_at_10 = [](model::SubagentInfo& s) {
        s.result = model::SubagentResult{model::ResultStatus::Failed, "no", "2026-01-01T10:00:00+00:00"};
    };
    // Started at 09:58, before the results at 10:00, so for this process the wait counts from the
    // result.
    SweepFacts live{at("2026-01-01T09:58:00+00:00"), ActivityState::Working, true, false};
    SweepFacts waiting = live;
    waiting.activity_state = ActivityState::WaitingForPermission;
    SweepFacts orphan = live;
    orphan.parent_gone = true;
    SweepFacts restarted = live;
    // Started three minutes after the result. The wait then counts from the start, which gives a
    // sub-agent that was started again its full 5 minutes: 10:03 + 5 = 10:08.
    restarted.started_at = at("2026-01-01T10:03:00+00:00");
    // All facts at their defaults stand for a sub-agent without a running process.
    SweepFacts ended{};

    struct Case {
        const char* name;
        SessionRow row;
        SweepFacts facts;
        model::McpSettings settings;
        const char* now;
        SweepDecision expected;
    };
    // Most limits come as a pair, one second before and exactly on the mark, because reaching the
    // limit already counts: 10:04:59 does nothing and 10:05:00 stops. Keep both halves when a
    // limit changes.
    const std::vector<Case> cases = {
        {"done, not yet 5 minutes", with(done_at_10), live, settings, "2026-01-01T10:04:59+00:00", SweepDecision::None},
        {"done, 5 minutes on", with(done_at_10), live, settings, "2026-01-01T10:05:00+00:00", SweepDecision::AutoStop},
        {"already auto-stopped", with([&](auto& s) { done_at_10(s); s.auto_stopped = true; }), live, settings,
         "2026-01-01T11:00:00+00:00", SweepDecision::None},
        {"waiting for permission", with(done_at_10), waiting, settings, "2026-01-01T11:00:00+00:00",
         SweepDecision::None},
        {"automatic stop off", with(done_at_10), live, off, "2026-01-01T11:00:00+00:00", SweepDecision::None},
        {"failed, never acknowledged", with(failed_at_10), live, settings, "2026-01-02T10:00:00+00:00",
         SweepDecision::None},
        {"failed, acknowledged at 10:02, at 10:07", with([&](auto& s) {
             failed_at_10(s);
             // The wait for a failed result counts from the acknowledgement, not from the report:
             // 10:02 + 5 = 10:07. Without an acknowledgement a failure is kept however long ago it
             // was.
             s.acknowledged_at = "2026-01-01T10:02:00+00:00";
         }), live, settings, "2026-01-01T10:07:00+00:00", SweepDecision::AutoStop},
        {"started again after its result", with(done_at_10), restarted, settings, "2026-01-01T10:07:59+00:00",
         SweepDecision::None},
        {"started again, 5 minutes after that", with(done_at_10), restarted, settings, "2026-01-01T10:08:00+00:00",
         SweepDecision::AutoStop},
        {"parent gone", subagent_row(), orphan, off, "2026-01-01T09:59:00+00:00", SweepDecision::Stop},
        {"running without a result", subagent_row(), live, settings, "2026-01-09T00:00:00+00:00", SweepDecision::None},
        {"ended, done, retention reached", with([&](auto& s) {
             done_at_10(s);
             // Retention counts from the finish time: 24 hours after 10:00 is 10:00 the next day,
             // and the row goes at that very second.
             s.finished_at = "2026-01-01T10:00:00+00:00";
         }), ended, settings, "2026-01-02T10:00:00+00:00", SweepDecision::Remove},
        {"ended, done, a second early", with([&](auto& s) {
             done_at_10(s);
             s.finished_at = "2026-01-01T10:00:00+00:00";
         }), ended, settings, "2026-01-02T09:59:59+00:00", SweepDecision::None},
        {"ended, done, pinned", with([&](auto& s) {
             done_at_10(s);
             s.finished_at = "2026-01-01T10:00:00+00:00";
             // A pin holds the row well past its 24 hours; a month has gone by here.
             s.pinned = true;
         }), ended, settings, "2026-02-01T00:00:00+00:00", SweepDecision::None},
        {"ended, failed, never acknowledged", with([&](auto& s) {
             failed_at_10(s);
             s.finished_at = "2026-01-01T10:00:00+00:00";
         }), ended, settings, "2027-01-01T00:00:00+00:00", SweepDecision::None},
        {"ended, retention off", with([&](auto& s) {
             done_at_10(s);
             s.finished_at = "2026-01-01T10:00:00+00:00";
         }), ended, off, "2027-01-01T00:00:00+00:00", SweepDecision::None},
        {"no process, created a minute ago", subagent_row(), ended, settings, "2026-01-01T09:01:00+00:00",
         SweepDecision::MarkFinished},
        {"no process, created 59 s ago", subagent_row(), ended, settings, "2026-01-01T09:00:59+00:00",
         SweepDecision::None},
        {"creation time unreadable", [] {
             SessionRow row = subagent_row();
             // Without a readable creation time there is no age to compare with the minute of
             // grace, so the row is left alone and not marked finished.
             row.created_at = "yesterday";
             return row;
         }(), ended, settings, "2027-01-01T00:00:00+00:00", SweepDecision::None},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sessions::sweep_decision(c.row, c.facts, c.settings, at(c.now)), c.expected) << c.name;
    }
    SessionRow terminal = subagent_row();
    // With the sub-agent part gone, even a missing parent decides nothing: the sweep leaves
    // ordinary sessions alone.
    terminal.subagent.reset();
    EXPECT_EQ(sessions::sweep_decision(terminal, orphan, settings, at("2027-01-01T00:00:00+00:00")),
              SweepDecision::None);
}

TEST(SubagentTask, PromptWithoutTrailingBlanksThenTheFooter) {
    // The footer is repeated here word for word, so a change to the text in the code must be made
    // here too.
    const std::string footer =
        "\n\n---\n\nWhen you are finished, call the `report_result` tool of the `corvexa` MCP server with `status` "
        "(`done` or `failed`) and a concise `summary` of the outcome.\n";
    struct Case {
        std::string prompt;
        std::string start;
    };
    // Only the end is trimmed, since leading blanks may be meant. The no-break space and the em
    // space count as blanks, while a last letter of more than one byte, such as the accented e,
    // must stay whole.
    const std::vector<Case> cases = {
        {"  do X  \n", "  do X"},
        {"line one\nline two\u00a0\u2003\t", "line one\nline two"},
        {"caf\u00e9", "caf\u00e9"},
    };
    for (const auto& c : cases) EXPECT_EQ(sessions::task_file_text(c.prompt), c.start + footer) << c.prompt;
}

class SubagentServices : public ::testing::Test {
protected:
    void SetUp() override {
        // Prints a line and then stays up, so it plays the running sub-agent. With exec the sleep
        // takes the shell's place, so no child process is left behind when it is stopped.
        ws.add_agent_tool("claude-fake", "echo READY\nexec sleep 300\n");
        // Ends at once and prints nothing, which gives a finished sub-agent without a log.
        ws.add_agent_tool("quiet", "exit 0\n");
        ws.add_agent_tool("missing", "exit 0\n");
        parent = ws.add_parent_session();
    }
    // Without a tool name the tests count on a sub-agent that keeps running; "quiet" gives one
    // that ends by itself. A failed spawn is recorded and gives an empty id.
    std::string spawn(const std::optional<std::string>& tool = std::nullopt) {
        auto row = sessions::spawn_subagent(*ws.manager, parent.id, "t", "do it", tool);
        EXPECT_TRUE(row) << row.error();
        return row ? row->id : std::string();
    }

    WorkspaceServices ws;
    WorkspaceServices::Session parent;
};

TEST_F(SubagentServices, ASpawnThatFailsLeavesNoRowAndNoFolder) {
    const auto& m = *ws.manager;
    EXPECT_EQ(sessions::spawn_subagent(m, "nobody", "t", "p", std::nullopt).error(), "No session 'nobody'");
    EXPECT_EQ(sessions::spawn_subagent(m, parent.id, "t", " \n\t", std::nullopt).error(), "A sub-agent needs a prompt");
    // The tool name is looked up as given: the blank in front is not trimmed, and the error shows
    // it.
    EXPECT_EQ(sessions::spawn_subagent(m, parent.id, "t", "p", " codex").error(), "No agent tool ' codex'");

    // The program cannot start: the session and its folder go again.
    fs::remove(ws.home() / "agent-missing");
    auto failed = sessions::spawn_subagent(m, parent.id, "t", "p", std::string("missing"));
    ASSERT_FALSE(failed);
    // Only the parent is left, so the row made before the failed start was taken out again.
    EXPECT_EQ(ws.store->list().size(), 1u);
    EXPECT_FALSE(fs::exists(ws.workspace() / "subagents") && !fs::is_empty(ws.workspace() / "subagents"));

    // The folder cannot be made.
    fs::remove_all(ws.workspace() / "subagents");
    // A plain file in the folder's place makes creating any sub-agent folder below it fail.
    std::ofstream(ws.workspace() / "subagents") << "a file";
    auto unwritable = sessions::spawn_subagent(m, parent.id, "t", "p", std::nullopt);
    ASSERT_FALSE(unwritable);
    EXPECT_TRUE(unwritable.error().starts_with("Cannot create sub-agent dir: ")) << unwritable.error();
    EXPECT_EQ(ws.store->list().size(), 1u);

    // A sub-agent never spawns.
    fs::remove(ws.workspace() / "subagents");
    // The blocking file is gone, so this spawn succeeds and gives a real sub-agent to try as a
    // parent.
    std::string child = spawn();
    // The empty prompt would be refused as well, so this error also shows that the parent is
    // checked before the prompt.
    EXPECT_EQ(sessions::spawn_subagent(m, child, "t", "", std::nullopt).error(), "Sub-agents cannot spawn sub-agents");
}

TEST_F(SubagentServices, ASubagentRowThatCannotBeSavedStaysInMemoryUnstartedWithoutATask) {
    // A folder in the temporary file's place makes each save fail from here on. The parent was
    // saved earlier, in SetUp.
    fs::create_directories(ws.workspace() / "sessions.json.tmp" / "blocker");
    auto failed = sessions::spawn_subagent(*ws.manager, parent.id, "t", "do it", std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Cannot write " + (ws.workspace() / "sessions.json.tmp").string() + ": "))
        << failed.error();
    auto children = ws.store->children_of(parent.id);
    // Unlike a failed start, a failed save does not take the row back: the store keeps it for its
    // next save. The spawn stops there, before the task file and the process.
    ASSERT_EQ(children.size(), 1u);
    EXPECT_FALSE(fs::exists(sessions::task_file_path(ws.workspace(), children[0].id)));
    EXPECT_FALSE(ws.processes->get(children[0].id)) << "not started";
    EXPECT_FALSE(children[0].subagent->launched);
}

TEST_F(SubagentServices, AnEndedSubAgentWithoutOutputIsFinishedWithoutALog) {
    std::string child = spawn(std::string("quiet"));
    // The process ends on its own time, after the spawn has returned, so its finish time has to be
    // waited for.
    ASSERT_TRUE(ws.wait_for([&] { return ws.store->get(child)->subagent->finished_at.has_value(); }));
    EXPECT_FALSE(ws.store->get(child)->subagent->has_saved_output);
    EXPECT_FALSE(fs::exists(sessions::output_log_path(ws.workspace(), child)));
    // No log gives empty output and not an error.
    EXPECT_EQ(sessions::saved_output_base64(*ws.manager, child), "");
}

TEST_F(SubagentServices, AReportReplacesTheLastButKeepsTheFirstFinishTime) {
    std::string child = spawn();
    // The parent is a session too, but it has no sub-agent part to hold a result.
    EXPECT_EQ(sessions::report_subagent_result(*ws.manager, parent.id, model::ResultStatus::Done, "x").error(),
              "Only sub-agents can report a result");
    auto first = sessions::report_subagent_result(*ws.manager, child, model::ResultStatus::Failed, "first");
    ASSERT_TRUE(first) << first.error();
    auto second = sessions::report_subagent_result(*ws.manager, child, model::ResultStatus::Done, "second");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->subagent->result->summary, "second");
    // The first report set the finish time, though it was a failure and the second was not.
    // Retention counts from that time, so a later report does not extend it.
    EXPECT_EQ(second->subagent->finished_at, first->subagent->finished_at);
    EXPECT_TRUE(ws.processes->get(child)) << "a report does not stop the process";
}

TEST_F(SubagentServices, AParentThatEndsStopsItsRunningSubAgentsOnce) {
    // The parent runs for real here, so its end goes through the process event sink.
    auto parent_session = sessions::create_session(*ws.manager, ws.project_id(), model::ProcessKind::Agent,
                                                   std::string("claude-fake"));
    ASSERT_TRUE(parent_session) << parent_session.error();
    const std::string id = parent_session->row.id;
    std::vector<std::string> running;
    for (int i = 0; i < 2; ++i) {
        auto row = sessions::spawn_subagent(*ws.manager, id, "t", "p", std::nullopt);
        ASSERT_TRUE(row) << row.error();
        running.push_back(row->id);
    }
    // One child that has already ended is mixed in, so the parent's end meets both kinds.
    auto ended = sessions::spawn_subagent(*ws.manager, id, "t", "p", std::string("quiet"));
    ASSERT_TRUE(ended) << ended.error();
    ASSERT_TRUE(ws.wait_for([&] { return ws.store->get(ended->id)->subagent->finished_at.has_value(); }));

    ASSERT_TRUE(ws.processes->stop(id, processes::StopMode::Forced));
    for (const auto& child : running) {
        // The stop of the parent does not wait for its children, so each one gets up to 20 seconds
        // to end.
        EXPECT_TRUE(ws.processes->wait_until_stopped(child, std::chrono::seconds(20))) << child;
    }
    // A stopped process and its recorded finish time are two steps, so the second is waited for
    // separately.
    ASSERT_TRUE(ws.wait_for([&] {
        for (const auto& child : running) {
            if (!ws.store->get(child)->subagent->finished_at) return false;
        }
        return true;
    }));
    // And the direct call over children that have all ended stops nothing and emits nothing. The
    // parent's own end handling emits once after its stop requests, which can land after the children
    // have ended: a call that emits every time never passes, that late emission alone passes on retry.
    EXPECT_TRUE(ws.wait_for([&] {
        const int before = ws.sessions_changed.load();
        sessions::stop_subagents_of(*ws.manager, id);
        return ws.sessions_changed.load() == before;
    }));
}

TEST_F(SubagentServices, ThePagesPinAcknowledgeClearOutputAndTask) {
    const auto& m = *ws.manager;
    std::string running = spawn();
    std::string pinned = spawn(std::string("quiet"));
    std::string ended = spawn(std::string("quiet"));
    // Both short ones must have their finish time before going on: acknowledging and clearing skip
    // a sub-agent that lacks it.
    ASSERT_TRUE(ws.wait_for([&] {
        return ws.store->get(pinned)->subagent->finished_at && ws.store->get(ended)->subagent->finished_at;
    }));

    EXPECT_EQ(sessions::set_subagent_pinned(m, parent.id, true).error(), "Only sub-agents can be pinned");
    EXPECT_EQ(sessions::set_subagent_pinned(m, "nope", true).error(), "No session 'nope'");
    // Read just before the call, so that changes from the spawns above are not counted for the
    // pin.
    int before = ws.sessions_changed.load();
    ASSERT_TRUE(sessions::set_subagent_pinned(m, pinned, true));
    // At least the pin's own change; an ended sub-agent's bookkeeping may report one more meanwhile.
    EXPECT_GE(ws.sessions_changed.load(), before + 1);
    EXPECT_TRUE(ws.store->get(pinned)->subagent->pinned);

    // Only a finished sub-agent is acknowledged, and only once.
    ASSERT_TRUE(sessions::acknowledge_subagent(m, running));
    EXPECT_FALSE(ws.store->get(running)->subagent->acknowledged_at);
    ASSERT_TRUE(sessions::acknowledge_subagent(m, ended));
    auto first = ws.store->get(ended)->subagent->acknowledged_at;
    ASSERT_TRUE(first);
    ASSERT_TRUE(sessions::acknowledge_subagent(m, ended));
    // The second call is no error, and the first time stays. The automatic stop of a failed one
    // counts from it, so moving it would start the wait again.
    EXPECT_EQ(ws.store->get(ended)->subagent->acknowledged_at, first);
    EXPECT_EQ(sessions::acknowledge_subagent(m, "nope").error(), "No session 'nope'");

    // Saved output and the task.
    fs::create_directories(sessions::subagent_dir(ws.workspace(), ended));
    std::ofstream(sessions::output_log_path(ws.workspace(), ended)) << "abc";
    // The three bytes of "abc" fill exactly one base64 group, so there is no padding.
    EXPECT_EQ(sessions::saved_output_base64(m, ended), "YWJj");
    EXPECT_EQ(sessions::saved_output_base64(m, parent.id), "");
    // An id that tries to climb out of the folder gets the same empty answer as a session without
    // output.
    EXPECT_EQ(sessions::saved_output_base64(m, "../" + ended), "");
    auto task = sessions::subagent_task(m, ended);
    ASSERT_TRUE(task) << task.error();
    // The task comes back as the whole file, footer included, not just the prompt that was passed
    // in.
    EXPECT_EQ(*task, sessions::task_file_text("do it"));
    EXPECT_EQ(sessions::subagent_task(m, parent.id).error(), "Not a sub-agent");

    // Clearing takes only the ended, unpinned one, with its folder.
    // The parent and the running sub-agent are real processes, whose own bookkeeping may report a
    // change meanwhile: the clear's own change is at least one more.
    before = ws.sessions_changed.load();
    // One of three: the running one has not finished and the pinned one is held by its pin.
    EXPECT_EQ(sessions::clear_finished_subagents(m, parent.id), 1u);
    EXPECT_GE(ws.sessions_changed.load(), before + 1);
    EXPECT_FALSE(ws.store->get(ended));
    EXPECT_FALSE(fs::exists(sessions::subagent_dir(ws.workspace(), ended)));
    EXPECT_TRUE(ws.store->get(running));
    EXPECT_TRUE(ws.store->get(pinned));
    // A clear that takes nothing emits nothing: a call that emits every time never passes, a late
    // change of the processes' own passes on retry.
    EXPECT_TRUE(ws.wait_for([&] {
        const int quiet = ws.sessions_changed.load();
        // The order matters: the clear runs first, and only then is the counter compared with the
        // value read before it.
        return sessions::clear_finished_subagents(m, parent.id) == 0u && ws.sessions_changed.load() == quiet;
    }));
    // An unknown parent simply has nothing to clear, while pinning and acknowledging report an
    // unknown id as an error.
    EXPECT_EQ(sessions::clear_finished_subagents(m, "nobody"), 0u);

    // The row outlives its task file here, so the error comes from reading the file and carries
    // the system's own text and number.
    fs::remove(sessions::task_file_path(ws.workspace(), pinned));
    EXPECT_EQ(sessions::subagent_task(m, pinned).error(), "Cannot read task: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace corvexa
