#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "os/process.h"
#include "processes/process_manager.h"
#include "processes/pty.h"
#include "support/process_test_support.h"

using namespace corvexa;
using namespace corvexa::processes;
using test_support::spawn_options;
using namespace std::chrono_literals;
using corvexa::testing::kWaitLimit;

namespace {

class ProcessManagerTest : public ::testing::Test {
protected:
    void SetUp() override { manager = make_manager({}); }
    void TearDown() override {
        manager->kill_all();
        EXPECT_TRUE(manager->wait_quiescent(kWaitLimit));
    }

    std::shared_ptr<ProcessManager> make_manager(ManagerOptions options) {
        options.merged_path = [] { return std::optional<std::string>(); };
        if (options.stop_grace == 3000ms) options.stop_grace = 300ms;
        return ProcessManager::create(events.sink(), std::move(options));
    }

    test_support::ScopedHome home;
    test_support::EventRecorder events;
    std::shared_ptr<ProcessManager> manager;
};

SpawnOptions shell(std::string id, ProcessKind kind = ProcessKind::Terminal) {
    return spawn_options(std::move(id), "/bin/sh", {}, kind);
}

}  // namespace

TEST_F(ProcessManagerTest, ShellRoundTripWithOffsetsAndLifecycle) {
    auto info = manager->spawn(shell("t1"));
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->lifecycle_state, LifecycleState::Running);
    ASSERT_TRUE(info->pid);
    EXPECT_EQ(info->cwd, home.path().string());

    ASSERT_TRUE(manager->write_input("t1", "echo hi-$((6*7))\r"));
    ASSERT_TRUE(events.wait_for_text("t1", "hi-42"));

    // Offsets count every byte before the chunk; the buffer holds exactly what the events carried.
    uint64_t expected_offset = 0;
    for (const auto& chunk : events.outputs("t1")) {
        EXPECT_EQ(chunk.offset, expected_offset);
        expected_offset += chunk.bytes.size();
    }
    auto snapshot = manager->read_buffer("t1");
    ASSERT_TRUE(snapshot);
    EXPECT_GE(snapshot->end_offset, expected_offset);
    EXPECT_EQ(snapshot->data.substr(0, expected_offset), events.text("t1").substr(0, expected_offset));
    EXPECT_TRUE(manager->get("t1")->last_input_at);

    ASSERT_TRUE(manager->stop("t1", StopMode::Graceful));
    ASSERT_TRUE(manager->wait_until_stopped("t1", kWaitLimit));
    // A stop that was asked for ends the record as "stopped", not as an exit.
    ASSERT_TRUE(events.wait_for_state("t1", LifecycleState::Stopped));
    EXPECT_EQ(events.states("t1"), (std::vector<LifecycleState>{LifecycleState::Starting, LifecycleState::Running,
                                                                 LifecycleState::Stopping, LifecycleState::Stopped}));
    auto ended = manager->get("t1");
    EXPECT_FALSE(ended->pid);
    ASSERT_TRUE(ended->process_identity);
    EXPECT_EQ(ended->process_identity->pid, *info->pid);
    EXPECT_EQ(manager->write_input("t1", "x").error(), "Process 't1' is not running");
    EXPECT_EQ(manager->resize("t1", 10, 10).error(), "Process 't1' is not running");
}

TEST_F(ProcessManagerTest, ResizeReachesTheChild) {
    ASSERT_TRUE(manager->spawn(shell("t1")));
    ASSERT_TRUE(manager->resize("t1", 100, 40));
    ASSERT_TRUE(manager->write_input("t1", "stty size\r"));
    EXPECT_TRUE(events.wait_for_text("t1", "40 100"));
    EXPECT_EQ(manager->resize("t1", 0, 40).error(), "Resize of process 't1' failed: Invalid argument");
}

TEST_F(ProcessManagerTest, ReplayIsGapFreeAfterTheCapTrims) {
    manager->set_output_buffer_cap(4096);
    auto info = manager->spawn(spawn_options("c1", "/bin/sh", {"-c", "i=0; while [ $i -lt 3000 ]; do echo line-$i; i=$((i+1)); done"}));
    ASSERT_TRUE(info);
    ASSERT_TRUE(events.wait_for_state("c1", LifecycleState::Exited));
    std::string stream = events.text("c1");
    ASSERT_NE(stream.find("line-2999"), std::string::npos);

    auto snapshot = manager->read_buffer("c1");
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->end_offset, stream.size());
    EXPECT_LE(snapshot->data.size(), 4096u);
    // The snapshot is exactly the tail of the stream, starting after a line feed: joined with the
    // events from `end_offset` on, nothing is missing or repeated.
    EXPECT_EQ(snapshot->data, stream.substr(stream.size() - snapshot->data.size()));
    EXPECT_EQ(stream[stream.size() - snapshot->data.size() - 1], '\n');

    manager->set_output_buffer_cap(100);
    EXPECT_LE(manager->read_buffer("c1")->data.size(), 100u);
    EXPECT_EQ(manager->read_buffer("c1")->end_offset, stream.size());
}

