// The agents' own session files driving the activity engine: Claude's session files and
// transcripts, Codex's rollouts and session index, in fixture folders of a private home.

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/agent_activity.h"
#include "agents/session_files.h"
#include "support/app_fixture.h"
#include "support/test_files.h"

namespace corvexa::agents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

uint64_t now_ms() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// An entry is built with its kind unset unless one is given, because a missing kind is a case of
// its own and passes as interactive in the table below.
model::ClaudeSessionFile file(uint32_t pid, std::string cwd, uint64_t started, std::optional<std::string> kind = {}) {
    model::ClaudeSessionFile f;
    f.pid = pid;
    f.cwd = std::move(cwd);
    f.kind = std::move(kind);
    f.started_at = started;
    f.status = "busy";
    return f;
}

TEST(SessionFiles, FoldersAndTranscriptPaths) {
    EXPECT_TRUE(same_path("/work/app/", "/work/app"));
    EXPECT_FALSE(same_path("/work/App", "/work/app"));
    EXPECT_FALSE(same_path("/work/app2", "/work/app"));
    EXPECT_EQ(claude_transcript_path("/h/.claude/projects", "/home/me/my app/", "abc"),
              fs::path("/h/.claude/projects/-home-me-my-app/abc.jsonl"));
    // The é takes two bytes in UTF-8 but gives one dash, and the dot gives the other: caf--d.
    // Replacing byte by byte would give three dashes and name the wrong folder.
    EXPECT_EQ(claude_transcript_path("/p", "/x/caf\u00e9.d", "s"), fs::path("/p/-x-caf--d/s.jsonl"));

    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // timegm reads the fields as UTC, and TZ is UTC by now, so the calendar day is the same in
    // local time. tm_year counts from 1900 and tm_mon from 0, hence the two subtractions.
    auto at = [](int y, int m, int d) {
        std::tm day{};
        day.tm_year = y - 1900;
        day.tm_mon = m - 1;
        day.tm_mday = d;
        day.tm_hour = 9;
        return ::timegm(&day);
    };
    // The day before comes first and the day itself second, an order that the Codex test below
    // relies on with [1]. 2025 is no leap year, so the day before 1 March is 28 February.
    EXPECT_EQ(codex_day_folders("/h/.codex", at(2025, 3, 1)),
              (std::vector<fs::path>{"/h/.codex/sessions/2025/02/28", "/h/.codex/sessions/2025/03/01"}));
    EXPECT_EQ(codex_day_folders("/h/.codex", at(2024, 1, 1))[0], fs::path("/h/.codex/sessions/2023/12/31"));
}

TEST(SessionFiles, ChoosingAClaudeSessionFile) {
    auto alive = [](uint32_t pid) { return pid != 99; };
    // 30 -> 20 -> 10 -> 1: the session's own process 10 is an ancestor of 30.
    auto parent = [](uint32_t pid) -> std::optional<uint32_t> {
        // Every other pid, 1 included, has 1 as its parent, so a walk upwards must end by itself:
        // from 40 it reaches 1 and would then repeat for ever.
        if (pid == 30) return 20;
        if (pid == 20) return 10;
        return 1;
    };
    // Large enough that t - 5001 does not wrap around in unsigned arithmetic.
    const uint64_t t = 1'000'000;
    struct Case {
        const char* name;
        std::vector<model::ClaudeSessionFile> files;
        std::optional<uint32_t> session_pid;
        std::optional<uint32_t> expected;
    };
    // With no session pid the start time decides: t is 1000000, so a start at 995000 still counts
    // and 994999 does not, and the latest start wins. With a pid, ancestry decides instead: 40
    // started 50 ms later than 30, yet 30 is chosen because it descends from 10. When nothing
    // descends from the pid the result is empty, with no return to the start time.
    std::vector<Case> cases{
        {"5000 ms of slack", {file(30, "/w", t - 5000)}, std::nullopt, 30},
        {"one more is too early", {file(30, "/w", t - 5001)}, std::nullopt, std::nullopt},
        {"other folder", {file(30, "/w2", t)}, std::nullopt, std::nullopt},
        {"not interactive", {file(30, "/w", t, "print")}, std::nullopt, std::nullopt},
        {"interactive named", {file(30, "/w/", t, "interactive")}, std::nullopt, 30},
        {"dead process", {file(99, "/w", t)}, std::nullopt, std::nullopt},
        {"latest start wins", {file(30, "/w", t + 9), file(31, "/w", t + 5)}, std::nullopt, 30},
        {"a tie goes to the last", {file(30, "/w", t), file(31, "/w", t)}, std::nullopt, 31},
        {"own process by ancestry", {file(30, "/w", t), file(40, "/w", t + 50)}, 10, 30},
        {"own process itself", {file(40, "/w", t)}, 40, 40},
        {"unrelated process", {file(40, "/w", t)}, 10, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find_claude_session(c.files, "/w", t, c.session_pid, alive, parent), c.expected);
    }
}

