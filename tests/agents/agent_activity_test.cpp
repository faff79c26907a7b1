/*
 * Feeds terminal output, keystrokes, status words and made-up times to the activity tracker and
 * compares the state changes it returns. A tracker call gives the new state with its confidence,
 * or nothing when the state stays as it was. Time comes in as an argument, so a test can jump over
 * a pause without sleeping. The last test goes through the engine instead, where the changes of
 * tracked sessions arrive at one callback.
 */
#include <gtest/gtest.h>

#include "agents/agent_activity.h"

using namespace corvexa::agents;
using namespace std::chrono_literals;

// Carriage returns go while line feeds and tabs stay, so the "\r\n" after the colour codes comes
// out as "\n". The byte 0xFF sits in a literal of its own because a hex escape would also take the
// following "b" as a digit.
TEST(StripTerminalEscapes, RemovesSequencesAndControls) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"colour", "\x1b[31mred\x1b[0m\r\n", "red\n"},
        {"title ended by BEL", "\x1b]0;title\x07ok", "ok"},
        {"OSC ended by ESC backslash", "\x1b]8;;http://x\x1b\\link", "link"},
        {"charset designator", "a\x1b(Bb", "ab"},
        {"two-character sequence", "a\x1b=b", "ab"},
        {"tab kept", "a\tb", "a\tb"},
        {"lone ESC at the end", "abc\x1b", "abc"},
        {"DEL and C1 dropped", "a\x7f\xc2\x85z", "az"},
        {"invalid UTF-8 becomes U+FFFD", "a\xff" "b", "a\xef\xbf\xbd" "b"},
        {"unfinished CSI swallows the rest", "ok\x1b[12;3", "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(strip_terminal_escapes(c.input), c.expected);
    }
}

// The second argument may be a full path and its case does not matter: "/opt/Tools/Codex" gives
// Codex. A first argument that speaks of codex does not outweigh "claude" in the second.
TEST(DetectAgentKind, ClaudeWinsThenCodex) {
    EXPECT_EQ(detect_agent_kind("claude", "claude"), AgentKind::Claude);
    EXPECT_EQ(detect_agent_kind("my-tool", "/opt/Tools/Codex"), AgentKind::Codex);
    EXPECT_EQ(detect_agent_kind("codex-wrapper", "claude"), AgentKind::Claude);
    EXPECT_EQ(detect_agent_kind("gemini", "gemini"), AgentKind::Other);
}

namespace {

const Instant t0 = Instant{} + 1000s;

}  // namespace

TEST(ActivityTracker, OutputPatterns) {
    ActivityTracker claude(AgentKind::Claude);
    // Permission patterns are tested first, even when a working pattern is in the same burst.
    EXPECT_EQ(claude.on_output("esc to interrupt\nDo you want to proceed?", t0),
              (Change{ActivityState::WaitingForPermission, ActivityConfidence::High}));
    // The prompt is still in the tail, but the state already matches it, so no second change is
    // reported.
    EXPECT_EQ(claude.on_output("more", t0), std::nullopt);

    ActivityTracker codex(AgentKind::Codex);
    EXPECT_EQ(codex.on_output("Esc to interrupt", t0), (Change{ActivityState::Working, ActivityConfidence::High}));
    ActivityTracker claude2(AgentKind::Claude);
    EXPECT_EQ(claude2.on_output("Esc to interrupt", t0), std::nullopt);

    // A pause of two whole seconds starts a fresh tail: the old prompt no longer counts.
    ActivityTracker paused(AgentKind::Claude);
    paused.on_output("1. Yes", t0);
    EXPECT_EQ(paused.on_output("plain", t0 + 3s), std::nullopt);
    EXPECT_EQ(paused.tail, "plain");
    // Only 1.9 seconds after the previous output, so the text is appended to the tail.
    paused.on_output(" again", t0 + 3s + 1900ms);
    EXPECT_EQ(paused.tail, "plain again");
}

// The tail is held to 4000 bytes, not characters. The first input has 5000 bytes, so the leading
// 1000 go. The second has 999 + 2 + 3999 = 5000 as well, but there the cut would split a two-byte
// character, so 3999 bytes remain.
TEST(ActivityTracker, TailKeepsWholeCharacters) {
    ActivityTracker a(AgentKind::Other);
    a.on_output(std::string(1000, 'x') + std::string(4000, 'y'), t0);
    EXPECT_EQ(a.tail.size(), 4000u);
    ActivityTracker b(AgentKind::Other);
    // Byte 1001 is the second byte of "é": the cut moves past it.
    b.on_output(std::string(999, 'x') + "\xc3\xa9" + std::string(3999, 'y'), t0);
    EXPECT_EQ(b.tail.size(), 3999u);
}