TEST_F(ProcessManagerTest, ForcedStopKillsAtOnceAndReportsTheSignal) {
    // A program that ignores SIGTERM under a grace period far longer than the wait: only a kill that
    // does not wait for the grace period ends it in time.
    ManagerOptions long_grace;
    long_grace.stop_grace = 600s;
    manager = make_manager(std::move(long_grace));
    ASSERT_TRUE(manager->spawn(spawn_options("c1", "/bin/sh", {"-c", "trap '' TERM; echo armed; while :; do sleep 0.05; done"})));
    ASSERT_TRUE(test_support::eventually([&] { return events.text("c1").find("armed") != std::string::npos; }, 30s));
    ASSERT_TRUE(manager->stop("c1", StopMode::Forced));
    ASSERT_TRUE(manager->wait_until_stopped("c1", 60s));
    EXPECT_EQ(manager->get("c1")->exit_code, 128u + SIGKILL);
}

TEST_F(ProcessManagerTest, StopsReachGrandchildrenAndProgramsThatIgnoreSignals) {
    auto pid_file = home.path() / "grandchild.pid";
    struct Case {
        const char* name;
        std::string script;
        StopMode mode;
    };
    const std::vector<Case> cases = {
        {"grandchild, graceful", "sleep 1000 & echo $! > " + pid_file.string() + "; wait", StopMode::Graceful},
        {"grandchild that ignores TERM, graceful",
         "sh -c 'trap \"\" TERM HUP INT; echo $$ > " + pid_file.string() + "; while :; do sleep 0.05; done' & wait",
         StopMode::Graceful},
        {"leader ignores TERM, graceful", "trap '' TERM HUP INT; echo $$ > " + pid_file.string() + "; while :; do sleep 0.05; done",
         StopMode::Graceful},
        {"escaped into its own session, forced", "setsid sleep 1000 & echo $! > " + pid_file.string() + "; wait",
         StopMode::Forced},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(pid_file);
        ASSERT_TRUE(manager->spawn(spawn_options("c1", "/bin/sh", {"-c", c.script})));
        pid_t watched = 0;
        ASSERT_TRUE(test_support::eventually([&] {
            std::ifstream in(pid_file);
            return static_cast<bool>(in >> watched) && watched > 0;
        }));
        ASSERT_TRUE(test_support::process_alive(watched));
        ASSERT_TRUE(manager->stop("c1", c.mode));
        ASSERT_TRUE(manager->wait_until_stopped("c1", kWaitLimit));
        EXPECT_TRUE(test_support::eventually([&] { return !test_support::process_alive(watched); }));
    }
}

// What a command started in a session of its own: a child of the shell (setsid as the issue's
// command line writes it), a daemon that forked away from it at once (setsid -f, whose parent is
// gone before anything looks), and one that also ignores every polite signal. A graceful stop, a
// forced stop and the quit's clean-up each end them all.
TEST_F(ProcessManagerTest, EveryStopEndsWhatTheCommandStartedInSessionsOfItsOwn) {
    const auto dir = home.path();
    auto pid_file = [&](int n) { return (dir / ("daemon-" + std::to_string(n) + ".pid")).string(); };
    const std::string script =
        "setsid sh -c 'echo $$ > " + pid_file(0) + "; exec sleep 601' & "
        "setsid -f sh -c 'echo $$ > " + pid_file(1) + "; exec sleep 601'; "
        "setsid -f sh -c 'trap \"\" TERM HUP INT; echo $$ > " + pid_file(2) + "; while :; do sleep 0.05; done'; "
        "echo started; wait; sleep 1000";
    enum class Way { Graceful, Forced, Quit };
    for (auto way : {Way::Graceful, Way::Forced, Way::Quit}) {
        SCOPED_TRACE(way == Way::Graceful ? "graceful" : way == Way::Forced ? "forced" : "quit");
        for (int n = 0; n < 3; ++n) std::filesystem::remove(pid_file(n));
        ASSERT_TRUE(manager->spawn(spawn_options("c1", "/bin/sh", {"-c", script}, ProcessKind::Command)));
        std::vector<pid_t> daemons(3, 0);
        for (int n = 0; n < 3; ++n) {
            ASSERT_TRUE(test_support::eventually([&] {
                std::ifstream in(pid_file(n));
                return static_cast<bool>(in >> daemons[n]) && daemons[n] > 0;
            }));
            ASSERT_TRUE(test_support::process_alive(daemons[n]));
        }
        ASSERT_TRUE(events.wait_for_text("c1", "started"));
        if (way == Way::Quit) {
            manager->kill_all();
        } else {
            ASSERT_TRUE(manager->stop("c1", way == Way::Graceful ? StopMode::Graceful : StopMode::Forced));
        }
        ASSERT_TRUE(manager->wait_until_stopped("c1", kWaitLimit));
        for (int n = 0; n < 3; ++n) {
            EXPECT_TRUE(test_support::eventually([&] { return !test_support::process_alive(daemons[n]); })) << "daemon " << n;
        }
        ASSERT_TRUE(manager->remove("c1"));
    }
}