TEST(SessionFiles, RolloutFirstLines) {
    // 10:00 at +01:00 is 09:00 UTC, which is 1740819600 seconds since the epoch; the fraction
    // .123456 is cut to 123 milliseconds.
    EXPECT_EQ(parse_rollout_meta(
                  R"({"type":"session_meta","payload":{"timestamp":"2025-03-01T10:00:00.123456+01:00","id":"t","cwd":"/w","source":"cli"}})"),
              (model::RolloutSession{"t", "/w", 1740819600123}));
    EXPECT_FALSE(parse_rollout_meta(R"({"type":"session_meta","payload":{"timestamp":"2025-03-01T10:00:00Z","id":"t","cwd":"/w","source":{}}})"));
    EXPECT_FALSE(parse_rollout_meta(R"({"type":"event","payload":{"timestamp":"2025-03-01T10:00:00Z","id":"t","cwd":"/w"}})"));
    // A line that breaks off, as one still being written does, gives no value instead of an
    // exception.
    EXPECT_FALSE(parse_rollout_meta(R"({"type":"session_meta","payload":{"timestamp":"2025-03-01T10:00:0)"));
}

// A running engine over an empty private home. Members are built in order, so work can use home,
// and engine, being last, is released first, while sent and the folders still exist. The callback
// holds this, so an Engine must not be copied or moved.
struct Engine {
    testing::TempDir home;
    fs::path work = home.path() / "work";
    std::vector<std::pair<std::string, Activity>> sent;
    std::shared_ptr<ActivityEngine> engine;
    Engine() {
        fs::create_directories(work);
        engine = ActivityEngine::start([this](const std::string& id, const Activity& a) { sent.emplace_back(id, a); },
                                       {(home.path() / ".claude").string(), (home.path() / ".codex").string(), 1000ms, false});
    }
    fs::path claude(std::string_view rel) const { return home.path() / ".claude" / rel; }
    fs::path codex(std::string_view rel) const { return home.path() / ".codex" / rel; }
    Activity now(const std::string& id) const { return engine->snapshot().at(id); }
};

TEST(SessionFiles, ClaudeSessionFilesDriveStateAndTitle) {
    Engine e;
    e.engine->track("s1", AgentKind::Claude, e.work.string());
    // The test's own pid belongs to a live process, and as the attached pid it equals the one in
    // the file, so the match needs no parent process.
    uint32_t self = static_cast<uint32_t>(::getpid());
    e.engine->attach_pid("s1", self);
    // Rewrites the one file 7.json each time. extra is a piece of JSON that brings its own leading
    // comma, or is empty; the doubled braces come out of fmt as single ones.
    auto session_file = [&](std::string_view status, std::string_view extra) {
        testing::write_file(e.claude("sessions/7.json"),
              fmt::format(R"({{"pid":{},"cwd":"{}","startedAt":{},"status":"{}","sessionId":"conv-1"{}}})", self,
                          e.work.string(), now_ms(), status, extra));
    };
    session_file("busy", "");
    auto transcript = claude_transcript_path(e.claude("projects"), e.work.string(), "conv-1");
    testing::write_file(transcript, "{\"type\":\"user\"}\n{\"type\":\"ai-title\",\"aiTitle\":\"  Fix the login page  \"}\n");
    testing::write_file(e.claude("sessions/notes.txt"), "not a session");
    e.engine->scan();
    EXPECT_EQ(e.now("s1").state, ActivityState::Working);
    EXPECT_EQ(e.now("s1").title, "Fix the login page");
    auto events = e.sent.size();
    e.engine->scan();  // nothing new: nothing sent
    EXPECT_EQ(e.sent.size(), events);

    // A later title in the transcript; the status says the turn ended.
    testing::write_file(transcript, "{\"type\":\"ai-title\",\"aiTitle\":\"Fix the login page\"}\n{\"type\":\"ai-title\",\"aiTitle\":\"Login redesign\"}\n");
    // Moves the time stamp on, since both writes may fall in the same tick of the file system's
    // clock and the change could go unseen.
    fs::last_write_time(transcript, fs::last_write_time(transcript) + 2s);
    session_file("idle", "");
    e.engine->scan();
    EXPECT_EQ(e.now("s1").state, ActivityState::Completed);
    EXPECT_EQ(e.now("s1").title, "Login redesign");

    // A name of the user's own wins over the transcript; a derived one does not.
    session_file("busy", R"(,"name":"My task","nameSource":"user")");
    e.engine->scan();
    EXPECT_EQ(e.now("s1").state, ActivityState::Working);
    EXPECT_EQ(e.now("s1").title, "My task");
    // The transcript has not been rewritten since the last title, yet that title must come back
    // once the user's own name is gone.
    session_file("busy", R"(,"name":"derived name","nameSource":"derived")");
    e.engine->scan();
    EXPECT_EQ(e.now("s1").title, "Login redesign");

    // The file goes: the title goes with it and the terminal drives the session again.
    fs::remove(e.claude("sessions/7.json"));
    e.engine->scan();
    EXPECT_EQ(e.now("s1").title, std::nullopt);
}

TEST(SessionFiles, CodexRolloutsAndIndexGiveTitles) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    Engine e;
    e.engine->track("c1", AgentKind::Codex, e.work.string());
    auto today = codex_day_folders(e.home.path() / ".codex", std::time(nullptr))[1];
    // The start lies in 2099, so the rollout is later than the tracking of c1 on whatever day the
    // test runs. Its cwd ends in a slash and must match all the same.
    testing::write_file(today / "rollout-1.jsonl",
          fmt::format(R"({{"type":"session_meta","payload":{{"timestamp":"{}","id":"thread-1","cwd":"{}/"}}}})"
                      "\n{{\"type\":\"event\"}}\n",
                      "2099-01-01T00:00:00Z", e.work.string()));
    testing::write_file(today / "other.JSONL", "ignored");
    e.engine->scan();
    EXPECT_EQ(e.now("c1").title, std::nullopt);  // no index yet

    testing::write_file(e.codex("session_index.jsonl"), "{\"id\":\"thread-1\",\"thread_name\":\"Login page\"}\n");
    e.engine->scan();
    EXPECT_EQ(e.now("c1").title, "Login page");

    // The last usable name wins: the second line replaces the first, and the third, which is only
    // spaces, does not replace the second.
    testing::write_file(e.codex("session_index.jsonl"),
          "{\"id\":\"thread-1\",\"thread_name\":\"Login page\"}\n{\"id\":\"thread-1\",\"thread_name\":\"Login page redesign\"}\n"
          "{\"id\":\"thread-1\",\"thread_name\":\"   \"}\n");
    fs::last_write_time(e.codex("session_index.jsonl"), fs::last_write_time(e.codex("session_index.jsonl")) + 2s);
    e.engine->scan();
    EXPECT_EQ(e.now("c1").title, "Login page redesign");
    // The state is the terminal's: the rollout never changes it.
    EXPECT_EQ(e.now("c1").state, ActivityState::Starting);

    // The rollout still links c1 to thread-1, but the name comes from the index, so the title goes
    // when the index does.
    fs::remove(e.codex("session_index.jsonl"));
    e.engine->scan();
    EXPECT_EQ(e.now("c1").title, std::nullopt);
}

}  // namespace
}  // namespace corvexa::agents
