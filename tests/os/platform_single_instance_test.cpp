// One instance per user: the lock decides, the socket carries the knock.

#include <gtest/gtest.h>
#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "os/single_instance.h"

namespace corvexa::os {
namespace {

struct InstanceDir {
    std::filesystem::path path;
    InstanceDir() {
        char pattern[] = "/tmp/corvexa-instance-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~InstanceDir() { std::filesystem::remove_all(path); }
};

TEST(SingleInstance, SecondClaimKnocksOnTheFirst) {
    InstanceDir dir;
    auto first = SingleInstance::claim(dir.path.string());
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ((*first)->role(), SingleInstance::Role::Primary);
    int knocks = 0;
    (*first)->listen([&] { ++knocks; });

    // The second claim must come from another process: flock locks belong to open file descriptions.
    pid_t child = fork();
    if (child == 0) {
        auto second = SingleInstance::claim(dir.path.string());
        _exit(second && (*second)->role() == SingleInstance::Role::Secondary ? 0 : 1);
    }
    while (knocks == 0) g_main_context_iteration(nullptr, TRUE);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(knocks, 1);
}

TEST(SingleInstance, StaleSocketDoesNotBlockAStart) {
    InstanceDir dir;
    {
        auto first = SingleInstance::claim(dir.path.string());
        ASSERT_TRUE(first);
        // A crash leaves the socket file behind; simulate it by keeping a copy of the path only.
    }
    std::filesystem::path socket = dir.path / "instance.sock";
    std::ofstream(socket.string()) << "";
    auto again = SingleInstance::claim(dir.path.string());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)->role(), SingleInstance::Role::Primary);
}

}  // namespace
}  // namespace corvexa::os