TEST_F(ProcessManagerTest, RefusalsAndNoOps) {
    EXPECT_EQ(manager->spawn(shell(" \t\u00a0")).error(), "Process id must not be empty");
    auto spaced = manager->spawn(spawn_options(" c ", "true", {}));
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->id, " c ");

    ASSERT_TRUE(manager->spawn(shell("t1")));
    EXPECT_EQ(manager->spawn(shell("t1")).error(), "Process 't1' is already running");
    EXPECT_EQ(manager->stop("nope", StopMode::Graceful).error(), "No process 'nope'");
    EXPECT_EQ(manager->get("nope").error(), "No process 'nope'");
    EXPECT_EQ(manager->read_buffer("nope").error(), "No process 'nope'");
    EXPECT_EQ(manager->write_input("nope", "x").error(), "No process 'nope'");
    EXPECT_EQ(manager->remove("nope").error(), "No process 'nope'");
    EXPECT_TRUE(manager->wait_until_stopped("nope", 0ms));

    // Stopping an ended record succeeds and sends nothing.
    ASSERT_TRUE(manager->wait_until_stopped(" c ", kWaitLimit));
    ASSERT_TRUE(events.wait_for_state(" c ", LifecycleState::Exited));
    size_t before = events.states(" c ").size();
    EXPECT_TRUE(manager->stop(" c ", StopMode::Forced));
    EXPECT_EQ(events.states(" c ").size(), before);

    // A process that never stops: false after the timeout, not never (the bound leaves room for a
    // loaded machine; a wait that ignored its timeout would never end).
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(manager->wait_until_stopped("t1", 200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

    // Remove of a running process stops it and deletes the record at once.
    ASSERT_TRUE(manager->remove("t1"));
    EXPECT_EQ(manager->get("t1").error(), "No process 't1'");
}

TEST_F(ProcessManagerTest, RespawnReplacesAnEndedRecord) {
    ASSERT_TRUE(manager->spawn(spawn_options("c1", "/bin/sh", {"-c", "echo first; exit 3"})));
    ASSERT_TRUE(events.wait_for_state("c1", LifecycleState::Exited));
    auto first = manager->get("c1");
    EXPECT_EQ(first->exit_code, 3u);

    ASSERT_TRUE(manager->spawn(spawn_options("c1", "sleep", {"1000"})));
    auto second = manager->get("c1");
    EXPECT_FALSE(second->exit_code);
    EXPECT_FALSE(second->exited_at);
    EXPECT_EQ(manager->read_buffer("c1")->end_offset, 0u);
}

TEST_F(ProcessManagerTest, FailedSpawnLeavesAnErrorRecord) {
    auto failed = manager->spawn(spawn_options("c1", "corvexa-no-such-program", {}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Failed to spawn 'corvexa-no-such-program': No such file or directory");
    auto info = manager->get("c1");
    EXPECT_EQ(info->lifecycle_state, LifecycleState::Error);
    EXPECT_TRUE(info->exited_at);
    EXPECT_FALSE(info->pid);
    EXPECT_FALSE(info->process_identity);
    EXPECT_FALSE(info->started_at);
    EXPECT_EQ(events.states("c1"), (std::vector<LifecycleState>{LifecycleState::Starting, LifecycleState::Error}));
}

TEST_F(ProcessManagerTest, ListSortsByCreationThenId) {
    ASSERT_TRUE(manager->spawn(spawn_options("b", "true", {})));
    ASSERT_TRUE(manager->spawn(spawn_options("a", "true", {})));
    auto other = spawn_options("z", "true", {});
    other.project_id = "";
    ASSERT_TRUE(manager->spawn(other));
    auto all = manager->list(std::nullopt);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].id, "b");
    EXPECT_EQ(all[1].id, "a");
    EXPECT_EQ(manager->list(std::string("")).size(), 1u);
    EXPECT_EQ(manager->list(std::string("p1")).size(), 2u);
}

// A child that exits before spawn has stored its handles must still end as a clean "exited"
// record, after "running", with no pid and no live terminal.
TEST_F(ProcessManagerTest, ChildExitingDuringSpawnIsRecordedAfterIt) {
    ManagerOptions options;
    options.after_child_started = [](const std::string&) { std::this_thread::sleep_for(100ms); };
    auto slow = make_manager(std::move(options));
    ASSERT_TRUE(slow->spawn(spawn_options("c1", "true", {})));
    ASSERT_TRUE(events.wait_for_state("c1", LifecycleState::Exited));
    EXPECT_EQ(events.states("c1"), (std::vector<LifecycleState>{LifecycleState::Starting, LifecycleState::Running,
                                                                 LifecycleState::Exited}));
    auto info = slow->get("c1");
    EXPECT_FALSE(info->pid);
    EXPECT_EQ(info->exit_code, 0u);
    EXPECT_EQ(slow->write_input("c1", "x").error(), "Process 'c1' is not running");
    EXPECT_TRUE(slow->wait_quiescent(kWaitLimit));
}

// A stop that arrives while the child is being created is carried out once it exists.
TEST_F(ProcessManagerTest, StopDuringSpawnIsCarriedOut) {
    std::shared_ptr<ProcessManager> racing;
    ManagerOptions options;
    options.after_child_started = [&](const std::string& id) { EXPECT_TRUE(racing->stop(id, StopMode::Forced)); };
    racing = make_manager(std::move(options));
    auto info = racing->spawn(spawn_options("c1", "sleep", {"1000"}));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->lifecycle_state, LifecycleState::Stopping);
    ASSERT_TRUE(racing->wait_until_stopped("c1", kWaitLimit));
    EXPECT_EQ(racing->get("c1")->lifecycle_state, LifecycleState::Stopped);
    EXPECT_EQ(racing->get("c1")->exit_code, 128u + SIGKILL);
    racing->kill_all();
    EXPECT_TRUE(racing->wait_quiescent(kWaitLimit));
    racing.reset();
}

