// The stdio relay's end: how long it waits for its pumps, and its closing
// lines on what passed through it unrecorded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "capture/stdio_relay.h"

namespace corvid::sidecar {
namespace {

TEST(StdioRelay, ItsClosingLinesSayWhatWentUnrecordedInAGrammaticalSentenceEach) {
    struct Case {
        const char* name;
        Unrecorded unrecorded;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, {}},
        {"one line", {1, {0, 0}, true}, {"stdio: 1 line was not a JSON-RPC message; passed through unrecorded"}},
        {"two lines", {2, {0, 0}, true}, {"stdio: 2 lines were not JSON-RPC messages; passed through unrecorded"}},
        {"the server's message cut short",
         {0, {0, 17825792}, true},
         {"stdio: the server's output ended in the middle of a message (17825792 bytes); passed through unrecorded"}},
        {"one byte of it",
         {0, {0, 1}, true},
         {"stdio: the server's output ended in the middle of a message (1 byte); passed through unrecorded"}},
        {"the client's input ended in a message",
         {0, {42, 0}, true},
         {"stdio: the client's input ended in the middle of a message (42 bytes); passed through unrecorded"}},
        {"the server exited in the client's message",
         {0, {65536, 0}, false},
         {"stdio: the server exited in the middle of a message from the client (65536 bytes so far); not recorded"}},
        {"a message over the line bound",
         {0, {0, 0}, true, 1},
         {"stdio: 1 message was over the 64 MiB line bound; passed on whole, recorded cut"}},
        {"two of them",
         {0, {0, 0}, true, 2},
         {"stdio: 2 messages were over the 64 MiB line bound; passed on whole, recorded cut"}},
        {"a line over it that could not be read",
         {0, {0, 0}, true, 0, 1},
         {"stdio: 1 line was over the 64 MiB line bound with more than 4 MiB outside its large values; passed "
          "through unrecorded"}},
        {"the recording fell behind",
         {0, {0, 0}, true, 0, 0, 1},
         {"stdio: the recording fell more than 64 MiB behind the traffic once; the lines it missed passed through "
          "unrecorded"}},
        {"lines, and both sides cut",
         {3, {10, 20}, true},
         {"stdio: 3 lines were not JSON-RPC messages; passed through unrecorded",
          "stdio: the client's input ended in the middle of a message (10 bytes); passed through unrecorded",
          "stdio: the server's output ended in the middle of a message (20 bytes); passed through unrecorded"}},
    };
    for (const auto& c : cases) EXPECT_EQ(unrecorded_lines(c.unrecorded), c.lines) << c.name;
}

// Once the server has exited, the relay waits for its pumps while they (or
// the recorder) make progress, however long that takes on a busy machine,
// and leaves them only after the idle limit without any.
TEST(StdioRelay, ItsEndWaitsForPumpsThatProgressAndLeavesOnlyThoseThatDoNot) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    struct Case {
        const char* name;
        std::chrono::milliseconds pumps_progress;  // how long a pump goes on making progress
        std::chrono::milliseconds recorder_busy;   // how long the recorder works without a pump's progress
        bool pumps_finish;
        bool finished;
    };
    const Case cases[] = {
        {"pumps that pass bytes for longer than the idle limit", 1500ms, 0ms, true, true},
        {"a recorder that works through a large message for longer than the idle limit", 0ms, 1500ms, true, true},
        {"a pump that waits on a pipe nobody writes", 0ms, 0ms, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PumpsEnd pumps(2);
        std::atomic<bool> recording{c.recorder_busy.count() > 0};
        pumps.finished();  // the client's: its input was drained at once
        std::thread server_side([&] {
            for (const auto end = Clock::now() + c.pumps_progress; Clock::now() < end;) {
                pumps.progressed();
                std::this_thread::sleep_for(20ms);
            }
            std::this_thread::sleep_for(c.recorder_busy);
            recording = false;
            if (c.pumps_finish) pumps.finished();
        });
        const auto start = Clock::now();
        EXPECT_EQ(pumps.wait(1000ms, [&] { return recording.load(); }), c.finished);
        const auto waited = Clock::now() - start;
        if (!c.finished) {
            EXPECT_GE(waited, 1000ms);
        }
        server_side.join();
    }
}

}  // namespace
}  // namespace corvid::sidecar
