// What the sub-agent tools read out of text: a Claude transcript's last reply, the cut of an
// output tail, the transcript's path, and the sub-agents skill as it is installed.

#include <gtest/gtest.h>

#include "agents/agent_activity.h"
#include "agents/session_files.h"
#include "common/utf8.h"
#include "mcp/subagents_skill.h"
#include "mcp/tools/subagent.h"

namespace corvexa {
namespace {

using model::Json;
namespace subagent = mcp::tools::subagent;

TEST(LastAssistantMessage, TheLastReplyWithTextWins) {
    const std::string reply = R"({"type":"assistant","message":{"content":[{"type":"text","text":"first"},{"text":"second"}]}})";
    const std::string tools_only = R"({"type":"assistant","message":{"content":[{"type":"tool_use","text":"x"}]}})";
    const std::string plain = R"({"type":"assistant","message":{"content":"plain words"}})";
    const std::string user = R"({"type":"user","message":{"content":"from \"assistant\" quoted"}})";
    const std::string blank = R"({"type":"assistant","message":{"content":"  \n "}})";
    struct Case {
        const char* name;
        std::string transcript;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"parts are joined by a line feed", reply + "\n", "first\nsecond"},
        {"a line of tool calls only is skipped", reply + "\n" + tools_only + "\n", "first\nsecond"},
        {"a string content", reply + "\r\n" + plain + "\r\n", "plain words"},
        {"other types are skipped", plain + "\n" + user, "plain words"},
        {"blank replies are skipped", plain + "\n" + blank, "plain words"},
        {"lines that do not parse are skipped", plain + "\n{\"assistant\" broken", "plain words"},
        {"nothing qualifies", user + "\n" + tools_only, std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(subagent::last_assistant_message(c.transcript), c.expected) << c.name;
}

TEST(CollectTextParts, OnlyTextPartsCount) {
    Json parts = Json::parse(R"([{"text":"a"},{"type":"text","text":"b"},{"type":7,"text":"c"},
        {"type":"thinking","text":"d"},{"type":"text","text":5},"e"])");
    EXPECT_EQ(subagent::collect_text_parts(parts), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(OutputTail, CutAtACharacterBoundary) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"abcdef", 3, "def"},
        {"abc", 8, "abc"},
        {"a\u00e9b", 2, "b"},       // the cut would split the two bytes of é
        {"a\u00e9b", 3, "\u00e9b"},
        {"\u20ac", 1, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(subagent::tail_at_boundary(c.text, c.max), c.expected) << c.text;
}

TEST(ClaudeTranscriptPath, TheFolderNameForm) {
    EXPECT_EQ(agents::claude_transcript_path("/h/.claude/projects", "/home/me/my.app//", "abc"),
              std::filesystem::path("/h/.claude/projects/-home-me-my-app/abc.jsonl"));
    EXPECT_EQ(agents::claude_transcript_path("/p", "/w/caf\u00e9", "x"), std::filesystem::path("/p/-w-caf-/x.jsonl"));
}

TEST(SubagentsSkill, BytesAsInstalled) {
    const std::string_view text = mcp::SUBAGENTS_SKILL_MD;
    EXPECT_TRUE(text.starts_with("---\r\nname: corvexa-subagents\r\ndescription: Delegate work"));
    EXPECT_TRUE(text.ends_with("retrying in a loop.\r\n"));
    EXPECT_TRUE(common::is_valid_utf8(text));
    std::size_t lines = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '\n') continue;
        ++lines;
        EXPECT_TRUE(at > 0 && text[at - 1] == '\r') << "a bare line feed at byte " << at;
    }
    EXPECT_GT(lines, 100u);
    auto count = [&](std::string_view what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("\u2014"), 14u);
    EXPECT_EQ(count("\u2026"), 4u);
    EXPECT_EQ(count("\u2013"), 1u);
    EXPECT_EQ(count("\u2192"), 1u);
    EXPECT_EQ(count("\t"), 0u);
    EXPECT_EQ(count(" \r\n"), 0u);
    for (auto heading : {"\r\n# Corvexa sub-agents\r\n", "\r\n## First: check where you are\r\n",
                         "\r\n## When to delegate to a Corvexa sub-agent\r\n", "\r\n## Writing the brief\r\n",
                         "\r\n## Waiting for results\r\n", "\r\n## If you are a sub-agent\r\n",
                         "\r\n## Managing projects\r\n", "\r\n| state | meaning / what to do |\r\n|---|---|\r\n"}) {
        EXPECT_EQ(count(heading), 1u) << heading;
    }
}

}  // namespace
}  // namespace corvexa