// A remove while the child is being created ends the child; nothing keeps running for it.
TEST_F(ProcessManagerTest, RemoveDuringSpawnEndsTheChild) {
    std::shared_ptr<ProcessManager> racing;
    ManagerOptions options;
    options.after_child_started = [&](const std::string& id) { EXPECT_TRUE(racing->remove(id)); };
    racing = make_manager(std::move(options));
    auto info = racing->spawn(spawn_options("c1", "sleep", {"1000"}));
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), "Process 'c1' disappeared during spawn");
    EXPECT_EQ(racing->get("c1").error(), "No process 'c1'");
    EXPECT_TRUE(racing->wait_quiescent(kWaitLimit));
    racing.reset();
}

TEST_F(ProcessManagerTest, KillAllLeavesNothingOfAnyTree) {
    auto pid_file = home.path() / "orphan.pid";
    // The leader exits and leaves a background child behind that ignores hang-ups: the child writes
    // its pid once nohup has taken effect, and the leader waits for that before its exit hangs the
    // terminal up.
    const auto pid = pid_file.string();
    ASSERT_TRUE(manager->spawn(spawn_options(
        "c1", "/bin/sh",
        {"-c", "nohup sh -c 'echo $$ > " + pid + ".new; mv " + pid + ".new " + pid + "; exec sleep 1000' >/dev/null 2>&1 & "
               "while [ ! -s " + pid + " ]; do sleep 0.01; done"})));
    ASSERT_TRUE(manager->spawn(shell("t1")));
    ASSERT_TRUE(events.wait_for_state("c1", LifecycleState::Exited));
    pid_t orphan = 0;
    ASSERT_TRUE(test_support::eventually([&] {
        std::ifstream in(pid_file);
        return static_cast<bool>(in >> orphan) && orphan > 0;
    }));
    ASSERT_TRUE(test_support::process_alive(orphan));
    pid_t shell_pid = static_cast<pid_t>(*manager->get("t1")->pid);
    manager->kill_all();
    EXPECT_TRUE(test_support::eventually([&] { return !test_support::process_alive(orphan); }));
    EXPECT_TRUE(manager->wait_until_stopped("t1", kWaitLimit));
    EXPECT_FALSE(test_support::process_alive(shell_pid));
}

