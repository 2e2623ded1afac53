#include "common/client_files.h"

#include <gtest/gtest.h>
#include <sys/file.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "common/env.h"
#include "common/testing/busy_client.h"
#include "common/testing/test_support.h"

namespace corvid::client_files {
namespace {

using namespace std::chrono_literals;
using corvid::testing::read_file;
using corvid::testing::write_file;
using nlohmann::json;

class Rewrite : public ::testing::Test {
protected:
    // Sets our key "ours" to `value` in the JSON text, counting the calls.
    ChangeFn set_ours(int value) {
        return [this, value](const Result<std::string>& current) -> Change {
            ++calls_;
            if (!current) return Change::refuse(current.error());
            auto doc = json::parse(*current, nullptr, false);
            if (doc.is_discarded()) return Change::not_parsed("does not parse");
            doc["ours"] = value;
            return Change::write(doc.dump());
        };
    }
    json file() const { return json::parse(read_file(file_)); }

    corvid::testing::TempDir dir_;
    common::ScopedEnv env_{[this](std::string_view n) -> std::optional<std::string> {
        if (n == "APPDATA") return (dir_ / "appdata").string();
        return std::nullopt;
    }};
    fs::path file_ = dir_ / "client.json";
    int calls_ = 0;
};

TEST_F(Rewrite, AClientWriteAfterTheReadIsBuiltOnNotOverwritten) {
    write_file(file_, R"({"client":1})");
    auto inner = set_ours(7);
    int client_writes = 0;
    // The client writes right after each of our first two reads.
    auto racing = [&](const Result<std::string>& current) {
        if (client_writes < 2) write_file(file_, fmt::format(R"({{"client":{}}})", 2 + client_writes++));
        return inner(current);
    };
    ASSERT_TRUE(rewrite_config_file(file_, racing));
    EXPECT_EQ(file(), (json{{"client", 3}, {"ours", 7}}));
    EXPECT_EQ(calls_, 3);
}

TEST_F(Rewrite, AFileThatKeepsChangingIsAnErrorNamingItAndStaysTheClients) {
    write_file(file_, R"({"client":0})");
    auto inner = set_ours(1);
    int n = 0;
    auto racing = [&](const Result<std::string>& current) {
        write_file(file_, fmt::format(R"({{"client":{}}})", ++n));
        return inner(current);
    };
    RewriteOptions options;
    options.write_failure_form = "Config write failed: {}";
    auto r = rewrite_config_file(file_, racing, options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("Config write failed: {} kept changing while Corvid rewrote it ({} tries)",
                                     file_.string(), options.attempts));
    EXPECT_EQ(file(), (json{{"client", n}}));
    for (auto& e : fs::directory_iterator(dir_.path()))
        EXPECT_TRUE(e.path() == file_ || e.path().filename() == "appdata") << "no temporary left: " << e.path();
}

TEST_F(Rewrite, AHalfWrittenFileIsReadAgainUntilItsClientHasFinished) {
    write_file(file_, R"({"client":)");
    std::thread client([&] {
        std::this_thread::sleep_for(150ms);
        write_file(file_, R"({"client":2})");
    });
    auto r = rewrite_config_file(file_, set_ours(5));
    client.join();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(file(), (json{{"client", 2}, {"ours", 5}}));
    EXPECT_GT(calls_, 1);
}

TEST_F(Rewrite, AFileThatNeverParsesIsTheChangesErrorAfterTheWaitAndStaysAsItWas) {
    write_file(file_, R"({"client":)");
    RewriteOptions options;
    options.unreadable_for = 200ms;
    const auto began = std::chrono::steady_clock::now();
    auto r = rewrite_config_file(file_, set_ours(5), options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "does not parse");
    EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
    EXPECT_EQ(read_file(file_), R"({"client":)");

    // With a fallback, that is written once the wait is over.
    auto fallback = [](const Result<std::string>&) {
        Change c = Change::not_parsed("does not parse");
        c.otherwise = R"({"from":"backup"})";
        return c;
    };
    ASSERT_TRUE(rewrite_config_file(file_, fallback, options));
    EXPECT_EQ(file(), (json{{"from", "backup"}}));
}

// A client holding its file open to write in place when we rewrite it:
// without a wait its bytes would land in the file ours replaced, unseen.
TEST_F(Rewrite, AClientWritingInPlaceIsWaitedForAndBuiltOn) {
    write_file(file_, R"({"client":1})");
    const int fd = ::open(file_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::thread client([fd] {
        std::this_thread::sleep_for(50ms);
        const std::string text = R"({"client":2})";
        (void)!::ftruncate(fd, 0);
        (void)!::pwrite(fd, text.data(), text.size(), 0);
        ::close(fd);
    });
    RewriteOptions options;
    options.writer_wait = 10s;  // a busy machine's thread may sleep long
    auto r = rewrite_config_file(file_, set_ours(5), options);
    client.join();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(file(), (json{{"client", 2}, {"ours", 5}}));
}

// A client that read its file before our write and writes back what it
// read (plus its own change) takes ours away again: the rewrite answers
// once the file holds its change, made again on the client's version, or
// says the file keeps changing when the client never lets it stay.
TEST_F(Rewrite, AChangeAClientTakesAwayIsMadeAgainOrTheAnswerSaysSo) {
    struct Case {
        const char* name;
        int undone;  // times the client writes back its stale read
        bool kept;
    };
    for (const Case& c :
         {Case{"undone once", 1, true}, Case{"undone three times", 3, true}, Case{"undone every time", 1000, false}}) {
        SCOPED_TRACE(c.name);
        write_file(file_, R"({"client":1})");
        RewriteOptions options;
        // Long enough for a busy machine to wake the client in.
        options.watch_for = 1s;
        options.rounds = 4;
        options.holds = [](const std::string& text) -> std::optional<bool> {
            auto doc = json::parse(text, nullptr, false);
            if (!doc.is_object()) return std::nullopt;
            return doc.value("ours", 0) == 7;
        };
        testing::StaleWriter client(
            file_, [&](const std::string& text) { return *options.holds(text); }, c.undone);
        auto r = rewrite_config_file(file_, set_ours(7), options);
        if (c.kept)
            client.join();  // a write it still had to make would show below
        else
            client.stop();
        if (c.kept) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(client.writes(), c.undone);
            EXPECT_EQ(file(), (json{{"client", 1}, {"ours", 7}, {"staleWrites", c.undone}}));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(),
                      fmt::format("Write failed: {} kept changing while Corvid rewrote it (4 tries)", file_.string()));
            EXPECT_FALSE(file().contains("ours"));
        }
    }
}

TEST_F(Rewrite, TheLockHoldsAgainstOtherProcessesToo) {
    write_file(file_, "{}");
    auto lock = lock_config_file(file_);
    const fs::path locks = dir_ / "appdata" / "dev.corvid.app" / "locks";
    ASSERT_TRUE(fs::exists(locks));
    int held = 0;
    for (auto& e : fs::directory_iterator(locks)) {
        // Another open file description: another process's view of the lock.
        int fd = ::open(e.path().c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) ++held;
        ::close(fd);
    }
    EXPECT_EQ(held, 1);
}

// A client rewriting its file every 2 ms, in place and by swap, while we
// rewrite it over and over: none of its writes is undone, and each of ours
// lands. One is allowed: a swap of the client's landing between our check
// and our swap is put back at once, but on a busy machine the client may
// read ours meanwhile.
TEST_F(Rewrite, ABusyClientLosesNoWriteAndEveryRewriteLands) {
    write_file(file_, R"({"clientWrites":0,"ours":0})");
    testing::BusyClient client(file_);
    for (int i = 1; i <= 300; ++i) {
        auto r = rewrite_config_file(file_, set_ours(i));
        ASSERT_TRUE(r) << r.error();
        // The client's own write since may not have landed whole yet, and
        // a swap of its own that replaced ours is built on again by it.
        json now;
        for (int k = 0; k < 500; ++k) {
            now = json::parse(read_file(file_), nullptr, false);
            if (now.is_object() && now["ours"] == i) break;
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(now.is_object());
        EXPECT_EQ(now["ours"], i);
        if (i % 3 == 0) std::this_thread::sleep_for(1ms);
    }
    client.stop();
    EXPECT_LE(client.lost(), 1u) << "of " << client.writes() << " client writes";
    EXPECT_GT(client.writes(), 50u);
    std::printf("busy client: %llu writes, %llu lost, %d rewrites by us\n",
                static_cast<unsigned long long>(client.writes()), static_cast<unsigned long long>(client.lost()), 300);
}

}  // namespace
}  // namespace corvid::client_files
