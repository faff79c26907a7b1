/*
 * Checks the store of agent tools and the probe that finds a tool's program and reads its version.
 * The store tests work in a temporary folder and mostly follow one path: open, change, then open a
 * second store on the same folder to see what reached agent-tools.json. The probe tests write
 * small shell scripts into a folder that comes first on the PATH given in the settings, so a
 * result depends on what a script prints, how it exits and how long it runs.
 */
#include "agents/agent_tools.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "model/decode.h"
#include "support/app_fixture.h"

namespace corvexa::agents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvexa::testing::TempDir;
using Args = std::vector<std::string>;

// Binary mode keeps line ends as they are on disk, which the exact comparisons need. A file that
// cannot be opened reads as an empty string.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// The stream is a temporary, so it is flushed and closed at the end of the statement and a store
// opened next sees the whole text. The parent folder must exist already.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::vector<std::string> ids(const std::vector<AgentTool>& tools) {
    std::vector<std::string> out;
    for (const auto& tool : tools) out.push_back(tool.id);
    return out;
}

// Uses EXPECT because ASSERT cannot return from a function with a result. A failed open is
// recorded and gives a null pointer, so tests that expect failure call AgentToolStore::open
// themselves.
std::shared_ptr<AgentToolStore> open_store(const fs::path& dir) {
    auto store = AgentToolStore::open(dir);
    EXPECT_TRUE(store) << (store ? "" : store.error());
    return store ? *store : nullptr;
}

TEST(AgentToolStore, FirstOpenWritesTheFourBuiltInsWithTheirTemplates) {
    TempDir temp;
    // Neither level exists yet, so open has to create the whole chain of folders.
    auto dir = temp.path() / "workspace" / "nested";
    auto store = open_store(dir);
    ASSERT_TRUE(store);
    EXPECT_EQ(ids(store->list()), (Args{"claude", "codex", "gemini", "opencode"}));
    for (const auto& tool : store->list()) {
        EXPECT_TRUE(tool.enabled && tool.builtin) << tool.id;
        EXPECT_TRUE(tool.args.empty());
    }
    // Only the start of the file is compared, but to the byte: key order, two-space indent and the
    // place of each optional argument list are all fixed by it. A change to the writer's format
    // shows up here.
    const std::string expected_claude = R"({
  "version": 1,
  "tools": [
    {
      "id": "claude",
      "name": "Claude Code",
      "command": "claude",
      "args": [],
      "enabled": true,
      "builtin": true,
      "initialPromptArgs": [
        "{prompt}"
      ],
      "sessionIdArgs": [
        "--session-id",
        "{sessionId}"
      ],
      "resumeArgs": [
        "--resume",
        "{sessionId}"
      ]
    },
    {
      "id": "codex",)";
    std::string text = read_text(dir / "agent-tools.json");
    EXPECT_TRUE(text.starts_with(expected_claude)) << text;
    EXPECT_FALSE(text.ends_with("\n"));
    auto opencode = store->get("opencode");
    ASSERT_TRUE(opencode);
    EXPECT_EQ(opencode->name, "OpenCode");
    EXPECT_EQ(opencode->initial_prompt_args, (Args{"--prompt", "{prompt}"}));
    EXPECT_FALSE(opencode->session_id_args);
    auto codex = store->get("codex");
    EXPECT_EQ(codex->resume_args, (Args{"resume", "{sessionId}"}));
    EXPECT_FALSE(codex->session_id_args);
    EXPECT_EQ(store->get("gemini")->initial_prompt_args, (Args{"-i", "{prompt}"}));
}

// Stored tools keep their order and come first; built-ins absent from the file follow in their
// usual order, here codex and opencode. Opening also rewrites the file, so version 7 becomes 1 and
// the unknown key "other" is gone.
TEST(AgentToolStore, StoredToolsAreMergedWithTheBuiltIns) {
    TempDir temp;
    write_text(temp.path() / "agent-tools.json", R"({"version": 7, "tools": [
      {"id": "claude", "name": "My Claude", "command": "/opt/claude", "enabled": false, "builtin": true},
      {"id": "mine", "name": "Mine", "command": "mine", "args": ["-x", ""], "enabled": true, "builtin": false,
       "attachmentTemplate": null, "other": 1},
      {"id": "gemini", "name": "Gemini CLI", "command": "gemini", "enabled": true, "builtin": true,
       "initialPromptArgs": []}
    ]})");
    auto store = open_store(temp.path());
    ASSERT_TRUE(store);
    EXPECT_EQ(ids(store->list()), (Args{"claude", "mine", "gemini", "codex", "opencode"}));
    auto claude = *store->get("claude");
    EXPECT_FALSE(claude.enabled);
    EXPECT_EQ(claude.name, "My Claude");
    EXPECT_EQ(claude.command, "/opt/claude");
    // The stored entry has no sessionIdArgs, so the built-in's list is filled in, while its own
    // name, command and enabled flag stand.
    EXPECT_EQ(claude.session_id_args, (Args{"--session-id", "{sessionId}"}));
    // An empty list is a stored choice and is kept; only an absent one is filled from the
    // built-in.
    EXPECT_EQ(store->get("gemini")->initial_prompt_args, Args{});
    auto mine = *store->get("mine");
    EXPECT_EQ(mine.args, (Args{"-x", ""}));
    EXPECT_FALSE(mine.attachment_template);
    EXPECT_FALSE(mine.initial_prompt_args);

    std::string text = read_text(temp.path() / "agent-tools.json");
    EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,")) << text;
    EXPECT_EQ(text.find("other"), std::string::npos);
    auto reread = model::decode_text<model::ToolFile>(text);
    ASSERT_TRUE(reread) << reread.error();
    EXPECT_EQ(reread->tools, store->list());
    // The empty list must be written out. Left out, it would count as absent at the next open and
    // the built-in arguments would return.
    EXPECT_NE(text.find("\"initialPromptArgs\": []"), std::string::npos);
}

