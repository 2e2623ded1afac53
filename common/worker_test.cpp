#include "common/worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvid::common {
namespace {

using namespace std::chrono_literals;

// Keeps what serve is handed. The first batch can be held in serve until
// release(), so that a test knows exactly what queues up behind it.
class Served {
public:
    explicit Served(bool hold_first = false) : hold_(hold_first) {}

    void serve(std::vector<int>& batch) {
        std::unique_lock lock(mutex_);
        batches_.push_back(batch);
        cv_.notify_all();
        if (hold_ && batches_.size() == 1) cv_.wait(lock, [&] { return released_; });
    }

    // Waits until serve holds the first batch.
    void wait_held() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !batches_.empty(); });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }
    // Waits (generously) until `n` batches have been served.
    bool wait_batches(std::size_t n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 60s, [&] { return batches_.size() >= n; });
    }
    std::vector<std::vector<int>> batches() {
        std::lock_guard lock(mutex_);
        return batches_;
    }
    std::vector<int> items() {
        std::vector<int> all;
        for (const auto& b : batches()) all.insert(all.end(), b.begin(), b.end());
        return all;
    }

private:
    const bool hold_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::vector<int>> batches_;
    bool released_ = false;
};

Worker<int>::Serve into(Served& served) {
    return [&served](std::vector<int>& batch) { served.serve(batch); };
}

// What queues up while serve is busy is taken at once, in order, in rounds
// of at most take_max.
TEST(WorkerTest, TakesWhatQueuedInOrderInRoundsOfTakeMax) {
    struct Case {
        std::size_t take_max;
        std::vector<std::vector<int>> batches;
    };
    const Case cases[] = {
        {WorkerPolicy::unbounded, {{0}, {1, 2, 3, 4, 5}}},
        {2, {{0}, {1, 2}, {3, 4}, {5}}},
        {1, {{0}, {1}, {2}, {3}, {4}, {5}}},
    };
    for (const auto& c : cases) {
        Served served(true);
        Worker<int> worker(AtStop::drain, {.take_max = c.take_max}, into(served));
        worker.start();
        ASSERT_TRUE(worker.push(0));
        served.wait_held();
        for (int i = 1; i <= 5; ++i) ASSERT_TRUE(worker.push(int(i)));
        served.release();
        worker.stop();
        EXPECT_EQ(served.batches(), c.batches) << c.take_max;
        EXPECT_EQ(worker.dropped(), 0u);
    }
}

// Each producer's items come out in the order it pushed them, and none is
// lost on the way.
TEST(WorkerTest, KeepsEachProducersOrder) {
    constexpr int producers = 4, each = 2000;
    Served served;
    Worker<int> worker(AtStop::drain, {}, into(served));
    worker.start();
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&worker, p] {
            for (int i = 0; i < each; ++i) worker.push(p * each + i);
        });
    }
    for (auto& t : threads) t.join();
    worker.stop();
    auto items = served.items();
    ASSERT_EQ(items.size(), std::size_t{producers * each});
    std::vector<int> last(producers, -1);
    for (int item : items) {
        const int p = item / each;
        EXPECT_LT(last[p], item);
        last[p] = item;
    }
}

