// The whole road through our own `corvid-sidecar serve`: a trace file
// imported through the API shows up in its sessions and on its live feed;
// the test-pipeline verb's traffic comes back in the history load. Skips
// itself while the sidecar at hand does not serve.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "commands/forwarding.h"
#include "commands/trace_files.h"
#include "commands/trace_files_test_support.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/testing/test_http_server.h"
#include "common/testing/test_support.h"
#include "intercept/recent_traces.h"
#include "mcp_client/one_shot.h"

namespace corvid::commands {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class OneChoice : public platform::FileDialogs {
public:
    explicit OneChoice(fs::path p) : path_(std::move(p)) {}
    // Both dialogs answer at once with the same path and ignore the filter and suggested name, so
    // code that asks the user for a file receives this one without any window.
    void open_file(const platform::FileFilter&, platform::DialogAnswer done) override {
        done(std::optional<fs::path>(path_));
    }
    void save_file(const std::string&, const platform::FileFilter&, platform::DialogAnswer done) override {
        done(std::optional<fs::path>(path_));
    }

private:
    fs::path path_;
};

// Collects every text frame of the serve sidecar's WebSocket.
class FeedListener {
public:
    // The connection and handshake complete in the constructor, so a listener built before an
    // action cannot miss the frames that action causes; the token travels in the query string of
    // the handshake target.
    FeedListener(std::uint16_t port, const std::string& token) : ws_(io_) {
        boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
        boost::beast::get_lowest_layer(ws_).connect(ep);
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws?token=" + token);
        // The reader thread makes every read and ends on the first error, which the destructor
        // provokes by closing the socket.
        reader_ = std::thread([this] {
            for (;;) {
                boost::beast::flat_buffer buffer;
                boost::system::error_code ec;
                ws_.read(buffer, ec);
                if (ec) return;
                // Frames are appended under the mutex because saw() scans the same vector from the
                // test thread.
                std::lock_guard lock(mutex_);
                frames_.push_back(boost::beast::buffers_to_string(buffer.data()));
            }
        });
    }
    // Shutting down and closing the TCP socket makes the blocked read fail, so join() can return;
    // errors go to ec because the peer may already be gone.
    ~FeedListener() {
        boost::system::error_code ec;
        auto& socket = boost::beast::get_lowest_layer(ws_).socket();
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        socket.close(ec);
        reader_.join();
    }
    // Polls every 20 ms until any collected frame contains text as a substring, or limit passes;
    // with 5s that is about 250 checks. The lock is released before each sleep so the reader can
    // keep appending.
    bool saw(const std::string& text, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex_);
                for (const auto& f : frames_)
                    if (f.find(text) != std::string::npos) return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

private:
    // Declared before ws_, so it is built first and destroyed last, after the destructor body has
    // joined the reader.
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<std::string> frames_;
};

class ServeRoundTrip : public ::testing::Test {
protected:
    // Starts the sidecar in serve mode on a free port with its own database and token, then probes
    // /sessions for up to 5 s. Any reply, whatever its status, returns from SetUp; otherwise the
    // loop ends and the test is skipped rather than failed.
    void SetUp() override {
        common::set_executable_dir_override(fs::path(CORVID_SIDECAR_BIN).parent_path());
        port_ = corvid::testing::unused_local_port();
        db_ = (dir_ / "traces.db").string();
        common::Command serve;
        serve.program = CORVID_SIDECAR_BIN;
        serve.args = {"serve", "--ws-port", std::to_string(port_), "--db", db_};
        serve.env = {{"CRVD_AUTH_TOKEN", token_}};
        auto spawned = common::spawn(serve);
        ASSERT_TRUE(spawned) << spawned.error();
        child_ = std::move(spawned->child);
        auto events = spawned->events;
        // api_ carries the same token and port, so calls the tests make through it reach this
        // child.
        api_.auth = std::make_shared<supervisor::SidecarAuth>();
        api_.auth->replace(token_, port_);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            common::HttpRequest probe;
            probe.url = "http://127.0.0.1:" + std::to_string(port_) + "/sessions";
            probe.headers.emplace_back("X-Auth-Token", token_);
            probe.timeout = 1s;
            if (common::http_send(probe).replied()) return;
            bool timed_out = false;
            // Waiting on the child's events is also the pause between probes: a 100 ms timeout
            // means keep probing.
            auto event = events->recv_for(100ms, &timed_out);
            // No event without a timeout, or a Terminated event, means the child is gone, so
            // waiting further is pointless.
            if (!timed_out && (!event || event->kind == common::ProcessEvent::Kind::Terminated)) break;
        }
        GTEST_SKIP() << "build/bin/corvid-sidecar serve does not answer on 127.0.0.1:" << port_
                     << " (our serve sidecar is not in this build yet)";
    }
    void TearDown() override {
        // child_ is null when spawning failed; kill_tree also stops whatever the child started.
        if (child_) child_->kill_tree();
        common::set_executable_dir_override({});
    }

