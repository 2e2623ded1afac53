#include "common/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/file.h>

#include <fcntl.h>
#include <unistd.h>

#include "common/testing/test_support.h"

namespace corvid::common {
namespace {

// A window's hold on the lock as claim_single_instance takes it.
int hold_exclusively(const std::filesystem::path& dir) {
    const int fd = ::open((dir / instance_lock_file_name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    return fd;
}

TEST(WindowRunsTest, OnlyAHeldLockCountsAndTheLookLeavesItFree) {
    testing::TempDir tmp;
    EXPECT_FALSE(window_runs(tmp.path())) << "no lock file";
    const int window = hold_exclusively(tmp.path());
    EXPECT_TRUE(window_runs(tmp.path()));
    ::close(window);  // the window ends
    EXPECT_FALSE(window_runs(tmp.path())) << "a lock file that no one holds";
    // The look holds nothing afterwards: a window may take the lock.
    const int next = hold_exclusively(tmp.path());
    EXPECT_TRUE(window_runs(tmp.path()));
    ::close(next);
}

}  // namespace
}  // namespace corvid::common