TEST_F(ProcessManagerTest, ThousandFastCyclesLeakNothing) {
    // Warm up whatever the first spawn allocates once (locale, thread stacks).
    ASSERT_TRUE(manager->spawn(spawn_options("warm", "true", {})));
    ASSERT_TRUE(manager->wait_until_stopped("warm", kWaitLimit));
    ASSERT_TRUE(manager->remove("warm"));
    ASSERT_TRUE(manager->wait_quiescent(kWaitLimit));
    auto before = test_support::open_descriptors();

    for (int i = 0; i < 1000; ++i) {
        auto options = spawn_options("cycle", i % 2 ? "true" : "/bin/sh", i % 2 ? std::vector<std::string>{}
                                                                              : std::vector<std::string>{"-c", "exit 1"});
        auto info = manager->spawn(options);
        ASSERT_TRUE(info) << i << ": " << info.error();
        (void)manager->stop("cycle", i % 3 ? StopMode::Forced : StopMode::Graceful);
        ASSERT_TRUE(manager->wait_until_stopped("cycle", kWaitLimit)) << i;
        auto ended = manager->get("cycle");
        EXPECT_FALSE(ended->pid) << i;
    }
    ASSERT_TRUE(manager->remove("cycle"));
    ASSERT_TRUE(manager->wait_quiescent(kWaitLimit));
    EXPECT_EQ(test_support::open_descriptors(), before);
    // Every child was reaped: this process has no child left, not even a zombie.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(OutputBuffer, TrimmingRule) {
    struct Case {
        const char* name;
        std::string buffer;
        uint64_t cap;
        std::string kept;
    };
    const std::vector<Case> cases = {
        {"exactly the cap is kept", "abcd\nefgh", 9, "abcd\nefgh"},
        {"no line feed in the window: exactly the cap", "abcdefghij", 4, "ghij"},
        {"line feed at the cut point: one byte shorter", "abc\ndefg", 5, "defg"},
        {"line feed later in the window", "abcdef\ngh", 5, "gh"},
        {"small cap: the whole kept tail is the window", "0123456789\nab", 4, "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutputBuffer buffer;
        EXPECT_EQ(buffer.append(c.buffer, kUnlimitedCap), 0u);
        buffer.trim(c.cap);
        EXPECT_EQ(buffer.kept(), c.kept);
        EXPECT_EQ(buffer.total(), c.buffer.size());
    }
    // A line feed beyond 8192 bytes of the cut point is not looked for.
    OutputBuffer far;
    far.append(std::string(10000, 'x') + "\n" + std::string(10000, 'y'), kUnlimitedCap);
    far.trim(19000);
    EXPECT_EQ(far.kept().size(), 19000u);

    // Offsets keep counting across trims.
    OutputBuffer running;
    EXPECT_EQ(running.append("hello\n", 8), 0u);
    EXPECT_EQ(running.append("world\n", 8), 6u);
    EXPECT_EQ(running.kept(), "world\n");
    EXPECT_EQ(running.total(), 12u);
}

TEST(TerminalModeTracker, RemembersModesAndReplaysThem) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {"alternate screen last", {"\x1b[?1049h", "\x1b[?25l"}, "\x1b[?25l\x1b[?1049h"},
        {"several modes in one sequence", {"\x1b[?1;2004h", "\x1b[?2004l"}, "\x1b[?1h\x1b[?2004l"},
        {"split across chunks", {"\x1b[?20", "04h"}, "\x1b[?2004h"},
        {"full reset forgets", {"\x1b[?25l", "\x1b" "c"}, ""},
        {"soft reset forgets", {"\x1b[?25l\x1b[!p"}, ""},
        {"untracked and non-private modes", {"\x1b[?9h\x1b[?1001h\x1b[4h"}, ""},
        {"over 64 parameter bytes", {"\x1b[?" + std::string(70, '1') + ";25l"}, ""},
        {"a plus sign counts", {"\x1b[?+25l"}, "\x1b[?25l"},
        {"minus and overflow do not", {"\x1b[?-25l\x1b[?65561h"}, ""},
        {"escape restarts a sequence", {"\x1b[?2\x1b[?7h"}, "\x1b[?7h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalModeTracker tracker;
        for (const auto& chunk : c.chunks) tracker.feed(chunk);
        EXPECT_EQ(tracker.replay_prefix(), c.prefix);

        // The same stream inside plain text, cut into pieces of every size from one byte to all
        // of it: where the cuts fall, and how much text lies around, changes no answer.
        std::string stream = std::string(5000, 'x') + "\n";
        for (const auto& chunk : c.chunks) stream += chunk;
        stream += "plain text after\n" + std::string(3000, 'y');
        for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, size_t{4096}, stream.size()}) {
            SCOPED_TRACE(piece);
            TerminalModeTracker cut;
            for (size_t at = 0; at < stream.size(); at += piece) cut.feed(std::string_view(stream).substr(at, piece));
            EXPECT_EQ(cut.replay_prefix(), c.prefix);
        }
    }
}

