#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <functional>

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

// Gives a run that must time out ever longer limits until the stand-in it starts has written
// `count` pids to `pid_file` (on a loaded machine the shortest limit may end the stand-in before it
// started its child). Every try must give up long before the 30 s the stand-in would take and
// leave none of the processes it started running. True when a try got that far.
bool times_out_after_starting(const std::filesystem::path& pid_file, std::size_t count,
                              const std::function<void(std::chrono::milliseconds)>& run_with_limit) {
    for (std::chrono::milliseconds limit : {300ms, 1000ms, 3000ms, 10000ms}) {
        SCOPED_TRACE(limit.count());
        std::filesystem::remove(pid_file);
        auto started = std::chrono::steady_clock::now();
        run_with_limit(limit);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
        std::ifstream in(pid_file);
        std::vector<pid_t> pids;
        for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
        for (pid_t pid : pids) {
            EXPECT_TRUE(test_support::eventually([&] { return !test_support::process_alive(pid); })) << pid;
        }
        if (pids.size() >= count) return true;
    }
    return false;
}

}  // namespace

TEST(LoginShellPath, ReadsPathAfterTheMarkerAndGivesUpOnTime) {
    test_support::ScopedHome home;
    // A stand-in login shell: chatter on start-up, then runs the script it was given.
    auto chatty = write_script(home.path() / "chatty", "echo 'PATH=/not/this'\nPATH=/from/profile:$PATH\nexport PATH\nexec /bin/sh -c \"$4\"\n");
    EXPECT_EQ(processes::login_shell_path_value(chatty, 60s).value_or("").substr(0, 14), "/from/profile:");

    // A shell that hangs with a child of its own: given up on, and nothing of it left running.
    auto pid_file = home.path() / "hung.pid";
    auto hung = write_script(home.path() / "hung", "echo $$ > " + pid_file.string() + "\nsleep 30 & echo $! >> " +
                                                       pid_file.string() + "\nwait\n");
    EXPECT_TRUE(times_out_after_starting(pid_file, 2, [&](std::chrono::milliseconds limit) {
        EXPECT_EQ(processes::login_shell_path_value(hung, limit), std::nullopt);
    }));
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
        auto direct = processes::run_captured({{"printf", "%s", arg}, {{"PATH", "/usr/bin:/bin"}}}, 60s);
        ASSERT_TRUE(direct) << direct.error();
        EXPECT_EQ(direct->stdout_bytes, arg);
        auto line = processes::run_captured(
            {{"/bin/sh", "-c", "printf %s " + processes::quote_arg(arg)}, {{"PATH", "/usr/bin:/bin"}}}, 60s);
        ASSERT_TRUE(line) << line.error();
        EXPECT_EQ(line->stdout_bytes, arg);
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunCaptured, ReadsWhileRunningAndKillsTheGroupOnTimeOut) {
    test_support::ScopedHome home;
    processes::EnvMap env{{"PATH", "/usr/bin:/bin"}};
    auto big = processes::run_captured({{"head", "-c", "1048576", "/dev/zero"}, env}, 60s);
    ASSERT_TRUE(big) << big.error();
    EXPECT_EQ(big->stdout_bytes.size(), 1048576u);

    auto code = processes::run_captured({{"/bin/sh", "-c", "echo out; echo err >&2; exit 7"}, env}, 60s);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->exit_code, 7u);
    EXPECT_EQ(code->stdout_bytes, "out\n");

    // A background descendant that keeps the pipe open (far longer than the limit) does not hold the
    // answer back.
    auto background = processes::run_captured({{"/bin/sh", "-c", "sleep 300 & echo $!"}, env}, 60s);
    ASSERT_TRUE(background);
    pid_t sleeper = std::stoi(background->stdout_bytes);
    ::kill(sleeper, SIGKILL);

    // On time out the whole group ends, the child the shell started too.
    auto pid_file = home.path() / "child.pid";
    EXPECT_TRUE(times_out_after_starting(pid_file, 1, [&](std::chrono::milliseconds limit) {
        auto slow = processes::run_captured(
            {{"/bin/sh", "-c", "sleep 30 & echo $! > " + pid_file.string() + "; wait"}, env}, limit);
        ASSERT_FALSE(slow);
        EXPECT_EQ(slow.error(), "probe timed out");
    }));

    auto missing = processes::run_captured({{"corvexa-no-such-program"}, env}, 60s);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to run probe: No such file or directory");
}
