// SKILL.md frontmatter: finding and reading the block, the summary's classes of keys, and editing
// single keys with every other byte kept (checked against golden texts and, independently, by
// Python's YAML reader).

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "skills/frontmatter.h"
#include "support/app_fixture.h"

namespace corvexa::skills::frontmatter {
namespace {

using testing::TempDir;

// Leaves out parse's error: a text without a readable block gives an empty summary.
Json summary(std::string_view text) { return to_json(parse(text).frontmatter); }

TEST(FrontmatterRead, BlockOffsetsAndErrors) {
    struct Case {
        const char* name;
        std::string text;
        // Byte offsets into the text, a byte-order mark counted. Both are 0 when no block is
        // found, and the body is then the whole text.
        std::size_t block_start, block_end;
        std::optional<std::string> error;
        std::string body;
    };
    const std::string unterminated = "Unterminated frontmatter: no closing '---'";
    // The offsets count line ends too. Closed by dots, the CRLF block has 5 + 9 + 5 = 19 bytes;
    // after the byte-order mark it is 3 + 4 + 8 + 4 = 19; a last fence without a line feed counts
    // 3, so 4 + 8 + 3 = 15. A text that opens no block is not an error, and a trailing space on
    // the fence or a blank line before it means just that.
    const std::vector<Case> cases{
        {"empty block", "---\n---\n", 0, 8, std::nullopt, ""},
        {"fence with a trailing space", "--- \nname: x\n---\n", 0, 0, std::nullopt, "--- \nname: x\n---\n"},
        {"blank line first", "\n---\nname: x\n---\n", 0, 0, std::nullopt, "\n---\nname: x\n---\n"},
        {"CRLF closed by dots", "---\r\nname: x\r\n...\r\nbody\r\n", 0, 19, std::nullopt, "body\r\n"},
        {"byte-order mark", "\xEF\xBB\xBF---\nname: x\n---\nhi", 3, 19, std::nullopt, "hi"},
        {"no closing fence", "---\nname: x\n", 0, 0, unterminated, "---\nname: x\n"},
        {"opening fence alone", "---", 0, 0, unterminated, "---"},
        {"closing fence without line feed", "---\nname: x\n---", 0, 15, std::nullopt, ""},
        {"comment only", "---\n# nothing\n---\n", 0, 18, "frontmatter holds no YAML document", ""},
        {"list at the top", "---\n- a\n---\n", 0, 12, "frontmatter is not a mapping", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse(c.text);
        EXPECT_EQ(parsed.block_start, c.block_start);
        EXPECT_EQ(parsed.block_end, c.block_end);
        EXPECT_EQ(parsed.body_start, parsed.block_end);
        EXPECT_EQ(parsed.error, c.error);
        EXPECT_EQ(c.text.substr(parsed.body_start), c.body);
        // An error leaves no half-read keys behind, even where block_end still marks the block.
        if (c.error) {
            EXPECT_EQ(to_json(parsed.frontmatter), Json::object());
        }
    }
    // The repeated key makes the YAML fail, yet both fences were found: 4 + 5 + 5 + 4 = 18.
    auto repeated = parse("---\na: 1\na: 2\n---\n");
    ASSERT_TRUE(repeated.error);
    EXPECT_EQ(repeated.block_end, 18u) << "the block still marks the body after a YAML failure";
    EXPECT_EQ(parse("---\r\nname: x\r\n...\r\n").frontmatter.name, "x") << "no carriage return in the value";
}

// A block whose aliases copy a long string many times is refused by the reader's bound, not expanded.
TEST(FrontmatterRead, AliasesOfALongStringAreRefused) {
    // One anchored string of 64 KiB and 200 aliases, one here and 199 from the loop: expanded, the
    // list alone would take 12.5 MiB.
    std::string block = "---\nname: x\nbig: &a \"" + std::string(64 << 10, 'x') + "\"\nlist: [*a";
    for (int i = 1; i < 200; ++i)
        block += ", *a";
    auto parsed = parse(block + "]\n---\nbody\n");
    EXPECT_EQ(parsed.error, "repetition limit exceeded");
    EXPECT_EQ(to_json(parsed.frontmatter), Json::object());

    // Aliases as such stay allowed; the bound is on how much they repeat.
    auto legit = parse("---\nname: &n x\ndescription: *n\n---\n");
    EXPECT_EQ(legit.error, std::nullopt);
    EXPECT_EQ(legit.frontmatter.description, "x");
}

TEST(FrontmatterRead, SummaryOfEveryKeyClass) {
    struct Case {
        const char* name;
        std::string yaml;
        Json expected;
    };
    // A name is made from the value that was read, not from its spelling, hence 1.50 gives "1.5".
    // Tools given as text are split at commas and blanks; in a list each element is trimmed, and
    // empty and null ones are dropped. Keys outside the known ones go to unknown under their own
    // spelling, so user-invokable is not corrected.
    const std::vector<Case> cases{
        {"number name", "name: 1.50", {{"name", "1.5"}}},
        {"boolean name", "name: true", {{"name", "true"}}},
        {"empty name", "name:", Json::object()},
        {"list name", "name: [a, b]", {{"name", "[\"a\",\"b\"]"}}},
        {"tools as text", "allowed-tools: Read,  Grep, Bash", {{"allowedTools", {"Read", "Grep", "Bash"}}}},
        {"tools as a list", "allowed-tools: ['  Read ', '', null, 3]", {{"allowedTools", {"Read", "3"}}}},
        {"tools empty", "allowed-tools:", {{"allowedTools", Json::array()}}},
        {"tools boolean", "allowed-tools: true", {{"allowedTools", {"true"}}}},
        // A value with a tag of its own is taken whole, not split; the standard tags resolve as usual.
        {"tools tagged", "allowed-tools: !tools Read,  Grep Bash", {{"allowedTools", {"Read,  Grep Bash"}}}},
        {"tools tagged number", "allowed-tools: !n 5", {{"allowedTools", {"5"}}}},
        {"tools tagged list", "allowed-tools: !list [Read]", {{"allowedTools", Json::array()}}},
        {"tools standard tag", "allowed-tools: !!str Read, Grep", {{"allowedTools", {"Read", "Grep"}}}},
        {"tools non-specific tag", "allowed-tools: ! Read Grep", {{"allowedTools", {"Read", "Grep"}}}},
        {"name tagged", "name: !x pdf", {{"name", "pdf"}}},
        {"metadata tagged map", "metadata: !m {a: 1}", {{"metadata", Json::object()}}},
        {"metadata standard map tag", "metadata: !!map {a: 1}", {{"metadata", {{"a", "1"}}}}},
        {"metadata text", "metadata: plain", {{"metadata", Json::object()}}},
        {"metadata map", "metadata: {b: 1, a: [1], c: null}", {{"metadata", {{"a", "[1]"}, {"b", "1"}}}}},
        {"near-miss key", "user-invokable: true", {{"unknown", {{"user-invokable", true}}}}},
        {"hooks in order", "hooks: {z: 1, a: 2}", {{"claude", {{"hooks", {{"z", 1}, {"a", 2}}}}}}},
        {"number key", "1: one", {{"unknown", {{"1", "one"}}}}},
        // Keys that print the same: the later value in the earlier one's place.
        {"nested keys that print the same", "extra: {b: 1, 2: x, a: 3, '2': y}",
         {{"unknown", {{"extra", {{"b", 1}, {"2", "y"}, {"a", 3}}}}}}},
        {"sequence key skipped", "? [a]\n: x\nname: n", {{"name", "n"}}},
        {"infinite effort", "effort: .inf", {{"claude", {{"effort", nullptr}}}}},
        {"largest unsigned name", "name: 18446744073709551615", {{"name", "18446744073709551615"}}},
        {"unsigned in metadata", "metadata: {n: 9223372036854775808}", {{"metadata", {{"n", "9223372036854775808"}}}}},
        {"unsigned unknown", "big: 0xFFFFFFFFFFFFFFFF", {{"unknown", {{"big", UINT64_MAX}}}}},
        {"unsigned tool", "allowed-tools: 18446744073709551615", {{"allowedTools", {"18446744073709551615"}}}},
        {"classes sorted",
         "zeta: 1\nmodel: m\nname: n\nalpha: 2\nwhen_to_use: w\ndescription: d\nlicense: MIT\ncompatibility: c",
         {{"name", "n"}, {"description", "d"}, {"license", "MIT"}, {"compatibility", "c"},
          {"claude", {{"model", "m"}, {"when_to_use", "w"}}}, {"unknown", {{"alpha", 2}, {"zeta", 1}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse("---\n" + c.yaml + "\n---\n");
        // The message is dereferenced only when the check fails, and then error holds a value.
        EXPECT_FALSE(parsed.error) << *parsed.error;
        // Compared as text because the order of keys is part of the expectation. JSON has no
        // infinity, so an infinite number prints as null.
        EXPECT_EQ(to_json(parsed.frontmatter).dump(), c.expected.dump());
    }
    EXPECT_EQ(summary("no block at all"), Json::object());
}

TEST(FrontmatterEdit, GoldenEdits) {
    struct Case {
        const char* name;
        std::string before;
        std::vector<FrontmatterChange> changes;
        std::string after;
    };
    // The description is a folded value over three lines. The blank line and the comment after it
    // are not part of it, so replacing the value must leave both.
    const std::string doc = "---\nname: pdf # the name\n# about\ndescription: >\n  folded\n  text\n\n# trailing\n---\nBody\n";
    // An edit rewrites only the lines of its own key. Removing name takes the comment on its line
    // along but not the one below; a new key goes just before the closing fence. In the CRLF case
    // name is written with CRLF while license keeps its bare line feed. Null is left blank after a
    // key but spelled out in a list.
    const std::vector<Case> cases{
        {"set keeps comments", doc, {SetChange{"description", "Fill forms"}},
         "---\nname: pdf # the name\n# about\ndescription: Fill forms\n\n# trailing\n---\nBody\n"},
        {"remove keeps the column-one comment", doc, {RemoveChange{"name"}},
         "---\n# about\ndescription: >\n  folded\n  text\n\n# trailing\n---\nBody\n"},
        {"new key before the closing fence", doc, {SetChange{"license", "MIT"}},
         "---\nname: pdf # the name\n# about\ndescription: >\n  folded\n  text\n\n# trailing\nlicense: MIT\n---\nBody\n"},
        {"rename keeps the rest of the line", "---\n\"args\": 1 # n\n---\n", {RenameKeyChange{"args", "arguments"}},
         "---\narguments: 1 # n\n---\n"},
        {"CRLF only on written lines", "---\r\nname: a\r\nlicense: MIT\n---\r\n", {SetChange{"name", "b"}},
         "---\r\nname: b\r\nlicense: MIT\n---\r\n"},
        {"no block: one is made", "\xEF\xBB\xBF# Title\n", {SetChange{"name", "x"}}, "\xEF\xBB\xBF---\nname: x\n---\n# Title\n"},
        {"remove without a block", "Body", {RemoveChange{"name"}}, "---\n---\nBody"},
        {"remove of a missing key", "---\nname: a\n---\n", {RemoveChange{"license"}}, "---\nname: a\n---\n"},
        {"quoting", "---\n---\n",
         {SetChange{"a", "yes"}, SetChange{"b", "1.5"}, SetChange{"c", "a: b"}, SetChange{"d", "a #b"}, SetChange{"e", "@x"},
          SetChange{"f", "two\nlines"}, SetChange{"g", "Hello world"}},
         "---\na: \"yes\"\nb: \"1.5\"\nc: \"a: b\"\nd: \"a #b\"\ne: \"@x\"\nf: \"two\\nlines\"\ng: Hello world\n---\n"},
        {"null and empty containers", "---\n---\n",
         {SetChange{"a", nullptr}, SetChange{"b", Json::array()}, SetChange{"c", Json::object()}, SetChange{"d", Json::array({"a", nullptr})}},
         "---\na:\nb: []\nc: {}\nd:\n  - a\n  - null\n---\n"},
        {"nested value", "---\n---\n", {SetChange{"hooks", Json::parse(R"({"pre": {"cmd": "run it"}, "list": [{"x": 1}]})")}},
         "---\nhooks:\n  pre:\n    cmd: run it\n  list:\n    -\n      x: 1\n---\n"},
        {"empty list unchanged", "---\r\nbroken\n", {}, "---\r\nbroken\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With no changes the text comes back as it is, even when its block is not closed; the
        // same kind of block is refused once there is a change, as RefusedEdits shows.
        auto edited = apply_changes(c.before, c.changes);
        ASSERT_TRUE(edited) << edited.error().to_message();
        EXPECT_EQ(*edited, c.after);
    }
}

// Every integer up to 2^64 - 1 is written as itself and reads back as the same integer, beside
// untouched keys that hold such integers.
TEST(FrontmatterEdit, IntegersOverTheWholeUnsignedRange) {
    // The ends of the signed range, the first number past it and the largest unsigned one.
    // 9223372036854775808 is INT64_MAX + 1, so a detour through a signed 64-bit integer would turn
    // it negative.
    const std::vector<Json> numbers{Json(INT64_MIN), Json(INT64_MAX), Json(std::uint64_t{9223372036854775808ULL}), Json(UINT64_MAX)};
    for (const auto& number : numbers) {
        SCOPED_TRACE(number.dump());
        auto edited = apply_changes("---\nkept: 18446744073709551615\n---\n", {SetChange{"count", number}});
        ASSERT_TRUE(edited) << edited.error().to_message();
        EXPECT_EQ(*edited, "---\nkept: 18446744073709551615\ncount: " + number.dump() + "\n---\n");
        auto mapping = parse_mapping(*edited);
        ASSERT_TRUE(mapping);
        // Both keys are compared, so a loss in the untouched one is seen as well.
        EXPECT_EQ(frontmatter::yaml_to_json(*mapping), Json({{"kept", UINT64_MAX}, {"count", number}}));
    }
    auto list = apply_changes("---\n---\n", {SetChange{"count", Json::parse(R"({"a": [18446744073709551615]})")}});
    ASSERT_TRUE(list) << list.error().to_message();
    EXPECT_EQ(*list, "---\ncount:\n  a:\n    - 18446744073709551615\n---\n");
}

// A string is written so that it reads back as the same string: every text the reader would take for
// a number, a boolean or null is quoted.
TEST(FrontmatterEdit, StringsThatReadAsOtherValuesAreQuoted) {
    // Written bare, 0x1F would come back as the number 31, ~ as null and TRUE as a boolean.
    // 18446744073709551616 is 2^64, one past the largest unsigned integer.
    const std::vector<std::string> texts{"0x1F", "0o17", ".inf", "-.inf", "+.INF", ".NaN", ".nan", ".NAN", "0xff", "1.", ".5",
                                         "9223372036854775808", "18446744073709551615", "18446744073709551616", "Null", "TRUE",
                                         "~", "-0", "1e3"};
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        // As a value, an element of a list and a key and value of a nested mapping.
        for (const Json& value : {Json(text), Json::array({text, 1}), Json({{text, text}, {"list", Json::array({text})}})}) {
            auto edited = apply_changes("---\n---\n", {SetChange{"v", value}});
            ASSERT_TRUE(edited) << edited.error().to_message();
            auto mapping = parse_mapping(*edited);
            ASSERT_TRUE(mapping) << *edited;
            // Compares the values read back, not the text, so any quoting that keeps the string
            // passes. The 1 in the list has to stay a number.
            EXPECT_EQ(frontmatter::yaml_to_json(*mapping), Json({{"v", value}})) << *edited;
        }
        EXPECT_FALSE(is_plain_scalar(text));
    }
}

TEST(FrontmatterEdit, RefusedEdits) {
    struct Case {
        const char* name;
        std::string before;
        std::vector<FrontmatterChange> changes;
        std::string error;
    };
    // The last two fail because the final text is checked against each request: name was set and
    // then removed, x was set and then renamed, so neither key holds the value asked for. A rename
    // does not overwrite a key that is already there.
    const std::vector<Case> cases{
        {"unterminated", "---\nname: a\n", {SetChange{"name", "b"}}, "frontmatter-parse: Unterminated frontmatter: no closing '---'"},
        {"rename onto a set key", "---\nargs: 1\narguments: 2\n---\n", {RenameKeyChange{"args", "arguments"}},
         "exists: cannot rename 'args' to 'arguments': 'arguments' is already set"},
        {"set then remove", "---\n---\n", {SetChange{"name", "a"}, RemoveChange{"name"}},
         "frontmatter-round-trip: 'name' did not round-trip to the requested value"},
        {"set undone by rename", "---\nname: a\n---\n", {SetChange{"x", 1}, RenameKeyChange{"x", "y"}},
         "frontmatter-round-trip: 'x' did not round-trip to the requested value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto edited = apply_changes(c.before, c.changes);
        ASSERT_FALSE(edited);
        EXPECT_EQ(edited.error().to_message(), c.error);
    }
    // YAML allows the space before the colon, so the result holds name twice and is refused like
    // any repeated key; hence the parse kind and not the round-trip one.
    auto spaced = apply_changes("---\nname : a\n---\n", {SetChange{"name", "b"}});
    ASSERT_FALSE(spaced) << "a key written with a space before its colon is not found, so it is added twice";
    EXPECT_EQ(spaced.error().kind, SkillErrorKind::FrontmatterParse);
}

// The new body takes the block's line ends: in the first case the bare line feed becomes CRLF, and
// the CRLF already there is not doubled. A byte-order mark stays in front. The fences alone mark
// where the body starts, so what stands between them is kept whatever it holds.
TEST(FrontmatterEdit, BodyReplacedAfterTheBlock) {
    EXPECT_EQ(replace_body("---\r\nname: a\r\n---\r\nold\r\n", "new\nlines\r\n"), "---\r\nname: a\r\n---\r\nnew\r\nlines\r\n");
    EXPECT_EQ(replace_body("---\nname: a\n", "body"), "body") << "an unterminated block is part of the body";
    EXPECT_EQ(replace_body("\xEF\xBB\xBFold", "new"), "\xEF\xBB\xBFnew");
    EXPECT_EQ(replace_body("---\n: : bad\n---\nold", "new"), "---\n: : bad\n---\nnew");
}

TEST(FrontmatterEdit, PlainScalarsAndKeyLines) {
    for (std::string_view plain : {"Hello world", "pdf-tools", "a:b", "x#", "1.2.3", "nul"}) {
        // x# is the one exception in the list: YAML would read it as plain text, but the rule here
        // is stricter.
        EXPECT_EQ(is_plain_scalar(plain), std::string_view(plain) != "x#") << plain;
    }
    // Written bare, an empty value would read as null, blanks at the ends would be lost, and yes
    // and Off would be booleans to a YAML 1.1 reader such as PyYAML.
    for (std::string_view quoted : {"", " a", "-x", "yes", "Off", "~", "12", "-3", "1e5", ".5", "Infinity", "a: b", "a ", "x:"}) {
        EXPECT_FALSE(is_plain_scalar(quoted)) << quoted;
    }
    EXPECT_EQ(double_quoted("a\"b\\c\td\x01"), "\"a\\\"b\\\\c\\td\\x01\"");
    EXPECT_EQ(key_line("name: x\r\n"), "name");
    EXPECT_EQ(key_line("'a b': 1\n"), "a b");
    // A double-quoted key comes back without its quotes but with its escapes still in place.
    EXPECT_EQ(key_line("\"a\\\"b\": 1"), "a\\\"b");
    // Lines that start no top-level key: indented text, comments, list items, a colon without a
    // blank after it, text between the closing quote and the colon, an empty key.
    for (std::string_view none : {"  indented: 1", "# c: 1", "- item: 1", "-", "url:http", "'q'x: 1", ": v", "   "}) {
        EXPECT_FALSE(key_line(none)) << none;
    }
}

// Python's own YAML reader agrees with what the edits and the templates mean.
TEST(FrontmatterEdit, ReadBackByAnotherReader) {
    // The test needs python3 with the yaml module on the machine; without them the command fails,
    // and the test with it.
    TempDir dir;
    auto edited = apply_changes("---\r\nname: a # keep\r\n---\r\n",
                                {SetChange{"description", "yes: really #1"}, SetChange{"metadata", Json::parse(R"({"k": "v", "n": 1.5})")},
                                 SetChange{"tools", Json::parse(R"(["Read", true, 3])")}});
    ASSERT_TRUE(edited) << edited.error().to_message();
    auto file = dir.path() / "fm.yaml";
    // The opening fence with its CRLF takes 5 bytes, and the body is empty, so the last "---" is
    // the closing fence. What remains is the mapping alone, one document for safe_load.
    auto block = edited->substr(5, edited->rfind("---") - 5);
    std::ofstream(file, std::ios::binary) << block;
    // The paths stand in single quotes for the shell, so they must not hold one themselves.
    auto command = fmt::format(
        "python3 -c 'import sys,yaml,json; print(json.dumps(yaml.safe_load(open(sys.argv[1])), sort_keys=True))' '{}' > '{}'",
        file.string(), (dir.path() / "out.json").string());
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(dir.path() / "out.json");
    std::string out((std::istreambuf_iterator<char>(in)), {});
    // The keys are in sort_keys order, not the block's, and the last line feed comes from print.
    // The text with ": " and " #" in it has to arrive whole, and 1.5, true and 3 must keep their
    // types.
    EXPECT_EQ(out, "{\"description\": \"yes: really #1\", \"metadata\": {\"k\": \"v\", \"n\": 1.5}, \"name\": \"a\", "
                   "\"tools\": [\"Read\", true, 3]}\n");
}

}  // namespace
}  // namespace corvexa::skills::frontmatter
