// The real corvid-sidecar serve over a trace store that cannot be used: a
// damaged file, a read-only one, a full disk (a tmpfs of 2 MiB, root only).
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/process.h"
#include "common/sidecar_protocol.h"
#include "common/testing/test_support.h"
#include "testing/curl_request.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace common = corvid::common;
namespace fs = std::filesystem;
namespace protocol = corvid::sidecar_protocol;
using json = nlohmann::json;
using namespace std::chrono_literals;
using corvid::testing::TempDir;

// The token serve is started with in CRVD_AUTH_TOKEN, and the one every feed client and post
// presents; 64 characters long.
const std::string token(64, 'a');

// One serve process over the store at `db`, on a free loopback port, keeping the standard error
// read so far and its exit code once seen.
struct Serve {
    common::Spawned proc;
    unsigned short port = 0;
    std::vector<std::string> lines;  // standard error so far
    // Set only by wait_line on a Terminated event; while it is empty the destructor kills the
    // process.
    std::optional<int> exit_code;

    Serve(const fs::path& db) : port(corvid::testing::free_loopback_port()) {
        auto spawned = common::spawn({SIDECAR_EXE,
                                      {"serve", "--ws-port", std::to_string(port), "--db", db.string()},
                                      {{"CRVD_AUTH_TOKEN", token}},
                                      {}});
        // A failed spawn fails the test and leaves proc default, with no child for the destructor
        // to kill.
        EXPECT_TRUE(spawned);
        if (spawned) proc = std::move(*spawned);
    }
    ~Serve() {
        // Killed only when no exit was seen, so a serve that ended by itself is not signalled.
        if (proc.child && !exit_code) (void)proc.child->kill();
    }

    // Reads standard error until a line holds `text` or serve ends.
    bool wait_line(std::string_view text, std::chrono::milliseconds limit = 10s) {
        // One deadline for the whole wait: each recv_for gets only what is left of it, so many
        // lines cannot stretch the wait past `limit`.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!exit_code && std::chrono::steady_clock::now() < deadline) {
            auto ev = proc.events->recv_for(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
            // No event came before the deadline.
            if (!ev) return false;
            if (ev->kind == common::ProcessEvent::Kind::Terminated) {
                // A termination with no code is kept as -1, so exit_code is set either way and
                // later waits return at once.
                exit_code = ev->code.value_or(-1);
                return false;
            }
            // Standard output and other events are skipped; only standard error lines are kept and
            // matched.
            if (ev->kind != common::ProcessEvent::Kind::Stderr) continue;
            lines.push_back(ev->text);
            if (ev->text.find(text) != std::string::npos) return true;
        }
        return false;
    }
    std::optional<int> wait_exit(std::chrono::milliseconds limit = 10s) {
        // A text serve never writes, so this reads every line until serve ends or the limit
        // passes, leaving `lines` complete for expect_store_refused.
        wait_line("\x01 never", limit);
        return exit_code;
    }
};

