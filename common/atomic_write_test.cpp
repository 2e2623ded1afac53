/*
 * Checks that atomic_write replaces a file's bytes without leaving a temporary behind, and that it
 * leaves the original untouched when stopped before the rename. Further cases cover a write
 * through a symbolic link, which keeps the link and the mode, the new-file mode and a fixed
 * temporary name over a stale file, and a failed rename onto a directory. Each test works in its
 * own TempDir.
 */
#include "common/atomic_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/testing/test_support.h"

namespace corvid::common {
namespace {

// Keeps the permission bits, including setuid, setgid and sticky, and masks off the file-type
// bits; a failed stat is a test failure and yields 0 from the zeroed struct.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(AtomicWriteTest, ReplacesContentAndLeavesNoTemporary) {
    testing::TempDir tmp;
    testing::write_file(tmp / "f.json", "old");
    ASSERT_TRUE(atomic_write(tmp / "f.json", "new content"));
    EXPECT_EQ(testing::read_file(tmp / "f.json"), "new content");
    // Exactly one entry, the target: a temporary left in the folder would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(AtomicWriteTest, InterruptedBeforeTheRenameLeavesTheOriginal) {
    testing::TempDir tmp;
    testing::write_file(tmp / "f.json", "original");
    fs::path seen_temp;
    AtomicWriteOptions options;
    // The hook sees the temporary once its bytes are fully written; returning false stops
    // atomic_write before the rename, so the call fails and the target keeps its old bytes.
    options.before_rename = [&](const fs::path& temp) {
        seen_temp = temp;
        EXPECT_EQ(testing::read_file(temp), "replacement");  // complete on disk
        return false;                                        // the crash
    };
    auto result = atomic_write(tmp / "f.json", "replacement", options);
    EXPECT_FALSE(result);
    EXPECT_EQ(testing::read_file(tmp / "f.json"), "original");
    // The temporary sits in the target's own folder, so the rename never crosses directories.
    EXPECT_EQ(seen_temp.parent_path(), tmp.path());
}

TEST(AtomicWriteTest, FollowsASymbolicLinkAndKeepsLinkAndMode) {
    testing::TempDir tmp;
    fs::create_directory(tmp / "real");
    testing::write_file(tmp / "real" / "cfg.json", "old");
    ::chmod((tmp / "real" / "cfg.json").c_str(), 0640);
    // The link target is relative, so it resolves against the link's folder, tmp.
    fs::create_symlink("real/cfg.json", tmp / "link.json");

    ASSERT_TRUE(atomic_write(tmp / "link.json", "new"));
    // The link itself survives: the new bytes went into the file it points at, not over the link.
    EXPECT_TRUE(fs::is_symlink(tmp / "link.json"));
    EXPECT_EQ(testing::read_file(tmp / "real" / "cfg.json"), "new");
    EXPECT_EQ(mode_of(tmp / "real" / "cfg.json"), 0640u);
}

TEST(AtomicWriteTest, NewFileModeAndFixedTemporaryName) {
    testing::TempDir tmp;
    // A stale file already at the fixed temporary name must not block the write, and nothing is
    // left at that name afterwards.
    testing::write_file(tmp / "config.json.tmp", "stale");
    AtomicWriteOptions options;
    options.new_file_mode = 0600;
    options.temp_name = "config.json.tmp";
    ASSERT_TRUE(atomic_write(tmp / "config.json", "{}", options));
    EXPECT_EQ(testing::read_file(tmp / "config.json"), "{}");
    EXPECT_EQ(mode_of(tmp / "config.json"), 0600u);
    EXPECT_FALSE(fs::exists(tmp / "config.json.tmp"));
}

TEST(AtomicWriteTest, AFailedRenameKeepsTheTargetAndRemovesTheTemporary) {
    testing::TempDir tmp;
    // A non-empty folder at the target path, so the rename onto it fails.
    fs::create_directories(tmp / "config.json" / "inside");
    auto result = atomic_write(tmp / "config.json", "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(tmp / "config.json" / "inside"));
    // Only the folder remains: the temporary was removed after the failed rename.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace corvid::common
