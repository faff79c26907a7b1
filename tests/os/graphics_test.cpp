// Whether a GPU can be reached: only a DRM render node this process can open counts.

#include <gtest/gtest.h>

#include "os/graphics.h"
#include "support/app_fixture.h"
#include "support/test_files.h"

namespace corvexa::os {
namespace {

namespace fs = std::filesystem;

TEST(GpuRenderNode, OnlyAnOpenableRenderNodeCounts) {
    struct Case {
        const char* name;
        std::vector<const char*> files;     // made as empty files
        std::vector<const char*> dangling;  // links to nothing
        bool expected;
    };
    const Case cases[] = {
        {"no folder at all", {}, {}, false},
        {"only a primary node, which needs a display server's rights", {"card0"}, {}, false},
        {"a render node", {"card0", "renderD128"}, {}, true},
        {"a render node whose device is gone", {"card0"}, {"renderD128"}, false},
        {"one of two render nodes usable", {"renderD129"}, {"renderD128"}, true},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        const fs::path folder = dir.path() / "dri";
        if (!c.files.empty() || !c.dangling.empty()) fs::create_directories(folder);
        for (const char* file : c.files) testing::write_file(folder / file, "");
        for (const char* link : c.dangling) fs::create_symlink(dir.path() / "missing", folder / link);
        EXPECT_EQ(has_gpu_render_node(folder), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace corvexa::os