TEST(ProcessInfoJson, KeyOrderAndOmissions) {
    ProcessInfo info;
    info.id = "t1";
    info.project_id = "p";
    info.kind = ProcessKind::Agent;
    info.name = "Agent";
    info.command = "/bin/sh";
    info.args = {"-l"};
    info.cwd = "/home/u";
    info.lifecycle_state = LifecycleState::Exited;
    info.created_at = Clock::time_point(std::chrono::milliseconds(1700000000123));
    EXPECT_EQ(to_json(info).dump(),
              R"({"id":"t1","projectId":"p","kind":"agent","name":"Agent","command":"/bin/sh","args":["-l"],)"
              R"("cwd":"/home/u","lifecycleState":"exited","createdAt":"2023-11-14T22:13:20.123+00:00"})");
    info.process_identity = ProcessIdentity{42, std::nullopt, 1700000000000, "/bin/sh"};
    info.exit_code = 4294967295u;
    auto j = to_json(info);
    EXPECT_EQ(j["processIdentity"].dump(), R"({"pid":42,"startedAtEpochMs":1700000000000,"executable":"/bin/sh"})");
    EXPECT_EQ(j["exitCode"], 4294967295u);
    EXPECT_FALSE(j.contains("pid"));
    EXPECT_EQ(output_chunk_json({"t1", "hi\x1b", 7}).dump(), R"({"id":"t1","data":"aGkb","offset":7})");
}

TEST(ProcessRecords, OutputChunkTextIsTheDumpOfAChunkAndOfNothingElse) {
    const auto chunk = [](Json id, Json data, Json offset) {
        Json j;
        j["id"] = std::move(id);
        j["data"] = std::move(data);
        j["offset"] = std::move(offset);
        return j;
    };
    const std::vector<Json> chunks{
        output_chunk_json({"t1", "hi\x1b", 7}),
        output_chunk_json({"p", "", 0}),
        output_chunk_json({"p", std::string(70000, '\xff'), UINT64_MAX}),
        chunk("quote \" back \\ caf\xc3\xa9 \xe2\x80\xa8 bad \xff tab\t", "YWJj+/9=", 12u),
    };
    for (const auto& payload : chunks) {
        for (const bool ascii : {false, true}) {
            const auto text = output_chunk_text(payload, ascii);
            ASSERT_TRUE(text) << payload.dump();
            EXPECT_EQ(*text, payload.dump(-1, ' ', ascii, Json::error_handler_t::replace));
        }
    }
    // Anything else is left to the generic writer.
    Json extra = output_chunk_json({"t1", "hi", 7});
    extra["more"] = 1;
    Json reordered;
    reordered["data"] = "aGk=";
    reordered["id"] = "t1";
    reordered["offset"] = 7u;
    Json missing = output_chunk_json({"t1", "hi", 7});
    missing.erase("offset");
    const std::vector<Json> others{
        extra, reordered, missing, Json::array({1, 2, 3}), Json("aGk="),
        chunk("t1", "a\"b", 1u), chunk("t1", "a\\b", 1u), chunk("t1", "caf\xc3\xa9", 1u), chunk("t1", "a b", 1u),
        chunk("t1", "a\nb", 1u), chunk("t1", 5, 1u), chunk(5, "aGk=", 1u), chunk("t1", "aGk=", -1), chunk("t1", "aGk=", 1.5),
        chunk("t1", "aGk=", "1"),
    };
    for (const auto& payload : others) EXPECT_FALSE(output_chunk_text(payload, true)) << payload.dump();
}

