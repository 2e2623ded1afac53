/*
 * Tests that read_config_file refuses each special kind of file with its expected text and never
 * blocks on it. It also checks that a regular file and a link to one are read byte for byte, and
 * that a missing file gives the system's text.
 */
#include "common/client_config.h"

#include <gtest/gtest.h>

#include "common/testing/special_files.h"
#include "common/testing/test_support.h"

namespace corvid::client_config {
namespace {

using corvid::testing::TempDir;

TEST(ReadConfigFile, OnlyARegularFileIsReadAndNothingElseIsWaitedOn) {
    TempDir tmp;
    const fs::path file = tmp / "mcp.json";
    // Each kind is made at the same path; an empty outer result means the read waited and fails
    // the test.
    for (const auto& c : corvid::testing::special_cases) {
        ASSERT_TRUE(corvid::testing::make_special(file, c.kind)) << c.name;
        auto read = corvid::testing::unless_it_waits(corvid::testing::fifo_of(file, c.kind),
                                                     [&] { return read_config_file(file); });
        ASSERT_TRUE(read) << c.name << " was waited on";
        ASSERT_FALSE(*read) << c.name;
        EXPECT_EQ(read->error(), c.error) << c.name;
    }

    std::error_code ec;
    // remove_all, since the last special case may have left a folder at the path.
    fs::remove_all(file, ec);
    corvid::testing::write_file(file, R"({"mcpServers":{}})");
    EXPECT_EQ(read_config_file(file).value(), R"({"mcpServers":{}})");
    // A link to a regular file is read as the file.
    fs::create_symlink(file, tmp / "link.json");
    EXPECT_EQ(read_config_file(tmp / "link.json").value(), R"({"mcpServers":{}})");
    EXPECT_EQ(read_config_file(tmp / "none.json").error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace corvid::client_config