TEST(AgentToolStore, AnEmptyStoredListIsFilledAndACorruptFileIsLeftAlone) {
    TempDir temp;
    write_text(temp.path() / "agent-tools.json", R"({"version": 1, "tools": []})");
    EXPECT_EQ(open_store(temp.path())->list().size(), 4u);

    // Valid JSON, but the tool has nothing except an id. The open fails as a whole, without
    // falling back to the built-ins, and the file keeps its bytes.
    const std::string corrupt = R"({"version": 1, "tools": [{"id": "x"}]})";
    write_text(temp.path() / "agent-tools.json", corrupt);
    auto store = AgentToolStore::open(temp.path());
    ASSERT_FALSE(store);
    EXPECT_TRUE(store.error().starts_with(fmt::format("Corrupt {}: ", (temp.path() / "agent-tools.json").string())))
        << store.error();
    EXPECT_EQ(read_text(temp.path() / "agent-tools.json"), corrupt);
}

TEST(AgentToolStore, OpenFailsWhenTheFolderCannotBeCreated) {
    TempDir temp;
    // A regular file used as a parent makes folder creation fail whatever rights the test runs
    // with, which a permission bit would not do for root.
    write_text(temp.path() / "file", "x");
    auto store = AgentToolStore::open(temp.path() / "file" / "workspace");
    ASSERT_FALSE(store);
    EXPECT_TRUE(store.error().starts_with("Cannot create data dir: ")) << store.error();
}

// Name and command are trimmed, but arguments are stored as given: " --yes " keeps its blanks and
// "" stays an argument.
TEST(AgentToolStore, AddTrimsAndAppendsAndSurvivesReopening) {
    TempDir temp;
    auto store = open_store(temp.path());
    auto first = store->add("  Aider \t", " aider ", {" --yes ", ""});
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->name, "Aider");
    EXPECT_EQ(first->command, "aider");
    EXPECT_EQ(first->args, (Args{" --yes ", ""}));
    EXPECT_TRUE(first->enabled);
    EXPECT_FALSE(first->builtin);
    EXPECT_EQ(first->id.size(), 36u);
    // The same name and command may be added twice; the id alone tells the two tools apart.
    auto second = store->add("Aider", "aider", {});
    ASSERT_TRUE(second);
    EXPECT_NE(first->id, second->id);

    // Both fields are tested after trimming, which covers Unicode blanks too: U+3000 is the
    // ideographic space. The refused calls add nothing, so the count below is 4 + 2 = 6.
    for (auto [name, command] : {std::pair{"", "x"}, {"x", "   "}, {"\u3000", "x"}}) {
        auto refused = store->add(name, command, {});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Agent name and command are required");
    }
    EXPECT_EQ(store->list().size(), 6u);
    auto reopened = open_store(temp.path());
    EXPECT_EQ(reopened->list(), store->list());
    EXPECT_EQ(reopened->list().back().id, second->id);
}

