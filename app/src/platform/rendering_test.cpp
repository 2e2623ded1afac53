/*
 * Builds a temporary dri folder for each case (absent, empty, a display card only, or holding
 * renderD entries) and expects true only where a renderD file exists.
 */
#include "platform/rendering.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "common/testing/test_support.h"

namespace corvid::platform {
namespace {

TEST(GpuRenderNode, FoundOnlyWhereARenderNodeIs) {
    struct Case {
        const char* name;
        std::vector<const char*> entries;  // nullptr: no folder at all
        bool expected;
    };
    const Case cases[] = {
        {"no folder", {nullptr}, false},
        {"empty folder", {}, false},
        {"a display card only", {"card0"}, false},
        {"card and render node", {"card0", "renderD128"}, true},
        {"render node alone", {"renderD129"}, true},
    };
    for (const auto& c : cases) {
        corvid::testing::TempDir dir;
        const auto dri = dir.path() / "dri";
        // A lone nullptr entry marks the missing-folder case, so nothing is created. An empty list
        // still creates the folder.
        if (c.entries.empty() || c.entries[0] != nullptr) {
            std::filesystem::create_directories(dri);
            for (auto* e : c.entries) std::ofstream(dri / e).put('\n');
        }
        EXPECT_EQ(has_gpu_render_node(dri), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace corvid::platform
