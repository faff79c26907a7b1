// The narrowed umask: what is created under it is the user's alone, the user's mask is back after
// it, and a child started from another thread meanwhile still gets the user's mask.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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

TEST(PrivateUmask, NarrowsOnlyWhileItRunsAndNeverForOtherThreadsChildren) {
    testing::TempDir dir;
    const mode_t user_mask = ::umask(022);
    std::latch started(1);
    std::string other_child;
    std::thread other;
    with_private_umask([&] {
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

}  // namespace
}  // namespace corvexa::os
