// Starting agent sessions and sub-agents on the real process manager with a fake agent program,
// the launch arguments and their templates, the sub-agent limits, and removing session trees.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <thread>

#include <unistd.h>

#include "agents/agent_activity.h"
#include "processes/process_manager.h"
#include "projects/projects.h"
#include "sessions/session_manager.h"
#include "sessions/session_ops.h"
#include "sessions/session_start.h"
#include "sessions/session_store.h"
#include "sessions/session_tokens.h"
#include "support/process_test_support.h"

using namespace corvexa;
using agents::AgentKind;
using model::AgentTool;
using model::SessionRow;
using model::SubagentInfo;
using sessions::LaunchArgs;

namespace {

namespace fs = std::filesystem;

// Gives an enabled tool without any launch templates. Tests set only the templates they need,
// because an unset one is a case of its own in the launch arguments.
AgentTool tool_with(std::vector<std::string> args = {}) {
    AgentTool tool;
    tool.id = "t";
    tool.name = "Tool";
    tool.command = "tool";
    tool.args = std::move(args);
    tool.enabled = true;
    return tool;
}

// The prompt is filled in first and the id second, over the result. So "ask {sessionId}" given as
// a prompt becomes "ask n1", while a prompt that itself holds "{prompt}" keeps it, since that pass
// is not repeated. Unknown placeholders stay as they are, and an empty id still leaves an empty
// argument instead of dropping it.
TEST(AgentLaunchArgs, TemplatesExpandPromptFirstThenTheId) {
    struct Case {
        std::vector<std::string> templates;
        std::string prompt;
        std::string id;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {{"{prompt}", "--session-id", "{sessionId}"}, "do it", "n1", {"do it", "--session-id", "n1"}},
        {{"x{prompt}y{prompt}"}, "p", "", {"xpyp"}},
        {{"{sessionId}"}, "p", "", {""}},
        {{"{prompt}"}, "ask {sessionId}", "n1", {"ask n1"}},
        {{"{prompt}"}, "keeps {prompt}", "n1", {"keeps {prompt}"}},
        {{"{other} {}"}, "p", "n1", {"{other} {}"}},
    };
    for (const auto& c : cases) EXPECT_EQ(agents::expand_arg_templates(c.templates, c.prompt, c.id), c.expected);
}

// Each expected value holds the arguments, the agent's own session id if there is one, and a flag
// that is true just for a sub-agent's first launch. The order is the tool's own arguments, the
// extra ones, and then the expanded templates.
TEST(AgentLaunchArgs, OrdinarySessionsFirstLaunchesAndRelaunches) {
    AgentTool claude = tool_with({"--verbose"});
    claude.initial_prompt_args = std::vector<std::string>{"{prompt}"};
    claude.session_id_args = std::vector<std::string>{"--session-id", "{sessionId}"};
    claude.resume_args = std::vector<std::string>{"--resume", "{sessionId}"};
    AgentTool codex = tool_with();
    // The prompt template asks for an id, but this tool has no session-id templates, so no id is
    // made and "{sessionId}" turns into an empty argument: "P" is followed by "".
    codex.initial_prompt_args = std::vector<std::string>{"{prompt}", "{sessionId}"};
    codex.resume_args = std::vector<std::string>{"resume", "{sessionId}"};

    // After "--" every argument is a prompt word: what is added goes in front of the first one.
    AgentTool dashed = tool_with({"-i", "a.png", "b.png", "--", "exec", "--", "x"});
    // With "--" in first place the extra arguments have to come before everything the tool has.
    AgentTool leading_dashes = tool_with({"--", "exec"});

    // The three states a sub-agent can be in: not launched yet, launched with a stored id to
    // resume, and launched without one. In the last state there is nothing to resume, and the
    // prompt is not sent a second time.
    SubagentInfo fresh;
    SubagentInfo launched;
    launched.launched = true;
    launched.native_session_id = "n-old";
    SubagentInfo launched_without_id;
    launched_without_id.launched = true;
    int made = 0;
    // Counts its calls across the whole table. The first-launch case expects "n1" because no
    // earlier case asks for an id, so moving a case that makes one ahead of it would change that
    // number.
    auto new_id = [&] { return "n" + std::to_string(++made); };
    const std::vector<std::string> extra{"--mcp-config", "/m.json"};

    struct Case {
        const char* name;
        const AgentTool& tool;
        std::optional<SubagentInfo> subagent;
        LaunchArgs expected;
    };
    const std::vector<Case> cases = {
        {"an ordinary session gets no templates", claude, std::nullopt,
         {{"--verbose", "--mcp-config", "/m.json"}, std::nullopt, false}},
        {"a first launch with a session id", claude, fresh,
         {{"--verbose", "--mcp-config", "/m.json", "--session-id", "n1", "P"}, "n1", true}},
        {"a relaunch resumes the stored id", claude, launched,
         {{"--verbose", "--mcp-config", "/m.json", "--resume", "n-old"}, "n-old", false}},
        {"a relaunch without an id starts afresh", claude, launched_without_id,
         {{"--verbose", "--mcp-config", "/m.json"}, std::nullopt, false}},
        {"no session-id templates: the id is empty", codex, fresh,
         {{"--mcp-config", "/m.json", "P", ""}, std::nullopt, true}},
        {"arguments holding \"--\" get the extra ones before it", dashed, std::nullopt,
         {{"-i", "a.png", "b.png", "--mcp-config", "/m.json", "--", "exec", "--", "x"}, std::nullopt, false}},
        {"arguments starting with \"--\"", leading_dashes, std::nullopt,
         {{"--mcp-config", "/m.json", "--", "exec"}, std::nullopt, false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sessions::agent_launch_args(c.tool, extra, c.subagent, "P", new_id), c.expected) << c.name;
    }
    EXPECT_EQ(made, 1) << "only the first launch with session-id templates makes an id";
}

// The probe lambdas count how often they are asked. Asking means running the agent's program, so
// the count matters as much as the returned arguments.
TEST(NoDaemon, OnlyCodexIsProbedAndOnlyWithoutTheFlag) {
    int probes = 0;
    auto yes = [&] { ++probes; return true; };
    auto no = [&] { ++probes; return false; };
    EXPECT_EQ(sessions::no_daemon_args(AgentKind::Claude, {}, yes), std::vector<std::string>{});
    EXPECT_EQ(probes, 0);
    // The flag is already among the tool's arguments, so it is neither added again nor asked
    // about.
    EXPECT_EQ(sessions::no_daemon_args(AgentKind::Codex, {"--no-daemon"}, yes), std::vector<std::string>{});
    EXPECT_EQ(probes, 0);
    // Only the exact word counts as the flag being present. "--no-daemon=1" is another argument,
    // so the probe runs and the plain flag is added.
    EXPECT_EQ(sessions::no_daemon_args(AgentKind::Codex, {"--no-daemon=1"}, yes),
              std::vector<std::string>{"--no-daemon"});
    EXPECT_EQ(sessions::no_daemon_args(AgentKind::Codex, {}, no), std::vector<std::string>{});
    // Two probes in all: the one for "--no-daemon=1" and the one answered with no.
    EXPECT_EQ(probes, 2);
}

TEST(NoDaemon, HelpTextsListTheFlagOnlyAsAWholeOption) {
    struct Case {
        std::string help;
        bool listed;
    };
    const std::vector<Case> cases = {
        {"  --no-daemon    run in the foreground\n", true},
        {"options: --no-daemon", true},
        {"--no-daemon, -n", true},
        {"--no-daemon-mode", false},
        {"--no-daemon_x", false},
        {"--no-daemonx --no-daemon7", false},
        {"--no-daemon\u00e4", false},
        {"--no-daemon\u00b2", false},
        {"--no-daemon\u216b", false},
        {"--no-daemon\u0436", false},
        {"--no-daemon\u3042", false},
        {"--no-daemon\u2014 stays attached", true},
        {"--no-daemon\u00a0 stays attached", true},
        {"--no-daemon-mode\n  --no-daemon  stay attached", true},
        {"no flag here", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(sessions::help_lists_flag(c.help, "--no-daemon"), c.listed) << c.help;
}

// The workspace services on a private folder, with agent tools and MCP settings the test sets.
class SessionStartTest : public ::testing::Test {
protected:
    // Builds the real process manager, stores and activity engine in a private home. Only the tool
    // lookup, the MCP settings and the change announcement are the test's own. The parts are made
    // before the manager, which is handed shared pointers to them.
    void SetUp() override {
        processes = processes::ProcessManager::create(recorder.sink());
        agents::EngineOptions options;
        options.claude_home = (home.path() / ".claude").string();
        options.codex_home = (home.path() / ".codex").string();
        options.start_scanner = false;
        activity = agents::ActivityEngine::start([](const std::string&, const agents::Activity&) {},
                                                         options);
        auto project_store = projects::ProjectStore::open(workspace());
        ASSERT_TRUE(project_store) << project_store.error();
        project_folder = home.path() / "my project";
        fs::create_directories(project_folder);
        auto project = (*project_store)->add_project(project_folder.string());
        ASSERT_TRUE(project) << project.error();
        project_id = project->id;
        auto session_store = sessions::SessionStore::open(workspace());
        ASSERT_TRUE(session_store) << session_store.error();
        store = *session_store;
        tokens = sessions::SessionTokens::create();

        sessions::SessionManagerParts parts;
        parts.workspace = workspace();
        parts.attachments = home.path() / "data" / "attachments";
        parts.processes = processes;
        parts.projects = *project_store;
        parts.activity = activity;
        parts.store = store;
        parts.tokens = tokens;
        // The lookup reads the fixture's map at the time of the call, so a test may add or change
        // tools after the manager exists and the next start sees them. An unknown id gives the
        // error text that the tests compare.
        parts.agent_tool = [this](const std::string& id) -> Result<AgentTool> {
            auto found = tools.find(id);
            if (found == tools.end()) return fail("No agent tool '" + id + "'");
            return found->second;
        };
        // Returns a copy of the settings as they are at that moment, so a change between two
        // starts applies to the second one.
        parts.mcp_settings = [this] { return settings; };
        parts.emit_sessions_changed = [this] { ++changes; };
        auto made = sessions::SessionManager::create(std::move(parts));
        ASSERT_TRUE(made) << made.error();
        manager = *made;

        fs::path script = home.path() / "fake-agent";
        std::ofstream(script) << "#!/bin/sh\n"
                                 "if [ \"$1\" = --help ]; then echo probed >> \"$0.probes\"; "
                                 "printf 'Usage:\\n  --no-daemon  stay in the foreground\\n'; exit 0; fi\n"
                                 "for a in \"$@\"; do printf 'ARG<%s>\\n' \"$a\"; done\n"
                                 "printf 'PARENT<%s>\\n' \"$CORVEXA_PARENT_SESSION_ID\"\n"
                                 "echo READY\n"
                                 "exec sleep 30\n";
        // A script written through a stream has no execute permission, and without it every start
        // would fail to spawn.
        fs::permissions(script, fs::perms::owner_all);
        AgentTool fake = tool_with();
        fake.id = "claude-fake";
        fake.name = "Fake Claude";
        fake.command = script.string();
        fake.session_id_args = std::vector<std::string>{"--session-id", "{sessionId}"};
        fake.initial_prompt_args = std::vector<std::string>{"{prompt}"};
        fake.resume_args = std::vector<std::string>{"--resume", "{sessionId}"};
        tools[fake.id] = fake;
    }
    // Ends all processes and waits for them while the fixture's members still exist. Otherwise a
    // running agent could still write output or use the home folder while these are being torn
    // down.
    void TearDown() override {
        processes->kill_all();
        processes->wait_quiescent(std::chrono::seconds(10));
    }

    fs::path workspace() const { return home.path() / "data" / "workspace"; }

    // Only stores a row; nothing is started, and the tool id is not checked here, which lets tests
    // make rows for tools that do not exist. The check is an EXPECT because a gtest ASSERT returns
    // without a value and cannot be used in a function that returns one.
    SessionRow agent_row(const std::string& tool_id = "claude-fake") {
        auto row = store->create(project_id, model::ProcessKind::Agent, "Agent", tool_id);
        EXPECT_TRUE(row) << row.error();
        return *row;
    }
    SessionRow terminal_row() {
        auto row = store->create(project_id, model::ProcessKind::Terminal, "Terminal", std::nullopt);
        EXPECT_TRUE(row) << row.error();
        return *row;
    }
    // The arguments the fake agent printed after `from` bytes of the session's output, once it said READY.
    std::vector<std::string> printed_args(const std::string& id, std::size_t from = 0) {
        // Searching from the offset keeps a relaunch from being satisfied by the READY of the run
        // before it.
        EXPECT_TRUE(test_support::eventually([&] { return recorder.text(id).find("READY", from) != std::string::npos; }));
        // The text is kept in a local string because the regex iterators point into it while the
        // loop runs.
        std::string text = recorder.text(id).substr(from);
        std::vector<std::string> args;
        // The line may end in "\r\n", as terminal output does. An empty argument shows up as ARG<>
        // and is kept, and a ">" inside an argument is kept too, because the match runs to the
        // last ">" on the line.
        std::regex line("ARG<([^\r\n]*)>\r?\n");
        for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) args.push_back((*it)[1]);
        return args;
    }
    bool tracked(const std::string& id) { return activity->snapshot().contains(id); }

    // Members are destroyed in reverse order, so the home folder and the recorder, declared first,
    // outlast the process manager that uses the recorder's sink.
    test_support::ScopedHome home;
    test_support::EventRecorder recorder;
    std::shared_ptr<processes::ProcessManager> processes;
    std::shared_ptr<agents::ActivityEngine> activity;
    std::shared_ptr<sessions::SessionStore> store;
    std::shared_ptr<sessions::SessionTokens> tokens;
    std::shared_ptr<sessions::SessionManager> manager;
    std::map<std::string, AgentTool> tools;
    model::McpSettings settings;
    std::atomic<int> changes{0};
    fs::path project_folder;
    std::string project_id;
};

TEST_F(SessionStartTest, AnAgentGetsItsArgumentsByteForByteInTheProjectFolder) {
    // Each of these would be run, split, expanded or dropped if the arguments went through a shell
    // as text. The empty string has to arrive as an argument of its own, and "$HOME" as five plain
    // characters.
    const std::vector<std::string> hostile{"`touch x`", "$(touch y)", "a;b", "it's", "say \"hi\"", "", "$HOME"};
    tools["claude-fake"].args = hostile;
    SessionRow row = agent_row();
    auto started = sessions::start_session_locked(*manager, row);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->kind, model::ProcessKind::Agent);
    EXPECT_EQ(started->cwd, project_folder.string());
    EXPECT_EQ(started->command, tools["claude-fake"].command);
    // The tool's args, then the per-session MCP wiring (the shared claude-mcp.json, private).
    const fs::path config = workspace() / "mcp" / "claude-mcp.json";
    std::vector<std::string> expected = hostile;
    expected.insert(expected.end(), {"--mcp-config", config.string()});
    EXPECT_EQ(printed_args(row.id), expected);
    std::ifstream config_file(config);
    auto written = model::Json::parse(std::string(std::istreambuf_iterator<char>(config_file), {}));
    EXPECT_EQ(written["mcpServers"]["corvexa"]["args"].dump(),
              model::Json::array({"mcp", "--endpoint-file", (workspace() / "mcp" / "endpoint.json").string()}).dump());
    // Exactly read and write for the owner on the file, and owner-only access on its folder.
    EXPECT_EQ(fs::status(config).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(config.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    // The project folder is the session's working directory, so this is where a shell that ran the
    // two touch commands would have left its files.
    EXPECT_FALSE(fs::exists(project_folder / "x"));
    EXPECT_FALSE(fs::exists(project_folder / "y"));
    EXPECT_TRUE(tracked(row.id));
    EXPECT_EQ(changes.load(), 0) << "only sub-agent starts announce themselves";

    // The first process is still sleeping, so a second start of the same session is refused and
    // not queued.
    auto again = sessions::start_session_locked(*manager, row);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "'Agent' is already running");
}

TEST_F(SessionStartTest, CodexSessionsGetNoDaemonWhenTheirHelpListsItAskingOnce) {
    // Only the id differs from the Claude tool, and that is enough for the session to be treated
    // as Codex.
    AgentTool codex = tools["claude-fake"];
    codex.id = "codex-fake";
    tools[codex.id] = codex;
    SessionRow row = agent_row("codex-fake");
    settings.inject_into_sessions = false;  // the MCP overrides are checked on their own
    ASSERT_TRUE(sessions::start_session_locked(*manager, row));
    EXPECT_EQ(printed_args(row.id), std::vector<std::string>{"--no-daemon"});
    ASSERT_TRUE(processes->stop(row.id, processes::StopMode::Forced));
    ASSERT_TRUE(processes->wait_until_stopped(row.id, std::chrono::seconds(10)));
    // The recorder keeps the output of both runs under one session id. This length marks where the
    // second run begins.
    std::size_t first_run = recorder.text(row.id).size();
    ASSERT_TRUE(sessions::start_session_locked(*manager, row));
    EXPECT_EQ(printed_args(row.id, first_run), std::vector<std::string>{"--no-daemon"});

    // The script adds one line per probe, so a single line after two starts shows that the second
    // start used the remembered answer.
    std::ifstream probes(codex.command + ".probes");
    std::string all((std::istreambuf_iterator<char>(probes)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "probed\n") << "the answer is kept for the command text";

    // A program whose help does not name the flag and one that cannot be run both count as not
    // supporting it, without an error.
    EXPECT_FALSE(sessions::codex_supports_no_daemon("/bin/true"));
    EXPECT_FALSE(sessions::codex_supports_no_daemon((home.path() / "no-such-codex").string()));
}

// A Codex tool whose arguments name a subcommand gets the flag only when that subcommand's help
// lists it: `codex exec` refuses "--no-daemon" and would end at once. The arguments are read as
// Codex's help lists its options, so options before the subcommand (and their values) are passed
// over. The help texts are the pinned Codex CLI's own (tests/fixtures/codex-help), played back by a
// stand-in program that has no help for any other subcommand.
TEST_F(SessionStartTest, CodexSubcommandsGetNoDaemonOnlyWhereTheirHelpListsIt) {
    const fs::path helps = fs::path(CORVEXA_SOURCE_DIR) / "tests/fixtures/codex-help";
    fs::path script = home.path() / "fake-codex";
    std::ofstream(script) << fmt::format(
        "#!/bin/sh\n"
        "last=; name=codex\n"
        "for a in \"$@\"; do last=$a; [ \"$a\" = --help ] || name=\"$name-$a\"; done\n"
        "if [ \"$last\" = --help ]; then\n"
        "  [ -f \"{0}/$name.txt\" ] || {{ echo \"error: unrecognized subcommand\" >&2; exit 2; }}\n"
        "  cat \"{0}/$name.txt\"; exit 0\n"
        "fi\n"
        "for a in \"$@\"; do printf 'ARG<%s>\\n' \"$a\"; done\n"
        "echo READY\n"
        "exec sleep 30\n",
        helps.string());
    fs::permissions(script, fs::perms::owner_all);
    settings.inject_into_sessions = false;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> printed;
    };
    // In the row with "--enable", "exec", "exec" the first "exec" is that option's value and only
    // the second is the subcommand. The flag goes at the end when it is added, as in "resume
    // --last --no-daemon".
    const std::vector<Case> cases{
        {"exec", {"exec", "--json"}, {"exec", "--json"}},
        {"exec by its alias", {"e", "--json"}, {"e", "--json"}},
        {"options and their values before exec", {"-c", "model=x", "--enable", "exec", "exec", "--json"},
         {"-c", "model=x", "--enable", "exec", "exec", "--json"}},
        {"values attached or clustered before exec", {"--config=model=x", "-cmodel=y", "--oss", "-m", "o3", "exec"},
         {"--config=model=x", "-cmodel=y", "--oss", "-m", "o3", "exec"}},
        {"a subcommand of exec whose help does not list it", {"-c", "model=x", "exec", "resume", "--last"},
         {"-c", "model=x", "exec", "resume", "--last"}},
        {"resume", {"resume", "--last"}, {"resume", "--last", "--no-daemon"}},
        {"options before resume", {"-m", "o3", "resume", "--last"}, {"-m", "o3", "resume", "--last", "--no-daemon"}},
        {"options only", {"--model", "o3"}, {"--model", "o3", "--no-daemon"}},
        {"a prompt", {"fix the tests"}, {"fix the tests", "--no-daemon"}},
        // After "--" every word is a prompt's, the flag included: it is not added there.
        {"a prompt after --", {"--model", "o3", "--", "exec"}, {"--model", "o3", "--", "exec"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentTool codex = tools["claude-fake"];
        // The map starts with one tool and grows by one each round, so the ids run "codex-1",
        // "codex-2" and so on, and no case replaces another's tool.
        codex.id = "codex-" + std::to_string(tools.size());
        codex.command = script.string();
        codex.args = c.args;
        codex.session_id_args.reset();
        codex.initial_prompt_args.reset();
        tools[codex.id] = codex;
        SessionRow row = agent_row(codex.id);
        ASSERT_TRUE(sessions::start_session_locked(*manager, row));
        EXPECT_EQ(printed_args(row.id), c.printed);
    }
}

// Codex's own help, read for its options and subcommands, then its arguments read by it.
TEST(CodexHelp, ArgumentsAreReadAsTheHelpListsOptionsAndSubcommands) {
    const fs::path helps = fs::path(CORVEXA_SOURCE_DIR) / "tests/fixtures/codex-help";
    std::ifstream file(helps / "codex.txt");
    const std::string help((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto line = sessions::read_help_command_line(help);
    using enum sessions::OptionValues;
    // One, Many and None say how many values an option takes. The short and the long name have
    // entries of their own, so "-i" and "--image" are both found and both say Many.
    const std::map<std::string, sessions::OptionValues> options{
        {"-c", One},      {"--config", One},    {"--enable", One}, {"-i", Many},    {"--image", Many},
        {"--oss", None},  {"--no-daemon", None}, {"-h", None},     {"--cloud", None}, {"-a", One}};
    for (const auto& [name, values] : options) {
        auto found = line.options.find(name);
        ASSERT_NE(found, line.options.end()) << name;
        EXPECT_EQ(found->second, values) << name;
    }
    EXPECT_FALSE(line.options.contains("-")) << "the possible values' list items are no options";
    EXPECT_EQ(line.commands.at("exec"), "exec");
    // An alias maps to the full name of its subcommand, so later steps need only the one name.
    EXPECT_EQ(line.commands.at("e"), "exec");
    EXPECT_EQ(line.commands.at("resume"), "resume");
    EXPECT_EQ(line.commands.at("help"), "help");
    EXPECT_FALSE(line.commands.contains("the")) << "a description's next line names no subcommand";
    EXPECT_EQ(line.commands.size(), 26u) << "25 subcommands and one alias";

    struct Case {
        std::vector<std::string> args;
        std::optional<std::size_t> at;
    };
    // The number is the index of the subcommand among the arguments. In "-c exec e" the option
    // takes "exec" as its value, so the subcommand is "e" at 2. An option the help does not list
    // is taken to have no value, which puts "exec" at 1 after "--unknown-flag". The first free
    // word decides: if it is no subcommand, it is a prompt, and a later "exec" is not looked at.
    const Case cases[] = {
        {{"exec"}, 0},
        {{"-c", "model=x", "exec"}, 2},
        {{"-c", "exec", "e"}, 2},
        {{"--config=model=x", "exec"}, 1},
        {{"-cmodel=x", "exec"}, 1},
        {{"--oss", "--search", "resume"}, 2},
        {{"--unknown-flag", "exec"}, 1},
        // An option of many values takes every argument up to the next option: Codex reads
        // `-i a.png exec` as two images; a value attached to it is its only one.
        {{"-i", "a.png", "exec"}, std::nullopt},
        {{"--image", "a.png", "b.png", "--oss", "exec"}, 4},
        {{"--image=a.png", "exec"}, 1},
        {{"-ia.png", "exec"}, 1},
        {{"-m"}, std::nullopt},
        {{"fix the tests", "exec"}, std::nullopt},
        {{"--", "exec"}, std::nullopt},
        {{"-", "exec"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sessions::subcommand_at(line, c.args, 0), c.at) << fmt::format("{}", fmt::join(c.args, " "));
    }
}

TEST_F(SessionStartTest, McpWiringFollowsTheSettingsAndTheAgentKind) {
    AgentTool codex = tools["claude-fake"];
    codex.id = "codex-fake";
    // With the flag already there no probe runs, and the count below is simple: one argument of
    // the tool's plus four pairs of "-c" and a value make nine.
    codex.args = {"--no-daemon"};
    tools[codex.id] = codex;
    SessionRow codex_row = agent_row("codex-fake");
    ASSERT_TRUE(sessions::start_session_locked(*manager, codex_row));
    auto args = printed_args(codex_row.id);
    ASSERT_EQ(args.size(), 9u);
    EXPECT_EQ(args[1], "-c");
    EXPECT_TRUE(args[2].starts_with("mcp_servers.corvexa.command=\"")) << args[2];
    EXPECT_EQ(args[8], "mcp_servers.corvexa.tool_timeout_sec=600");
    // This only proves something because no Claude session has started yet in this workspace; a
    // Claude start with the wiring on would write the file.
    EXPECT_FALSE(fs::exists(workspace() / "mcp" / "claude-mcp.json")) << "Codex touches no file";

    // Turning MCP off as a whole has the same effect on a session as turning off the injection: no
    // arguments and no file. Nothing else is printed, since an ordinary session gets no templates.
    settings.enabled = false;
    SessionRow claude_row = agent_row();
    ASSERT_TRUE(sessions::start_session_locked(*manager, claude_row));
    EXPECT_TRUE(printed_args(claude_row.id).empty());
    EXPECT_FALSE(fs::exists(workspace() / "mcp" / "claude-mcp.json"));
}

TEST_F(SessionStartTest, ChecksStopTheStartBeforeAnythingHappens) {
    tools["off"] = tool_with();
    tools["off"].id = "off";
    tools["off"].name = "Codex";
    tools["off"].enabled = false;
    // The store accepts a row without a tool and, below, one with an unknown project. The checks
    // happen at the start, not when the row is made.
    auto without_tool = store->create(project_id, model::ProcessKind::Agent, "Agent", std::nullopt);
    ASSERT_TRUE(without_tool);
    auto unknown_project = store->create("nope", model::ProcessKind::Terminal, "Terminal", std::nullopt);
    ASSERT_TRUE(unknown_project);
    // Only this copy is changed; the stored row stays a terminal. The start therefore gets a row
    // of a kind that is not a session's and has to refuse it.
    SessionRow command_row = terminal_row();
    command_row.id = "not-stored";
    command_row.kind = model::ProcessKind::Command;

    struct Case {
        SessionRow row;
        std::string error;
    };
    const std::vector<Case> cases = {
        {*without_tool, "Agent session has no agent tool"},
        {agent_row("missing"), "No agent tool 'missing'"},
        {agent_row("off"), "Agent tool 'Codex' is disabled"},
        {*unknown_project, "No project 'nope'"},
        {command_row, "Not a session kind"},
    };
    for (const auto& c : cases) {
        auto started = sessions::start_session_locked(*manager, c.row);
        ASSERT_FALSE(started) << c.error;
        EXPECT_EQ(started.error(), c.error);
        EXPECT_FALSE(tracked(c.row.id));
        // A refused start leaves no process record at all, unlike a failed spawn, which leaves one
        // in the error state.
        EXPECT_FALSE(processes->get(c.row.id)) << "nothing was spawned";
    }
}

TEST_F(SessionStartTest, AFailedSpawnLeavesNoTokenAndNoActivityAndDoesNotBlockTheNextStart) {
    tools["claude-fake"].command = (home.path() / "no-such-agent").string();
    SessionRow row = agent_row();
    auto started = sessions::start_session_locked(*manager, row);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with("Failed to spawn")) << started.error();
    EXPECT_FALSE(tracked(row.id));
    // The failed attempt stays on record as an error. That state must not count as running, or the
    // session could never be started again; the retry below depends on it.
    auto record = processes->get(row.id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->lifecycle_state, processes::LifecycleState::Error);
    // A token the session held before is replaced by the failed start's, which is revoked with it.
    std::string earlier = tokens->issue(row.id);
    auto retried = sessions::start_session_locked(*manager, row);
    ASSERT_FALSE(retried);
    EXPECT_TRUE(retried.error().starts_with("Failed to spawn")) << "not refused as already running";
    EXPECT_EQ(tokens->lookup(earlier), std::nullopt);
}

TEST_F(SessionStartTest, SubagentsLaunchWithTheirTaskAndResumeOnRelaunch) {
    settings.inject_into_sessions = false;  // only the launch templates are looked at here
    SessionRow parent = terminal_row();
    auto child = store->create_subagent(project_id, parent.id, "Fix it", "claude-fake");
    ASSERT_TRUE(child);
    auto started = sessions::start_session_locked(*manager, *child);
    ASSERT_TRUE(started) << started.error();
    // The start records the launch in the store and not in the row passed to it, so the row is
    // read again to get the id made for the agent.
    auto launched = store->get(child->id);
    ASSERT_TRUE(launched);
    ASSERT_TRUE(launched->subagent->launched);
    ASSERT_TRUE(launched->subagent->native_session_id);
    std::string native = *launched->subagent->native_session_id;
    std::string prompt = sessions::subagent_prompt(child->subagent->task_file);
    // The agent is not given the task text as its argument but a prompt that points to the task
    // file in the workspace.
    EXPECT_NE(prompt.find(workspace().string()), std::string::npos);
    EXPECT_EQ(printed_args(child->id), (std::vector<std::string>{"--session-id", native, prompt}));
    EXPECT_TRUE(recorder.wait_for_text(child->id, "PARENT<" + parent.id + ">"));
    EXPECT_EQ(changes.load(), 1);

    // Gives the relaunch something to undo: a sub-agent that runs again must no longer count as
    // finished.
    ASSERT_TRUE(store->mark_finished(child->id, "2026-01-01T00:00:00+00:00"));
    ASSERT_TRUE(processes->stop(child->id, processes::StopMode::Forced));
    ASSERT_TRUE(processes->wait_until_stopped(child->id, std::chrono::seconds(10)));
    std::size_t first_run = recorder.text(child->id).size();
    // The row passed here still dates from before the first launch and is not marked as launched.
    // That it resumes anyway shows that the stored state decides.
    auto relaunched = sessions::start_session_locked(*manager, *child);
    ASSERT_TRUE(relaunched) << relaunched.error();
    EXPECT_EQ(printed_args(child->id, first_run), (std::vector<std::string>{"--resume", native}));
    EXPECT_FALSE(store->get(child->id)->subagent->finished_at);
    EXPECT_EQ(changes.load(), 2);

    // Removes only the parent's row and leaves the child's in place. The child is then stopped, so
    // the refusal below cannot come from its still running.
    ASSERT_TRUE(store->remove(parent.id));
    ASSERT_TRUE(processes->stop(child->id, processes::StopMode::Forced));
    ASSERT_TRUE(processes->wait_until_stopped(child->id, std::chrono::seconds(10)));
    auto orphan = sessions::start_session_locked(*manager, *child);
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error(), "This sub-agent's parent session was removed");
}

TEST_F(SessionStartTest, ASubagentViewEndsWithItsProcessAfterTheSubagentPart) {
    SessionRow parent = terminal_row();
    auto child = store->create_subagent(project_id, parent.id, "task", "claude-fake");
    ASSERT_TRUE(child);
    ASSERT_TRUE(sessions::start_session_locked(*manager, *child));
    // The views come in the order the rows were made, parent first, which the two index lookups
    // rely on.
    auto views = sessions::list_sessions(*manager, project_id);
    ASSERT_EQ(views.size(), 2u);
    EXPECT_FALSE(sessions::to_json(views[0]).contains("process")) << "the parent never ran";
    auto view = sessions::to_json(views[1]);
    std::vector<std::string> keys;
    // The JSON keeps its keys in the order they were added, so this compares the order as well as
    // the names.
    for (const auto& item : view.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "projectId", "kind", "name", "agentToolId", "createdAt", "subagent",
                                              "process"}));
    EXPECT_EQ(view["subagent"]["launched"], true);
    EXPECT_EQ(view["process"]["lifecycleState"], "running");
}

TEST_F(SessionStartTest, ARestartThatCannotStopTheProcessStartsNoSecondOne) {
    tools["claude-fake"].command = "/bin/sh";
    // The shell ignores the polite signals and loops, so only a forced kill ends it. The MCP
    // arguments added after the script become the shell's positional parameters and do not change
    // what it does.
    tools["claude-fake"].args = {"-c", "trap '' TERM HUP INT; echo READY; while :; do sleep 1; done"};
    SessionRow row = agent_row();
    auto started = sessions::start_session_locked(*manager, row);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(recorder.wait_for_text(row.id, "READY"));

    // A short limit, since the stop is bound to run out of time. The restart must then give up
    // before it starts anything.
    auto restarted = sessions::restart_session(*manager, row.id, std::chrono::milliseconds(200));
    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error(), "Session did not stop in time; try again");
    auto record = processes->get(row.id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->pid, started->pid) << "the first process is left as it is, and no second one started";

    // With no process to stop, a restart is simply a start.
    auto never_ran = sessions::restart_session(*manager, terminal_row().id, std::chrono::milliseconds(200));
    ASSERT_TRUE(never_ran) << never_ran.error();
    EXPECT_EQ(never_ran->process->lifecycle_state, processes::LifecycleState::Running);
    EXPECT_EQ(sessions::restart_session(*manager, "gone").error(), "No session 'gone'");
}

// Whether the thread sleeps in the kernel (here: waits for a lock that the test holds).
bool thread_sleeps(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The thread's name stands in parentheses and may itself hold spaces or brackets, so the last
    // ") " marks its end. In "7 (a) b) S 1" the state letter is the S two characters further on.
    // If the thread is gone, the text is empty and the answer is false.
    auto end_of_name = stat.rfind(") ");
    return end_of_name != std::string::npos && end_of_name + 2 < stat.size() && stat[end_of_name + 2] == 'S';
}

TEST_F(SessionStartTest, AStartThatWaitedForARemovalStartsNothing) {
    using Start = std::function<Result<sessions::SessionView>(const std::string&)>;
    const std::vector<std::pair<const char*, Start>> starts = {
        {"session_start", [&](const std::string& id) { return sessions::start_stored_session(*manager, id); }},
        {"session_restart",
         [&](const std::string& id) { return sessions::restart_session(*manager, id, std::chrono::milliseconds(200)); }},
    };
    for (const auto& [name, start] : starts) {
        SessionRow row = terminal_row();
        // Gives the session a token before the race, so the last check can show that none is left
        // once the session is gone.
        std::string earlier = tokens->issue(row.id);
        // The removal got the start lock first; the start waits for it.
        std::unique_lock removal(manager->start_lock());
        // Zero means that the thread has not run yet; it stores its kernel id before it calls the
        // start.
        std::atomic<pid_t> tid{0};
        std::optional<Result<sessions::SessionView>> outcome;
        // The function is copied into the thread's lambda under its own name, while the rest is
        // used by reference, which is fine because the thread is joined within this round.
        std::thread starter([&, start = start] {
            tid = ::gettid();
            outcome = start(row.id);
        });
        // Once the thread sleeps it is waiting for the lock, so the removal below surely comes
        // first. This is an EXPECT because leaving the test here with the thread unjoined would
        // end the whole program.
        EXPECT_TRUE(test_support::eventually([&] { return tid != 0 && thread_sleeps(tid); })) << name;
        // Runs on the thread that already holds the start lock; the lock is released only when the
        // row is gone.
        auto removed = sessions::remove_session_tree(*manager, row.id);
        removal.unlock();
        // The join comes before the first ASSERT and before `outcome` is read. After it the other
        // thread can no longer write, so the plain variable needs no lock.
        starter.join();
        ASSERT_TRUE(removed) << removed.error();
        // The start has to look the session up after it gets the lock. A row read before the wait
        // would still exist in memory and would be started.
        ASSERT_TRUE(outcome && !*outcome) << name << " started a removed session";
        EXPECT_EQ(outcome->error(), "No session '" + row.id + "'") << name;
        EXPECT_FALSE(processes->get(row.id)) << name << ": no process runs for the removed session";
        EXPECT_EQ(tokens->lookup(earlier), std::nullopt) << name;
    }
}

TEST_F(SessionStartTest, RunningSubagentsCountAgainstTheLimits) {
    SessionRow parent = terminal_row();
    SessionRow other_parent = terminal_row();
    auto spawn_child = [&](const SessionRow& of) {
        auto child = store->create_subagent(project_id, of.id, "task", "claude-fake");
        EXPECT_TRUE(child);
        return *child;
    };
    // A limit of zero refuses even the first sub-agent, with no child made yet.
    settings.max_concurrent_per_parent = 0;
    EXPECT_EQ(sessions::check_spawn_limits(*manager, parent.id).error(),
              "This session already has 0 running sub-agents (limit 0). Wait for some to finish before spawning more.");

    settings.max_concurrent_per_parent = 2;
    SessionRow first = spawn_child(parent);
    SessionRow second = spawn_child(parent);
    // This child is started and stopped again, so that it has a process record but no running
    // process. Only running ones count, which leaves room for two more.
    SessionRow ended = spawn_child(parent);
    ASSERT_TRUE(sessions::start_session_locked(*manager, ended));
    ASSERT_TRUE(processes->stop(ended.id, processes::StopMode::Forced));
    ASSERT_TRUE(processes->wait_until_stopped(ended.id, std::chrono::seconds(10)));
    ASSERT_TRUE(sessions::start_session_locked(*manager, first));
    ASSERT_TRUE(sessions::start_session_locked(*manager, second));
    // Making the row is not limited; the start is. Two of two are running at this point, so the
    // third is refused there.
    SessionRow third = spawn_child(parent);
    auto refused = sessions::start_session_locked(*manager, third);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "This session already has 2 running sub-agents (limit 2). Wait for some to finish before spawning more.");

    // The first two and this one make three running. The other parent has only one of its two, so
    // its own limit passes and the total is what refuses.
    settings.max_concurrent_total = 3;
    SessionRow elsewhere = spawn_child(other_parent);
    ASSERT_TRUE(sessions::start_session_locked(*manager, elsewhere));
    auto over_total = sessions::check_spawn_limits(*manager, other_parent.id);
    ASSERT_FALSE(over_total);
    EXPECT_EQ(over_total.error(),
              "3 sub-agents are already running across Corvexa (limit 3). Try again once some have finished.");
}

TEST_F(SessionStartTest, RemovingATreeCleansUpEverySessionAndAnnouncesItOnce) {
    SessionRow parent = agent_row();
    ASSERT_TRUE(sessions::start_session_locked(*manager, parent));
    auto child_a = store->create_subagent(project_id, parent.id, "a", "claude-fake");
    auto child_b = store->create_subagent(project_id, parent.id, "b", "claude-fake");
    ASSERT_TRUE(child_a && child_b);
    ASSERT_TRUE(sessions::start_session_locked(*manager, *child_a));
    // The second child never runs. It has only a token and a folder, so the removal has to clean
    // up sessions that have no process too.
    std::string token = tokens->issue(child_b->id);
    // Files kept per session lie in three places: the workspace, the data folder's attachments,
    // and the attachments inside the project. Each session here has one of them.
    fs::create_directories(workspace() / "subagents" / child_b->id);
    fs::create_directories(home.path() / "data" / "attachments" / parent.id);
    fs::create_directories(project_folder / ".corvexa" / "attachments" / child_a->id);
    int before = changes.load();

    auto removed = sessions::remove_session_tree_locked(*manager, parent.id);
    ASSERT_TRUE(removed) << removed.error();
    // Children come before their parent, in the order they were made.
    EXPECT_EQ(*removed, (std::vector<std::string>{child_a->id, child_b->id, parent.id}));
    EXPECT_EQ(changes.load(), before + 1);
    EXPECT_TRUE(store->list().empty());
    for (const auto& id : *removed) {
        EXPECT_FALSE(processes->get(id)) << "the process record is dropped";
        EXPECT_FALSE(tracked(id));
    }
    EXPECT_EQ(tokens->lookup(token), std::nullopt);
    EXPECT_FALSE(fs::exists(workspace() / "subagents" / child_b->id));
    EXPECT_FALSE(fs::exists(home.path() / "data" / "attachments" / parent.id));
    EXPECT_FALSE(fs::exists(project_folder / ".corvexa" / "attachments" / child_a->id));
    // Only the folder named after the session goes; the one around it is shared by the project's
    // sessions and stays.
    EXPECT_TRUE(fs::exists(project_folder / ".corvexa" / "attachments"));

    // The tree is gone from the store, so a second removal is an error and does not pass as done.
    auto again = sessions::remove_session_tree_locked(*manager, parent.id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "No session '" + parent.id + "'");
}

TEST_F(SessionStartTest, ProjectRemovalCleansUpWhatLeftMemoryEvenWhenTheSaveFails) {
    SessionRow running = terminal_row();
    ASSERT_TRUE(sessions::start_session_locked(*manager, running));
    SessionRow idle = terminal_row();
    std::string token = tokens->issue(idle.id);
    fs::create_directories(workspace() / "subagents" / idle.id);
    // A folder with something in it takes the name of the temporary file that the store saves
    // through, so the save fails. The cleanup must still cover every session that has left memory,
    // or its process, token and files would stay behind with no row to find them by.
    fs::create_directories(workspace() / "sessions.json.tmp" / "blocker");

    sessions::remove_project_sessions(*manager, project_id);
    // The process may still be ending when the call returns, so the test waits for it before it
    // goes on.
    EXPECT_TRUE(processes->wait_until_stopped(running.id, std::chrono::seconds(10)));
    EXPECT_TRUE(store->list().empty());
    EXPECT_EQ(tokens->lookup(token), std::nullopt);
    EXPECT_FALSE(fs::exists(workspace() / "subagents" / idle.id));
}

}  // namespace