// A tmpfs of 2 MiB mounted for the test; none where mounting is not allowed.
class SmallDisk {
public:
    // Without root, or where mount fails, why_not_ says why and each test that needs the disk
    // skips.
    SmallDisk() {
        if (::geteuid() != 0) {
            why_not_ = "mounting a tmpfs needs root";
            return;
        }
        // The tmpfs is mounted over the TempDir's own folder; dir_ is already constructed when
        // this body runs.
        if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=2m") != 0) {
            why_not_ = std::string("tmpfs cannot be mounted here: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallDisk() {
        // A lazy detach, only when the mount took; it runs before dir_'s destructor, so the folder
        // is unmounted before TempDir deals with it.
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    const std::string& why_not() const { return why_not_; }
    fs::path operator/(const std::string& name) const { return dir_ / name; }

    // Fills what is left of the disk with one file, to the last byte.
    void fill() {
        // O_APPEND, so each pass of the loop below continues where the last one stopped.
        const int fd = ::open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::string block(64 << 10, 'x');
        // Writes 64 KiB pieces, then 4096-byte ones, then single bytes, each size until a write
        // comes back short or fails, so even the smallest leftover is taken: 70000 bytes free take
        // one 65536-byte piece, one 4096-byte piece, then 368 single bytes.
        for (std::size_t size : {block.size(), std::size_t{4096}, std::size_t{1}}) {
            while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
            }
        }
        ::close(fd);
    }
    // Frees the disk again by removing the filler.
    void empty() { fs::remove(dir_ / "filler"); }
    bool remount_read_only() {
        // Remounts the same tmpfs read-only in place, keeping its files; false when the kernel
        // refuses.
        return ::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=2m") == 0;
    }

private:
    TempDir dir_;
    bool mounted_ = false;
    std::string why_not_;
};

// The one line serve says on a store it cannot use, and its exit code.
void expect_store_refused(Serve& serve, const fs::path& db, std::string_view error) {
    // Serve must end by itself with the protocol's exit code for an unusable store.
    EXPECT_EQ(serve.wait_exit(), protocol::store_unusable_exit_code);
    std::vector<std::string> said;
    // Only lines that begin with the protocol's prefix count, and exactly one may.
    for (const auto& l : serve.lines)
        if (l.rfind(protocol::store_unusable_prefix, 0) == 0) said.push_back(l);
    ASSERT_EQ(said.size(), 1u) << testing::PrintToString(serve.lines);
    // That line must also begin with "trace store <db>: ", naming the path given with --db, and
    // must hold the store's error text.
    EXPECT_EQ(said[0].rfind(fmt::format("trace store {}: ", db.string()), 0), 0u) << said[0];
    EXPECT_NE(said[0].find(error), std::string::npos) << said[0];
    // No line at all may say that serve is listening.
    for (const auto& l : serve.lines) EXPECT_EQ(l.find("listening"), std::string::npos) << l;
}

TEST(StoreAtStart, ADamagedStoreIsOneLineAndItsOwnExitCode) {
    TempDir dir;
    const fs::path db = dir / "traces.db";
    // 8192 bytes of 'z' make a file that exists but is not a SQLite database.
    std::ofstream(db) << std::string(8192, 'z');
    Serve serve(db);
    expect_store_refused(serve, db, "file is not a database");
}

TEST(StoreAtStart, AReadOnlyStoreIsOneLineAndItsOwnExitCode) {
    SmallDisk disk;
    if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();
    const fs::path db = disk / "traces.db";
    {
        // A first serve on the writable disk creates the store and is ended with SIGTERM, which
        // must give exit code 0, before the disk turns read-only.
        Serve first(db);
        ASSERT_TRUE(first.wait_line("listening on"));
        ::kill(first.proc.child->pid(), SIGTERM);
        ASSERT_EQ(first.wait_exit(), 0);
    }
    // errno from the failed remount is printed.
    ASSERT_TRUE(disk.remount_read_only()) << std::strerror(errno);
    Serve serve(db);
    // A WAL store on a read-only disk cannot even be read: SQLite cannot make its -shm file.
    expect_store_refused(serve, db, "unable to open database file");
}

TEST(StoreAtStart, AStoreOnAFullDiskIsOneLineAndItsOwnExitCode) {
    SmallDisk disk;
    if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();
    // Filled before serve starts, so creating the store itself runs out of room.
    disk.fill();
    const fs::path db = disk / "traces.db";
    Serve serve(db);
    // The store's error must say that the disk is full.
    expect_store_refused(serve, db, "full");
}

// A feed client with the token: its frames as JSON.
class Feed {
public:
    // Connects on loopback and does the WebSocket handshake with the token in the query string.
    explicit Feed(unsigned short port) : ws_(ioc_) {
        auto& sock = ws_.next_layer();
        sock.connect({asio::ip::make_address("127.0.0.1"), port});
        // A 10-second receive timeout on the socket, so a read that gets nothing fails instead of
        // blocking the test.
        timeval tv{10, 0};
        ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws?token=" + token);
    }
    // The next store frame's data; none when nothing more comes.
    std::optional<json> next_store() {
        for (;;) {
            beast::flat_buffer buf;
            beast::error_code ec;
            ws_.read(buf, ec);
            // Any read error, the receive timeout included, ends the frames.
            if (ec) return std::nullopt;
            // Parsed without exceptions: text that is not JSON gives a discarded value, which is
            // not an object and is skipped like frames of other types.
            json f = json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
            if (f.is_object() && f["type"] == protocol::frame::store) return f["data"];
        }
    }

private:
    asio::io_context ioc_;
    websocket::stream<asio::ip::tcp::socket> ws_;
};

// Posts `n` records of about 64 KiB each; the reply's status.
long post_records(unsigned short port, int n) {
    // Each record carries 64 KiB of params_json, so n = 3 posts about 192 KiB.
    json traces = json::array();
    for (int i = 0; i < n; ++i)
        traces.push_back(
            {{"session_id", "s"}, {"direction", "client->server"}, {"params_json", std::string(64 << 10, 'p')}});
    auto r = corvid::sidecar::testing::curl_request("POST", fmt::format("http://127.0.0.1:{}/inject-batch", port),
                                                    {"X-Auth-Token: " + token, "Content-Type: application/json"},
                                                    json{{"traces", traces}}.dump(), "", 20s);
    // 0 when curl did not read a whole answer, as when serve closed the connection or the
    // 20-second limit passed.
    return r.completed ? r.status : 0;
}

// Records that cannot be stored once serve runs: every one is counted and
// the feed is told (at once to a client that joins meanwhile), until
// storing works again.
TEST(StoreWhileServing, EveryRecordAFullDiskRefusesIsCountedAndTheFeedIsTold) {
    SmallDisk disk;
    if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();
    const fs::path db = disk / "traces.db";
    // Serve starts on an empty disk, so the store is created before the disk is filled.
    Serve serve(db);
    ASSERT_TRUE(serve.wait_line("listening on"));
    // Joined before the disk fills, so it receives the store frames from the first refusal on.
    Feed feed(serve.port);
    disk.fill();

    std::uint64_t refused = 0;
    // Six posts of three records: a post the store refuses answers 500 and adds its three records
    // to `refused`, one it still takes answers 200.
    for (int i = 0; i < 6; ++i) {
        const long status = post_records(serve.port, 3);
        ASSERT_TRUE(status == 500 || status == 200) << status;
        if (status == 500) refused += 3;
    }
    ASSERT_GT(refused, 0u);
    std::optional<json> told;
    do told = feed.next_store();
    while (told && (*told)["lost"] != refused);
    ASSERT_TRUE(told);
    EXPECT_EQ((*told)["ok"], false);
    EXPECT_NE((*told)["error"].get<std::string>().find("full"), std::string::npos) << *told;

    // A client that joins while storing fails gets the current state as its first store frame.
    Feed late(serve.port);
    auto first = late.next_store();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["lost"], refused);
    EXPECT_EQ((*first)["ok"], false);

    disk.empty();
    // With room again one more record must be stored, after which the feed shows ok true with the
    // lost count unchanged.
    ASSERT_EQ(post_records(serve.port, 1), 200);
    do told = feed.next_store();
    while (told && (*told)["ok"] != true);
    ASSERT_TRUE(told);
    EXPECT_EQ((*told)["lost"], refused);
    // Serve also reports the recovery, with the same count, on standard error.
    EXPECT_TRUE(serve.wait_line(fmt::format("storing records again ({} lost meanwhile)", refused)));
}

}  // namespace