// A push past the bound is refused and counted; so is one after stop. The
// bound is in units of the worker's weight.
TEST(WorkerTest, RefusesTheNewestPastTheBoundAndCountsIt) {
    Served served(true);
    Worker<int> worker(AtStop::drain, {.capacity = 3}, into(served));
    worker.start();
    ASSERT_TRUE(worker.push(0));
    served.wait_held();  // not queued any more
    EXPECT_TRUE(worker.push(1));
    EXPECT_TRUE(worker.push(2));
    EXPECT_EQ(worker.push_all({3, 4, 5}), 2u);
    EXPECT_EQ(worker.dropped(), 2u);
    served.release();
    worker.stop();
    EXPECT_FALSE(worker.push(6));
    EXPECT_EQ(worker.dropped(), 3u);
    EXPECT_EQ(served.items(), (std::vector<int>{0, 1, 2, 3}));

    struct Bytes {
        std::size_t operator()(const std::string& s) const { return s.size(); }
    };
    std::vector<std::string> texts;
    Worker<std::string, Bytes> by_bytes(AtStop::drain, {.capacity = 10}, [&](std::vector<std::string>& batch) {
        for (auto& s : batch) texts.push_back(std::move(s));
    });
    EXPECT_TRUE(by_bytes.push("aaaa"));
    EXPECT_TRUE(by_bytes.push("bbbbbb"));
    std::string refused = "c";
    EXPECT_FALSE(by_bytes.push(std::move(refused)));
    EXPECT_EQ(refused, "c");  // a refused item is left as it was
    by_bytes.start();
    by_bytes.stop();
    EXPECT_EQ(texts, (std::vector<std::string>{"aaaa", "bbbbbb"}));
    EXPECT_EQ(by_bytes.dropped(), 1u);

    // Bounded by bytes and by items both: whichever is reached first
    // refuses, a put back too.
    texts.clear();
    Worker<std::string, Bytes> both(AtStop::drain, {.capacity = 10, .max_items = 3},
                                    [&](std::vector<std::string>& batch) {
                                        for (auto& s : batch) texts.push_back(std::move(s));
                                    });
    EXPECT_EQ(both.push_all({"", "", "", ""}), 1u);  // items
    std::vector<std::string> back = {"x"};
    both.put_back(back.begin(), back.end());  // the newest, the third "", goes
    EXPECT_EQ(both.dropped(), 2u);
    both.start();
    both.stop();
    EXPECT_EQ(texts, (std::vector<std::string>{"x", "", ""}));
    texts.clear();
    Worker<std::string, Bytes> bytes_first(AtStop::drain, {.capacity = 10, .max_items = 3},
                                           [&](std::vector<std::string>& batch) {
                                               for (auto& s : batch) texts.push_back(std::move(s));
                                           });
    EXPECT_EQ(bytes_first.push_all({"aaaaaaaa", "bbb", "c"}), 1u);  // bytes
    bytes_first.start();
    bytes_first.stop();
    EXPECT_EQ(texts, (std::vector<std::string>{"aaaaaaaa", "c"}));
    EXPECT_EQ(bytes_first.dropped(), 1u);
}