// Update finds the tool by id, keeps its place in the list and takes over the given fields,
// cleared ones included. The builtin flag is the exception: it stays true, so an update cannot
// make a built-in deletable. Unlike add, update accepts an empty name.
TEST(AgentToolStore, UpdateReplacesAllButBuiltinAndDeleteRefusesBuiltIns) {
    TempDir temp;
    auto store = open_store(temp.path());
    AgentTool changed = *store->get("codex");
    changed.name = "";
    changed.builtin = false;
    changed.enabled = false;
    changed.resume_args.reset();
    changed.attachment_template = "@{path}";
    ASSERT_TRUE(store->update(changed));
    auto codex = *store->get("codex");
    EXPECT_EQ(codex.name, "");
    EXPECT_TRUE(codex.builtin);
    EXPECT_FALSE(codex.enabled);
    EXPECT_FALSE(codex.resume_args);
    EXPECT_EQ(codex.attachment_template, "@{path}");
    EXPECT_EQ(ids(store->list())[1], "codex");

    auto refused = store->remove("codex");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Built-in agent tools cannot be deleted; disable them instead");

    AgentTool unknown = changed;
    unknown.id = "nope";
    EXPECT_EQ(store->update(unknown).error(), "No agent tool 'nope'");
    EXPECT_EQ(store->remove("nope").error(), "No agent tool 'nope'");
    EXPECT_EQ(store->get("nope").error(), "No agent tool 'nope'");

    auto a = *store->add("A", "a", {});
    auto b = *store->add("B", "b", {});
    ASSERT_TRUE(store->remove(a.id));
    EXPECT_EQ(ids(store->list()), (Args{"claude", "codex", "gemini", "opencode", b.id}));
    EXPECT_EQ(open_store(temp.path())->get("codex")->name, "");
}

// An error from add does not mean the tool was dropped: the list already has 4 + 1 = 5 entries.
// Calling add again would therefore make a second copy; save is the way to write the pending
// change once the cause is gone.
TEST(AgentToolStore, AFailedSaveKeepsTheChangeInMemory) {
    TempDir temp;
    auto store = open_store(temp.path());
    // A folder where the temporary file goes makes the write fail.
    fs::create_directory(temp.path() / "agent-tools.json.tmp");
    auto added = store->add("A", "a", {});
    ASSERT_FALSE(added);
    EXPECT_TRUE(added.error().starts_with("Cannot write ")) << added.error();
    EXPECT_EQ(store->list().size(), 5u);
    fs::remove(temp.path() / "agent-tools.json.tmp");
    ASSERT_TRUE(store->save());
    EXPECT_EQ(open_store(temp.path())->list().size(), 5u);
}

// Eight threads add five tools each, so 40 new ones join the four built-ins. An add that overwrote
// another thread's change, in memory or on disk, would leave fewer than 44.
TEST(AgentToolStore, ConcurrentAddsAllReachTheFile) {
    TempDir temp;
    auto store = open_store(temp.path());
    {
        // The inner block ends the life of the vector, and each jthread joins in its destructor.
        // All adds are thus over before the file is read again.
        std::vector<std::jthread> threads;
        for (int i = 0; i < 8; ++i) {
            // The index is captured by value because the loop goes on changing it while the
            // threads run. ASSERT in here leaves only this lambda, not the test.
            threads.emplace_back([&, i] {
                for (int j = 0; j < 5; ++j) ASSERT_TRUE(store->add(fmt::format("t{}-{}", i, j), "x", {}));
            });
        }
    }
    EXPECT_EQ(open_store(temp.path())->list().size(), 44u);
}

// ---- probing

class FakeTools : public ::testing::Test {
protected:
    // The script folder leads the PATH so that its programs win over installed ones; the system
    // folders stay because the scripts need touch, ls and sleep. HOME is the temporary folder,
    // where scripts can leave marks for a test to find.
    void SetUp() override {
        m_bin = m_temp.path() / "bin";
        fs::create_directory(m_bin);
        m_settings.environment = {{"PATH", m_bin.string() + ":/usr/bin:/bin"}, {"HOME", m_temp.path().string()}};
        m_settings.version_limit = 2s;
    }

    fs::path script(const std::string& name, const std::string& body, bool executable = true) {
        auto path = m_bin / name;
        write_text(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), executable ? 0755 : 0644);
        return path;
    }

    AgentProbe probe(const std::string& command) {
        AgentTool tool;
        tool.id = "t";
        tool.command = command;
        return probe_tool(tool, m_settings);
    }

    TempDir m_temp;
    fs::path m_bin;
    ProbeSettings m_settings;
};

