// An intercept over the real thing: our serve sidecar with this run's
// capture secret, a real MCP server and the reference client, with the
// client's file patched by http_intercept_start and put back by the stop.

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "commands/forwarding.h"
#include "common/env.h"
#include "common/paths.h"
#include "common/testing/test_support.h"
#include "http_intercept/intercepts.h"
#include "intercept/recent_traces.h"

namespace corvid::http_intercept {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string tests_dir = CORVID_SIDECAR_TESTS_DIR;
const std::string everything = tests_dir + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

bool wait_for_port(std::uint16_t port) {
    for (int i = 0; i < 200; ++i) {
        if (corvid::testing::loopback_accepts(port)) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

json run_client(const std::string& url) {
    auto out = common::run_to_completion({"node", {"mcp_client.mjs", "http", url}, {}, tests_dir}, 60s);
    if (!out) return json{{"ok", false}, {"error", out.error()}};
    json j = json::parse(out->stdout_bytes, nullptr, false);
    if (j.is_discarded()) return json{{"ok", false}, {"error", out->stdout_bytes + out->stderr_bytes}};
    return j;
}

class InterceptEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        common::set_executable_dir_override(fs::path(CORVID_SIDECAR_BIN).parent_path());
        services_.sidecar.loop = loop_.get_executor();
        services_.sidecar.capture_secret = "e2e-capture-secret";
        services_.sidecar.log = [this](std::string_view prefix, std::string_view message) {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::string(prefix) + std::string(message));
        };
        services_.load_settings = [this] {
            supervisor::SidecarSettings s;
            s.ws_port = ws_port_;
            return s;
        };
        loop_thread_ = std::thread([this] { loop_.run(); });
    }
    void TearDown() override {
        {
            std::lock_guard lock(state_->processes_mutex);
            for (auto& [k, child] : state_->processes) child->kill_tree();
        }
        for (auto* child : {&serve_, &upstream_})
            if (*child) (*child)->kill_tree();
        work_.reset();
        loop_.stop();
        loop_thread_.join();
        common::set_executable_dir_override({});
    }

    std::unique_ptr<common::Child> start(common::Command command, std::uint16_t port) {
        auto spawned = common::spawn(command);
        EXPECT_TRUE(spawned) << spawned.error();
        if (!spawned) return nullptr;
        EXPECT_TRUE(wait_for_port(port)) << command.program << " does not listen on " << port;
        return std::move(spawned->child);
    }

    corvid::testing::TempDir dir_;
    fs::path home_ = dir_ / "home";
    common::ScopedEnv env_{[this](std::string_view n) -> std::optional<std::string> {
        if (n == "APPDATA") return (dir_ / "appdata").string();
        if (n == "HOME" || n == "USERPROFILE") return home_.string();
        return std::nullopt;
    }};
    std::uint16_t ws_port_ = corvid::testing::free_loopback_port();
    // Never destroyed: a child's detached reader thread may still hand the
    // loop an event after the test has ended (stopped, the loop runs none).
    boost::asio::io_context& loop_ = *new boost::asio::io_context(1);
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
        boost::asio::make_work_guard(loop_);
    std::thread loop_thread_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    InterceptServices services_;
    std::shared_ptr<HttpInterceptState> state_ = std::make_shared<HttpInterceptState>();
    std::unique_ptr<common::Child> serve_, upstream_;
};

TEST_F(InterceptEndToEnd, ARealClientWorksThroughThePatchedFileAndItsRequestsCanBeReplayed) {
    const std::string token = std::string(64, 'e');
    const std::string db = (dir_ / "traces.db").string();
    serve_ = start({CORVID_SIDECAR_BIN,
                    {"serve", "--ws-port", std::to_string(ws_port_), "--db", db},
                    {{"CRVD_AUTH_TOKEN", token}, {"CRVD_CAPTURE_SECRET", services_.sidecar.capture_secret}},
                    {}},
                   ws_port_);
    const std::uint16_t up_port = corvid::testing::free_loopback_port();
    upstream_ =
        start({"node", {everything, "streamableHttp"}, {{"PORT", std::to_string(up_port)}}, tests_dir}, up_port);
    ASSERT_TRUE(serve_ && upstream_);
    const std::string up_url = fmt::format("http://127.0.0.1:{}/mcp", up_port);
    const json direct = run_client(up_url);
    ASSERT_TRUE(direct["ok"].get<bool>()) << direct.dump();

    const fs::path cursor = home_ / ".cursor" / "mcp.json";
    fs::create_directories(cursor.parent_path());
    corvid::testing::write_file(cursor, R"({"mcpServers":{"everything":{"url":")" + up_url + R"("}}})");

    auto result =
        launch_http_intercept(services_, *state_, "everything", up_url, "cursor", ws_port_, std::nullopt, std::nullopt);
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(result->ok) << result->message;
    EXPECT_EQ(result->message, "Config patched \u2014 restart Cursor to apply");
    const std::string patched = json::parse(corvid::testing::read_file(cursor))["mcpServers"]["everything"]["url"];
    EXPECT_EQ(patched, *result->proxy_url);

    const json relayed = run_client(patched);
    ASSERT_TRUE(relayed["ok"].get<bool>()) << relayed.dump();
    EXPECT_EQ(relayed["tools"], direct["tools"]);
    EXPECT_EQ(relayed["call"], direct["call"]);

    // Every message of the session reaches the store: each request with its
    // answer, and the tools/call request replayable.
    nlohmann::ordered_json records;
    const std::string session = relayed["session_id"].dump();
    for (int i = 0; i < 100; ++i) {
        auto traces = intercept::get_recent_traces({}, std::nullopt, db, 60s);
        ASSERT_TRUE(traces) << traces.error();
        records = nlohmann::ordered_json::array();
        for (const auto& r : (*traces)["traces"])
            if (r["session_id"].dump() == session) records.push_back(r);
        std::size_t answers = 0;
        for (const auto& r : records) answers += r["direction"] == "server->client" && !r["msg_id"].is_null();
        if (answers >= 3) break;
        std::this_thread::sleep_for(100ms);
    }
    std::map<std::string, int> requests, responses;
    std::optional<std::int64_t> call_id;
    for (const auto& r : records) {
        if (r["msg_id"].is_null()) continue;
        if (r["direction"] == "client->server") {
            ++requests[r["msg_id"].get<std::string>()];
            if (r["method"] == "tools/call" && r["req_id"].is_number_integer())
                call_id = r["req_id"].get<std::int64_t>();
        } else {
            ++responses[r["msg_id"].get<std::string>()];
        }
    }
    EXPECT_EQ(requests.size(), 3u) << records.dump();
    EXPECT_EQ(requests, responses) << records.dump();
    ASSERT_TRUE(call_id) << "the tools/call request has a req_id: " << records.dump();

    commands::SidecarApi api{std::make_shared<supervisor::SidecarAuth>(), {}};
    api.auth->replace(token, ws_port_);
    auto replay = commands::replay_trace(api, *call_id);
    ASSERT_TRUE(replay) << replay.error();
    EXPECT_EQ((*replay)["ok"], true) << replay->dump();

    auto stopped = http_intercept_stop(services_, *state_, cursor.string() + "|everything");
    EXPECT_EQ(stopped.message, "Reverted \u2014 restart Cursor to reconnect directly");
    EXPECT_EQ(corvid::testing::read_file(cursor),
              "{\n  \"mcpServers\": {\n    \"everything\": {\n      \"url\": \"" + up_url + "\"\n    }\n  }\n}");
}

}  // namespace
}  // namespace corvid::http_intercept
