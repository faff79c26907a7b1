// Titles from the agents' JSON Lines files.

#include <string>

#include <gtest/gtest.h>

#include "model/agent_files.h"

using namespace corvexa::model;

// Feeds JSON Lines text to the two title readers and compares what they return. The later usable
// title wins, and lines that give none are passed over, whether they are cut off, malformed, blank
// or merely mention the tag. Each table row carries its own window, so rows do not depend on each
// other.
TEST(ModelAgentFiles, TranscriptTitle) {
    struct Row {
        const char* name;
        std::string window;
        std::optional<std::string> title;
    };
    // With two leading spaces in the window, cutting to 80 before trimming would leave 78
    // characters, so the expected 80 fix the order of the steps.
    const std::string hundred(100, 'x');
    const std::vector<Row> rows = {
        {"later of two titles", "{\"type\":\"ai-title\",\"aiTitle\":\"First\"}\n{\"type\":\"ai-title\",\"aiTitle\":\"Second\"}\n", "Second"},
        {"blank title passed over", "{\"type\":\"ai-title\",\"aiTitle\":\"Kept\"}\n{\"type\":\"ai-title\",\"aiTitle\":\"   \"}\n", "Kept"},
        {"cut to 80 after trimming", "{\"type\":\"ai-title\",\"aiTitle\":\"  " + hundred + " \"}", std::string(80, 'x')},
        {"cut counts code points", "{\"type\":\"ai-title\",\"aiTitle\":\"" + [] { std::string s; for (int i = 0; i < 90; ++i) s += "\xC3\xA9"; return s; }() + "\"}",
         [] { std::string s; for (int i = 0; i < 80; ++i) s += "\xC3\xA9"; return s; }()},
        {"mention in other text", "{\"type\":\"user\",\"text\":\"ai-title\"}\n", std::nullopt},
        {"array form", "[\"ai-title\",\"From array\"]\r\n", "From array"},
        {"invalid UTF-8 elsewhere", "{\"type\":\"ai-title\",\"aiTitle\":\"Good\"}\n{\"type\":\"x\xFF\",\"ai-title\":1\n", "Good"},
        {"partial first line", "itle\",\"aiTitle\":\"Cut\"}\n{\"type\":\"ai-title\",\"aiTitle\":\"Whole\"}", "Whole"},
        {"duplicate key line skipped", "{\"type\":\"ai-title\",\"aiTitle\":\"Old\"}\n{\"type\":\"ai-title\",\"aiTitle\":\"a\",\"aiTitle\":\"b\"}\n", "Old"},
        {"nothing usable", "", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Optionals are compared, so no title (nullopt) differs from an empty one.
        EXPECT_EQ(transcript_title(row.window), row.title);
    }
}

// Comparing the whole map also proves that b (no name), c (null) and d (blank) leave no entry,
// while the second line for a replaces "One" with the trimmed "Two".
TEST(ModelAgentFiles, SessionIndexTitles) {
    auto titles = session_index_titles("{\"id\":\"a\",\"thread_name\":\"One\"}\n"
                                       "{\"id\":\"b\"}\n"
                                       "{\"id\":\"c\",\"thread_name\":null}\n"
                                       "{\"id\":\"d\",\"thread_name\":\"  \"}\n"
                                       "{\"id\":\"a\",\"thread_name\":\" Two \"}\n");
    EXPECT_EQ(titles, (std::map<std::string, std::string>{{"a", "Two"}}));
}