// push_within waits for room: it is refused once its time runs out while
// the queue stays full, takes the room a round leaves, and gives up at once
// when the worker stops.
TEST(WorkerTest, APushWithinWaitsForRoomAndNoLongerThanItsLimit) {
    Served served(true);
    Worker<int> worker(AtStop::drain, {.capacity = 1}, into(served));
    worker.start();
    ASSERT_TRUE(worker.push(0));
    served.wait_held();
    ASSERT_TRUE(worker.push(1));  // the queue is full behind the held round
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(worker.push_within(2, 100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 100ms);
    auto waiting = std::async(std::launch::async, [&] { return worker.push_within(3, 60s); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    served.release();  // the next round takes 1, which leaves room for 3
    EXPECT_TRUE(waiting.get());
    worker.stop();
    EXPECT_EQ(served.items(), (std::vector<int>{0, 1, 3}));
    EXPECT_EQ(worker.dropped(), 1u);

    Served held(true);
    Worker<int> stopping(AtStop::drop, {.capacity = 1}, into(held));
    stopping.start();
    ASSERT_TRUE(stopping.push(0));
    held.wait_held();
    ASSERT_TRUE(stopping.push(1));
    auto given_up = std::async(std::launch::async, [&] { return stopping.push_within(2, 60s); });
    EXPECT_EQ(given_up.wait_for(50ms), std::future_status::timeout);
    auto stopped = std::async(std::launch::async, [&] { stopping.stop(); });
    EXPECT_EQ(given_up.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(given_up.get());
    held.release();
    stopped.get();
}

// Stop asked while serve is busy: it waits for serve to return, then serves
// or drops what is queued behind, as the policy (or the grace) says.
TEST(WorkerTest, StopWhileBusyDrainsOrDropsWhatIsQueued) {
    enum class How { stop, within_none, within_long };
    struct Case {
        const char* name;
        AtStop at_stop;
        How how;
        std::vector<int> served;
        std::uint64_t dropped;
    };
    const Case cases[] = {
        {"drain", AtStop::drain, How::stop, {0, 1, 2, 3}, 0},
        {"drop", AtStop::drop, How::stop, {0}, 3},
        {"drain, no grace", AtStop::drain, How::within_none, {0}, 3},
        {"drain, long grace", AtStop::drain, How::within_long, {0, 1, 2, 3}, 0},
        {"drop, long grace", AtStop::drop, How::within_long, {0}, 3},
    };
    for (const auto& c : cases) {
        Served served(true);
        Worker<int> worker(c.at_stop, {}, into(served));
        worker.start();
        ASSERT_TRUE(worker.push(0));
        served.wait_held();
        for (int i = 1; i <= 3; ++i) ASSERT_TRUE(worker.push(int(i)));
        std::thread stopper([&] {
            if (c.how == How::stop) worker.stop();
            if (c.how == How::within_none) worker.stop_within(0ms);
            if (c.how == How::within_long) worker.stop_within(1h);
        });
        while (!worker.stopping()) std::this_thread::yield();
        served.release();
        stopper.join();
        EXPECT_EQ(served.items(), c.served) << c.name;
        EXPECT_EQ(worker.dropped(), c.dropped) << c.name;
        worker.stop();  // again: harmless
    }
}

// A worker never started serves nothing; its queue is dropped and counted,
// and it may be destroyed as it is.
TEST(WorkerTest, NeverStartedServesNothing) {
    Served served;
    {
        Worker<int> worker(AtStop::drain, {}, into(served));
        worker.push(1);
        worker.push(2);
        worker.stop();
        EXPECT_EQ(worker.dropped(), 2u);
        worker.start();  // too late: stays stopped
        EXPECT_FALSE(worker.push(3));
    }
    {
        Worker<int> worker(AtStop::drain, {}, into(served));
        worker.push(1);
    }
    EXPECT_TRUE(served.batches().empty());
}

// What serve puts back comes first in the next round, within the bound:
// the newest queued item makes room.
TEST(WorkerTest, PutBackGoesFirstWithinTheBound) {
    Served served(true);
    bool put_back = false;
    Worker<int> worker(AtStop::drain, {.capacity = 3}, [&](std::vector<int>& batch) {
        served.serve(batch);
        if (!put_back) {
            put_back = true;
            worker.put_back(batch.begin(), batch.end());
        }
    });
    worker.start();
    ASSERT_TRUE(worker.push(0));
    served.wait_held();
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(worker.push(int(i)));
    served.release();
    worker.stop();
    EXPECT_EQ(served.batches(), (std::vector<std::vector<int>>{{0}, {0, 1, 2}}));
    EXPECT_EQ(worker.dropped(), 1u);
}

// A round gathering items ends early when take_max have come, or at stop;
// a pause in serve ends at stop. (Each wait here is an hour: were it not
// cut short, the test would hang.)
TEST(WorkerTest, GatherAndPauseEndEarly) {
    Served served;
    Worker<int> worker(AtStop::drain, {.gather = 1h, .take_max = 3}, into(served));
    worker.start();
    worker.push_all({0, 1, 2});
    ASSERT_TRUE(served.wait_batches(1));
    worker.push(3);
    worker.stop();
    EXPECT_EQ(served.batches(), (std::vector<std::vector<int>>{{0, 1, 2}, {3}}));

    // Stop may come before serve pauses or during the pause: either way the
    // pause ends, and says so.
    std::promise<void> entered;
    bool stopped = false;
    Worker<int> pausing(AtStop::drop, {}, [&](std::vector<int>&) {
        entered.set_value();
        stopped = pausing.pause(1h);
    });
    pausing.start();
    pausing.push(0);
    entered.get_future().wait();
    pausing.stop();
    EXPECT_TRUE(stopped);
}

// stop_draining(): the grace counts from the last progress serve reports,
// not from the stop, so a slow receiver that still takes items gets all of
// them; one that takes none for `idle` loses the rest. Each round here
// takes longer than `idle`.
TEST(WorkerTest, StopDrainingGoesOnWhileServeMakesProgress) {
    struct Case {
        const char* name;
        bool progress;
        std::vector<int> served;
        std::uint64_t dropped;
    };
    const Case cases[] = {
        {"serve makes progress", true, {0, 1, 2, 3}, 0},
        {"serve makes none", false, {0, 1}, 2},
    };
    for (const auto& c : cases) {
        Served served(true);
        Worker<int> worker(AtStop::drain, {.take_max = 1}, [&](std::vector<int>& batch) {
            served.serve(batch);
            if (batch.front() != 0) std::this_thread::sleep_for(1200ms);
            if (c.progress) worker.progressed();
        });
        worker.start();
        ASSERT_TRUE(worker.push(0));
        served.wait_held();
        for (int i = 1; i <= 3; ++i) ASSERT_TRUE(worker.push(int(i)));
        std::thread stopper([&] { worker.stop_draining(1000ms, std::chrono::hours(1)); });
        while (!worker.stopping()) std::this_thread::yield();
        served.release();
        stopper.join();
        EXPECT_EQ(served.items(), c.served) << c.name;
        EXPECT_EQ(worker.dropped(), c.dropped) << c.name;
    }
}

// However much progress serve makes, draining ends at the bound.
TEST(WorkerTest, StopDrainingEndsAtTheBound) {
    Served served;
    Worker<int> worker(AtStop::drain, {.take_max = 1}, [&](std::vector<int>& batch) {
        served.serve(batch);
        std::this_thread::sleep_for(300ms);
        worker.progressed();
    });
    constexpr int queued = 50;  // 15 s of serving
    for (int i = 0; i < queued; ++i) ASSERT_TRUE(worker.push(int(i)));
    worker.start();
    worker.stop_draining(std::chrono::hours(1), 1000ms);
    EXPECT_GT(worker.dropped(), 0u);
    EXPECT_EQ(served.items().size() + worker.dropped(), std::size_t{queued});
}

// A pause in serve keeps its length while the worker drains at stop (a
// retry keeps its pace), and ends once the grace has run out.
TEST(WorkerTest, APauseKeepsItsLengthWhileDrainingAndEndsWithTheGrace) {
    struct Case {
        const char* name;
        std::chrono::milliseconds grace;
        std::chrono::milliseconds pause;
        std::chrono::milliseconds at_least;
    };
    const Case cases[] = {
        {"a long grace", std::chrono::hours(1), 300ms, 300ms},
        // Were the pause not cut short, the test would hang.
        {"no grace", 0ms, std::chrono::hours(1), 0ms},
    };
    for (const auto& c : cases) {
        std::promise<void> entered;
        bool stopping = false;
        std::chrono::steady_clock::duration paused{};
        bool first = true;
        Worker<int> worker(AtStop::drain, {}, [&](std::vector<int>&) {
            if (!first) return;
            first = false;
            entered.set_value();
            const auto start = std::chrono::steady_clock::now();
            stopping = worker.pause(c.pause);
            paused = std::chrono::steady_clock::now() - start;
        });
        worker.start();
        worker.push(0);
        entered.get_future().wait();
        worker.push(1);
        worker.stop_draining(c.grace, c.grace);
        EXPECT_TRUE(stopping) << c.name;
        EXPECT_GE(paused, c.at_least) << c.name;
    }
}

}  // namespace
}  // namespace corvid::common