// Ready needs a program that is found and exits with 0; the version is optional, and output on
// stderr does not count as one. A failing exit gives Broken and drops the version even though it
// was printed. A file without the execute bit or a folder is Missing, just like a name that is not
// found.
TEST_F(FakeTools, StatusesFromTheLookupAndTheVersionRun) {
    // Exits with 9 unless the first argument is --version, so Ready also proves that the argument
    // was passed. The blank lines and carriage returns around the text test the trimming.
    script("good", "[ \"$1\" = --version ] || exit 9\nprintf '\\n  \\r\\n  good 1.2.3  \\r\\nsecond\\n'");
    script("silent", "echo on-stderr >&2");
    script("fails", "echo 'fails 1.0'; exit 2");
    script("noexec", "echo 1", false);
    std::string long_line(200, 'v');
    script("long", "echo " + long_line);

    struct Case {
        std::string command;
        AgentToolStatus status;
        std::optional<std::string> version;
    };
    // The command is one program name, never split or given to a shell, which is why "good
    // --version; touch pwned" is merely a name that does not exist.
    const std::vector<Case> cases = {
        {"good", AgentToolStatus::Ready, "good 1.2.3"},
        {(m_bin / "good").string(), AgentToolStatus::Ready, "good 1.2.3"},
        {"silent", AgentToolStatus::Ready, std::nullopt},
        {"long", AgentToolStatus::Ready, std::string(120, 'v')},
        {"fails", AgentToolStatus::Broken, std::nullopt},
        {"corvexa-absent-tool", AgentToolStatus::Missing, std::nullopt},
        {"noexec", AgentToolStatus::Missing, std::nullopt},
        {"", AgentToolStatus::Missing, std::nullopt},
        {m_bin.string(), AgentToolStatus::Missing, std::nullopt},       // a folder
        {(m_bin / "absent").string(), AgentToolStatus::Missing, std::nullopt},
        {"good --version; touch pwned", AgentToolStatus::Missing, std::nullopt},
    };
    for (const auto& c : cases) {
        auto result = probe(c.command);
        EXPECT_EQ(result.status, c.status) << c.command;
        EXPECT_EQ(result.version, c.version) << c.command;
    }
    EXPECT_FALSE(fs::exists(m_bin / "pwned"));
}

TEST_F(FakeTools, AMissingProgramIsNeverRun) {
    // The tool is a path that names nothing; a same-named program on the PATH must not be run.
    script("marker", "touch \"$HOME/ran\"");
    EXPECT_EQ(probe("./nowhere/marker").status, AgentToolStatus::Missing);
    EXPECT_FALSE(fs::exists(m_temp.path() / "ran"));
}

TEST_F(FakeTools, AProgramThatNeverEndsIsUnknownAfterTheLimit) {
    // With exec, sleep takes over the shell's process, so stopping the started process stops the
    // sleep as well and leaves no child behind.
    script("hangs", "exec sleep 30");
    m_settings.version_limit = 300ms;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(probe("hangs").status, AgentToolStatus::Unknown);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // not the 30 s of the program
}

// A tool without a program still gets its entry, and one missing tool does not fail the call.
// Results are keyed by the tool's id, not its command.
TEST_F(FakeTools, ProbeAllRunsEveryToolAtOnce) {
    // Each program waits until all three have started, so a one-at-a-time run would time out.
    fs::create_directory(m_temp.path() / "started");
    for (const char* name : {"a", "b", "c"}) {
        script(name, fmt::format("touch \"$HOME/started/{}\"\n"
                                 "while [ $(ls \"$HOME/started\" | wc -l) -lt 3 ]; do sleep 0.05; done\n"
                                 "echo {}-1",
                                 name, name));
    }
    m_settings.version_limit = 8s;
    std::vector<AgentTool> tools;
    for (const char* name : {"a", "b", "c", "missing"}) {
        AgentTool tool;
        tool.id = std::string("id-") + name;
        tool.command = name;
        tools.push_back(tool);
    }
    auto probed = probe_all(tools, m_settings);
    ASSERT_TRUE(probed) << probed.error();
    auto& results = *probed;
    // Checked before the lookups below, since operator[] would add an empty entry for an absent id
    // and hide the gap.
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results["id-a"].version, "a-1");
    EXPECT_EQ(results["id-c"].status, AgentToolStatus::Ready);
    EXPECT_EQ(results["id-missing"].status, AgentToolStatus::Missing);
    EXPECT_TRUE(probe_all({}, m_settings)->empty());
}

// The cut counts characters, not bytes: 130 two-byte letters become 120 and so 240 bytes. Trimming
// knows Unicode blanks, as the em space before "x" shows, and text made of blanks alone gives no
// version.
TEST(AgentProbeVersion, FirstNonBlankLineTrimmedAndCut) {
    EXPECT_EQ(version_from_output("\n\n  v 2 \n3\n"), "v 2");
    EXPECT_EQ(version_from_output("\xe2\x80\x83x\r\n"), "x");
    EXPECT_EQ(version_from_output(" \r\n\t\n"), std::nullopt);
    EXPECT_EQ(version_from_output(""), std::nullopt);
    std::string wide;
    for (int i = 0; i < 130; ++i) wide += "\xc3\xa9";
    EXPECT_EQ(version_from_output(wide)->size(), 240u);  // 120 characters of two bytes
}

}  // namespace
}  // namespace corvexa::agents
