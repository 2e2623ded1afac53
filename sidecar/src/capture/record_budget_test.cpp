#include "capture/record_budget.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace corvid::sidecar {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A wait for room on the budget's thread, as a connection of the proxy
// waits, while another thread gives back (or does not).
struct Waited {
    std::optional<bool> room;
    std::chrono::steady_clock::duration took{};
};

Waited wait_for_room(RecordBudget& budget, asio::io_context& ioc, std::size_t mine, std::chrono::milliseconds limit) {
    Waited w;
    const auto started = std::chrono::steady_clock::now();
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            w.room = co_await budget.room_within(mine, limit);
            w.took = std::chrono::steady_clock::now() - started;
        },
        asio::detached);
    ioc.run();
    ioc.restart();
    return w;
}

TEST(RecordBudget, AHolderWaitsWhileOthersHoldItAndGoesOnOnceTheyGiveBack) {
    asio::io_context ioc;
    RecordBudget budget(ioc, 100);
    BudgetShare mine(budget, 10);
    BudgetShare others(budget, 95);
    EXPECT_TRUE(budget.crowded(mine.size()));
    // Given back from another thread meanwhile: the waiter is woken, long
    // before its limit.
    std::thread giver([&] {
        std::this_thread::sleep_for(50ms);
        others.release();
    });
    auto w = wait_for_room(budget, ioc, mine.size(), 60s);
    giver.join();
    ASSERT_TRUE(w.room.has_value());
    EXPECT_TRUE(*w.room);
    EXPECT_LT(w.took, 30s);
    EXPECT_EQ(budget.held(), 10u);
}

TEST(RecordBudget, AWaitWithoutRoomEndsAtItsLimitAndAHolderAloneIsNeverHeldUp) {
    asio::io_context ioc;
    RecordBudget budget(ioc, 100);
    BudgetShare others(budget, 100);
    auto w = wait_for_room(budget, ioc, 0, 50ms);
    ASSERT_TRUE(w.room.has_value());
    EXPECT_FALSE(*w.room);
    EXPECT_GE(w.took, 50ms);
    others.release();
    // One answer that holds the whole budget alone must go on to its end.
    BudgetShare alone(budget, 150);
    EXPECT_FALSE(budget.crowded(alone.size()));
    alone.resize(20);
    EXPECT_EQ(budget.held(), 20u);
    BudgetShare moved = std::move(alone);
    EXPECT_EQ(budget.held(), 20u);
    moved = BudgetShare();
    EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
}  // namespace corvid::sidecar