TEST_F(ProcessManagerTest, IdleShellsEndOnTheGracefulStop) {
    // A grace period far longer than any stop should take: a shell that needs the forced kill
    // would show SIGKILL as its end, whatever the machine's speed.
    ManagerOptions long_grace;
    long_grace.stop_grace = 60s;
    auto graceful = make_manager(std::move(long_grace));
    std::vector<std::string> shells = {"/bin/sh"};
    for (const char* candidate : {"/bin/bash", "/usr/bin/zsh", "/usr/bin/fish"}) {
        if (std::filesystem::exists(candidate)) shells.emplace_back(candidate);
    }
    constexpr int kStopsPerShell = 100;
    for (const auto& program : shells) {
        SCOPED_TRACE(program);
        int forced = 0;
        for (int i = 0; i < kStopsPerShell; ++i) {
            auto id = fmt::format("{}-{}", program, i);
            ASSERT_TRUE(graceful->spawn(spawn_options(id, program, {}, ProcessKind::Terminal)));
            // Idle: the prompt is out, so the shell reads its terminal.
            ASSERT_TRUE(test_support::eventually([&] { return !events.text(id).empty(); }));
            ASSERT_TRUE(graceful->stop(id, StopMode::Graceful));
            ASSERT_TRUE(graceful->wait_until_stopped(id, 120s)) << i;
            auto ended = graceful->get(id);
            ASSERT_TRUE(ended && ended->exit_code) << i;
            // Ended by one of the graceful stop's signals: the hang-up, or the interrupt or
            // termination that a shell re-raises while it hangs up.
            if (*ended->exit_code == 128u + SIGKILL) ++forced;
            EXPECT_THAT(*ended->exit_code, ::testing::AnyOf(128u + SIGHUP, 128u + SIGINT, 128u + SIGTERM)) << i;
            ASSERT_TRUE(graceful->remove(id));
        }
        EXPECT_EQ(forced, 0);
    }
    graceful->kill_all();
    EXPECT_TRUE(graceful->wait_quiescent(kWaitLimit));
}

