// The private launch: what is created under it is the user's alone and sees the added variables;
// the user's mask and environment are back after it; a child started, or an environment copied,
// from another thread meanwhile still gets the user's.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "os/process.h"
#include "support/app_fixture.h"

namespace corvexa::os {
namespace {

namespace fs = std::filesystem;

mode_t current_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    return 0777;
}

// The mask of a shell started through spawn_child, as it prints it.
std::string child_umask() {
    auto [read_end, write_end] = make_pipe().value();
    ChildCommand command{"/bin/sh", {"sh", "-c", "umask"}, {"PATH=/usr/bin:/bin"}, ""};
    ChildStdio stdio;
    stdio.stdout_fd = write_end.get();
    auto child = spawn_child(command, stdio, NewSession::No);
    write_end.reset();
    std::string out;
    char buffer[64];
    for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    if (child) (*child)->wait();
    return out;
}

TEST(PrivateLaunch, NarrowsOnlyWhileItRunsAndNeverForOtherThreadsChildren) {
    testing::TempDir dir;
    const mode_t user_mask = ::umask(022);
    std::latch started(1);
    std::string other_child;
    std::thread other;
    with_private_launch([&] {
        EXPECT_EQ(current_umask(), 077u);
        std::ofstream(dir.path() / "inside") << "x";
        fs::create_directory(dir.path() / "folder");
        // The other thread's child is started while the mask is narrowed (the pause gives it the
        // time; if the thread runs later, the answer must be the same).
        other = std::thread([&] {
            started.count_down();
            other_child = child_umask();
        });
        started.wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    other.join();
    EXPECT_EQ(other_child, "0022\n");
    EXPECT_EQ(current_umask(), 022u);
    EXPECT_EQ(fs::status(dir.path() / "inside").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(dir.path() / "folder").permissions() & fs::perms::all, fs::perms::owner_all);
    ::umask(user_mask);
}

// What a library that spawns a child copies: `environ` itself, read without any lock.
std::vector<std::string> raw_environment() {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
    return entries;
}

bool has_entry(const std::vector<std::string>& entries, const std::string& entry) {
    return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

TEST(PrivateLaunch, AddedVariablesAreSeenOnlyInsideAndUndoneAfter) {
    ::setenv("CORVEXA_TEST_KEPT", "user's", 1);
    ::unsetenv("CORVEXA_TEST_ADDED");
    std::latch started(1);
    std::vector<std::string> other_copy;
    std::thread other;
    with_private_launch(
        [&] {
            EXPECT_STREQ(std::getenv("CORVEXA_TEST_ADDED"), "1");
            EXPECT_STREQ(std::getenv("CORVEXA_TEST_KEPT"), "launch");
            // A child launched here by a library copies `environ` as it stands.
            EXPECT_TRUE(has_entry(raw_environment(), "CORVEXA_TEST_ADDED=1"));
            other = std::thread([&] {
                started.count_down();
                other_copy = environment_entries();
            });
            started.wait();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        },
        {{"CORVEXA_TEST_ADDED", "1"}, {"CORVEXA_TEST_KEPT", "first"}, {"CORVEXA_TEST_KEPT", "launch"}});
    other.join();
    EXPECT_FALSE(has_entry(other_copy, "CORVEXA_TEST_ADDED=1"));
    EXPECT_TRUE(has_entry(other_copy, "CORVEXA_TEST_KEPT=user's"));
    EXPECT_EQ(std::getenv("CORVEXA_TEST_ADDED"), nullptr);
    EXPECT_STREQ(std::getenv("CORVEXA_TEST_KEPT"), "user's");
    EXPECT_TRUE(has_entry(environment_entries(), "CORVEXA_TEST_KEPT=user's"));
    ::unsetenv("CORVEXA_TEST_KEPT");
}

}  // namespace
}  // namespace corvexa::os
