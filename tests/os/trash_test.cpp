// The freedesktop trash of our own: items land in files/ with their info/ records, names are made
// unique, and another reader of the same layout (trash-cli) lists them where they came from.

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "os/trash.h"
#include "support/app_fixture.h"
#include "support/test_files.h"

namespace corvexa::os {
namespace {

namespace fs = std::filesystem;

// Runs each test against its own data home: XDG_DATA_HOME points into the fixture's temporary
// folder for the length of the test. Afterwards the former value returns, or the variable is unset
// if there was none, which is why m_old is an optional and not a plain string.
class TrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied into a string before setenv runs, since the pointer from getenv may not outlive a
        // change to the variable.
        if (const char* old = std::getenv("XDG_DATA_HOME")) m_old = old;
        data = dir.path() / "data";
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    }
    void TearDown() override {
        if (m_old) ::setenv("XDG_DATA_HOME", m_old->c_str(), 1);
        else ::unsetenv("XDG_DATA_HOME");
    }
    testing::TempDir dir;
    fs::path data;
    std::optional<std::string> m_old;
};

TEST_F(TrashTest, ItemsKeepTheirContentAndOrigin) {
    // The space has to stay as it is in files/ but become %20 in the record's Path.
    fs::path folder = dir.path() / "my skill";
    fs::create_directories(folder / "sub");
    std::ofstream(folder / "sub/a.txt") << "abc";
    std::ofstream(dir.path() / "my skill.txt") << "x";
    auto first = move_to_trash(folder);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, data / "Trash/files/my skill");
    EXPECT_EQ(testing::read_file(data / "Trash/files/my skill/sub/a.txt"), "abc");
    EXPECT_FALSE(fs::exists(folder));
    auto info = testing::read_file(data / "Trash/info/my skill.trashinfo");
    EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + (dir.path() / "my%20skill").string() + "\nDeletionDate=")) << info;

    // The first item still occupies "my skill" in files/, so trashing the same path again has to
    // pick another name.
    fs::create_directories(folder);
    auto second = move_to_trash(folder);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, data / "Trash/files/my skill.2") << "a taken name gets a number";
    EXPECT_TRUE(fs::exists(data / "Trash/info/my skill.2.trashinfo"));

    auto status = fs::status(data / "Trash/files");
    EXPECT_EQ(status.permissions() & fs::perms::all, fs::perms::owner_all);

    // Standard error is folded into the output, so a failing trash-list explains itself in the
    // assertion message.
    FILE* pipe = ::popen(fmt::format("XDG_DATA_HOME='{}' trash-list 2>&1", data.string()).c_str(), "r");
    ASSERT_TRUE(pipe);
    std::string listed;
    char buffer[1024];
    while (std::fgets(buffer, sizeof buffer, pipe)) listed += buffer;
    ::pclose(pipe);
    // The leading space and the newline pin the whole path at the end of a line.
    EXPECT_NE(listed.find(" " + folder.string() + "\n"), std::string::npos) << listed;

    auto missing = move_to_trash(dir.path() / "nothing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace corvexa::os
