// The MCP settings file and store.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "mcp/settings.h"
#include "support/app_fixture.h"

namespace {

using corvexa::mcp::McpSettingsStore;
using corvexa::model::McpSettings;
using corvexa::testing::TempDir;

std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(McpSettingsStore, MissingFileIsTheDefaultsAndSaveWritesAllSevenKeys) {
    TempDir dir;
    auto store = McpSettingsStore::load(dir.path() / "workspace");
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ((*store)->get(), McpSettings{});
    EXPECT_FALSE(std::filesystem::exists((*store)->file()));
    McpSettings changed;
    changed.enabled = false;
    changed.max_concurrent_per_parent = 0;
    ASSERT_TRUE((*store)->save(changed));
    EXPECT_EQ((*store)->get(), changed);
    EXPECT_EQ(read((*store)->file()),
              "{\n  \"enabled\": false,\n  \"injectIntoSessions\": true,\n  \"requireApproval\": true,\n"
              "  \"maxConcurrentPerParent\": 0,\n  \"maxConcurrentTotal\": 12,\n  \"autoStopMinutes\": 5,\n"
              "  \"retentionHours\": 24\n}");
}

TEST(McpSettingsStore, FileContentsDecideLoading) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"enabled": false})", true},
        {R"({"enabled": true, "extra": 1})", true},
        {R"({"maxConcurrentTotal": -1})", false},
        {R"({"maxConcurrentTotal": 4294967296})", false},
        {R"({"enabled": null})", false},
        {R"({"enabled": "true"})", false},
        {"", false},
        // The file holds an object: a list of the values in field order is no settings.
        {"[false, false, false, 0]", false},
        {"[]", false},
        {"true", false},
        {"0", false},
        {R"("enabled")", false},
        {"null", false},
    };
    for (const auto& [text, loads] : cases) {
        TempDir dir;
        std::ofstream(dir.path() / "mcp-settings.json") << text;
        auto store = McpSettingsStore::load(dir.path());
        EXPECT_EQ(store.has_value(), loads) << text;
        if (!store) {
            EXPECT_TRUE(store.error().starts_with("Corrupt " + (dir.path() / "mcp-settings.json").string() + ": "))
                << store.error();
            EXPECT_EQ(read(dir.path() / "mcp-settings.json"), text) << "a corrupt file is left as it is";
        }
    }
}

TEST(McpSettingsStore, FailedSaveKeepsFileAndMemory) {
    TempDir dir;
    auto store = McpSettingsStore::load(dir.path());
    ASSERT_TRUE(store);
    // A folder where the file should go makes the rename fail.
    std::filesystem::create_directory((*store)->file());
    std::ofstream((*store)->file() / "x") << "x";
    McpSettings changed;
    changed.require_approval = false;
    auto saved = (*store)->save(changed);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("Cannot save ")) << saved.error();
    EXPECT_EQ((*store)->get(), McpSettings{});
}

}  // namespace
