#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "processes/command_line.h"
#include "processes/shell_env.h"
#include "support/process_test_support.h"

using namespace corvexa;
using namespace std::chrono_literals;

TEST(MergePathLists, OrderAndDeduplication) {
    struct Case {
        const char* name;
        std::string current;
        std::optional<std::string> machine;
        std::optional<std::string> user;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"own entries first, then new machine and user entries", "/a:/b/", std::string("/b:/c"), std::string("/d:/a"),
         std::string("/a:/b/:/c:/d")},
        {"trailing slashes do not make entries distinct", "/usr/bin//", std::string("/usr/bin"), std::nullopt,
         std::string("/usr/bin//")},
        {"quotes around an entry do not either", "\"/opt/x\"", std::string("/opt/x"), std::nullopt,
         std::string("\"/opt/x\"")},
        {"letter case does", "/Opt", std::string("/opt"), std::nullopt, std::string("/Opt:/opt")},
        {"white space trimmed, empty entries dropped", " /a ::", std::string(": /b"), std::nullopt,
         std::string("/a:/b")},
        {"user only", "", std::nullopt, std::string("/home/u/.local/bin"), std::string("/home/u/.local/bin")},
        {"nothing at all", "", std::nullopt, std::nullopt, std::nullopt},
        {"only separators", "::", std::string(":"), std::string(""), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(processes::merge_path_lists(c.current, c.machine, c.user), c.expected);
    }
}

TEST(PathFromEnvironmentFile, ReadsTheFirstPathLine) {
    EXPECT_EQ(processes::path_from_environment_file("LANG=C\nPATH=\"/usr/local/bin:/usr/bin\"\nPATH=/x\n"),
              std::string("/usr/local/bin:/usr/bin"));
    EXPECT_EQ(processes::path_from_environment_file("export PATH=/a:/b\n"), std::string("/a:/b"));
    EXPECT_EQ(processes::path_from_environment_file("# PATH=/no\nMYPATH=/no\n"), std::nullopt);
}

TEST(MergedPath, AsksTheLoginShellOncePerPeriod) {
    int asked = 0;
    processes::PathSources sources;
    sources.own_path = [] { return std::optional<std::string>("/own"); };
    sources.machine_path = [] { return std::optional<std::string>("/machine"); };
    sources.user_path = [&] {
        ++asked;
        return std::optional<std::string>("/user" + std::to_string(asked));
    };
    processes::MergedPath merged(sources, std::chrono::seconds(60));
    EXPECT_EQ(merged.get(), std::string("/own:/machine:/user1"));
    EXPECT_EQ(merged.get(), std::string("/own:/machine:/user1"));
    EXPECT_EQ(asked, 1);
    merged.refresh();
    EXPECT_EQ(merged.get(), std::string("/own:/machine:/user2"));
}

namespace {

std::string write_script(const std::filesystem::path& path, const std::string& body) {
    {
        std::ofstream out(path);
        out << "#!/bin/sh\n" << body;
    }
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
}

}  // namespace

TEST(LoginShellPath, ReadsPathAfterTheMarkerAndGivesUpOnTime) {
    test_support::ScopedHome home;
    // A stand-in login shell: chatter on start-up, then runs the script it was given.
    auto chatty = write_script(home.path() / "chatty", "echo 'PATH=/not/this'\nPATH=/from/profile:$PATH\nexport PATH\nexec /bin/sh -c \"$4\"\n");
    EXPECT_EQ(processes::login_shell_path_value(chatty, 5s).value_or("").substr(0, 14), "/from/profile:");

    auto pid_file = home.path() / "hung.pid";
    auto hung = write_script(home.path() / "hung", "echo $$ > " + pid_file.string() + "\nsleep 30 & echo $! >> " +
                                                       pid_file.string() + "\nwait\n");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(processes::login_shell_path_value(hung, 300ms), std::nullopt);
    // Well before the 30 s the shell would take, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    std::ifstream in(pid_file);
    pid_t pid = 0;
    while (in >> pid) {
        EXPECT_TRUE(test_support::eventually([&] { return !test_support::process_alive(pid); }, 2s)) << pid;
    }
}

