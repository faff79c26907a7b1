// The agents' own settings files: reading Claude's overrides and Codex's entries, and editing both
// without disturbing what the edit does not concern.

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "os/home.h"
#include "skills/agent_settings.h"
#include "skills/claude_settings.h"
#include "skills/codex_config.h"
#include "skills/roots.h"
#include "skills/safe_io.h"
#include "support/app_fixture.h"
#include "support/test_files.h"

namespace corvexa::skills {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::read_file;
using testing::write_file;

// Python's own TOML reader, independent of ours.
bool python_parses(const fs::path& file) {
    // Needs a python3 on the path whose standard library has tomllib. A parse error is an uncaught
    // exception there, so Python exits with a non-zero status and this returns false; a missing
    // python3 gives false as well.
    auto command = fmt::format("python3 -c 'import sys,tomllib; tomllib.load(open(sys.argv[1],\"rb\"))' '{}'", file.string());
    return std::system(command.c_str()) == 0;
}

// A fresh set of agent folders under a temporary directory. The paths are only computed here; the
// settings files do not exist until a test or an edit writes them.
struct Homes {
    TempDir dir;
    // Built from `dir`, so it must stay declared after it: members are initialised in the order of
    // declaration.
    AgentHomes homes = AgentHomes::make(dir.path(), {});
    fs::path settings() const { return homes.claude / "settings.json"; }
    fs::path config() const { return homes.codex / "config.toml"; }
    // Creates the skill on disk, because the tests call fs::canonical on it and that fails for a
    // missing path. Returns the folder, not its SKILL.md; callers append the file name where they
    // need it.
    fs::path skill(std::string_view name) const {
        auto folder = homes.codex / "skills" / std::string(name);
        fs::create_directories(folder);
        write_file(folder / "SKILL.md", "---\nname: x\n---\n");
        return folder;
    }
};

TEST(ClaudeOverrides, EditsOnlyTheOverrideKeys) {
    Homes h;
    const std::string before =
        "{\n  \"model\": \"opus\",\n  \"skillOverrides\": {\n    \"a\": \"off\",\n    \"b\": \"name-only\",\n"
        "    \"c\": \"on\"\n  },\n  \"enabledPlugins\": {\n    \"x@y\": true\n  },\n  \"n\": 1.5\n}\n";
    write_file(h.settings(), before);
    ::chmod(h.settings().c_str(), 0600);

    // A new key goes after the last one, so the "c" line gains a comma and nothing else in the
    // file moves.
    ASSERT_TRUE(claude_settings::set_skill_override(h.settings(), "pdf", ClaudeMode::Off));
    EXPECT_EQ(read_file(h.settings()),
              "{\n  \"model\": \"opus\",\n  \"skillOverrides\": {\n    \"a\": \"off\",\n    \"b\": \"name-only\",\n"
              "    \"c\": \"on\",\n    \"pdf\": \"off\"\n  },\n  \"enabledPlugins\": {\n    \"x@y\": true\n  },\n  \"n\": 1.5\n}\n");
    struct stat info {};
    ::stat(h.settings().c_str(), &info);
    // The mask leaves only the permission bits. A settings file its owner made private has to stay
    // 0600 after the edit.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(safe_io::backup_path_for(h.settings())), before);

    // An existing key keeps its place; removing the first moves the last into its place.
    ASSERT_TRUE(claude_settings::set_skill_override(h.settings(), "b", ClaudeMode::UserInvocableOnly));
    ASSERT_TRUE(claude_settings::set_skill_override(h.settings(), "a", std::nullopt));
    // The order was a, b, c, pdf. Setting b rewrites its value in place, then removing a moves the
    // last entry, pdf, to the front: pdf, b, c.
    EXPECT_EQ(read_file(h.settings()),
              "{\n  \"model\": \"opus\",\n  \"skillOverrides\": {\n    \"pdf\": \"off\",\n    \"b\": \"user-invocable-only\",\n"
              "    \"c\": \"on\"\n  },\n  \"enabledPlugins\": {\n    \"x@y\": true\n  },\n  \"n\": 1.5\n}\n");
    // Three edits have been made by now, and the backup still holds the text from before the first
    // one, not from before the latest.
    EXPECT_EQ(read_file(safe_io::backup_path_for(h.settings())), before) << "backed up once per run";
}

TEST(ClaudeOverrides, MissingAndUnusableFiles) {
    Homes h;
    // Removing an override when there is no file has nothing to do, so not even the Claude folder
    // is created. The next call, which does have something to write, creates both the folder and
    // the file.
    ASSERT_TRUE(claude_settings::set_skill_override(h.settings(), "pdf", std::nullopt));
    EXPECT_FALSE(fs::exists(h.homes.claude));
    ASSERT_TRUE(claude_settings::set_skill_override(h.settings(), "pdf", ClaudeMode::Off));
    EXPECT_EQ(read_file(h.settings()), "{\n  \"skillOverrides\": {\n    \"pdf\": \"off\"\n  }\n}\n");

    // Three texts that cannot take an override: a top level that is not an object, an empty file
    // (which is not treated like a missing one), and a skillOverrides that is not an object. Each
    // is refused and left byte for byte as it was.
    for (std::string_view bad : {"[1]", "", "{\"skillOverrides\": \"x\"}"}) {
        SCOPED_TRACE(bad);
        write_file(h.settings(), bad);
        auto refused = claude_settings::set_skill_override(h.settings(), "pdf", ClaudeMode::Off);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_message(), "invalid: settings-unparseable");
        EXPECT_EQ(read_file(h.settings()), bad);
    }
    // A byte-order mark in front of the JSON stays there, and the override is read behind it.
    write_file(h.settings(), "\xEF\xBB\xBF{}");
    // Strict JSON has no byte-order mark, so the editor has to step over it for parsing and still
    // write it back.
    ASSERT_TRUE(claude_settings::set_skill_override(h.settings(), "pdf", ClaudeMode::Off));
    const std::string marked = read_file(h.settings());
    EXPECT_TRUE(marked.starts_with("\xEF\xBB\xBF{")) << marked;
    EXPECT_FALSE(marked.ends_with("\n")) << "the file had no final line break";
    EXPECT_EQ(load_agent_skill_settings(h.homes).claude_overrides->at("pdf"), "off");
    // Mode names are case-sensitive: "off" is the stored spelling, and "Off" is an unknown mode.
    EXPECT_EQ(parse_claude_mode("Off").error().to_message(), "invalid: unknown claude mode 'Off'");
}