// While the tracker waits, one ordinary key counts as an answer; in idle or completed it takes a
// line end, and "\r" and "\n" both serve. An arrow key arrives as an escape sequence and answers
// nothing.
TEST(ActivityTracker, InputRule) {
    struct Case {
        const char* name;
        ActivityState from;
        std::string input;
        std::optional<Change> expected;
    };
    const Change working_low{ActivityState::Working, ActivityConfidence::Low};
    const std::vector<Case> cases = {
        {"return in idle", ActivityState::Idle, "\r", working_low},
        {"letters in idle", ActivityState::Idle, "abc", std::nullopt},
        {"one key while waiting for permission", ActivityState::WaitingForPermission, "1", working_low},
        {"one key while waiting for input", ActivityState::WaitingForInput, "y", working_low},
        {"arrow key while waiting", ActivityState::WaitingForInput, "\x1b[A", std::nullopt},
        {"return while working", ActivityState::Working, "\r", std::nullopt},
        {"return in completed", ActivityState::Completed, "go\n", working_low},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ActivityTracker t(AgentKind::Claude);
        t.state = c.from;
        EXPECT_EQ(t.on_input(c.input), c.expected);
    }

    // A status-driven prompt: input changes no state, but marks the prompt answered.
    ActivityTracker driven(AgentKind::Claude);
    driven.status_driven = true;
    driven.state = ActivityState::WaitingForPermission;
    driven.tail = "1. Yes";
    EXPECT_EQ(driven.on_input("1"), std::nullopt);
    EXPECT_TRUE(driven.permission_answered);
    // The tail still holds the prompt text, but the prompt is marked answered, so "waiting" now
    // means waiting for input. In the status table the same word leaves an unanswered permission
    // state alone.
    EXPECT_EQ(driven.apply_claude_status("waiting"), (Change{ActivityState::WaitingForInput, ActivityConfidence::High}));
}

// Silence counts from the last output, and exactly two seconds are enough. Its meaning depends on
// what came before: working becomes completed for Claude but unknown for an agent of kind Other,
// and a start that has printed something becomes idle.
TEST(ActivityTracker, QuietRule) {
    ActivityTracker working(AgentKind::Claude);
    working.on_output("esc to interrupt", t0);
    EXPECT_EQ(working.apply_quiet(t0 + 1900ms), std::nullopt);
    EXPECT_EQ(working.apply_quiet(t0 + 2s), (Change{ActivityState::Completed, ActivityConfidence::Low}));
    EXPECT_EQ(working.apply_quiet(t0 + 10s), std::nullopt); // once per silence

    ActivityTracker other(AgentKind::Other);
    other.on_output("anything", t0);
    EXPECT_EQ(other.state, ActivityState::Starting);
    EXPECT_EQ(other.on_input("\n"), (Change{ActivityState::Working, ActivityConfidence::Low}));
    other.on_output("x", t0 + 1s);
    EXPECT_EQ(other.apply_quiet(t0 + 3s), (Change{ActivityState::Unknown, ActivityConfidence::Low}));

    ActivityTracker starting(AgentKind::Codex);
    EXPECT_EQ(starting.apply_quiet(t0 + 100s), std::nullopt); // never printed anything
    starting.on_output("hello", t0);
    EXPECT_EQ(starting.apply_quiet(t0 + 2s), (Change{ActivityState::Idle, ActivityConfidence::Low}));
}

// "idle" means completed only when it follows work; from the start or from waiting for input it is
// plain idle, the latter with medium confidence. A word that is not in the table changes nothing.
TEST(ActivityTracker, ClaudeStatusTable) {
    struct Case {
        ActivityState from;
        const char* status;
        std::optional<Change> expected;
    };
    const std::vector<Case> cases = {
        {ActivityState::Starting, "busy", Change{ActivityState::Working, ActivityConfidence::High}},
        {ActivityState::Working, "busy", std::nullopt},
        {ActivityState::WaitingForInput, "idle", Change{ActivityState::Idle, ActivityConfidence::Medium}},
        {ActivityState::Working, "idle", Change{ActivityState::Completed, ActivityConfidence::High}},
        {ActivityState::Starting, "idle", Change{ActivityState::Idle, ActivityConfidence::High}},
        {ActivityState::Completed, "idle", std::nullopt},
        {ActivityState::Working, "waiting", Change{ActivityState::WaitingForInput, ActivityConfidence::High}},
        {ActivityState::WaitingForPermission, "waiting", std::nullopt},
        {ActivityState::Working, "other", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        ActivityTracker t(AgentKind::Claude);
        t.state = c.from;
        EXPECT_EQ(t.apply_claude_status(c.status), c.expected);
    }
}

TEST(ActivityEngine, TrackAcknowledgeForget) {
    std::vector<std::pair<std::string, Activity>> sent;
    // The callback holds a reference to the vector, which is declared first and so outlives the
    // engine handle. The size checks follow each call directly, so they rely on the callback
    // having run before the call returns.
    auto engine = ActivityEngine::start([&](const std::string& id, const Activity& a) { sent.emplace_back(id, a); },
                                        {"/h/.claude", "/h/.codex", 1000ms, false});
    engine->track("s1", AgentKind::Claude, std::string("/proj"));
    ASSERT_EQ(sent.size(), 1u);
    // The first 50 characters end just after the confidence, so the rest of the event is not
    // compared.
    EXPECT_EQ(event_json(sent[0].first, sent[0].second).dump().substr(0, 50),
              R"({"id":"s1","state":"starting","confidence":"high",)");
    EXPECT_FALSE(to_json(sent[0].second).contains("title"));

    engine->acknowledge("s1"); // not completed: nothing
    EXPECT_EQ(sent.size(), 1u);
    engine->note_output("s1", "esc to interrupt");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].second.state, ActivityState::Working);
    engine->note_output("untracked", "esc to interrupt");
    engine->note_input("untracked", "\r");
    EXPECT_EQ(sent.size(), 2u);

    engine->forget("s1");
    EXPECT_TRUE(engine->snapshot().empty());
    engine->note_output("s1", "Do you want");
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(engine->claude_sessions_dir(), "/h/.claude/sessions");
}
