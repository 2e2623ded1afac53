/*
 * Checks the download helpers with table-driven cases: choosing the downloads folder, choosing
 * where a save dialog opens, cleaning suggested names, numbering names, and placing a finished
 * file. Placing runs on real files in a temporary folder, where existing names must stay untouched
 * and the temporary file must be moved away.
 */
#include "platform/downloads.h"

#include <gtest/gtest.h>

#include "common/testing/test_support.h"

namespace corvid::platform {
namespace {

TEST(Downloads, Folder) {
    // An absolute special folder is kept as given, non-ASCII name included.
    EXPECT_EQ(downloads_folder(fs::path("/home/u/Téléchargements"), "/home/u"), "/home/u/Téléchargements");
    EXPECT_EQ(downloads_folder(std::nullopt, "/home/u"), "/home/u/Downloads");
    EXPECT_EQ(downloads_folder(fs::path("relative"), "/home/u"), "/home/u/Downloads");
}

TEST(Downloads, SaveDialogsOpenInTheLastSaveFolderOrDownloadsNeverTheWorkingDirectory) {
    corvid::testing::TempDir tmp;
    const fs::path home = tmp / "home", downloads = home / "Downloads", last = tmp / "exported";
    // The last-save folder exists, and "a-file" is a plain file, used both as a last folder that
    // is no longer a folder and as a parent under which nothing can be created.
    fs::create_directories(last);
    corvid::testing::write_file(tmp / "a-file", "x");
    struct Case {
        const char* name;
        std::optional<fs::path> last;
        fs::path downloads, expected;
    };
    // The cases share one home folder. The first case must create the missing Downloads folder,
    // and later cases then find it in place.
    const Case cases[] = {
        {"first save of the run: Downloads, made when missing", std::nullopt, downloads, downloads},
        {"after a save: its folder", last, downloads, last},
        {"a last folder that went: Downloads", tmp / "gone", downloads, downloads},
        {"a last folder that is a file now: Downloads", tmp / "a-file", downloads, downloads},
        {"a relative last folder is never taken", fs::path("."), downloads, downloads},
        {"Downloads cannot be made: home", std::nullopt, tmp / "a-file" / "Downloads", home},
        {"a relative Downloads is not the working directory's", std::nullopt, fs::path("Downloads"), home},
    };
    // The case name is printed with any failure, so a mismatch says which rule broke.
    for (const auto& c : cases) EXPECT_EQ(save_dialog_folder(c.last, c.downloads, home), c.expected) << c.name;
    // The first case must have created the Downloads folder on disk.
    EXPECT_TRUE(fs::is_directory(downloads));
}

TEST(Downloads, SuggestedNamesBecomePlainFileNames) {
    // Each pair is input and expected output: path components are cut, control characters such as
    // tab and newline are dropped, leading dots go, and an empty result becomes "download".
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
    // Structured bindings split each pair, and the input is printed with any failure.
    for (auto [in, out] : cases) EXPECT_EQ(download_file_name(in), out) << in;
}

TEST(Downloads, NumberedNames) {
    EXPECT_EQ(numbered_file_name("traces.csv", 0), "traces.csv");
    EXPECT_EQ(numbered_file_name("traces.csv", 1), "traces (1).csv");
    EXPECT_EQ(numbered_file_name("traces.mcp-trace", 12), "traces (12).mcp-trace");
    EXPECT_EQ(numbered_file_name("README", 2), "README (2)");
    // The extension is only what follows the last dot, so a double extension is split at the last
    // dot.
    EXPECT_EQ(numbered_file_name("a.tar.gz", 1), "a.tar (1).gz");
}

TEST(Downloads, PlacingNeverReplacesAFile) {
    testing::TempDir tmp;
    const fs::path folder = tmp.path();
    // Two names are already taken, so the new file must land at "t (2).csv" with both old files
    // unchanged.
    testing::write_file(folder / "t.csv", "old");
    testing::write_file(folder / "t (1).csv", "older");
    const fs::path temp = download_temp_path(folder, "t.csv");
    EXPECT_EQ(temp.parent_path(), folder);
    // The temporary file is hidden and sits in the target folder, so the rename never crosses file
    // systems.
    EXPECT_EQ(temp.filename().string().front(), '.');
    testing::write_file(temp, "new");
    auto placed = place_download(temp, folder, "t.csv");
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(*placed, folder / "t (2).csv");
    EXPECT_EQ(testing::read_file(*placed), "new");
    EXPECT_EQ(testing::read_file(folder / "t.csv"), "old");
    EXPECT_EQ(testing::read_file(folder / "t (1).csv"), "older");
    // The rename moved the file, so no temporary file is left behind.
    EXPECT_FALSE(fs::exists(temp));
    // A temporary file that is gone is an error, not an empty download.
    EXPECT_FALSE(place_download(folder / ".missing.part", folder, "t.csv"));
}

}  // namespace
}  // namespace corvid::platform