TEST(ClaudeOverrides, SameContentInOtherFormIsLeftAlone) {
    Homes h;
    // Carriage returns, four-space indentation and no final line break: writing the file out
    // afresh in the two-space form used for new files would show in the comparison.
    write_file(h.settings(), "{\r\n    \"a\": 1\r\n}");
    ASSERT_TRUE(claude_settings::set_skill_override(h.settings(), "x", std::nullopt));
    EXPECT_EQ(read_file(h.settings()), "{\r\n    \"a\": 1\r\n}") << "nothing to remove, no skillOverrides: untouched";
    // An empty skillOverrides is kept as it is too; the editor does not tidy it away when there
    // was nothing to remove.
    write_file(h.settings(), "{\"skillOverrides\": {}}");
    ASSERT_TRUE(claude_settings::set_skill_override(h.settings(), "x", std::nullopt));
    EXPECT_EQ(read_file(h.settings()), "{\"skillOverrides\": {}}") << "nothing to remove: the owner's layout stays";
}

// Values that reading and writing the file again would change: beyond 64 bits, beyond a double's
// digits, an exponent, an escape the writer would not use.
constexpr std::string_view kOwnersValues =
    "\"big\": 123456789012345678901234567890, \"long\": 0.1000000000000000055511151231257827, \"exp\": 1E+2, "
    "\"sep\": \"\\u2028\"";

