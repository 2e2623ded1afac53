#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include "common/testing/test_support.h"

namespace corvid::platform {
namespace {

bool wait_readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

TEST(SingleInstanceTest, ASecondClaimHandsItsArgumentsOver) {
    testing::TempDir tmp;
    auto first = claim_single_instance(tmp.path(), {});
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->primary);

    bool second_first = true, second_handed_over = false;
    std::thread second([&] {
        auto claim = claim_single_instance(tmp.path(), {"--x", "y z"});
        second_first = claim && claim->primary != nullptr;
        second_handed_over = claim && claim->handed_over;
    });
    ASSERT_TRUE(wait_readable(first->primary->listen_fd(), 5000));
    auto handover = first->primary->accept_handover();
    ASSERT_TRUE(handover);
    ASSERT_EQ(handover->size(), 3u);  // working folder, then the arguments
    EXPECT_EQ((*handover)[1], "--x");
    EXPECT_EQ((*handover)[2], "y z");
    second.join();
    EXPECT_FALSE(second_first);
    EXPECT_TRUE(second_handed_over);
}

TEST(SingleInstanceTest, ReleaseLetsTheNextProcessBeFirst) {
    testing::TempDir tmp;
    auto first = claim_single_instance(tmp.path(), {});
    ASSERT_TRUE(first && first->primary);
    first->primary->release();
    auto next = claim_single_instance(tmp.path(), {});
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->primary);
}

TEST(SingleInstanceTest, OtherFoldersAreIndependent) {
    testing::TempDir a, b;
    auto first = claim_single_instance(a.path(), {});
    auto other = claim_single_instance(b.path(), {});
    ASSERT_TRUE(first && other);
    EXPECT_TRUE(first->primary);
    EXPECT_TRUE(other->primary);
}

}  // namespace
}  // namespace corvid::platform
