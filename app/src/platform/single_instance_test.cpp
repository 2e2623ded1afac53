/*
 * Each test claims a fresh temporary data folder through claim_single_instance and drives the real
 * lock file and socket. A second claim hands its arguments to the first. A client that trickles
 * bytes is bounded by one deadline and cannot starve serve(). release() lets a later claim become
 * first. A briefly held shared lock is waited out by the claim's retry loop. Separate folders
 * never interfere.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/instance_lock.h"
#include "common/testing/test_support.h"

namespace corvid::platform {
namespace {

// True only when poll reports the one descriptor readable within `ms`; a timeout or a poll error
// both give false.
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
    // The second claim runs on its own thread because hand_over_once blocks until it reads the
    // one-byte acknowledgement, which only accept_handover on this thread sends.
    std::thread second([&] {
        auto claim = claim_single_instance(tmp.path(), {"--x", "y z"});
        second_first = claim && claim->primary != nullptr;
        second_handed_over = claim && claim->handed_over;
    });
    // The listening socket is non-blocking, so accept_handover would return none if called before
    // the second launch's connection is queued.
    ASSERT_TRUE(wait_readable(first->primary->listen_fd(), 5000));
    auto handover = first->primary->accept_handover();
    ASSERT_TRUE(handover);
    ASSERT_EQ(handover->size(), 3u);  // working folder, then the arguments
    EXPECT_EQ((*handover)[1], "--x");
    EXPECT_EQ((*handover)[2], "y z");
    // Joined only after the accept, since the second thread cannot return before the
    // acknowledgement is sent.
    second.join();
    EXPECT_FALSE(second_first);
    EXPECT_TRUE(second_handed_over);
}

// A same-user client that sends a byte now and then, for as long as it is let.
struct Trickler {
    int fd = -1;
    std::thread writer;
    std::atomic<bool> stop{false};
    explicit Trickler(const fs::path& dir) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Assumes socket_path_for picked dir/instance.sock, which holds while that path fits in
        // sun_path, as a short temporary folder does.
        const std::string path = (dir / "instance.sock").string();
        std::memcpy(addr.sun_path, path.c_str(), path.size());
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        writer = std::thread([this] {
            // At most 100 bytes 50 ms apart, about five seconds in all, unless the destructor sets
            // stop first.
            for (int i = 0; i < 100 && !stop; ++i) {
                (void)::send(fd, "x", 1, MSG_NOSIGNAL);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    ~Trickler() {
        // stop is read between sends, so the join waits at most one 50 ms sleep.
        stop = true;
        writer.join();
        ::close(fd);
    }
};

TEST(SingleInstanceTest, ATricklingClientGetsOneDeadlineForItsWholeMessage) {
    testing::TempDir tmp;
    auto first = claim_single_instance(tmp.path(), {});
    ASSERT_TRUE(first && first->primary);
    Trickler slow(tmp.path());
    ASSERT_TRUE(wait_readable(first->primary->listen_fd(), 5000));
    const auto start = std::chrono::steady_clock::now();
    // The bytes contain no NUL, so the result is an empty but present vector; the assertion below
    // passes on that.
    auto handover = first->primary->accept_handover(std::chrono::milliseconds(300));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(handover);
    // Bytes keep coming every 50 ms, so only the overall deadline ends it.
    EXPECT_LT(took, std::chrono::seconds(2));
}

TEST(SingleInstanceTest, ServingTakesAHandOverBehindATricklingClient) {
    testing::TempDir tmp;
    auto first = claim_single_instance(tmp.path(), {});
    ASSERT_TRUE(first && first->primary);
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::vector<std::string>> got;
    first->primary->serve([&](std::vector<std::string> args) {
        std::lock_guard lock(m);
        got.push_back(std::move(args));
        cv.notify_all();
    });
    Trickler slow(tmp.path());
    // The claim's connection waits behind the trickler's, which the serving thread holds for the
    // default one-second limit; hand_over_once then blocks on the acknowledgement until it is
    // served.
    auto second = claim_single_instance(tmp.path(), {"--again"});
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->primary);
    EXPECT_TRUE(second->handed_over);
    std::unique_lock lock(m);
    // got also holds the trickler's empty hand-over, so the predicate looks for the working folder
    // plus "--again".
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] {
        for (auto& a : got)
            if (a.size() == 2 && a[1] == "--again") return true;
        return false;
    }));
    lock.unlock();
    // Also stops the thread while m, cv and got, which the callback captures by reference, still
    // exist.
    first->primary->release();  // ends the serving thread
}

TEST(SingleInstanceTest, ReleaseLetsTheNextProcessBeFirst) {
    testing::TempDir tmp;
    auto first = claim_single_instance(tmp.path(), {});
    ASSERT_TRUE(first && first->primary);
    // release closes the lock descriptor and unlinks the socket, so the next claim's non-blocking
    // flock succeeds at once.
    first->primary->release();
    auto next = claim_single_instance(tmp.path(), {});
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->primary);
}

// A proxy that looks whether a window runs holds the lock (shared) for an
// instant: a window that starts just then is still the first instance.
TEST(SingleInstanceTest, ALockHeldForAMomentByALookIsTakenOnceItIsLetGo) {
    testing::TempDir tmp;
    const int look = ::open((tmp.path() / common::instance_lock_file_name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(look, 0);
    // The claim's exclusive flock now fails with EWOULDBLOCK and no socket listens, so each try to
    // tell fails. The claim sleeps 100 ms per round and wins on about the third or fourth of its
    // 50 tries, after the 250 ms release.
    ASSERT_EQ(::flock(look, LOCK_SH | LOCK_NB), 0);
    std::thread let_go([look] {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        ::close(look);
    });
    auto claim = claim_single_instance(tmp.path(), {});
    let_go.join();
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_TRUE(claim->primary);
    // The path that takes the lock returns a claim with only primary set.
    EXPECT_FALSE(claim->handed_over);
}

TEST(SingleInstanceTest, OtherFoldersAreIndependent) {
    testing::TempDir a, b;
    // Both claims live to the end of the test, so the two folders' locks are held at the same
    // time.
    auto first = claim_single_instance(a.path(), {});
    auto other = claim_single_instance(b.path(), {});
    ASSERT_TRUE(first && other);
    EXPECT_TRUE(first->primary);
    EXPECT_TRUE(other->primary);
}

}  // namespace
}  // namespace corvid::platform
