// The agent integrations against a private home folder: the entries written into each agent's
// configuration, byte for byte; other entries, comments and modes kept; refusals; the skill file;
// the status rows; the command-line runner.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "mcp/agent_config.h"
#include "mcp/approval.h"
#include "mcp/integrations.h"
#include "mcp/subagents_skill.h"
#include "support/app_fixture.h"
#include "support/process_test_support.h"
#include "support/test_files.h"

namespace corvexa::mcp::integrations {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using Kind = EntryState::Kind;

// The mode is set with chmod after the text is written, so the file ends up with exactly these
// permission bits whatever the process umask is. Tests that check a kept mode pass 0600, which
// differs from the default here. Writing to an existing path replaces its text, and tests use that
// to put one file through several states.
void write(const fs::path& path, std::string_view text, mode_t mode = 0644) {
    testing::write_file(path, text);
    ::chmod(path.c_str(), mode);
}

using testing::file_mode;
using testing::read_file;
// A variable in this namespace, so an unqualified read(path) finds it and not the POSIX read that
// unistd.h declares. Being an object and not an overload set, it hides the outer name completely.
auto read = [](const fs::path& path) { return read_file(path); };
auto mode_of = [](const fs::path& path) { return file_mode(path); };

// A path that a shell would split, expand or execute if it ever saw it as text.
const fs::path kExe = "/opt/Cor vexa/it's \"$(touch pwned)\"/corvexa";

// What the fake command-line runner has seen and what it should reply. The runner and the test
// hold the same instance, so a test can set or change the answer after the context has been built
// and read the recorded calls afterwards.
struct Runs {
    // One element per call, in call order, each holding the full argument vector. Tests compare it
    // to prove which programs would have been started and in what order.
    std::vector<std::vector<std::string>> argv;
    // Answers by program word; a missing word answers code 127.
    std::function<Result<AgentCliOutput>(const std::vector<std::string>&)> answer;
};

// A complete integration environment under one temporary folder, with no real agent program behind
// it. The order of the members matters: C++ initialises them as declared, and workspace, runs and
// context are built from the ones above them.
struct Home {
    TempDir dir;
    fs::path workspace = dir.path() / "data" / "workspace";
    // Shared ownership lets the runner keep the record alive independently of this struct, so a
    // copied context still has a valid place to record to.
    std::shared_ptr<Runs> runs = std::make_shared<Runs>();
    // The runner stays empty here because it has to capture runs; the constructor fills it in.
    // Everything else matches what relay() and endpoint() use, so entries written through install
    // and entries written directly by a test are the same.
    IntegrationContext context{.homes = skills::AgentHomes::make(dir.path() / "home", {}),
                               .exe = kExe,
                               .workspace = workspace,
                               .runner = {}};
    Home() {
        // Only the home folder itself is created. The folders of the agents are absent at first,
        // which is why a status check on a fresh Home can report that an agent is missing.
        fs::create_directories(context.homes.home);
        // A local copy of the pointer, so that the lambda captures the record itself and not
        // `this`.
        auto recorded = runs;
        // The time limit is ignored, since nothing is started that could run long. The call is
        // recorded before an answer is chosen, so calls answered with a failure show up in argv as
        // well.
        context.runner = [recorded](const std::vector<std::string>& argv, std::chrono::milliseconds) {
            recorded->argv.push_back(argv);
            if (recorded->answer) return recorded->answer(argv);
            // 127 is the code a shell gives for a command it cannot find, so without an answer
            // function each agent program looks as if it were not installed.
            return Result<AgentCliOutput>(AgentCliOutput{.stdout_text = "", .stderr_text = "", .code = 127});
        };
    }
    fs::path file(std::string_view rel) const { return context.homes.home / rel; }
    // Built from the same program path and workspace as context. A relay from here therefore
    // compares as current against an entry that install(…, context) wrote.
    RelayEntry relay() const { return relay_entry(kExe, workspace); }
    // The path expected as the third relay argument, after "mcp" and "--endpoint-file". It is put
    // together here independently of relay_entry, so a change of location in the code under test
    // makes the byte comparisons fail.
    std::string endpoint() const { return (workspace / "mcp" / "endpoint.json").string(); }
};

// ---- the files written ----

TEST(AgentConfig, NewFilesHoldExactlyTheEntry) {
    Home h;
    const std::string exe = kExe.string();
    // JSON quoting also serves for the Codex file, because a TOML basic string escapes double
    // quotes and backslashes the same way. The part `it's "$(touch` of the program path becomes
    // `it's \"$(touch`, with the apostrophe left alone.
    auto json_text = [](const std::string& s) { return model::Json(s).dump(); };
    struct Case {
        IntegrationAgent agent;
        std::string expected;
    };
    // The units differ per agent: 600 for Codex is in seconds and 600000 for Gemini is in
    // milliseconds, both ten minutes, while OpenCode's 150000 is 150 seconds. In the JSON texts
    // each doubled brace is fmt's escape for a single one.
    std::vector<Case> cases{
        {IntegrationAgent::Codex,
         fmt::format("[mcp_servers.corvexa]\ncommand = {}\nargs = [\"mcp\", \"--endpoint-file\", {}]\n"
                     "env_vars = [\"CORVEXA_SESSION_TOKEN\", \"CORVEXA_SESSION_ID\"]\ntool_timeout_sec = 600\n",
                     json_text(exe), json_text(h.endpoint()))},
        {IntegrationAgent::Gemini,
         fmt::format("{{\n  \"mcpServers\": {{\n    \"corvexa\": {{\n      \"command\": {},\n      \"args\": [\n"
                     "        \"mcp\",\n        \"--endpoint-file\",\n        {}\n      ],\n      \"timeout\": 600000\n"
                     "    }}\n  }}\n}}\n",
                     json_text(exe), json_text(h.endpoint()))},
        {IntegrationAgent::OpenCode,
         fmt::format("{{\n  \"mcp\": {{\n    \"corvexa\": {{\n      \"type\": \"local\",\n      \"command\": [\n"
                     "        {},\n        \"mcp\",\n        \"--endpoint-file\",\n        {}\n      ],\n"
                     "      \"enabled\": true,\n      \"timeout\": 150000\n    }}\n  }}\n}}\n",
                     json_text(exe), json_text(h.endpoint()))},
    };
    // The cases share one Home without disturbing each other, since each agent has its own
    // configuration path and skill folder.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(agent_id(c.agent)));
        auto installed = install(c.agent, h.context);
        // ASSERT and not EXPECT, because the lines below dereference the result; going on after an
        // error would read a value that is not there.
        ASSERT_TRUE(installed) << installed.error();
        auto path = config_path(c.agent, h.context.homes);
        EXPECT_EQ(read(path), c.expected);
        EXPECT_FALSE(fs::exists(skills::safe_io::backup_path_for(path)));  // nothing to back up
        EXPECT_EQ(installed->mcp, McpInstallState::Installed);
        EXPECT_EQ(installed->skill, SkillInstallState::Installed);
        EXPECT_EQ(read(skill_dir(c.agent, h.context.homes) / "SKILL.md"), subagents_skill_md());
    }
}

