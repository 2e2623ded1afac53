#include "sinks/batch_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvid::sidecar {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// At close a sender goes on while its receiver takes batches, however slowly
// (each batch here takes longer than the grace), and drops what a receiver
// that takes nothing leaves, counted in its last line.
TEST(BatchSender, AtCloseGoesOnWhileTheReceiverTakesBatchesAndCountsWhatIsLeft) {
    struct Case {
        const char* name;
        std::chrono::milliseconds takes;  // how long each batch takes
        std::size_t lost, held;           // of each batch of one
        bool down;
        std::uint64_t delivered, dropped;
        std::string last_line;  // its start
    };
    const Case cases[] = {
        {"a slow receiver", 1500ms, 0, 0, false, 3, 0, ""},
        {"a receiver that holds every record back", 0ms, 0, 1, false, 0, 3,
         "test sender: 0 records delivered, 3 dropped, 3 of them left undelivered at close"},
        {"a receiver that is down", 0ms, 1, 0, true, 0, 3, "test sender: 0 records delivered, 3 dropped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        {
            BatchSender<json> sender("test sender", 100, 1, 0ms, [&](const std::vector<json>&) {
                std::this_thread::sleep_for(c.takes);
                Delivery d;
                d.lost = c.lost;
                d.held = c.held;
                d.down = c.down;
                if (c.down) d.error = "down";
                return d;
            });
            for (int i = 0; i < 3; ++i) sender.push(json(i));
            sender.close(1000ms, 30000ms);
            EXPECT_EQ(sender.delivered(), c.delivered);
            EXPECT_EQ(sender.dropped(), c.dropped);
        }
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.last_line.empty()) {
        } else {
            const auto last = err.rfind('\n', err.size() - 2);
            EXPECT_EQ(err.substr(last == std::string::npos ? 0 : last + 1).rfind(c.last_line, 0), 0u) << err;
        }
    }
}

// A receiver that answers but refuses the records (a store that cannot be
// written) loses every one of them: all are counted, and the log tells the
// losses when they begin and how many there were once records are taken
// again, not only the first batch of each cause.
TEST(BatchSender, CountsEveryRefusedRecordAndTellsTheLossesWhenRecordsAreTakenAgain) {
    testing::internal::CaptureStderr();
    std::atomic<bool> refuse{true};
    std::atomic<std::size_t> seen{0};
    {
        BatchSender<json> sender("test sender", 1000, 10, 0ms, [&](const std::vector<json>& batch) {
            Delivery d;
            seen += batch.size();
            if (refuse) {
                d.lost = batch.size();
                d.error = "serve refused them (status 500: storing failed: database or disk is full)";
            }
            return d;
        });
        // 198 records in batches of 10 at most, all refused.
        sender.push_all({json(0), json(1)});
        for (int i = 0; i < 196; ++i) sender.push(json(i));
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (seen < 198 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(seen.load(), 198u);
        EXPECT_EQ(sender.dropped(), 198u);
        refuse = false;
        sender.push(json("stored"));
        sender.close(1000ms, 30000ms);
        EXPECT_EQ(sender.delivered(), 1u);
        EXPECT_EQ(sender.dropped(), 198u);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("test sender: records taken again (198 lost meanwhile)"), std::string::npos) << err;
}

// Large records fill a queue long before its count does: past its bytes a
// record is refused and counted like one past its count, whether it waits
// as text or as a document, and the sender's last line tells them.
TEST(BatchSender, RefusesRecordsPastItsBytesAsPastItsCountAndCountsThem) {
    testing::internal::CaptureStderr();
    std::mutex m;
    std::condition_variable cv;
    bool receiver_busy = false, receiver_free = false;
    std::atomic<std::size_t> taken{0};
    {
        const std::string kib(1024, 'x');
        // Room for 10 records of 1 KiB by count, and about 4 by bytes.
        BatchSender<OutgoingRecord> sender(
            "test sender", 10, 100, 0ms,
            [&](const std::vector<OutgoingRecord>& batch) {
                std::unique_lock lock(m);
                receiver_busy = true;
                cv.notify_all();
                cv.wait(lock, [&] { return receiver_free; });
                taken += batch.size();
                return Delivery{};
            },
            4 * 1024 + 512);
        // The first is with the receiver, out of the queue.
        sender.push({"first", {}});
        {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return receiver_busy; });
        }
        for (int i = 0; i < 4; ++i) {
            sender.push({kib, {}});
            sender.push({"", json{{"result_json", kib}}});
        }
        EXPECT_EQ(sender.dropped(), 4u);
        // Small ones still fit by bytes, until the count is full.
        for (int i = 0; i < 10; ++i) sender.push({"{}", {}});
        EXPECT_EQ(sender.dropped(), 8u);
        {
            std::lock_guard lock(m);
            receiver_free = true;
        }
        cv.notify_all();
        sender.close(1000ms, 30000ms);
        EXPECT_EQ(sender.delivered(), 11u);
        EXPECT_EQ(taken.load(), 11u);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("test sender: 11 records delivered, 8 dropped"), std::string::npos) << err;
}

// Records a full queue refuses while the receiver holds everything back
// (serve down) are told on standard error while the sender goes on, not
// only in its last line.
TEST(BatchSender, TellsRecordsAFullQueueRefusesAsTheyGoNotOnlyAtClose) {
    testing::internal::CaptureStderr();
    std::atomic<int> tries{0};
    {
        BatchSender<json> sender("test sender", 5, 5, 0ms, [&](const std::vector<json>& batch) {
            ++tries;
            Delivery d;
            d.held = batch.size();
            d.down = true;
            d.error = "down";
            return d;
        });
        for (int i = 0; i < 12; ++i) sender.push(json(i));
        // A second try comes a second after the first: the drops are told by then.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (tries < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        ASSERT_GE(tries.load(), 2);
        sender.close(0ms, 0ms);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // However many had gone by then.
    const auto told = err.find("dropped so far: the queue of records waiting to go is full");
    const auto last = err.find("test sender: 0 records delivered, 12 dropped");
    ASSERT_NE(told, std::string::npos) << err;
    ASSERT_NE(last, std::string::npos) << err;
    EXPECT_LT(told, last) << err;
}

}  // namespace
}  // namespace corvid::sidecar
