/*
 * Checks the pseudo-terminal code in two ways. The cursor-query filter, the child environment and
 * the shell list are fed plain in-memory values and compared with exact results, while spawn_pty
 * starts real children, mostly /bin/sh one-liners whose printed output is the evidence. For those,
 * PtyRun starts the child, gathers bytes in a callback under a mutex, and hands the text back
 * after the child has exited and its output has ended. A test therefore checks that the start
 * succeeded, calls finish, and then looks at the output.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

#include "processes/pty.h"
#include "support/process_test_support.h"

using namespace corvexa;
using processes::CursorQueryFilter;

namespace {

// Feeds chunks through one filter; returns what was passed on and how many replies were due.
std::pair<std::string, int> run_filter(const std::vector<std::string>& chunks) {
    // One filter must serve all chunks: it carries held bytes and the fact that a query was
    // already answered from one call to the next, which the split and second-query cases depend
    // on.
    CursorQueryFilter filter;
    std::string out;
    int replies = 0;
    for (const auto& chunk : chunks) {
        auto result = processes::strip_cursor_query(filter, chunk);
        out += result.bytes;
        replies += result.reply_due ? 1 : 0;
    }
    out += filter.pending; // what the reader flushes at the end of output
    return {out, replies};
}

}  // namespace

TEST(CursorQueryFilter, AnswersOneEarlyQueryAndPassesEverythingElse) {
    const std::string q = "\x1b[6n";
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::string expected;
        int replies;
    };
    // The limit applies to where the query starts, not where it ends. After 255 x's the ESC sits
    // at offset 255 and the query is still removed and answered, though its last byte is at offset
    // 258; one more x moves the ESC to 256 and all four bytes pass through with no reply due.
    const std::vector<Case> cases = {
        {"query first", {q + "hello"}, "hello", 1},
        {"split after ESC", {"ab\x1b", "[6ncd"}, "abcd", 1},
        {"split after ESC [ 6", {"ab\x1b[6", "ncd"}, "abcd", 1},
        {"query at byte 255", {std::string(255, 'x') + q}, std::string(255, 'x'), 1},
        {"query at byte 256", {std::string(256, 'x') + q}, std::string(256, 'x') + q, 0},
        {"second query passes", {q + "a" + q}, "a" + q, 1},
        {"second query in a later chunk", {q, "a" + q}, "a" + q, 1},
        {"lone ESC at the end survives", {"abc\x1b"}, "abc\x1b", 0},
        {"held ESC not doubled", {"a\x1b", "[31m"}, "a\x1b[31m", 0},
        {"other CSI untouched", {"\x1b[6m\x1b[5n"}, "\x1b[6m\x1b[5n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [out, replies] = run_filter(c.chunks);
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(replies, c.replies);
    }
}

TEST(ChildEnvironment, OrderOfOverrides) {
    processes::EnvMap current = {{"HOME", "/h"}, {"TERM", "dumb"}, {"TMUX", "x"}, {"VSCODE_PID", "1"},
                           {"TERM_PROGRAM", "Outer"}, {"PATH", "/usr/bin"}, {"LANG", "de_DE.UTF-8"}};
    auto env = processes::build_child_environment(current, {}, std::string("/merged"));
    EXPECT_EQ(env["TERM"], "xterm-256color");
    EXPECT_EQ(env["COLORTERM"], "truecolor");
    EXPECT_EQ(env["CORVEXA_QUOTE"], "\"");
    EXPECT_EQ(env["PATH"], "/merged");
    // Checked with contains, since reading through [] could not tell a removed variable from an
    // empty one.
    EXPECT_FALSE(env.contains("TMUX"));
    EXPECT_FALSE(env.contains("VSCODE_PID"));
    EXPECT_EQ(env["TERM_PROGRAM"], "Corvexa");
    EXPECT_EQ(env["TERM_PROGRAM_VERSION"], CORVEXA_VERSION);
    EXPECT_EQ(env["LANG"], "de_DE.UTF-8");

    // The caller's own variables win, and a caller's PATH keeps the merge out.
    auto caller = processes::build_child_environment(current, {{"TERM", "vt100"}, {"PATH", "/mine"}, {"TMUX", "keep"}},
                                               std::string("/merged"));
    EXPECT_EQ(caller["TERM"], "vt100");
    EXPECT_EQ(caller["PATH"], "/mine");
    // Dropping TMUX applies to the inherited value alone; one the caller sets explicitly survives.
    EXPECT_EQ(caller["TMUX"], "keep");

    // Names are case-sensitive here: "Path" is just another variable.
    auto other_case = processes::build_child_environment(current, {{"Path", "/x"}}, std::string("/merged"));
    EXPECT_EQ(other_case["PATH"], "/merged");

    // No merged PATH: the inherited one stays. No locale: the child still speaks UTF-8.
    auto inherited = processes::build_child_environment({{"PATH", "/usr/bin"}}, {}, std::nullopt);
    EXPECT_EQ(inherited["PATH"], "/usr/bin");
    EXPECT_EQ(inherited["LANG"], "C.UTF-8");
}

namespace {

// Runs a child on a pty and collects its output until it ends.
struct PtyRun {
    std::mutex mutex;
    std::condition_variable changed;
    std::string output;

    Result<processes::PtyChild> start(processes::PtyRequest request) {
        return processes::spawn_pty(request, std::nullopt, [this](std::string_view bytes) {
            std::lock_guard lock(mutex);
            output.append(bytes);
            changed.notify_all();
        });
    }
    // Exit alone is not enough, because bytes the child wrote may still be on their way to the
    // callback, so the end of output is awaited too. If that wait runs out, the test is marked
    // failed but the text gathered so far is still returned.
    std::string finish(processes::PtyChild& child) {
        (void)child.child->wait();
        EXPECT_TRUE(child.end_of_output->wait_for(corvexa::testing::kWaitLimit));
        std::lock_guard lock(mutex);
        return output;
    }
};

}  // namespace

TEST(SpawnPty, ChildSeesItsTerminalSizeAndSession) {
    test_support::ScopedHome home;
    PtyRun run;
    // The request gives columns before rows (100, 30), while stty size prints rows first, hence
    // "30 100". The shell's $$ is its own pid, and ps prints that same number as the session id
    // when the shell leads the session.
    auto child = run.start({"/bin/sh", {"-c", "stty size; tty; ps -o sid= -p $$"}, home.path().string(), {}, 100, 30});
    ASSERT_TRUE(child) << child.error();
    std::string output = run.finish(*child);
    EXPECT_NE(output.find("30 100"), std::string::npos) << output;
    EXPECT_NE(output.find("/dev/pts/"), std::string::npos) << output;
    // The child leads its own session.
    EXPECT_NE(output.find(std::to_string(child->child->pid())), std::string::npos) << output;
}

TEST(SpawnPty, ChildStartsWithOnlyItsStandardDescriptors) {
    test_support::ScopedHome home;
    PtyRun run;
    auto child = run.start({"/bin/sh", {"-c", "ls /proc/self/fd | wc -l"}, home.path().string(), {}, 80, 24});
    ASSERT_TRUE(child) << child.error();
    std::string output = run.finish(*child);
    // 0, 1, 2 and the descriptor ls itself opens to read the folder.
    EXPECT_EQ(output, "4\r\n");
}

TEST(SpawnPty, AnswersTheCursorQueryAndHidesIt) {
    test_support::ScopedHome home;
    PtyRun run;
    // Raw mode lets head receive the reply without a newline, and -echo keeps the reply itself out
    // of the output. The six bytes that od prints are ESC [ 1 ; 1 R, that is, cursor at row 1,
    // column 1.
    auto child = run.start(
        {"/bin/sh", {"-c", "stty raw -echo; printf '\\033[6n'; head -c 6 | od -An -tx1"}, home.path().string(), {}, 80, 24});
    ASSERT_TRUE(child) << child.error();
    std::string output = run.finish(*child);
    EXPECT_NE(output.find("1b 5b 31 3b 31 52"), std::string::npos) << output;
    EXPECT_EQ(output.find("\x1b[6n"), std::string::npos);
}

TEST(SpawnPty, FailuresNameTheProgram) {
    test_support::ScopedHome home;
    PtyRun run;
    auto missing = run.start({"corvexa-no-such-program", {}, home.path().string(), {}, 80, 24});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to spawn 'corvexa-no-such-program': No such file or directory");

    // The program exists here; the missing working directory yields the same message, still naming
    // the program.
    auto bad_cwd = run.start({"/bin/sh", {}, (home.path() / "missing").string(), {}, 80, 24});
    ASSERT_FALSE(bad_cwd);
    EXPECT_EQ(bad_cwd.error(), "Failed to spawn '/bin/sh': No such file or directory");

    auto zero = run.start({"/bin/sh", {}, home.path().string(), {}, 0, 24});
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error(), "Failed to open PTY: Invalid argument");
}

TEST(SpawnPty, ProgramIsFoundOnTheChildsPath) {
    test_support::ScopedHome home;
    auto bin = home.path() / "bin";
    std::filesystem::create_directories(bin);
    {
        // The inner scope closes the script before it is run: its text must be flushed, and Linux
        // refuses to execute a file still open for writing.
        std::ofstream script(bin / "corvexa-hello");
        script << "#!/bin/sh\necho hello-from-child-path\n";
    }
    std::filesystem::permissions(bin / "corvexa-hello", std::filesystem::perms::owner_all);
    PtyRun run;
    // The script's folder is on the PATH given in the request and not on the test's own, so
    // finding it proves which PATH is searched.
    auto child = run.start({"corvexa-hello", {}, home.path().string(), {{"PATH", bin.string() + ":/usr/bin:/bin"}}, 80, 24});
    ASSERT_TRUE(child) << child.error();
    EXPECT_NE(run.finish(*child).find("hello-from-child-path"), std::string::npos);
}

TEST(Shells, LoginShellFirstThenThosePresent) {
    // The probe's lambdas capture by reference, so changing vars, files or passwd below changes
    // what the same probe reports.
    processes::ShellProbe probe;
    std::map<std::string, std::string> vars;
    std::set<std::string> files;
    std::optional<std::string> passwd = "/usr/bin/zsh";
    probe.variable = [&](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        return it == vars.end() ? std::nullopt : std::optional(it->second);
    };
    probe.exists = [&](const std::string& path) { return files.contains(path); };
    probe.passwd_shell = [&] { return passwd; };

    files = {"/bin/sh"};
    auto only_sh = processes::list_shells(probe);
    // zsh is not among the files, yet it is listed: the login entry does not depend on the exists
    // check.
    ASSERT_EQ(only_sh.size(), 2u);
    EXPECT_EQ(only_sh[0].id, "login");
    EXPECT_EQ(only_sh[0].path, "/usr/bin/zsh"); // no SHELL: the passwd entry
    EXPECT_EQ(only_sh[0].args, std::vector<std::string>{"-l"});
    EXPECT_EQ(only_sh[1].id, "sh");

    vars["SHELL"] = "/bin/bash";
    files = {"/bin/sh", "/usr/bin/bash", "/bin/zsh", "/usr/bin/fish"};
    auto all = processes::list_shells(probe);
    std::vector<std::string> ids;
    for (const auto& s : all) ids.push_back(s.id);
    // The order is fixed and does not follow the sorted file set. bash appears beside a login
    // entry that is also bash, with the path that exists, /usr/bin/bash.
    EXPECT_EQ(ids, (std::vector<std::string>{"login", "bash", "zsh", "fish", "sh"}));
    EXPECT_EQ(all[0].path, "/bin/bash");
    EXPECT_EQ(all[1].path, "/usr/bin/bash");

    // An empty SHELL counts as unset, and with no passwd entry either, /bin/sh is the last resort.
    vars["SHELL"] = "";
    passwd.reset();
    EXPECT_EQ(processes::login_shell_path(probe), "/bin/sh");

    // A stored choice that is no longer offered falls back to the login shell entry.
    processes::ShellPreference preference;
    preference.set("pwsh");
    auto fallback = processes::default_shell(preference, probe);
    EXPECT_EQ(fallback.program, "/bin/sh");
    EXPECT_EQ(fallback.args, std::vector<std::string>{"-l"});
    preference.set("fish");
    EXPECT_EQ(processes::default_shell(preference, probe).program, "/usr/bin/fish");
    // Setting an empty string clears the stored choice.
    preference.set("");
    EXPECT_FALSE(preference.get());
}