// Takes one file per agent through install, a repeated install and remove. The JSON originals
// already have their server section with another server in it, so a removal can restore them
// exactly; a section that the install had to create would stay behind as an empty object.
TEST(AgentConfig, ExistingFilesKeepTheirOtherContentAndComeBackOnRemove) {
    struct Case {
        IntegrationAgent agent;
        std::string original;
        std::vector<std::string> kept;  // texts that must survive the install
    };
    // For Codex the whole original must reappear as one unbroken text, since the new table is
    // added after it. For the JSON agents the kept text includes the comma after the last existing
    // server, which shows that the new entry is inserted behind it and the others are not
    // reordered.
    std::vector<Case> cases{
        {IntegrationAgent::Codex,
         "# my settings\nmodel = \"o3\"   # the good one\n\n[mcp_servers.docs]\ncommand = 'docs-server'\n"
         "args = [\n  \"--fast\",\n]\n\n[profiles.work]\nmodel = \"gpt\"\n",
         {"# my settings\nmodel = \"o3\"   # the good one\n\n[mcp_servers.docs]\ncommand = 'docs-server'\n"
          "args = [\n  \"--fast\",\n]\n\n[profiles.work]\nmodel = \"gpt\"\n"}},
        {IntegrationAgent::Gemini,
         "{\n  \"theme\": \"dark\",\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"x\"\n    }\n  },\n"
         "  \"zeta\": [\n    1,\n    2\n  ]\n}\n",
         {"\"theme\": \"dark\",\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"x\"\n    },\n    \"corvexa\""}},
        {IntegrationAgent::OpenCode,
         "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"mcp\": {\n    \"a\": {\n      \"type\": \"remote\"\n"
         "    }\n  }\n}\n",
         {"\"$schema\": \"https://opencode.ai/config.json\",\n  \"mcp\": {\n    \"a\": {\n      \"type\": \"remote\"\n    },\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(agent_id(c.agent)));
        Home h;
        auto path = config_path(c.agent, h.context.homes);
        // A mode other than the helper's default, so an edit that replaced the file with a newly
        // created one of ordinary mode would be noticed below.
        write(path, c.original, 0600);
        auto installed = install(c.agent, h.context);
        ASSERT_TRUE(installed) << installed.error();
        auto after = read(path);
        for (const auto& text : c.kept) EXPECT_NE(after.find(text), std::string::npos) << after;
        EXPECT_EQ(mode_of(path), 0600u);
        // The backup must hold the text from before the edit and be no more readable than the
        // original: a wider mode on the copy would expose settings that the user had restricted to
        // themselves.
        EXPECT_EQ(read(skills::safe_io::backup_path_for(path)), c.original);
        EXPECT_EQ(mode_of(skills::safe_io::backup_path_for(path)), 0600u);
        EXPECT_EQ(registration_state_uncached(c.agent, h.context).kind, Kind::Installed);

        // A second install finds everything current and leaves the file alone.
        auto stamp = skills::safe_io::stat_stamp(path);
        ASSERT_TRUE(install(c.agent, h.context));
        // Equal text alone would also pass if the same bytes were written again. The comparison of
        // stamps on the next line is what shows that the file was not touched.
        EXPECT_EQ(read(path), after);
        EXPECT_EQ(skills::safe_io::stat_stamp(path), stamp);

        auto removed = remove(c.agent, h.context);
        ASSERT_TRUE(removed) << removed.error();
        EXPECT_EQ(read(path), c.original);
        EXPECT_EQ(mode_of(path), 0600u);
        EXPECT_FALSE(fs::exists(skill_dir(c.agent, h.context.homes)));
        EXPECT_EQ(removed->mcp, McpInstallState::NotInstalled);  // the agent folder exists
        EXPECT_EQ(removed->skill, SkillInstallState::NotInstalled);
    }
}

// One path is put through a series of contents, each step overwriting the last. The steps check
// when nothing is written, which bytes of an outdated table change, and how much a removal takes.
TEST(AgentConfig, CodexEntryIsEditedInPlace) {
    Home h;
    auto relay = h.relay();
    auto path = h.file(".codex/config.toml");
    auto values = fmt::format("command = {}\nargs = [\"mcp\", \"--endpoint-file\", {}]\n"
                              "env_vars = [\"CORVEXA_SESSION_TOKEN\", \"CORVEXA_SESSION_ID\"]\ntool_timeout_sec = 600\n",
                              model::Json(relay.command).dump(), model::Json(relay.args[2]).dump());
    // Current values and a key of the user's own: nothing to write.
    std::string current = "[mcp_servers.corvexa]\n" + values + "startup_timeout_sec = 30 # mine\n";
    // The extra startup_timeout_sec key and its comment belong to the user. They must not make the
    // entry count as outdated, because only the keys the relay needs are compared.
    write(path, current);
    auto stamp = skills::safe_io::stat_stamp(path);
    ASSERT_TRUE(write_codex_entry(path, relay));
    EXPECT_EQ(read(path), current);
    EXPECT_EQ(skills::safe_io::stat_stamp(path), stamp);

    // The same without its final line feed is current too: the file is left without one.
    write(path, current.substr(0, current.size() - 1));
    // The stamp has to be taken again, since the test itself has just rewritten the file.
    stamp = skills::safe_io::stat_stamp(path);
    ASSERT_TRUE(write_codex_entry(path, relay));
    EXPECT_EQ(read(path), current.substr(0, current.size() - 1));
    EXPECT_EQ(skills::safe_io::stat_stamp(path), stamp);

    // An outdated command changes in place; its comment and the keys around it stay; missing keys
    // follow the table's last key, before the next table.
    write(path, "[mcp_servers.corvexa]\ncommand = \"/old/corvexa\"  # moved\nenabled = true\n\n[other]\nx = 1\n");
    EXPECT_EQ(toml_entry_state(path, relay).kind, Kind::Stale);
    ASSERT_TRUE(write_codex_entry(path, relay));
    // Only the value of command is exchanged, so the two blanks and the comment behind it survive.
    // args, env_vars and tool_timeout_sec were missing and land after `enabled = true`, ahead of
    // the blank line, so that they still belong to this table and not to [other].
    EXPECT_EQ(read(path), fmt::format("[mcp_servers.corvexa]\ncommand = {}  # moved\nenabled = true\n"
                                      "args = [\"mcp\", \"--endpoint-file\", {}]\n"
                                      "env_vars = [\"CORVEXA_SESSION_TOKEN\", \"CORVEXA_SESSION_ID\"]\ntool_timeout_sec = 600\n"
                                      "\n[other]\nx = 1\n",
                                      model::Json(relay.command).dump(), model::Json(relay.args[2]).dump()));
    EXPECT_EQ(toml_entry_state(path, relay).kind, Kind::Installed);

    // Removal takes the table with its own sub-table and leaves mcp_servers' header.
    write(path, "[mcp_servers]\n\n[mcp_servers.corvexa]\ncommand = \"x\"\n\n[mcp_servers.corvexa.env]\nA = \"1\"\n\n[b]\ny = 2\n");
    // The env sub-table has to go too: left behind, its header alone would still define
    // mcp_servers.corvexa. One blank line remains between [mcp_servers] and [b], so the gaps
    // around the removed tables do not pile up.
    ASSERT_TRUE(remove_codex_entry(path));
    EXPECT_EQ(read(path), "[mcp_servers]\n\n[b]\ny = 2\n");
    // An entry written inline under [mcp_servers] goes with its line.
    write(path, "[mcp_servers]\ncorvexa = { command = \"x\" }\nother = { command = \"y\" }\n");
    // Removal can handle an inline entry because it drops the whole line. Writing into the same
    // form is refused, as FilesThatCannotBeEditedSafelyAreRefused checks, so the two operations
    // accept different sets of files.
    ASSERT_TRUE(remove_codex_entry(path));
    EXPECT_EQ(read(path), "[mcp_servers]\nother = { command = \"y\" }\n");
    // A missing file stays missing.
    fs::remove(path);
    // Removing from a file that does not exist succeeds and must not create an empty one as a side
    // effect.
    ASSERT_TRUE(remove_codex_entry(path));
    EXPECT_FALSE(fs::exists(path));
}

// Tables of other shapes: removal takes the entry out of an inline mcp_servers table, and an entry
// written with dotted keys is a table that an install edits in place; every other byte stays.
TEST(AgentConfig, CodexEntriesInInlineAndDottedTables) {
    Home h;
    auto relay = h.relay();
    auto path = h.file(".codex/config.toml");
    const std::string command = model::Json(relay.command).dump();
    const std::string args = fmt::format("[\"mcp\", \"--endpoint-file\", {}]", model::Json(relay.args[2]).dump());
    const std::string env = "[\"CORVEXA_SESSION_TOKEN\", \"CORVEXA_SESSION_ID\"]";
    // The lines an install adds, each with the given prefix, so one helper covers every spelling
    // of the table. The prefix `  corvexa.` gives `  corvexa.args = …` with the user's
    // indentation, and an empty prefix gives the plain keys under a header.
    auto keys = [&](std::string_view prefix) {
        return fmt::format("{0}args = {1}\n{0}env_vars = {2}\n{0}tool_timeout_sec = 600\n", prefix, args, env);
    };
    // `install` picks the operation: true writes the entry, false removes it. `after` is the
    // complete expected file, so a stray comma, blank or line break anywhere fails the case.
    struct Case {
        const char* name;
        bool install;
        std::string before;
        std::string after;
    };
    // Taking an entry out of an inline table must also take exactly one comma: the one after it
    // when it comes first, the one before it when it is last, and none when it is alone, leaving
    // `{}`. The string "}" inside args must not be taken for the end of the table. With dotted
    // keys several items make up one entry, and all of them go. In the repaired case the new keys
    // follow `corvexa.enabled`, the entry's last line, and not the unrelated `other.command` above
    // it.
    const std::vector<Case> cases{
        {"inline, first of two", false,
         "# mine\nmcp_servers = { corvexa = { command = \"x\" }, other = { command = \"y\" } } # keep\n\n[b]\ny = 2\n",
         "# mine\nmcp_servers = { other = { command = \"y\" } } # keep\n\n[b]\ny = 2\n"},
        {"inline, last of two", false, "mcp_servers = { a = { command = \"y\" }, corvexa = { args = [\"1\", \"}\"] } }\n",
         "mcp_servers = { a = { command = \"y\" } }\n"},
        {"inline, alone", false, "mcp_servers = { corvexa = { command = \"x\" } }\nz = 1\n", "mcp_servers = {}\nz = 1\n"},
        {"inline, dotted between two", false,
         "mcp_servers = { a = {}, corvexa.command = \"x\", corvexa.args = [], b = { c = 1 } }\n",
         "mcp_servers = { a = {}, b = { c = 1 } }\n"},
        {"inline, the two last", false, "mcp_servers = {a={},corvexa.command=\"x\",corvexa.args=[]}\n", "mcp_servers = {a={}}\n"},
        {"dotted under [mcp_servers], removed", false,
         "[mcp_servers]\ncorvexa.command = \"x\" # old\nother.command = \"y\"\ncorvexa.args = []\n",
         "[mcp_servers]\nother.command = \"y\"\n"},
        {"dotted under [mcp_servers], repaired", true,
         "[mcp_servers]\n# the relay\n  corvexa.command = \"/old\"  # moved\nother.command = \"y\"\n  corvexa.enabled = true\n\n[b]\ny = 2\n",
         fmt::format("[mcp_servers]\n# the relay\n  corvexa.command = {}  # moved\nother.command = \"y\"\n  corvexa.enabled = true\n{}\n"
                     "[b]\ny = 2\n", command, keys("  corvexa."))},
        {"dotted from the top", true, "top = 1\nmcp_servers.corvexa.command = \"/old\"\n",
         fmt::format("top = 1\nmcp_servers.corvexa.command = {}\n{}", command, keys("mcp_servers.corvexa."))},
        {"named only by a sub-table", true, "[mcp_servers.corvexa.env]\nA = \"1\"\n",
         fmt::format("[mcp_servers.corvexa.env]\nA = \"1\"\n\n[mcp_servers.corvexa]\ncommand = {}\n{}", command, keys(""))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(path, c.before);
        auto done = c.install ? write_codex_entry(path, relay) : remove_codex_entry(path);
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(read(path), c.after);
        // Checks the result through the reader as well as byte for byte, so the text is shown to
        // be valid TOML that means what was intended.
        EXPECT_EQ(toml_entry_state(path, relay).kind, c.install ? Kind::Installed : Kind::NotInstalled);
        // Only the install cases go on, to show that a second write recognises dotted keys as its
        // own entry and does not add a duplicate.
        if (!c.install) continue;
        auto stamp = skills::safe_io::stat_stamp(path);
        ASSERT_TRUE(write_codex_entry(path, relay));
        EXPECT_EQ(skills::safe_io::stat_stamp(path), stamp) << "a current entry is not written again";
    }
}

// Remove takes the entry's header and key lines only: a comment the user wrote after the entry
// (directly above a table of theirs, or as the file's last line) stays where it stands.
TEST(AgentConfig, CodexRemovalKeepsTheUsersComments) {
    Home h;
    auto relay = h.relay();
    auto path = h.file(".codex/config.toml");
    struct Case {
        const char* name;
        std::string before;  // the user's file before the install
        std::string added;   // what the user writes after it, below the entry
        std::string after;   // the file once the entry is removed
    };
    // An install into the one-line file puts a blank line and then the table after `model`. In the
    // first case the user adds another blank line, the note and their table; removal leaves one
    // blank line, not two. In the second case the note follows the keys directly, and the blank
    // line set by the install remains above it. In the last case nothing came before the entry, so
    // the blank line above the note goes as well and the file starts with `# my note`.
    const std::vector<Case> cases{
        {"a comment directly above a table of the user's", "model = \"o3\"\n", "\n# my note\n[mine]\na = 1\n",
         "model = \"o3\"\n\n# my note\n[mine]\na = 1\n"},
        {"a comment as the file's last line", "model = \"o3\"\n", "# my note\n", "model = \"o3\"\n\n# my note\n"},
        {"a comment below the entry, apart from the table after it", "model = \"o3\"\n",
         "# my note\n\n[mine]\na = 1\n", "model = \"o3\"\n\n# my note\n\n[mine]\na = 1\n"},
        {"a comment without a final line break", "", "\n# my note", "# my note"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without a file. An empty `before` therefore means that the install
        // creates the file, which is different from editing an existing empty one.
        fs::remove(path);
        if (!c.before.empty()) write(path, c.before);
        ASSERT_TRUE(write_codex_entry(path, relay));
        // Appends below the freshly written entry, so the added text directly follows its last key
        // line, where a comment could be mistaken for part of the table.
        write(path, read(path) + c.added);
        ASSERT_EQ(toml_entry_state(path, relay).kind, Kind::Installed);
        auto removed = remove_codex_entry(path);
        ASSERT_TRUE(removed) << removed.error();
        EXPECT_EQ(read(path), c.after);
        EXPECT_EQ(toml_entry_state(path, relay).kind, Kind::NotInstalled);
    }
}

// Codex ends a tool call at the entry's `tool_timeout_sec`: one shorter than an approval may wait
// (or not a number) makes the entry stale, and Repair writes Corvexa's own; without the key Codex's
// default holds and the entry is current.
TEST(AgentConfig, CodexEntryWithATimeOutShorterThanAnApprovalIsStale) {
    Home h;
    auto relay = h.relay();
    auto path = h.file(".codex/config.toml");
    // env_vars is left out on purpose of the comparison: the cases below still expect Installed,
    // so the state check does not depend on that key. The time-out line is appended per case and
    // is the only thing that varies.
    const std::string keys = fmt::format("[mcp_servers.corvexa]\ncommand = {}\nargs = [\"mcp\", \"--endpoint-file\", {}]\n",
                                         model::Json(relay.command).dump(), model::Json(relay.args[2]).dump());
    // Taken from the approval gate itself, so the cases at the limit move along if the waiting
    // time is changed.
    const auto approval = std::chrono::duration_cast<std::chrono::seconds>(ApprovalGate::kDecisionTimeout).count();
    struct Case {
        std::string line;  // the time-out line, if any
        Kind state;
        std::string detail;  // of a stale entry: the time-out, since location and endpoint are right
    };
    // The wording expected for a number that is too small. The figure is passed as text because it
    // has to appear as the user wrote it, including a fraction or a minus sign.
    const auto shorter = [](std::string_view seconds) {
        return fmt::format("Its approval time-out of {} s is shorter than an approval can take; Repair to update.", seconds);
    };
    const auto not_a_number = [](std::string_view written) {
        return fmt::format("Its approval time-out ({}) is not a number of seconds; Repair to update.", written);
    };
    // The limit is inclusive: with a wait of 120 s, 120 is current while 119.5 is stale, so a
    // fraction must not be rounded up. A quoted "600" is a TOML string and not a number. nan is a
    // TOML float, but every ordering comparison with it is false, so a plain "shorter than" test
    // would let it through; it has to be caught separately.
    const std::vector<Case> cases{
        {"", Kind::Installed, ""},
        {"tool_timeout_sec = 600\n", Kind::Installed, ""},
        {fmt::format("tool_timeout_sec = {}\n", approval), Kind::Installed, ""},
        {fmt::format("tool_timeout_sec = {}.5\n", approval - 1), Kind::Stale, shorter(fmt::format("{}.5", approval - 1))},
        {"tool_timeout_sec = 30\n", Kind::Stale, shorter("30")},
        {"tool_timeout_sec = 5\n", Kind::Stale, shorter("5")},
        {"tool_timeout_sec = -600\n", Kind::Stale, shorter("-600")},
        {"tool_timeout_sec = \"600\"\n", Kind::Stale, not_a_number("'600'")},
        {"tool_timeout_sec = true\n", Kind::Stale, not_a_number("true")},
        {"tool_timeout_sec = nan\n", Kind::Stale, not_a_number("nan")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        write(path, keys + c.line);
        EXPECT_EQ(toml_entry_state(path, relay).kind, c.state);
        // The current entries are done here. The rest looks at the message shown for a stale one
        // and at its repair.
        if (c.state != Kind::Stale) continue;
        auto status_before = status(IntegrationAgent::Codex, h.context);
        EXPECT_EQ(status_before.mcp, McpInstallState::Stale);
        // Command and arguments are right in these entries, so the detail must name the time-out
        // and not the general text about another location or endpoint.
        EXPECT_EQ(status_before.detail, c.detail);
        ASSERT_TRUE(write_codex_entry(path, relay));
        const std::string repaired = read(path);
        // The search includes the key, the blanks and the line end, so neither `-600` nor the
        // quoted `"600"` from the cases can satisfy it.
        EXPECT_NE(repaired.find("tool_timeout_sec = 600\n"), std::string::npos) << repaired;
        EXPECT_EQ(toml_entry_state(path, relay).kind, Kind::Installed);
    }
}

// A file written with CRLF line endings keeps them in every line an install writes, whether it adds
// the whole table or the keys a table lacks; Remove gives back the file byte for byte.
TEST(AgentConfig, CodexEditsFollowTheFilesLineEnding) {
    Home h;
    auto relay = h.relay();
    auto path = h.file(".codex/config.toml");
    const std::string command = model::Json(relay.command).dump();
    const std::string keys = fmt::format(
        "args = [\"mcp\", \"--endpoint-file\", {}]\r\nenv_vars = [\"CORVEXA_SESSION_TOKEN\", \"CORVEXA_SESSION_ID\"]\r\n"
        "tool_timeout_sec = 600\r\n",
        model::Json(relay.args[2]).dump());
    struct Case {
        const char* name;
        std::string before;
        std::string after;
        // False where the table was already in the file before the install. Removal takes the
        // whole table, including what the user had there, so the original text cannot come back.
        bool removable;
    };
    // In the second case the file has no final line ending. The install has to end the line `x =
    // 1` before adding its table, and then leaves its own last line unended; substr drops the two
    // bytes of the final CRLF from the expected keys to match.
    const std::vector<Case> cases{
        {"a new table", "model = \"o3\"\r\n[tui]\r\nx = 1\r\n",
         fmt::format("model = \"o3\"\r\n[tui]\r\nx = 1\r\n\r\n[mcp_servers.corvexa]\r\ncommand = {}\r\n{}", command, keys),
         true},
        {"a new table after a last line without its ending, which the file keeps", "model = \"o3\"\r\nx = 1",
         fmt::format("model = \"o3\"\r\nx = 1\r\n\r\n[mcp_servers.corvexa]\r\ncommand = {}\r\n{}", command,
                     keys.substr(0, keys.size() - 2)),
         true},
        {"keys the table lacks", "[mcp_servers.corvexa]\r\ncommand = \"/old\"\r\n\r\n[b]\r\ny = 2\r\n",
         fmt::format("[mcp_servers.corvexa]\r\ncommand = {}\r\n{}\r\n[b]\r\ny = 2\r\n", command, keys), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(path, c.before);
        auto done = write_codex_entry(path, relay);
        ASSERT_TRUE(done) << done.error();
        const std::string written = read(path);
        EXPECT_EQ(written, c.after);
        // The comparison above already covers this, but on a long text its output makes a missing
        // carriage return hard to see. This loop names the byte at which it happened.
        for (std::size_t at = written.find('\n'); at != std::string::npos; at = written.find('\n', at + 1)) {
            EXPECT_TRUE(at > 0 && written[at - 1] == '\r') << "a bare line feed at byte " << at;
        }
        EXPECT_EQ(toml_entry_state(path, relay).kind, Kind::Installed);
        if (!c.removable) continue;
        ASSERT_TRUE(remove_codex_entry(path));
        // Also covers the file without a final line ending: the line break that the install put
        // behind `x = 1` has to disappear again with the table.
        EXPECT_EQ(read(path), c.before);
    }
}

TEST(AgentConfig, FilesThatCannotBeEditedSafelyAreRefused) {
    Home h;
    auto relay = h.relay();
    struct Case {
        std::string file;
        std::string text;
        bool remove;
        // A message that starts with ":" stands for one that begins with the file's path. The loop
        // replaces the colon, so ": is not valid TOML (" is matched as the path followed by " is
        // not valid TOML (". Any other message must match in full.
        std::string message;  // after the path when it starts with ":"
    };
    // Inline TOML forms cannot take the line-based additions of an install, so they are refused
    // even though their content could be read. The JSON with a comment is a format some editors
    // accept, but a plain JSON parser does not. An array at the top level is valid JSON without
    // any place for a section.
    std::vector<Case> cases{
        {".codex/config.toml", "mcp_servers = { corvexa = { command = \"old\" } }\n", false,
         "'mcp_servers' is not a table; refusing to edit it."},
        {".codex/config.toml", "[mcp_servers]\ncorvexa = \"text\"\n", false,
         "'mcp_servers.corvexa' is not a table; refusing to edit it."},
        {".codex/config.toml", "[mcp_servers]\ncorvexa = { command = \"old\" }\n", false,
         "'mcp_servers.corvexa' is not a table; refusing to edit it."},
        {".codex/config.toml", "this is = = not toml\n", true, ": is not valid TOML ("},
        {".gemini/settings.json", "{\"mcpServers\": []}", false, "'mcpServers' is not an object; refusing to edit it."},
        {".gemini/settings.json", "{\"a\": 1, // note\n}", true, ": is not plain JSON ("},
        {".config/opencode/opencode.json", "[1, 2]", true, ": is not a JSON object; refusing to edit it."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto path = h.file(c.file);
        write(path, c.text);
        bool codex = c.file.ends_with(".toml");
        // The section name depends on the agent: OpenCode keeps its servers under "mcp", Gemini
        // under "mcpServers".
        std::string_view section = c.file.find("opencode") != std::string::npos ? "mcp" : "mcpServers";
        // gemini_entry is enough as the value to write, since the one OpenCode case is a removal
        // and never gets to it.
        Result<void> done = codex ? (c.remove ? remove_codex_entry(path) : write_codex_entry(path, relay))
                                  : (c.remove ? remove_json_entry(path, section)
                                              : write_json_entry(path, section, gemini_entry(relay)));
        ASSERT_FALSE(done);
        if (c.message.starts_with(":")) {
            EXPECT_TRUE(done.error().starts_with(path.string() + " " + c.message.substr(2))) << done.error();
            // The parser's own explanation stands between the known beginning and the ending. Only
            // these two parts are pinned, so the test does not depend on the wording of the TOML
            // or JSON library.
            EXPECT_TRUE(done.error().ends_with("refusing to edit it.") ||
                        done.error().ends_with("Add the 'corvexa' server by hand."))
                << done.error();
        } else {
            EXPECT_EQ(done.error(), c.message);
        }
        // A refusal must come before any write: the file is unchanged and no backup exists. The
        // second check works although cases share paths, because no earlier case may have left a
        // backup either.
        EXPECT_EQ(read(path), c.text);
        EXPECT_FALSE(fs::exists(skills::safe_io::backup_path_for(path)));
    }
    // What the state check makes of the same kinds of files.
    write(h.file(".gemini/settings.json"), "{\"a\": 1,}");
    auto unreadable = json_entry_state(h.file(".gemini/settings.json"), "mcpServers", relay, JsonEntryForm::TimedCommandAndArgs);
    EXPECT_EQ(unreadable.kind, Kind::Unreadable);
    EXPECT_TRUE(unreadable.message.starts_with(h.file(".gemini/settings.json").string() + " is not valid JSON ("));
    write(h.file(".codex/config.toml"), "mcp_servers = { corvexa = { command = \"old\" } }\n");
    // Reading is more lenient than writing. The inline entry is found and called stale because its
    // command is old, while an install into this same file is refused above.
    EXPECT_EQ(toml_entry_state(h.file(".codex/config.toml"), relay).kind, Kind::Stale);
    write(h.file(".codex/config.toml"), "[mcp_servers]\ncorvexa = \"text\"\n");
    // A string under the name is not a server entry at all, so there is nothing that could be
    // stale.
    EXPECT_EQ(toml_entry_state(h.file(".codex/config.toml"), relay).kind, Kind::NotInstalled);
    // A byte-order mark in front of the JSON is no reason to refuse: the edit keeps it, and the
    // state check reads the entry behind it.
    write(h.file(".gemini/settings.json"), "\xEF\xBB\xBF{}");
    ASSERT_TRUE(write_json_entry(h.file(".gemini/settings.json"), "mcpServers", gemini_entry(relay)));
    const std::string marked = read(h.file(".gemini/settings.json"));
    // The three bytes are the UTF-8 byte-order mark. The opening brace must follow them directly,
    // so the edit may neither drop the mark nor insert anything behind it.
    EXPECT_TRUE(marked.starts_with("\xEF\xBB\xBF{")) << marked;
    EXPECT_EQ(json_entry_state(h.file(".gemini/settings.json"), "mcpServers", relay, JsonEntryForm::TimedCommandAndArgs).kind,
              Kind::Installed);
}

TEST(AgentConfig, JsonEntriesMergeIntoWhatIsThere) {
    Home h;
    auto relay = h.relay();
    auto path = h.file(".gemini/settings.json");
    // Same values in another layout with a member of the user's: current, nothing written.
    std::string same = fmt::format(
        "{{\"mcpServers\":{{\"corvexa\":{{\"trust\":true,\"timeout\":600000,\"args\":{},\"command\":{}}}}}}}",
        model::Json(relay.args).dump(), model::Json(relay.command).dump());
    write(path, same);
    // The members are in a different order from the one an install writes, and `trust` is foreign
    // to it. Values are compared by key, so neither makes the entry stale.
    EXPECT_EQ(json_entry_state(path, "mcpServers", relay, JsonEntryForm::TimedCommandAndArgs).kind, Kind::Installed);
    auto same_stamp = skills::safe_io::stat_stamp(path);
    ASSERT_TRUE(write_json_entry(path, "mcpServers", gemini_entry(relay)));
    EXPECT_EQ(read(path), same);
    EXPECT_EQ(skills::safe_io::stat_stamp(path), same_stamp);
    // A time-out that would cut an approval short reads stale; a repair sets it in place.
    write(path, fmt::format("{{\"mcpServers\":{{\"corvexa\":{{\"command\":{},\"timeout\":30000,\"args\":{}}}}}}}",
                            model::Json(relay.command).dump(), model::Json(relay.args).dump()));
    EXPECT_EQ(json_entry_state(path, "mcpServers", relay, JsonEntryForm::TimedCommandAndArgs).kind, Kind::Stale);
    ASSERT_TRUE(write_json_entry(path, "mcpServers", gemini_entry(relay)));
    auto repaired = model::parse_json(read(path));
    ASSERT_TRUE(repaired);
    EXPECT_EQ((*repaired)["mcpServers"]["corvexa"]["timeout"], 600000);
    // Shows that the repair kept the member order of the file. In alphabetical order `args` would
    // come first, so this fails if the members are sorted anywhere between reading and writing.
    EXPECT_EQ((*repaired)["mcpServers"]["corvexa"].begin().key(), "command");
    EXPECT_EQ(json_entry_state(path, "mcpServers", relay, JsonEntryForm::TimedCommandAndArgs).kind, Kind::Installed);
    // An old entry keeps its own members and their order; new ones follow.
    write(path, R"({"mcpServers": {"corvexa": {"args": [], "env": {"A": "1"}, "command": "old"}}})");
    EXPECT_EQ(json_entry_state(path, "mcpServers", relay, JsonEntryForm::TimedCommandAndArgs).kind, Kind::Stale);
    ASSERT_TRUE(write_json_entry(path, "mcpServers", gemini_entry(relay)));
    auto merged = model::parse_json(read(path));
    ASSERT_TRUE(merged);
    auto& entry = (*merged)["mcpServers"]["corvexa"];
    std::vector<std::string> keys;
    for (const auto& [key, value] : entry.items()) keys.push_back(key);
    // args and command keep their places with new values, env is left as it was, and timeout,
    // which was missing, goes to the end. Sorted keys would put command ahead of env.
    EXPECT_EQ(keys, (std::vector<std::string>{"args", "env", "command", "timeout"}));
    EXPECT_EQ(entry["env"]["A"], "1");
    // Removal keeps the order of the others; a second removal writes nothing.
    auto open_path = h.file(".config/opencode/opencode.json");
    write(open_path, R"({"mcp": {"a": 1, "corvexa": {}, "b": 2}})");
    // The entry sits between two others, so exactly one of its two commas has to go with it, and
    // the blanks around the neighbours stay as they are.
    ASSERT_TRUE(remove_json_entry(open_path, "mcp"));
    EXPECT_EQ(read(open_path), R"({"mcp": {"a": 1, "b": 2}})");
    auto stamp = skills::safe_io::stat_stamp(open_path);
    ASSERT_TRUE(remove_json_entry(open_path, "mcp"));
    EXPECT_EQ(skills::safe_io::stat_stamp(open_path), stamp);
    // A blank file counts as empty: written over by an install, left as it is by a removal.
    write(path, "  \n");
    EXPECT_EQ(json_entry_state(path, "mcpServers", relay, JsonEntryForm::TimedCommandAndArgs).kind, Kind::NotInstalled);
    // There is no entry to take out, so the two blanks and the line feed are not normalised into
    // an empty object.
    ASSERT_TRUE(remove_json_entry(path, "mcpServers"));
    EXPECT_EQ(read(path), "  \n");
    // OpenCode: "enabled" is not looked at; a command array with a number is stale.
    const model::Json open_command = opencode_entry(relay)["command"];
    // Each inner pair that starts with a string becomes an object member in the JSON library's
    // list initialisation, so the nested braces build objects and not arrays.
    write(open_path,
          model::Json{{"mcp", {{"corvexa", {{"enabled", false}, {"command", open_command}, {"timeout", 150000}}}}}}.dump());
    EXPECT_EQ(json_entry_state(open_path, "mcp", relay, JsonEntryForm::CommandLine).kind, Kind::Installed);
    write(open_path, R"({"mcp": {"corvexa": {"command": ["x", 1]}}})");
    // The command must be compared as a list of strings. An element of another type has to give a
    // plain "stale" and must not throw out of the state check.
    EXPECT_EQ(json_entry_state(open_path, "mcp", relay, JsonEntryForm::CommandLine).kind, Kind::Stale);
    // The right command with a time-out that would cut a waiting approval short is stale too, so that
    // the page offers Repair: an OpenCode entry without one gets OpenCode's own 60 s, a Gemini entry
    // Gemini CLI's own ten minutes; Claude Code reads no time-out of its entry.
    // A stale entry whose command is right says that its time-out is what Repair changes.
    struct TimeoutCase {
        const char* name;
        // No value means that the entry has no timeout member at all, which is judged by the
        // agent's own default and so differs from any value written down.
        std::optional<model::Json> timeout;
        Kind opencode;
        Kind gemini;
        std::string detail;  // of both, when stale
    };
    const auto shorter = [](std::string_view seconds) {
        return fmt::format("Its approval time-out of {} s is shorter than an approval can take; Repair to update.", seconds);
    };
    // Times are in milliseconds in the file and in seconds in the message: 60000 reads "60" and
    // 119999 reads "119.999", without rounding up to the limit. 120000 is just enough. The string
    // "150000" is shown with its JSON quotes, so the user can see why it does not count. Only the
    // first case differs between the two agents.
    for (const auto& c : std::vector<TimeoutCase>{
             {"none (an earlier entry)", std::nullopt, Kind::Stale, Kind::Installed, shorter("60")},
             {"a minute", model::Json(60000), Kind::Stale, Kind::Stale, shorter("60")},
             {"below the approval's 120 s", model::Json(119999), Kind::Stale, Kind::Stale, shorter("119.999")},
             {"not a number", model::Json("150000"), Kind::Stale, Kind::Stale,
              "Its approval time-out (\"150000\") is not a number of seconds; Repair to update."},
             {"the approval's 120 s", model::Json(120000), Kind::Installed, Kind::Installed, ""},
             {"as OpenCode's is written", model::Json(150000), Kind::Installed, Kind::Installed, ""},
             {"as Gemini's is written", model::Json(600000), Kind::Installed, Kind::Installed, ""}}) {
        model::Json opencode{{"type", "local"}, {"command", open_command}, {"enabled", true}};
        model::Json gemini{{"command", relay.command}, {"args", relay.args}};
        // Adds the same member to both entries. Without a value neither object gets a timeout key,
        // not even a null one.
        if (c.timeout) opencode["timeout"] = gemini["timeout"] = *c.timeout;
        write(open_path, model::Json{{"mcp", {{"corvexa", opencode}}}}.dump());
        const auto open_state = json_entry_state(open_path, "mcp", relay, JsonEntryForm::CommandLine);
        EXPECT_EQ(open_state.kind, c.opencode) << c.name;
        if (c.opencode == Kind::Stale) EXPECT_EQ(open_state.message, c.detail) << c.name;
        write(path, model::Json{{"mcpServers", {{"corvexa", gemini}}}}.dump());
        const auto gemini_state = json_entry_state(path, "mcpServers", relay, JsonEntryForm::TimedCommandAndArgs);
        EXPECT_EQ(gemini_state.kind, c.gemini) << c.name;
        if (c.gemini == Kind::Stale) EXPECT_EQ(gemini_state.message, c.detail) << c.name;
        // Reads the Gemini file again in the form that has no time-out. It must be current in
        // every case, including those with a short or non-numeric value, which shows that the form
        // alone decides whether the time-out is looked at.
        EXPECT_EQ(json_entry_state(path, "mcpServers", relay, JsonEntryForm::CommandAndArgs).kind, Kind::Installed) << c.name;
    }
}

// Values that reading and writing the file again would change: beyond 64 bits, beyond a double's
// digits, an exponent, an escape the writer would not use.
constexpr std::string_view kOwnersValues =
    "\"big\": 123456789012345678901234567890, \"long\": 0.1000000000000000055511151231257827, \"exp\": 1E+2, "
    "\"sep\": \"\\u2028\"";

// The Gemini entry as it is written at `indent`, one step deeper per level, with `newline`.
std::string gemini_entry_text(const Home& h, const std::string& indent, const std::string& step, const std::string& newline) {
    // The text starts at the key without indentation, because the caller has already placed it at
    // the right column. With an indent of four blanks and a step of two, the members stand at six,
    // the args elements at eight and the closing brace back at four.
    auto quoted = [](const std::string& text) { return model::Json(text).dump(); };
    const std::string in = indent + step;
    return fmt::format("\"corvexa\": {{{0}{1}\"command\": {3},{0}{1}\"args\": [{0}{2}\"mcp\",{0}{2}\"--endpoint-file\",{0}{2}{4}{0}{1}],"
                       "{0}{1}\"timeout\": 600000{0}{5}}}",
                       newline, in, in + step, quoted(kExe.string()), quoted(h.endpoint()), indent);
}

// The relay arguments as an array on one line, with a blank after each comma.
std::string args_on_one_line(const Home& h) {
    std::string out = "[";
    // The size is 1 while only the opening bracket is there, so the first element gets no
    // separator in front of it.
    for (const auto& arg : h.relay().args) out += (out.size() > 1 ? ", " : "") + model::Json(arg).dump();
    return out + "]";
}

// An install adds only the entry's bytes and a removal takes them out again: the owner's values,
// layout and line ends stay as written.
TEST(AgentConfig, GeminiEditsKeepTheOwnersText) {
    // A std::string, so that it can be joined to the literals below with +. The lambdas capture it
    // by reference, which is fine because they are called only inside this test body.
    const std::string values(kOwnersValues);
    struct Case {
        const char* name;
        std::string original;
        // A function and not a finished text, because the endpoint path lies in the temporary
        // folder of a Home that the loop creates only later.
        std::function<std::string(const Home&)> installed;
        // Kept apart from the original because the two can differ: a section created by the
        // install stays as `{}` after the removal, and an entry that was there beforehand is gone.
        std::string removed;
    };
    // Each case fixes where the layout comes from. The second file uses CRLF and four blanks, so
    // the new section and entry must do so too, and its missing final line end stays missing. The
    // last file is on one line, so args is appended to it on that line; command and timeout are
    // replaced where they stand, while `1E+2` in the foreign env member keeps its spelling.
    const std::vector<Case> cases{
        {"a server beside others",
         "{\n  \"o\": {" + values + "},\n  \"mcpServers\": {\n    \"other\": {\"command\": \"x\", \"n\": 1E+2}\n  }\n}\n",
         [&](const Home& h) {
             return "{\n  \"o\": {" + values + "},\n  \"mcpServers\": {\n    \"other\": {\"command\": \"x\", \"n\": 1E+2},\n    " +
                    gemini_entry_text(h, "    ", "  ", "\n") + "\n  }\n}\n";
         },
         "{\n  \"o\": {" + values + "},\n  \"mcpServers\": {\n    \"other\": {\"command\": \"x\", \"n\": 1E+2}\n  }\n}\n"},
        {"the section created, line ends and indentation of the file",
         "{\r\n    \"o\": {" + values + "}\r\n}",
         [&](const Home& h) {
             return "{\r\n    \"o\": {" + values + "},\r\n    \"mcpServers\": {\r\n        " +
                    gemini_entry_text(h, "        ", "    ", "\r\n") + "\r\n    }\r\n}";
         },
         "{\r\n    \"o\": {" + values + "},\r\n    \"mcpServers\": {}\r\n}"},
        {"an empty object", "{}\n",
         [&](const Home& h) { return "{\n  \"mcpServers\": {\n    " + gemini_entry_text(h, "    ", "  ", "\n") + "\n  }\n}\n"; },
         "{\n  \"mcpServers\": {}\n}\n"},
        {"an old entry set in place",
         "{\"mcpServers\": {\"corvexa\": {\"command\": \"old\", \"env\": {\"N\": 1E+2}, \"timeout\": 1.0e3}}, \"o\": {" + values + "}}",
         [&](const Home& h) {
             return fmt::format("{{\"mcpServers\": {{\"corvexa\": {{\"command\": {}, \"env\": {{\"N\": 1E+2}}, \"timeout\": 600000, "
                                "\"args\": {}}}}}, \"o\": {{{}}}}}",
                                model::Json(kExe.string()).dump(), args_on_one_line(h), values);
         },
         "{\"mcpServers\": {}, \"o\": {" + values + "}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Home per case, so the backup checked at the end can only come from this case.
        Home h;
        auto path = h.file(".gemini/settings.json");
        write(path, c.original);
        auto installed = install(IntegrationAgent::Gemini, h.context);
        ASSERT_TRUE(installed) << installed.error();
        EXPECT_EQ(read(path), c.installed(h));
        EXPECT_EQ(registration_state_uncached(IntegrationAgent::Gemini, h.context).kind, Kind::Installed);
        auto removed = remove(IntegrationAgent::Gemini, h.context);
        ASSERT_TRUE(removed) << removed.error();
        EXPECT_EQ(read(path), c.removed);
        // Checked after the removal, which changed the file as well. The backup must still be the
        // user's text from before the install and not the intermediate state with the entry in it.
        EXPECT_EQ(read(skills::safe_io::backup_path_for(path)), c.original);
    }
}

// OpenCode ends a tool call after 60 s of its own unless its entry says otherwise, and a change call
// waits up to two minutes for the user: the entry's "timeout" outlasts that wait. An entry written
// before, without it or with a shorter one, gets it in place; every other byte stays.
TEST(AgentConfig, OpenCodeWaitsLongerThanAnApproval) {
    // Both sides are in milliseconds. The comparison is strict, so that the agent does not give up
    // at the very moment the approval itself runs out.
    EXPECT_GT(opencode_entry(Home().relay())["timeout"].get<std::int64_t>(),
              std::chrono::duration_cast<std::chrono::milliseconds>(ApprovalGate::kDecisionTimeout).count());
    const std::string values(kOwnersValues);
    struct Case {
        const char* name;
        std::string original;
        std::function<std::string(const Home&)> installed;
    };
    // OpenCode has no separate args member: the program and its arguments form one array with the
    // program first. This is the form expected in a file whose entry is written on one line.
    auto command = [](const Home& h) {
        std::string out = "[" + model::Json(kExe.string()).dump();
        for (const auto& arg : h.relay().args) out += ", " + model::Json(arg).dump();
        return out + "]";
    };
    // In the first case only timeout is missing, so it is appended while the command is replaced
    // in place. In the second the timeout changes from 60000 where it stands, and type, command
    // and enabled follow the user's environment member in the usual order. There the command is
    // spread over several lines, following the layout of that file.
    const std::vector<Case> cases{
        {"an entry of before, without a time-out",
         "{\"mcp\": {\"corvexa\": {\"type\": \"local\", \"command\": [\"old\"], \"enabled\": true}}, \"o\": {" + values + "}}",
         [&](const Home& h) {
             return "{\"mcp\": {\"corvexa\": {\"type\": \"local\", \"command\": " + command(h) +
                    ", \"enabled\": true, \"timeout\": 150000}}, \"o\": {" + values + "}}";
         }},
        {"a shorter time-out of its own",
         "{\n  \"mcp\": {\n    \"corvexa\": {\n      \"timeout\": 60000,\n      \"environment\": {\"N\": 1E+2}\n    }\n  }\n}\n",
         [&](const Home& h) {
             return "{\n  \"mcp\": {\n    \"corvexa\": {\n      \"timeout\": 150000,\n      \"environment\": {\"N\": 1E+2},\n"
                    "      \"type\": \"local\",\n      \"command\": [\n        " +
                    model::Json(kExe.string()).dump() + ",\n        \"mcp\",\n        \"--endpoint-file\",\n        " +
                    model::Json(h.endpoint()).dump() + "\n      ],\n      \"enabled\": true\n    }\n  }\n}\n";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Home h;
        auto path = config_path(IntegrationAgent::OpenCode, h.context.homes);
        write(path, c.original);
        auto installed = install(IntegrationAgent::OpenCode, h.context);
        ASSERT_TRUE(installed) << installed.error();
        EXPECT_EQ(read(path), c.installed(h));
        EXPECT_EQ(registration_state_uncached(IntegrationAgent::OpenCode, h.context).kind, Kind::Installed);
        EXPECT_EQ(read(skills::safe_io::backup_path_for(path)), c.original);
    }
}

// A key written twice in an object the edit changes: reading kept one of its values, so the file is
// refused and left alone.
TEST(AgentConfig, GeminiFilesRepeatingAKeyAreRefused) {
    const std::string values(kOwnersValues);
    struct Case {
        const char* name;
        std::string text;
        bool remove;
        std::string key;
    };
    // One case for each level the edit touches: the whole document, the server section and the
    // entry itself. The repeated key need not be the one being changed; `x` sits beside the entry,
    // and removing the entry is still refused.
    const std::vector<Case> cases{
        {"at the top", "{\n  " + values + ",\n  \"dup\": 1,\n  \"dup\": 2\n}\n", false, "dup"},
        {"among the servers", "{\"mcpServers\": {\"corvexa\": {}, \"x\": 1, \"x\": 2}}", true, "x"},
        {"in the entry", "{\"mcpServers\": {\"corvexa\": {\"args\": [], \"args\": []}}}", false, "args"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Home h;
        auto path = h.file(".gemini/settings.json");
        write(path, c.text);
        auto done = c.remove ? remove_json_entry(path, "mcpServers") : write_json_entry(path, "mcpServers", gemini_entry(h.relay()));
        ASSERT_FALSE(done);
        // The message names the key that is repeated, so the user can find it, and it is the same
        // for a removal as for an install.
        EXPECT_EQ(done.error(), fmt::format("{} repeats the key '{}'; refusing to edit it. Add the 'corvexa' server by hand.",
                                            path.string(), c.key));
        EXPECT_EQ(read(path), c.text);
        EXPECT_FALSE(fs::exists(skills::safe_io::backup_path_for(path)));
    }
}

TEST(AgentConfig, AFileCreatedMeanwhileIsNeverOverwritten) {
    Home h;
    auto path = h.file(".gemini/settings.json");
    // The edit read no file; another program creates one before the replace.
    write(path, "{\"theirs\": true}\n", 0600);
    // The empty stamp says that no file existed when the text was prepared. A file being there now
    // is a conflict, even though the caller never saw its content.
    auto wrote = write_config_text(path, "{}\n", std::nullopt, true);
    ASSERT_FALSE(wrote);
    // The error carries a kind besides its text, so a caller can tell a concurrent change from an
    // ordinary write failure.
    EXPECT_EQ(wrote.error().kind, skills::SkillErrorKind::ChangedOnDisk);
    EXPECT_EQ(read(path), "{\"theirs\": true}\n");
    // A file changed after its stamp was taken is not replaced either.
    auto stamp = skills::safe_io::stat_stamp(path);
    ASSERT_TRUE(stamp);
    // The new text also has a different length, so the two versions differ in more than their
    // modification time, which may not advance between two quick writes.
    write(path, "{\"theirs\": \"longer now\"}\n", 0600);
    auto changed = write_config_text(path, "{}\n", *stamp, false);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind, skills::SkillErrorKind::ChangedOnDisk);
    EXPECT_EQ(read(path), "{\"theirs\": \"longer now\"}\n");
    // The whole cycle then runs on the new content and keeps it.
    ASSERT_TRUE(write_json_entry(path, "mcpServers", gemini_entry(h.relay())));
    EXPECT_NE(read(path).find("\"theirs\": \"longer now\""), std::string::npos);
    EXPECT_EQ(mode_of(path), 0600u);
}

// ---- Claude Code through its own program ----

TEST(AgentIntegrations, ClaudeIsRegisteredThroughItsProgram) {
    // Claude's configuration is changed only by its own program, so the fake below has to play
    // that program's part and write .claude.json itself. The code under test then judges success
    // by reading this file.
    Home h;
    auto claude_json = h.file(".claude.json");
    // Switches for the two failures, changed between calls. They are shared through a pointer,
    // since the answer function is stored once and used for the whole test.
    struct Fake {
        bool add_fails = false;
        bool remove_keeps = false;
    };
    auto fake = std::make_shared<Fake>();
    auto relay = h.relay();
    h.runs->answer = [&, fake](const std::vector<std::string>& argv) -> Result<AgentCliOutput> {
        // Any other program word fails, so a probe for an installed agent would come back
        // negative. The results below therefore rest on the content of the file.
        if (argv[0] != "claude") return AgentCliOutput{.stdout_text = "", .stderr_text = "", .code = 1};
        if (argv[2] == "add") {
            if (fake->add_fails) return AgentCliOutput{.stdout_text = "", .stderr_text = "  no auth\n", .code = 1};
            // The positions follow the add command: `--` is argument 6, the program to register 7,
            // and its own arguments start at 8. A change in the options before `--` would shift
            // them and has to be followed here.
            std::vector<std::string> args(argv.begin() + 8, argv.end());
            write(claude_json, model::Json{{"mcpServers", {{"corvexa", {{"type", "stdio"}, {"command", argv[7]}, {"args", args}}}}}}.dump());
            return AgentCliOutput{.stdout_text = "Added\n", .stderr_text = "", .code = 0};
        }
        // Without this write the program reports success but leaves the entry where it is, which
        // is the situation remove_keeps stands for.
        if (!fake->remove_keeps) write(claude_json, "{\"mcpServers\": {}}");
        return AgentCliOutput{.stdout_text = "Removed corvexa\n", .stderr_text = "", .code = 0};
    };
    auto installed = install(IntegrationAgent::Claude, h.context);
    ASSERT_TRUE(installed) << installed.error();
    // The removal comes first, so an older registration under the same name cannot get in the way
    // of the add. `--` ends the options, so `--endpoint-file` is passed on to the registered
    // server and not read by claude. The program path with its quotes and blanks is one untouched
    // argument.
    std::vector<std::vector<std::string>> expected{
        {"claude", "mcp", "remove", "-s", "user", "corvexa"},
        {"claude", "mcp", "add", "-s", "user", "corvexa", "--", kExe.string(), "mcp", "--endpoint-file", h.endpoint()},
    };
    EXPECT_EQ(h.runs->argv, expected);
    EXPECT_EQ(installed->mcp, McpInstallState::Installed);

    fake->remove_keeps = true;
    auto kept = remove(IntegrationAgent::Claude, h.context);
    ASSERT_FALSE(kept);
    // Exit code 0 is not enough: the entry is still in the file, so the removal counts as failed.
    // The program's output is added without its line end to show what it claimed.
    EXPECT_EQ(kept.error(), "`claude mcp remove` failed (exit 0): Removed corvexa");
    // The skill is removed only once the registration is gone. After a failure both remain, and
    // the same removal can be tried again.
    EXPECT_TRUE(fs::exists(skill_dir(IntegrationAgent::Claude, h.context.homes)));

    fake->remove_keeps = false;
    auto removed = remove(IntegrationAgent::Claude, h.context);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_FALSE(fs::exists(skill_dir(IntegrationAgent::Claude, h.context.homes)));

    fake->add_fails = true;
    auto failed = install(IntegrationAgent::Claude, h.context);
    ASSERT_FALSE(failed);
    // The message takes the error output with the blanks and the line feed around it trimmed. The
    // preceding `claude mcp remove` succeeded, so it is the add step that gets reported.
    EXPECT_EQ(failed.error(), "`claude mcp add` failed (exit 1): no auth");
    // A failed registration installs no skill.
    EXPECT_FALSE(fs::exists(skill_dir(IntegrationAgent::Claude, h.context.homes)));
}

// ---- status rows ----

TEST(AgentIntegrations, StatusRows) {
    // The steps build on each other in one home folder: files written for one agent stay in place
    // for the later checks.
    Home h;
    auto relay = h.relay();
    // Nothing at all: the program is looked for, by name, as an argument.
    auto missing = status(IntegrationAgent::OpenCode, h.context);
    EXPECT_EQ(missing.mcp, McpInstallState::AgentMissing);
    EXPECT_EQ(missing.detail, "OpenCode was not found on this machine.");
    EXPECT_EQ(missing.skill, SkillInstallState::NotInstalled);
    ASSERT_EQ(h.runs->argv.size(), 1u);
    EXPECT_EQ(h.runs->argv[0].back(), "opencode");
    // Compares the serialised text and not the parsed object, so the names, the order of the
    // members and the spelling of the states are all fixed for whoever reads these rows.
    EXPECT_EQ(to_json(missing).dump(),
              fmt::format(R"({{"agentId":"opencode","name":"OpenCode","mcp":"agent_missing","skill":"not_installed",)"
                          R"("configPath":{},"skillPath":{},"detail":"OpenCode was not found on this machine."}})",
                          model::Json(h.file(".config/opencode/opencode.json").string()).dump(),
                          model::Json(h.file(".config/opencode/skills/corvexa-subagents/SKILL.md").string()).dump()));

    // The program on the search path without its folder: not installed, no detail.
    h.runs->answer = [](const std::vector<std::string>&) -> Result<AgentCliOutput> { return AgentCliOutput{}; };
    auto found = status(IntegrationAgent::Gemini, h.context);
    EXPECT_EQ(found.mcp, McpInstallState::NotInstalled);
    // No detail at all, which is different from an empty text: the agent is there and simply has
    // no entry yet, so there is nothing to explain.
    EXPECT_EQ(found.detail, std::nullopt);

    // Another location: stale; an unparsable file: not installed with the reader's text.
    write(h.file(".gemini/settings.json"), R"({"mcpServers": {"corvexa": {"command": "/elsewhere/corvexa", "args": []}}})");
    auto stale = status(IntegrationAgent::Gemini, h.context);
    EXPECT_EQ(stale.mcp, McpInstallState::Stale);
    EXPECT_EQ(stale.detail, "Registered with a different app location or endpoint; Repair to update.");
    // The install serves as the repair for an entry that points elsewhere; the next line checks
    // that the row changes from stale to installed.
    ASSERT_TRUE(install(IntegrationAgent::Gemini, h.context));
    EXPECT_EQ(status(IntegrationAgent::Gemini, h.context).mcp, McpInstallState::Installed);
    write(h.file(".codex/config.toml"), "[broken");
    auto unreadable = status(IntegrationAgent::Codex, h.context);
    EXPECT_EQ(unreadable.mcp, McpInstallState::NotInstalled);
    // The reader's complaint is in the detail, although the state is the same as for a file
    // without an entry. Without it the row could not tell the two apart.
    ASSERT_TRUE(unreadable.detail);
    EXPECT_TRUE(unreadable.detail->starts_with(h.file(".codex/config.toml").string() + " is not valid TOML ("));

    // The skill file: byte for byte, or outdated; install rewrites only what differs.
    auto skill_file = skill_dir(IntegrationAgent::Gemini, h.context.homes) / "SKILL.md";
    // The skill text uses CRLF line ends. Dropping every carriage return gives a copy with the
    // same words but different bytes, which has to count as outdated.
    std::string lf;
    for (char c : subagents_skill_md()) {
        if (c != '\r') lf += c;
    }
    write(skill_file, lf);
    EXPECT_EQ(status(IntegrationAgent::Gemini, h.context).skill, SkillInstallState::Outdated);
    ASSERT_TRUE(install(IntegrationAgent::Gemini, h.context));
    EXPECT_EQ(read(skill_file), subagents_skill_md());
    auto stamp = skills::safe_io::stat_stamp(skill_file);
    ASSERT_TRUE(install(IntegrationAgent::Gemini, h.context));
    // Equal stamps show that an identical skill file is not rewritten by another install.
    EXPECT_EQ(skills::safe_io::stat_stamp(skill_file), stamp);

    // A linked skill folder: removing takes the link only.
    fs::path target = h.dir.path() / "my-skill";
    // The target lies beside the home folder, as a user's own copy would that is linked into the
    // agent's skills.
    write(target / "SKILL.md", "mine");
    auto link = skill_dir(IntegrationAgent::Codex, h.context.homes);
    // Clears whatever is at the place of the link, as creating a symbolic link fails if the name
    // is taken. remove_all has no objection to a path that does not exist.
    fs::remove_all(link);
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(target, link);
    // Replaces the broken TOML from the earlier step. Removal refuses a file it cannot parse and
    // would fail before the skill link is looked at.
    write(h.file(".codex/config.toml"), "");
    ASSERT_TRUE(remove(IntegrationAgent::Codex, h.context));
    // symlink_status looks at the link itself. A plain exists follows it and would answer for the
    // target folder.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_EQ(read(target / "SKILL.md"), "mine");
}

TEST(AgentIntegrations, AgentIdsAndTheCachedFlag) {
    // Ids are matched exactly, without trimming blanks or folding case. The rejected text is
    // repeated between quotes, so stray blanks and an empty id can be seen in the message.
    for (std::string id : {"Claude", " claude", "", "claude "}) {
        auto parsed = parse_agent(id);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), fmt::format("Unknown agent '{}'", id));
    }
    EXPECT_EQ(parse_agent("opencode"), IntegrationAgent::OpenCode);

    // registration_state is given the folders and the workspace but no runner, and answers with a
    // plain flag in place of a state with a message.
    Home h;
    // Gemini and OpenCode are never looked at; a missing config.toml gives false.
    EXPECT_FALSE(registration_state(IntegrationAgent::Gemini, h.context.homes, h.workspace));
    EXPECT_FALSE(registration_state(IntegrationAgent::Codex, h.context.homes, h.workspace));
}

TEST(AgentIntegrations, CodexFilesFollowItsFolderAndNoHomeGivesNoPath) {
    // A Codex folder elsewhere (CODEX_HOME): the registration and the skill land there, nothing in ~/.codex.
    Home h;
    fs::path codex = h.dir.path() / "elsewhere" / "codex";
    // The home folder stays the same and only the Codex folder is overridden, so the last check of
    // this part can show that the default place under the home was not used.
    h.context.homes = skills::AgentHomes::make(h.context.homes.home, {}, codex);
    EXPECT_EQ(config_path(IntegrationAgent::Codex, h.context.homes), codex / "config.toml");
    auto installed = install(IntegrationAgent::Codex, h.context);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(installed->config_path, (codex / "config.toml").string());
    EXPECT_EQ(installed->mcp, McpInstallState::Installed);
    EXPECT_NE(read(codex / "config.toml").find("[mcp_servers.corvexa]"), std::string::npos);
    EXPECT_EQ(read(codex / "skills" / "corvexa-subagents" / "SKILL.md"), subagents_skill_md());
    EXPECT_FALSE(fs::exists(h.file(".codex")));

    // No home folder and no Codex folder: no path at all, and no file is written anywhere.
    Home none;
    // An empty home must give empty paths. Joining an agent's relative path to it would yield a
    // path relative to the working directory, and files would appear there.
    none.context.homes = skills::AgentHomes::make("", {});
    for (auto agent : kIntegrationAgents) {
        SCOPED_TRACE(agent_id(agent));
        EXPECT_EQ(config_path(agent, none.context.homes), fs::path());
        EXPECT_EQ(skill_dir(agent, none.context.homes), fs::path());
        auto refused = install(agent, none.context);
        ASSERT_FALSE(refused);
        // The refusal names the agent and comes before the registration and the skill, so nothing
        // is left half installed.
        EXPECT_EQ(refused.error(), fmt::format("Cannot find the folder of {}: no home folder is known", agent_name(agent)));
        EXPECT_EQ(status(agent, none.context).config_path, "");
    }
    // install has to stop before it runs anything, and status may look for each program once, so
    // there can be at most one call per agent.
    EXPECT_TRUE(none.runs->argv.size() <= std::size(kIntegrationAgents)) << "only presence probes ran";
}

// ---- the skill text ----

TEST(SubagentsSkill, TextShape) {
    // The text is compared byte for byte with installed files, so its line ends and special
    // characters are part of its meaning. A change to them turns existing copies outdated.
    const auto& text = subagents_skill_md();
    EXPECT_TRUE(text.starts_with("---\r\nname: corvexa-subagents\r\ndescription: Delegate work"));
    EXPECT_TRUE(text.ends_with("\r\n"));
    std::size_t lines = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++lines;
            EXPECT_TRUE(i > 0 && text[i - 1] == '\r') << "line " << lines;
            // The byte at i - 2 is the last one before the carriage return, that is the end of the
            // line's visible text. The guard covers a line feed within the first two bytes, where
            // there is no such position.
            EXPECT_TRUE(i < 2 || text[i - 2] != ' ') << "trailing blank on line " << lines;
        }
    }
    // The search goes on one byte after each hit, so overlapping occurrences would be counted too.
    // None of the texts looked for here can overlap itself.
    auto count = [&](std::string_view needle) {
        std::size_t n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    };
    // In order, these are the em dash, the ellipsis, the en dash and the right arrow. The counts
    // notice when a tool or a wrong source encoding replaces such characters; they have to be
    // adjusted whenever the text is edited.
    EXPECT_EQ(count("\u2014"), 14u);
    EXPECT_EQ(count("\u2026"), 4u);
    EXPECT_EQ(count("\u2013"), 1u);
    EXPECT_EQ(count("\u2192"), 1u);
    EXPECT_EQ(count("\t"), 0u);
    // Each heading is searched together with the line ends around it, so it has to be a whole
    // line. The same words inside a sentence do not count.
    for (std::string_view heading : {"\r\n# Corvexa sub-agents\r\n", "\r\n## First: check where you are\r\n",
                                     "\r\n## When to delegate to a Corvexa sub-agent\r\n", "\r\n## Writing the brief\r\n",
                                     "\r\n## Waiting for results\r\n", "\r\n## If you are a sub-agent\r\n",
                                     "\r\n## Managing projects\r\n", "\r\n| state | meaning / what to do |\r\n|---|---|\r\n"}) {
        EXPECT_EQ(count(heading), 1u) << heading;
    }
}

// ---- the runner ----

TEST(AgentCli, RunsAnArgumentVector) {
    TempDir dir;
    std::string awkward = (dir.path() / "it's \"$(touch pwned)\" ; `x`").string();
    // printf is started directly, with the awkward text as one argument. Passing it after "%s"
    // keeps a percent sign in the temporary path from being read as a format.
    auto echoed = run_agent_cli({"printf", "%s", awkward}, 5s);
    ASSERT_TRUE(echoed) << echoed.error();
    EXPECT_EQ(echoed->stdout_text, awkward);
    // A shell that saw the text would run the substitution and create this file in the working
    // directory, hence the relative path.
    EXPECT_FALSE(fs::exists("pwned"));

    // A program that runs and fails is still an answer, with its code and error output. Only a
    // program that cannot be started or takes too long gives an error result.
    auto failing = run_agent_cli({"/bin/sh", "-c", "echo oops >&2; exit 1"}, 5s);
    ASSERT_TRUE(failing);
    EXPECT_EQ(failing->code, 1);
    EXPECT_EQ(failing->stdout_text, "");
    EXPECT_EQ(failing->stderr_text, "oops\n");

    // The escaped digits make printf emit the bytes FF and FE, which cannot occur in UTF-8. Such
    // output comes back as empty text, while the error stream is judged on its own and keeps its
    // content.
    auto binary = run_agent_cli({"/bin/sh", "-c", "printf '\\377\\376'; echo fine >&2"}, 5s);
    ASSERT_TRUE(binary);
    EXPECT_EQ(binary->stdout_text, "");
    EXPECT_EQ(binary->stderr_text, "fine\n");

    // The child has to find CORVEXA_QUOTE in its environment with a single double quote as its
    // value. The test does not set the variable itself. The escaped quotes in the script keep the
    // shell from splitting the value.
    auto quote = run_agent_cli({"/bin/sh", "-c", "printf %s \"$CORVEXA_QUOTE\""}, 5s);
    ASSERT_TRUE(quote);
    EXPECT_EQ(quote->stdout_text, "\"");

    auto missing = run_agent_cli({"corvexa-no-such-program"}, 5s);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Failed to run command: ")) << missing.error();
}

TEST(AgentCli, TimeOutKillsTheWholeGroup) {
    TempDir dir;
    auto pid_file = dir.path() / "child.pid";
    // The word after the script becomes $0 and the path becomes $1, so the path is never part of
    // the script text. The shell notes the pid of its background sleep and then waits for it,
    // which keeps both alive well beyond the 300 ms.
    auto slow = run_agent_cli({"/bin/sh", "-c", "sleep 30 & echo $! > \"$1\"; wait", "sh", pid_file.string()}, 300ms);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error(), "command timed out");
    std::ifstream in(pid_file);
    pid_t child = 0;
    ASSERT_TRUE(in >> child);
    // The sleep is a child of the shell and not of the runner, so ending the shell alone would
    // leave it running. It is polled because a killed process can take a moment to disappear.
    EXPECT_TRUE(test_support::eventually([&] { return !test_support::process_alive(child); }, 5s));

    // A helper left behind holding the pipes does not hold the answer back.
    auto left = run_agent_cli({"/bin/sh", "-c", "sleep 30 & echo $!"}, 20s);
    // The sleep inherits the output pipe and keeps it open after the shell has exited. A runner
    // that waited for the end of the pipe would reach its 20 s limit, as the sleep lasts 30, and
    // return an error. The printed pid is then used to end the leftover process.
    ASSERT_TRUE(left);
    ::kill(std::stoi(left->stdout_text), SIGKILL);
}

}  // namespace
}  // namespace corvexa::mcp::integrations
