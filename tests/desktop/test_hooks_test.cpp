// The window's test hooks exist only in test builds: the application users start neither reads nor
// names a single test variable, while the test build of the same window does.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/test_hooks.h"
#include "support/test_files.h"

namespace corvexa {
namespace {

const char* const kHookNames[] = {"CORVEXA_TEST_LOG", "CORVEXA_TEST_DIALOG", "CORVEXA_TEST_FAIL_CONFIG",
                                  "CORVEXA_TEST_PAGE_SCRIPT", "CORVEXA_TEST_OPENER"};

TEST(TestHooks, OnlyTheTestBuildOfTheWindowCarriesThem) {
    // The window is a library embedded in each executable; it is also left beside it in the tree.
    for (const char* file : {CORVEXA_BINARY_DIR "/corvexa-test-window", CORVEXA_BINARY_DIR "/libcorvexa-test-window-desktop.so"}) {
        const std::string test_window = testing::read_file(file);
        for (const char* name : kHookNames) EXPECT_NE(test_window.find(name), std::string::npos) << file << ": " << name;
    }
    // The application, and the shared core where a tree links one, hold none of the names.
    for (const char* file : {CORVEXA_BINARY_DIR "/corvexa", CORVEXA_BINARY_DIR "/libcorvexa-desktop.so",
                             CORVEXA_BINARY_DIR "/libcorvexa_lib.so"}) {
        if (!std::filesystem::exists(file) && std::string_view(file).ends_with(".so")) continue;
        const std::string bytes = testing::read_file(file);
        ASSERT_GT(bytes.size(), 10000u) << file;
        EXPECT_EQ(bytes.find("CORVEXA_TEST_"), std::string::npos) << file;
    }
}

TEST(TestHooks, TheTestBinariesReadThem) {
    ASSERT_TRUE(desktop::test_hooks::enabled());
    ::setenv("CORVEXA_TEST_DIALOG", "[1]", 1);
    ::setenv("CORVEXA_TEST_FAIL_CONFIG", "1", 1);
    EXPECT_EQ(desktop::test_hooks::dialog_answer(), "[1]");
    EXPECT_TRUE(desktop::test_hooks::fail_config());
    ::unsetenv("CORVEXA_TEST_DIALOG");
    ::unsetenv("CORVEXA_TEST_FAIL_CONFIG");
    EXPECT_EQ(desktop::test_hooks::dialog_answer(), std::nullopt);
    EXPECT_FALSE(desktop::test_hooks::fail_config());
}

}  // namespace
}  // namespace corvexa