TEST_F(ProcessManagerTest, AViewThatAcknowledgesOutputHoldsTheReaderBack) {
#if defined(__SANITIZE_ADDRESS__)
    // Alone it passes here in about two seconds, but beside a full run of the sanitizers' shards the
    // rerun case has once outlasted its 30 s bound. Until that is understood it is skipped here; a
    // release tree with this folder's tests (-DCORVEXA_TEST_FOLDERS=processes) runs it.
    GTEST_SKIP() << "not under the sanitizers for now";
#endif
    constexpr uint64_t kHigh = 64 * 1024;
    constexpr uint64_t kBytes = 2 * 1024 * 1024;
    const std::string flood = fmt::format("yes 0123456789abcdef | head -c {}; echo; echo FLOOD-END", kBytes);
    auto end_of = [&](const std::string& id) { return manager->read_buffer(id)->end_offset; };
    // Past the mark the reader takes at most one more read before it waits.
    auto stalls = [&](const std::string& id) {
        if (!test_support::eventually([&] { return end_of(id) > kHigh; })) return false;
        std::this_thread::sleep_for(200ms);
        return end_of(id) <= kHigh + kOutputChunkMax && manager->get(id)->lifecycle_state == LifecycleState::Running;
    };

    struct Case {
        const char* name;
        std::chrono::milliseconds lease;
        enum { AcknowledgeAll, Silent, Stop, Rerun } then;
    };
    for (const auto& c : {Case{"acknowledged to the end", 60s, Case::AcknowledgeAll},
                          Case{"a silent view's lease runs out", 300ms, Case::Silent},
                          Case{"a stop drains at once", 60s, Case::Stop},
                          Case{"a rerun of a watched process is held from its first byte", 60s, Case::Rerun}}) {
        SCOPED_TRACE(c.name);
        const std::string id = fmt::format("f-{}", static_cast<int>(c.then));
        ManagerOptions flow;
        flow.unacknowledged_high = kHigh;
        flow.acknowledgement_lease = c.lease;
        manager = make_manager(std::move(flow));
        manager->set_output_buffer_cap(std::nullopt);
        std::size_t earlier_chunks = 0;  // of the first run, when there are two
        if (c.then == Case::Rerun) {
            // The view saw the first run; the second floods at once, before any acknowledgement of it.
            ASSERT_TRUE(manager->spawn(spawn_options(id, "/bin/sh", {"-c", "echo first"})));
            ASSERT_TRUE(manager->acknowledge_output(id, 0));
            ASSERT_TRUE(manager->wait_until_stopped(id, 30s));
            earlier_chunks = events.outputs(id).size();
            ASSERT_TRUE(manager->spawn(spawn_options(id, "/bin/sh", {"-c", flood})));
        } else {
            // The view acknowledges its (empty) snapshot before the command starts to print.
            auto options = spawn_options(id, "/bin/sh", {"-c", "read go; " + flood});
            ASSERT_TRUE(manager->spawn(options));
            ASSERT_TRUE(manager->acknowledge_output(id, 0));
            ASSERT_TRUE(manager->write_input(id, "go\r"));
        }
        if (c.then == Case::Silent) {
            // Nothing holds the reader once the lease is over, however long that took.
            ASSERT_TRUE(test_support::eventually([&] { return events.text(id).find("FLOOD-END") != std::string::npos; }, 30s));
        } else {
            ASSERT_TRUE(stalls(id));
            if (c.then == Case::Stop) {
                ASSERT_TRUE(manager->stop(id, StopMode::Graceful));
                ASSERT_TRUE(manager->wait_until_stopped(id, 30s));
                EXPECT_NE(manager->get(id)->exit_code, 128u + SIGKILL);
            } else {
                ASSERT_TRUE(test_support::eventually(
                    [&] {
                        EXPECT_TRUE(manager->acknowledge_output(id, UINT64_MAX));
                        return events.text(id).find("FLOOD-END") != std::string::npos;
                    },
                    30s));
            }
        }
        ASSERT_TRUE(manager->wait_until_stopped(id, 30s));
        // Held back or not, the events carry every byte once, in order.
        uint64_t expected = 0;
        const auto chunks = events.outputs(id);
        for (const auto& chunk : std::span(chunks).subspan(earlier_chunks)) {
            ASSERT_EQ(chunk.offset, expected);
            expected += chunk.bytes.size();
        }
        EXPECT_EQ(expected, end_of(id));
        if (c.then != Case::Stop) {
            EXPECT_GT(expected, kBytes);
        }
        if (c.then == Case::AcknowledgeAll) {
            // While held, the child filled the terminal's queue: the first read after it goes on
            // taking what waits there, past the few KiB one read hands out.
            std::size_t largest = 0;
            for (const auto& chunk : chunks) largest = std::max(largest, chunk.bytes.size());
            EXPECT_GT(largest, 4096u);
            EXPECT_LE(largest, kOutputChunkMax);
        }
        ASSERT_TRUE(manager->remove(id));
        manager->kill_all();
        ASSERT_TRUE(manager->wait_quiescent(kWaitLimit));
    }
}

TEST_F(ProcessManagerTest, AChildThatEndsWhileTheReaderIsHeldLosesNoOutput) {
    // The reader waits for a view that has seen nothing; the child then prints its last line into
    // the terminal's queue and ends. That line must still be read, not cut off by the exit. The
    // exit waits long for the end of the output here: only a reader let go at the exit reaches
    // that end, and the process is seen to stop well before the wait (or the lease) would run out.
    constexpr uint64_t kHigh = 64 * 1024;
    ManagerOptions flow;
    flow.unacknowledged_high = kHigh;
    flow.acknowledgement_lease = 120s;
    flow.end_of_output_wait = 120s;
    manager = make_manager(std::move(flow));
    manager->set_output_buffer_cap(std::nullopt);
    const std::string script = fmt::format("read go; yes 0123456789abcdef | head -c {}; read more; echo TAIL-END", kHigh + 1);
    ASSERT_TRUE(manager->spawn(spawn_options("held", "/bin/sh", {"-c", script})));
    ASSERT_TRUE(manager->acknowledge_output("held", 0));
    ASSERT_TRUE(manager->write_input("held", "go\r"));
    ASSERT_TRUE(test_support::eventually([&] { return manager->read_buffer("held")->end_offset > kHigh; }));
    ASSERT_TRUE(manager->write_input("held", "more\r"));
    ASSERT_TRUE(manager->wait_until_stopped("held", 30s));
    EXPECT_EQ(manager->get("held")->lifecycle_state, LifecycleState::Exited);
    EXPECT_NE(manager->read_buffer("held")->data.find("TAIL-END"), std::string::npos);
    EXPECT_NE(events.text("held").find("TAIL-END"), std::string::npos);
}
