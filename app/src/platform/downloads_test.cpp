#include "platform/downloads.h"

#include <gtest/gtest.h>

#include "common/testing/test_support.h"

namespace corvid::platform {
namespace {

TEST(Downloads, Folder) {
    EXPECT_EQ(downloads_folder(fs::path("/home/u/Téléchargements"), "/home/u"), "/home/u/Téléchargements");
    EXPECT_EQ(downloads_folder(std::nullopt, "/home/u"), "/home/u/Downloads");
    EXPECT_EQ(downloads_folder(fs::path("relative"), "/home/u"), "/home/u/Downloads");
}

TEST(Downloads, SuggestedNamesBecomePlainFileNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"corvid-traces.csv", "corvid-traces.csv"},
        {"../../etc/passwd", "passwd"},
        {"a\\b\\c.txt", "c.txt"},
        {".bashrc", "bashrc"},
        {"...", "download"},
        {"", "download"},
        {"tab\there\n.csv", "tabhere.csv"},
        {"  spaced  ", "spaced"},
        {"dir/", "download"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(download_file_name(in), out) << in;
}

TEST(Downloads, NumberedNames) {
    EXPECT_EQ(numbered_file_name("traces.csv", 0), "traces.csv");
    EXPECT_EQ(numbered_file_name("traces.csv", 1), "traces (1).csv");
    EXPECT_EQ(numbered_file_name("traces.mcp-trace", 12), "traces (12).mcp-trace");
    EXPECT_EQ(numbered_file_name("README", 2), "README (2)");
    EXPECT_EQ(numbered_file_name("a.tar.gz", 1), "a.tar (1).gz");
}

TEST(Downloads, PlacingNeverReplacesAFile) {
    testing::TempDir tmp;
    const fs::path folder = tmp.path();
    testing::write_file(folder / "t.csv", "old");
    testing::write_file(folder / "t (1).csv", "older");
    const fs::path temp = download_temp_path(folder, "t.csv");
    EXPECT_EQ(temp.parent_path(), folder);
    EXPECT_EQ(temp.filename().string().front(), '.');
    testing::write_file(temp, "new");
    auto placed = place_download(temp, folder, "t.csv");
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(*placed, folder / "t (2).csv");
    EXPECT_EQ(testing::read_file(*placed), "new");
    EXPECT_EQ(testing::read_file(folder / "t.csv"), "old");
    EXPECT_EQ(testing::read_file(folder / "t (1).csv"), "older");
    EXPECT_FALSE(fs::exists(temp));
    // A temporary file that is gone is an error, not an empty download.
    EXPECT_FALSE(place_download(folder / ".missing.part", folder, "t.csv"));
}

}  // namespace
}  // namespace corvid::platform