TEST(QuoteArg, PosixQuoting) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"plain/path-1.txt", "plain/path-1.txt"},
        {"", "''"},
        {"two words", "'two words'"},
        {"it's", "'it'\\''s'"},
        {"$(touch x)", "'$(touch x)'"},
    };
    for (const auto& c : cases) EXPECT_EQ(processes::quote_arg(c.input), c.expected) << c.input;
    EXPECT_EQ(processes::command_line("claude", {"--resume", "abc"}), "claude --resume abc");
    auto shell = processes::shell_command_line("echo \"hi\" | cat");
    EXPECT_EQ(shell.program, "/bin/sh");
    EXPECT_EQ(shell.args, (std::vector<std::string>{"-c", "echo \"hi\" | cat"}));
}

// A composed argument full of shell syntax reaches the program unchanged and runs nothing:
// as one argument vector, and as a quoted argument inside a shell line.
TEST(QuoteArg, MetacharactersStayData) {
    test_support::ScopedHome home;
    auto marker = home.path() / "pwned";
    const std::vector<std::string> hostile = {
        "/tmp/a path/with 'quotes' and \"double\"",
        "$(touch " + marker.string() + ")",
        "`touch " + marker.string() + "`",
        "x; touch " + marker.string(),
        "a\nb && touch " + marker.string(),
        "*",
        "~",
        "",
    };
    for (const auto& arg : hostile) {
        SCOPED_TRACE(arg);
        auto direct = processes::run_captured({{"printf", "%s", arg}, {{"PATH", "/usr/bin:/bin"}}}, 5s);
        ASSERT_TRUE(direct) << direct.error();
        EXPECT_EQ(direct->stdout_bytes, arg);
        auto line = processes::run_captured(
            {{"/bin/sh", "-c", "printf %s " + processes::quote_arg(arg)}, {{"PATH", "/usr/bin:/bin"}}}, 5s);
        ASSERT_TRUE(line) << line.error();
        EXPECT_EQ(line->stdout_bytes, arg);
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunCaptured, ReadsWhileRunningAndKillsTheGroupOnTimeOut) {
    test_support::ScopedHome home;
    processes::EnvMap env{{"PATH", "/usr/bin:/bin"}};
    auto big = processes::run_captured({{"head", "-c", "1048576", "/dev/zero"}, env}, 5s);
    ASSERT_TRUE(big) << big.error();
    EXPECT_EQ(big->stdout_bytes.size(), 1048576u);

    auto code = processes::run_captured({{"/bin/sh", "-c", "echo out; echo err >&2; exit 7"}, env}, 5s);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->exit_code, 7u);
    EXPECT_EQ(code->stdout_bytes, "out\n");

    // A background descendant that keeps the pipe open does not hold the answer back.
    auto background = processes::run_captured({{"/bin/sh", "-c", "sleep 30 & echo $!"}, env}, 5s);
    ASSERT_TRUE(background);
    pid_t sleeper = std::stoi(background->stdout_bytes);
    ::kill(sleeper, SIGKILL);

    auto pid_file = home.path() / "child.pid";
    auto started = std::chrono::steady_clock::now();
    auto slow = processes::run_captured({{"/bin/sh", "-c", "sleep 30 & echo $! > " + pid_file.string() + "; wait"}, env},
                                           300ms);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error(), "probe timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // not the 30 s of the child
    std::ifstream in(pid_file);
    pid_t child = 0;
    ASSERT_TRUE(in >> child);
    EXPECT_TRUE(test_support::eventually([&] { return !test_support::process_alive(child); }, 2s));

    auto missing = processes::run_captured({{"corvexa-no-such-program"}, env}, 1s);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to run probe: No such file or directory");
}