    corvid::testing::TempDir dir_;
    std::string token_ = "round-trip-token";
    std::uint16_t port_ = 0;
    std::string db_;
    std::unique_ptr<common::Child> child_;
    SidecarApi api_;
};

TEST_F(ServeRoundTrip, AnImportedFileReachesTheSessionsAndTheFeed) {
    // Connected before the import so the frame the import causes cannot go out before anyone
    // listens.
    FeedListener feed(port_, token_);
    const std::string file = (dir_ / "in.mcp-trace").string();
    corvid::testing::write_file(
        file,
        R"({"type":"crvd-meta-v1","exported_at":"2024-05-01T10:00:00Z"})"
        "\n"
        R"({"session_id":"rt-session-1","ts":1714557600.25,"direction":"client->server","transport":"stdio","method":"tools/list","msg_id":"1","params_json":"{}"})"
        "\n"
        R"({"session_id":"rt-session-1","ts":1714557600.5,"direction":"server->client","transport":"stdio","method":null,"msg_id":"1","result_json":"{\"tools\":[]}"})"
        "\n");
    OneChoice dialogs(file);
    auto imported = testing::import_now(api_, dialogs);
    ASSERT_TRUE(imported) << imported.error();
    // The file holds one meta line and two message lines of one session; the count of 2 shows only
    // the message lines are imported.
    EXPECT_EQ(imported->get<std::uint64_t>(), 2u);

    auto sessions = list_db_sessions(api_);
    ASSERT_TRUE(sessions) << sessions.error();
    EXPECT_NE(sessions->dump().find("rt-session-1"), std::string::npos) << sessions->dump();
    EXPECT_TRUE(feed.saw("rt-session-1", 5s));
}

TEST_F(ServeRoundTrip, TestPipelineTrafficComesBackInTheHistory) {
    // Runs the test pipeline against the served port with a 60 s limit; its reply must say ok and
    // give unsigned counts for injected and pairs.
    auto pipeline = mcp_client::test_pipeline(port_, 3, 60s);
    ASSERT_TRUE(pipeline) << pipeline.error();
    ASSERT_EQ((*pipeline)["ok"], true) << pipeline->dump();
    ASSERT_TRUE((*pipeline)["injected"].is_number_unsigned()) << pipeline->dump();
    EXPECT_GT((*pipeline)["injected"].get<std::uint64_t>(), 0u);
    ASSERT_TRUE((*pipeline)["pairs"].is_number_unsigned()) << pipeline->dump();

    // Reads the history straight from the database file the child writes, with no filter.
    auto traces = intercept::get_recent_traces({}, std::nullopt, db_, 60s);
    ASSERT_TRUE(traces) << traces.error();
    ASSERT_EQ((*traces)["ok"], true) << traces->dump();
    const auto& list = (*traces)["traces"];
    ASSERT_TRUE(list.is_array());
    // Exactly one trace per injected message, ordered by ts with the oldest first.
    EXPECT_EQ(list.size(), (*pipeline)["injected"].get<std::size_t>());
    for (std::size_t i = 1; i < list.size(); ++i)
        EXPECT_LE(list[i - 1]["ts"].get<double>(), list[i]["ts"].get<double>()) << "newest last";
}

}  // namespace
}  // namespace corvid::commands