// Each step switches one skill; the file must then read exactly `expected`: only the override's
// bytes change, the owner's values, layout and line ends stay as written.
TEST(ClaudeOverrides, OnlyTheOverrideBytesChange) {
    const std::string values(kOwnersValues);
    // Steps of a case run one after the other on the same file, so the `expected` of one step is
    // the starting text of the next.
    struct Step {
        std::string skill;
        std::optional<ClaudeMode> mode;
        std::string expected;
    };
    struct Case {
        const char* name;
        std::optional<std::string> original;  // none: no file
        std::vector<Step> steps;
    };
    // Removing the last override leaves an empty object behind, not a missing key. Whatever is
    // added takes the layout around it: a one-line file stays on one line, and the file indented
    // by four spaces with CRLF gets its new key at eight spaces with CRLF. When a is removed from
    // a, b, c, the last entry c takes its place, and the line break that stood before c goes with
    // it. An object with no members, like a missing file, gives no layout to follow and gets two
    // spaces.
    const std::vector<Case> cases{
        {"overrides added and removed again",
         "{\n  \"o\": {" + values + "},\n  \"skillOverrides\": {\n    \"a\": \"off\"\n  }\n}\n",
         {{"pdf", ClaudeMode::Off,
           "{\n  \"o\": {" + values + "},\n  \"skillOverrides\": {\n    \"a\": \"off\",\n    \"pdf\": \"off\"\n  }\n}\n"},
          {"pdf", std::nullopt, "{\n  \"o\": {" + values + "},\n  \"skillOverrides\": {\n    \"a\": \"off\"\n  }\n}\n"},
          {"a", std::nullopt, "{\n  \"o\": {" + values + "},\n  \"skillOverrides\": {}\n}\n"},
          {"a", ClaudeMode::NameOnly,
           "{\n  \"o\": {" + values + "},\n  \"skillOverrides\": {\n    \"a\": \"name-only\"\n  }\n}\n"}}},
        {"the first override at the end of a one-line file",
         "{" + values + "}",
         {{"pdf", ClaudeMode::Off, "{" + values + ", \"skillOverrides\": {\"pdf\": \"off\"}}"},
          {"pdf", std::nullopt, "{" + values + ", \"skillOverrides\": {}}"}}},
        {"line ends and indentation of the file",
         "{\r\n    \"n\": 1E+2,\r\n    \"skillOverrides\": {}\r\n}",
         {{"pdf", ClaudeMode::Off,
           "{\r\n    \"n\": 1E+2,\r\n    \"skillOverrides\": {\r\n        \"pdf\": \"off\"\r\n    }\r\n}"},
          {"b", ClaudeMode::UserInvocableOnly,
           "{\r\n    \"n\": 1E+2,\r\n    \"skillOverrides\": {\r\n        \"pdf\": \"off\",\r\n"
           "        \"b\": \"user-invocable-only\"\r\n    }\r\n}"}}},
        {"the last override moves into a removed one's place",
         "{\"skillOverrides\": {\"a\": \"off\", \"b\": \"name-only\",\n \"c\": \"off\"}, \"n\": 1E+2}",
         {{"a", std::nullopt, "{\"skillOverrides\": {\"c\": \"off\", \"b\": \"name-only\"}, \"n\": 1E+2}"}}},
        {"an empty object", "{}\n",
         {{"pdf", ClaudeMode::Off, "{\n  \"skillOverrides\": {\n    \"pdf\": \"off\"\n  }\n}\n"}}},
        {"no file", std::nullopt,
         {{"pdf", ClaudeMode::Off, "{\n  \"skillOverrides\": {\n    \"pdf\": \"off\"\n  }\n}\n"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own homes, since the backup is written only once for a file.
        Homes h;
        if (c.original) write_file(h.settings(), *c.original);
        for (const auto& step : c.steps) {
            SCOPED_TRACE(step.skill);
            auto set = claude_settings::set_skill_override(h.settings(), step.skill, step.mode);
            // Stops at the first failed step, because the later ones build on its text.
            ASSERT_TRUE(set) << set.error().to_message();
            EXPECT_EQ(read_file(h.settings()), step.expected);
        }
        // A case without an original has no earlier text that a backup could hold.
        if (c.original) {
            EXPECT_EQ(read_file(safe_io::backup_path_for(h.settings())), *c.original);
        }
    }
}

// A key written twice: reading kept one of its values, so no edit that touches its object is made.
TEST(ClaudeOverrides, ARepeatedKeyIsRefusedAndTheFileLeftAlone) {
    const std::string values(kOwnersValues);
    struct Case {
        const char* name;
        std::string text;
        std::optional<ClaudeMode> mode;
        std::string key;
    };
    // The first case repeats a key that has nothing to do with overrides, but it sits in the
    // top-level object that would receive the new skillOverrides member. The second repeats the
    // very key to be removed, inside skillOverrides, where it would be unclear which of the two is
    // meant.
    const std::vector<Case> cases{
        {"at the top", "{\n  " + values + ",\n  \"dup\": 1,\n  \"dup\": 2\n}\n", ClaudeMode::Off, "dup"},
        {"among the overrides", "{\"skillOverrides\": {\"pdf\": \"off\", \"pdf\": \"name-only\"}}", std::nullopt, "pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Homes h;
        write_file(h.settings(), c.text);
        auto refused = claude_settings::set_skill_override(h.settings(), "pdf", c.mode);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, SkillErrorKind::Invalid);
        // The message names the file and the repeated key, so the user can find the place to
        // correct by hand.
        EXPECT_EQ(refused.error().message,
                  fmt::format("{} repeats the key '{}'; refusing to edit it. Change it by hand.", h.settings().string(), c.key));
        EXPECT_EQ(read_file(h.settings()), c.text);
        // The refusal comes before any writing, so no backup is left behind either.
        EXPECT_FALSE(fs::exists(safe_io::backup_path_for(h.settings())));
    }
    // Nothing to change: nothing refused, nothing written.
    Homes h;
    // The same repeated key as in the first case, but now the edit removes an override that is not
    // there. With no change to make, the call succeeds despite the duplicate.
    const std::string repeated = "{\"dup\": 1, \"dup\": 2}";
    write_file(h.settings(), repeated);
    ASSERT_TRUE(claude_settings::set_skill_override(h.settings(), "pdf", std::nullopt));
    EXPECT_EQ(read_file(h.settings()), repeated);
}

// Another program rewrites the file between our read and our replace, `changes` times: once is
// redone on its content; twice ends with changed-on-disk and its content kept.
TEST(AgentSettingsEdits, ChangedMeanwhileIsRedoneOnce) {
    struct Case {
        const char* name;
        bool claude;
        int changes;
        std::string expected;
    };
    const std::string theirs_1 = "{\"theme\": \"light\"}\n";
    const std::string theirs_2 = "{\"theme\": \"lighter\"}\n";
    const std::string codex_1 = "model = \"o4\"\n";
    const std::string codex_2 = "model = \"o4-mini\"\n";
    // The codex case that succeeds has no fixed expected text, because the new entry contains the
    // path of the temporary directory; the loop checks its beginning and that it parses. Where the
    // edit fails, the expected text is the other program's second version.
    const std::vector<Case> cases{
        {"claude, changed once", true, 1, "{\"theme\": \"light\", \"skillOverrides\": {\"pdf\": \"off\"}}\n"},
        {"claude, changed twice", true, 2, theirs_2},
        {"codex, changed once", false, 1, ""},
        {"codex, changed twice", false, 2, codex_2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Homes h;
        auto pdf = h.skill("pdf");
        fs::path file = c.claude ? h.settings() : h.config();
        write_file(file, c.claude ? "{\"theme\": \"dark\"}\n" : "model = \"o3\"\n");
        // Counts how often an edit reached the point just before replacing the file.
        int calls = 0;
        // Each rewrite has a new length, so the stamp differs whatever the clock's resolution.
        safe_io::BeforeReplace meanwhile = [&]() -> SkillResult<void> {
            // Call 1 rewrites the file, so the edit notices the change and starts over from the
            // new content. That brings call 2: with one change it leaves the file alone and the
            // replace goes through, with two it rewrites again and the edit gives up.
            ++calls;
            if (calls == 1) write_file(file, c.claude ? theirs_1 : codex_1);
            if (calls == 2 && c.changes == 2) write_file(file, c.claude ? theirs_2 : codex_2);
            return {};
        };
        auto edited = c.claude ? claude_settings::set_skill_override(file, "pdf", ClaudeMode::Off, meanwhile)
                               : codex_config::set_enabled(h.homes, file, pdf, false, meanwhile);
        // Holds for both outcomes: the second attempt either succeeds or is the last one.
        EXPECT_EQ(calls, 2) << "one retry, no more";
        if (c.changes == 1) {
            ASSERT_TRUE(edited) << edited.error().to_message();
            if (c.claude) {
                EXPECT_EQ(read_file(file), c.expected);
            } else {
                // The new entry stands behind codex_1, not behind the "o3" text first read, which
                // shows that the retry worked on the other program's content.
                EXPECT_TRUE(read_file(file).starts_with(codex_1 + "\n[[skills.config]]\n")) << read_file(file);
                EXPECT_TRUE(python_parses(file));
            }
        } else {
            ASSERT_FALSE(edited);
            EXPECT_EQ(edited.error().kind, SkillErrorKind::ChangedOnDisk);
            EXPECT_EQ(edited.error().message, file.string() + " was modified by something else");
            EXPECT_EQ(read_file(file), c.expected) << "the other program's content is kept";
        }
        std::vector<std::string> left;
        // Temporary files would lie beside the settings file and carry ".tmp-" in their names. An
        // abandoned attempt has to remove its own, in the failing cases as well.
        for (const auto& entry : fs::directory_iterator(file.parent_path())) {
            auto name = entry.path().filename().string();
            if (name.find(".tmp-") != std::string::npos) left.push_back(name);
        }
        EXPECT_TRUE(left.empty()) << "no temporary file left";
    }
}

TEST(CodexConfig, DisableAppendsAndKeepsTheRest) {
    Homes h;
    auto pdf = h.skill("pdf");
    // The args array holds the text "[[skills.config]]" as a string inside a multi-line value. An
    // editor that only looked for that text would take it for a table header. The real entry at
    // the end names a skill that was never created.
    const std::string before =
        "# my codex settings\nmodel = \"o3\"  # keep\n\n[mcp_servers.corvexa]\ncommand = 'corvexa'\nargs = [\n  \"mcp\",\n"
        "  \"[[skills.config]]\",\n]\n\n[[skills.config]]\npath = \"~/.codex/skills/other\" # gone\nenabled = false\n";
    write_file(h.config(), before);
    ::chmod(h.config().c_str(), 0600);
    ASSERT_TRUE(codex_config::set_enabled(h.homes, h.config(), pdf, false));
    auto after = read_file(h.config());
    // Codex matches an entry against the skill's SKILL.md, so that is what a new entry names.
    EXPECT_EQ(after, before + fmt::format("\n[[skills.config]]\npath = \"{}\"\nenabled = false\n", (pdf / "SKILL.md").string()));
    EXPECT_TRUE(python_parses(h.config()));
    struct stat info {};
    ::stat(h.config().c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    auto settings = load_agent_skill_settings(h.homes);
    ASSERT_TRUE(settings.codex_disabled);
    // The entry names the SKILL.md, yet the set contains the skill's folder in canonical form, so
    // callers can ask by folder.
    EXPECT_TRUE(settings.codex_disabled->contains(fs::canonical(pdf)));
    // The orphan is reported as written in the file, with its "~", not as an expanded path.
    EXPECT_EQ(settings.orphan_codex_entries, (std::vector<std::string>{"~/.codex/skills/other"}));

    // Disabling again changes nothing; enabling removes exactly the added lines.
    ASSERT_TRUE(codex_config::set_enabled(h.homes, h.config(), pdf, false));
    EXPECT_EQ(read_file(h.config()), after);
    ASSERT_TRUE(codex_config::set_enabled(h.homes, h.config(), pdf, true));
    // The blank line put in front of the added entry goes with it, so switching off and on again
    // gives back the original bytes.
    EXPECT_EQ(read_file(h.config()), before);
}

TEST(CodexConfig, EntriesMatchedInEveryForm) {
    Homes h;
    auto pdf = h.skill("pdf");
    // Two entries name the same skill: one by folder, with "~", a comment and an extra key, the
    // other by file in a literal string with different letter case and no `enabled`. The third has
    // a path that is not a string and so matches no skill.
    write_file(h.config(),
          "[skills]\n\n[[skills.config]]\npath = \"~/.codex/skills/pdf\"\nenabled = true # was on\nnote = \"x\"\n\n"
          "[[skills.config]]\npath = '" + (pdf / "skill.MD").string() + "'\n\n[[skills.config]]\npath = 5\n");
    ASSERT_TRUE(codex_config::set_enabled(h.homes, h.config(), pdf, false));
    // The first match named the folder, which Codex never matches: it now names the SKILL.md.
    EXPECT_EQ(read_file(h.config()),
              "[skills]\n\n[[skills.config]]\npath = \"" + (pdf / "SKILL.md").string() +
                  "\"\nenabled = false # was on\nnote = \"x\"\n\n"
                  "[[skills.config]]\npath = 5\n");
    ASSERT_TRUE(codex_config::set_enabled(h.homes, h.config(), pdf, true));
    // Enabling removes the whole entry, including its extra key, instead of writing enabled =
    // true. [skills] stays because another entry is left.
    EXPECT_EQ(read_file(h.config()), "[skills]\n\n[[skills.config]]\npath = 5\n");
    EXPECT_TRUE(python_parses(h.config()));

    write_file(h.config(), "[skills]\n[[skills.config]]\npath = \"~/.codex/skills/pdf\"\nenabled = false\n");
    ASSERT_TRUE(codex_config::set_enabled(h.homes, h.config(), pdf, true));
    EXPECT_EQ(read_file(h.config()), "") << "the last entry and an empty [skills] go";
    // The file is emptied, not deleted.
    EXPECT_TRUE(fs::exists(h.config()));

    // An old folder-form entry that is already off, switched off again, takes the file form; one that
    // already names the SKILL.md (in any form) is left as written.
    struct Case {
        std::string written;
        std::string expected;
    };
    // The expected form: the SKILL.md's full path in a double-quoted string, whatever quoting the
    // old entry used.
    const std::string file_form = "path = \"" + (pdf / "SKILL.md").string() + "\"";
    // In the first case only the path value changes and the comment behind it stays. The second
    // has no `enabled`, so that line is added to switch the skill off. The third already names the
    // file, and its "~" is not expanded.
    for (const auto& c : std::vector<Case>{
             {"[[skills.config]]\npath = \"~/.codex/skills/pdf\"  # old\nenabled = false\n",
              "[[skills.config]]\n" + file_form + "  # old\nenabled = false\n"},
             {"[[skills.config]]\npath = '" + pdf.string() + "'\n", "[[skills.config]]\n" + file_form + "\nenabled = false\n"},
             {"[[skills.config]]\npath = \"~/.codex/skills/pdf/SKILL.md\"\nenabled = false\n",
              "[[skills.config]]\npath = \"~/.codex/skills/pdf/SKILL.md\"\nenabled = false\n"},
         }) {
        SCOPED_TRACE(c.written);
        write_file(h.config(), c.written);
        ASSERT_TRUE(codex_config::set_enabled(h.homes, h.config(), pdf, false));
        EXPECT_EQ(read_file(h.config()), c.expected);
        auto settings = load_agent_skill_settings(h.homes);
        ASSERT_TRUE(settings.codex_disabled);
        // Here the set is asked for the SKILL.md itself; an earlier test asks for the folder after
        // the same kind of entry. Both lookups have to work.
        EXPECT_TRUE(settings.codex_disabled->contains(fs::canonical(pdf / "SKILL.md")));
    }
}

// An entry names the skill when its path has the same components: both slashes separate, empty and
// "." components do not count, and ".." is a component like any other (it is not folded away by text).
TEST(CodexConfig, EntryPathsComparedByTheirComponents) {
    Homes h;
    auto pdf = h.skill("pdf");
    const std::string skills = pdf.parent_path().string();
    std::string backslashed = (pdf / "SKILL.md").string();
    std::ranges::replace(backslashed, '/', '\\');
    struct Case {
        std::string path;
        bool names_the_skill;
    };
    // For example, skills//pdf/./SKILL.md loses an empty and a "." component and ends in skills,
    // pdf, SKILL.md, which matches. skills/MISSING/../pdf/SKILL.md keeps both MISSING and "..", so
    // it has two components too many, although plain text folding would make the two equal.
    for (const auto& c : std::vector<Case>{
             {(pdf / "SKILL.md").string(), true},
             {skills + "//pdf/./SKILL.md", true},
             {"~/.codex/skills/pdf/SKILL.md", true},
             {backslashed, true},
             {skills + "/MISSING/../pdf/SKILL.md", false},
             {skills + "/pdf/MISSING/../SKILL.md", false},
             {skills + "/MISSING/../pdf", false},
             {skills + "/pdf/SKILL.md/..", false},
         }) {
        SCOPED_TRACE(c.path);
        // Single quotes make a TOML literal string, in which backslashes are not escapes, so the
        // backslashed path reaches the reader unchanged.
        const std::string entry = "[[skills.config]]\npath = '" + c.path + "'\nenabled = false\n";
        write_file(h.config(), entry);
        ASSERT_TRUE(codex_config::set_enabled(h.homes, h.config(), pdf, true));
        // Enabling removes a matching entry, and as it was the only content the file ends up
        // empty. An entry that does not match leaves the file as written.
        EXPECT_EQ(read_file(h.config()), c.names_the_skill ? "" : entry);
        // Switched off, a skill named by the entry keeps one of the two entries; otherwise both stay and
        // an entry is added.
        write_file(h.config(), entry + entry);
        ASSERT_TRUE(codex_config::set_enabled(h.homes, h.config(), pdf, false));
        const std::string after = read_file(h.config());
        std::size_t entries = 0;
        // Counts the headers; searching on from one past each hit moves the loop forward until
        // nothing is found.
        for (std::size_t at = after.find("[[skills.config]]"); at != std::string::npos; at = after.find("[[skills.config]]", at + 1))
            ++entries;
        // With a match, two equal entries shrink to one. Without one, both stay and the new entry
        // makes three.
        EXPECT_EQ(entries, c.names_the_skill ? 1u : 3u) << after;
        if (!c.names_the_skill) {
            EXPECT_TRUE(after.starts_with(entry + entry)) << after;
        }
    }
}

TEST(CodexConfig, MissingFileAndRefusedShapes) {
    Homes h;
    auto pdf = h.skill("pdf");
    // Enabling a skill that no file switches off needs no entry, so no file is made. Disabling
    // then creates it, without the leading blank line that separates an entry from earlier text.
    ASSERT_TRUE(codex_config::set_enabled(h.homes, h.config(), pdf, true));
    EXPECT_FALSE(fs::exists(h.config()));
    ASSERT_TRUE(codex_config::set_enabled(h.homes, h.config(), pdf, false));
    EXPECT_EQ(read_file(h.config()), fmt::format("[[skills.config]]\npath = \"{}\"\nenabled = false\n", (pdf / "SKILL.md").string()));
    // There was no earlier content to back up.
    EXPECT_FALSE(fs::exists(safe_io::backup_path_for(h.config())));

    // The editor handles entries written as [[skills.config]] tables. An inline table, a plain
    // array, a `skills` that is no table and text that is not TOML are all refused, even though
    // enabling pdf might have needed no change.
    for (std::string_view shape : {"skills = { config = [ { path = \"x\", enabled = false } ] }\n",
                                   "[skills]\nconfig = []\n", "skills = 3\n", "not toml = = 1\n"}) {
        SCOPED_TRACE(shape);
        write_file(h.config(), shape);
        auto refused = codex_config::set_enabled(h.homes, h.config(), pdf, true);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_message(), "invalid: config-unparseable");
        EXPECT_EQ(read_file(h.config()), shape);
    }
    write_file(h.config(), "not toml = = 1\n");
    // An unreadable config gives no set at all, which callers can tell apart from a set that is
    // empty because nothing is switched off.
    EXPECT_FALSE(load_agent_skill_settings(h.homes).codex_disabled);
    // The reader accepts what the editor refuses: the inline form is valid TOML, so the set is
    // present, but this entry adds nothing to it.
    write_file(h.config(), "skills = { config = [ { path = \"~/.codex/skills/pdf\", enabled = false } ] }\n");
    auto inline_form = load_agent_skill_settings(h.homes);
    ASSERT_TRUE(inline_form.codex_disabled);
    EXPECT_TRUE(inline_form.codex_disabled->empty());
}

TEST(CodexConfig, RemoveEntriesOfVanishedSkills) {
    Homes h;
    auto kept = h.skill("kept");
    // A skill folder without a SKILL.md, to find out what counts as vanished.
    fs::create_directories(h.homes.codex / "skills" / "bare");
    write_file(h.config(),
          "[[skills.config]]\npath = \"~/.codex/skills/gone\"\nenabled = false\n\n[[skills.config]]\npath = \"~/.codex/skills/bare\"\n\n"
          "[[skills.config]]\npath = \"~/.codex/skills/bare/SKILL.md\"\n\n[[skills.config]]\npath = \"" + kept.string() + "\"\n");
    auto removed = codex_config::remove_entries(h.homes, h.config());
    ASSERT_TRUE(removed);
    // Only the entry whose folder is missing goes. Both entries for "bare" stay, even the one
    // naming a SKILL.md that does not exist, because the folder is there. The paths come back as
    // they were written.
    EXPECT_EQ(*removed, (std::vector<std::string>{"~/.codex/skills/gone"}));
    EXPECT_EQ(read_file(h.config()).find("gone"), std::string::npos);
    EXPECT_NE(read_file(h.config()).find("bare/SKILL.md"), std::string::npos);
    // The reader's idea of an orphan has to agree with what remove_entries takes out, or some
    // would still be reported after the cleanup.
    EXPECT_TRUE(load_agent_skill_settings(h.homes).orphan_codex_entries.empty());
}

// All tools are switched on, so an empty list of roots in the tests below cannot come from a
// disabled tool.
std::vector<model::AgentTool> every_builtin_tool() {
    std::vector<model::AgentTool> tools;
    for (std::string id : {"claude", "codex", "gemini", "opencode"}) {
        model::AgentTool tool;
        tool.id = tool.name = id;
        tool.enabled = true;
        tools.push_back(std::move(tool));
    }
    return tools;
}

TEST(AgentHomesFolders, UnknownHomeGivesNoRootAndNoFolder) {
    struct Case {
        std::optional<std::string> variable;
        std::optional<std::string> account;
        fs::path home;
    };
    // The variable wins over the account's folder, and an empty variable counts as unset: "" with
    // account /home/a gives /home/a. The bytes FF FE are not valid UTF-8 and are not taken as a
    // folder. With neither source usable the result is an empty path.
    for (const auto& c : std::vector<Case>{{std::nullopt, std::nullopt, ""},
                                           {"", std::nullopt, ""},
                                           {"\xff\xfe", std::nullopt, ""},
                                           {"", "/home/a", "/home/a"},
                                           {std::nullopt, "", ""},
                                           {"/home/b", "/home/a", "/home/b"}}) {
        EXPECT_EQ(os::home_folder_from(c.variable, c.account), c.home) << c.variable.value_or("(unset)");
    }
    // Without a home there is no default Codex folder, so the result is empty and not a relative
    // ".codex". An explicit folder needs no home, as the last of these checks shows.
    EXPECT_EQ(os::codex_folder_from(std::nullopt, ""), fs::path());
    EXPECT_EQ(os::codex_folder_from("", "/home/a"), fs::path("/home/a/.codex"));
    EXPECT_EQ(os::codex_folder_from("/srv/codex", "/home/a"), fs::path("/srv/codex"));
    EXPECT_EQ(os::codex_folder_from("/srv/codex", ""), fs::path("/srv/codex"));

    // Joining an empty path with "skills" would give a relative path, which points into the
    // working directory. So every folder has to stay empty, and the extra "~/skills" entry, whose
    // "~" has nothing to stand for, must not produce a root either.
    auto homes = AgentHomes::make("", {{.agent_id = "cursor", .path = "~/skills", .label = std::nullopt}});
    for (const fs::path* folder : {&homes.claude, &homes.codex, &homes.agents, &homes.gemini, &homes.config}) {
        EXPECT_TRUE(folder->empty()) << *folder;
    }
    EXPECT_TRUE(list_roots(every_builtin_tool(), homes).empty());
    auto settings = load_agent_skill_settings(homes);
    // With no Codex folder known, the set is present and empty, the same as for a config file that
    // does not exist.
    EXPECT_TRUE(settings.codex_disabled && settings.codex_disabled->empty());
}

TEST(AgentHomesFolders, CodexFolderElsewhereHoldsItsRootsAndSwitches) {
    TempDir dir;
    fs::path codex = dir.path() / "codex-home";
    // The third argument places the Codex folder outside the home, so the checks below can tell
    // whether a path was derived from the home instead.
    auto homes = AgentHomes::make(dir.path() / "home", {}, codex);
    fs::create_directories(codex / "skills" / "pdf");
    write_file(codex / "skills" / "pdf" / "SKILL.md", "---\nname: pdf\n---\n");
    std::vector<std::string> codex_roots;
    for (const auto& root : list_roots(every_builtin_tool(), homes)) {
        if (root.agent_id == "codex") codex_roots.push_back(root.id + " " + root.path);
    }
    // Exactly one root for Codex: the default place under the home must not be listed beside it.
    EXPECT_EQ(codex_roots, (std::vector<std::string>{"codex:user " + (codex / "skills").string()}));

    ASSERT_TRUE(codex_config::set_enabled(homes, homes.codex / "config.toml", codex / "skills" / "pdf", false));
    EXPECT_EQ(read_file(codex / "config.toml"),
              fmt::format("[[skills.config]]\npath = \"{}\"\nenabled = false\n", (codex / "skills" / "pdf" / "SKILL.md").string()));
    // Neither listing the roots nor the edit may create the default folder on the side.
    EXPECT_FALSE(fs::exists(dir.path() / "home" / ".codex"));
    auto settings = load_agent_skill_settings(homes);
    ASSERT_TRUE(settings.codex_disabled);
    EXPECT_TRUE(settings.codex_disabled->contains(fs::canonical(codex / "skills" / "pdf")));
}

TEST(AgentSettingsReader, ClaudePart) {
    Homes h;
    // Nothing has been written yet: missing files count as readable and empty, so both parts hold
    // a value.
    auto none = load_agent_skill_settings(h.homes);
    ASSERT_TRUE(none.claude_overrides && none.codex_disabled);
    EXPECT_TRUE(none.claude_overrides->empty());
    // The number given for xlsx is not a mode name. That one entry is skipped while the other two
    // are still read.
    write_file(h.settings(), "{\"skillOverrides\": {\"pdf\": \"off\", \"docx\": \"name-only\", \"xlsx\": 3}}");
    auto read_back = load_agent_skill_settings(h.homes);
    EXPECT_EQ(*read_back.claude_overrides, (std::map<std::string, std::string>{{"docx", "name-only"}, {"pdf", "off"}}));
    write_file(h.settings(), "{");
    EXPECT_FALSE(load_agent_skill_settings(h.homes).claude_overrides);
    // An empty file gives no overrides at all, as broken JSON does. Only a missing file means
    // "none set".
    write_file(h.settings(), "");
    EXPECT_FALSE(load_agent_skill_settings(h.homes).claude_overrides);
}

}  // namespace
}  // namespace corvexa::skills
