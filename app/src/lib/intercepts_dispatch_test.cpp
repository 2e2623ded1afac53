// The intercept commands as the page calls them: through the dispatcher,
// over the program's own state and service loop.

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "common/env.h"
#include "common/testing/test_support.h"
#include "http_intercept/client_config.h"
#include "lib/app_state.h"
#include "lib/dispatch.h"
#include "sidecar/sidecar_test_support.h"

namespace corvid::lib {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs each posted task at once on the caller's thread and claims to be the loop thread, so
// anything the dispatcher posts back completes synchronously.
class InlineLoop : public platform::EventLoop {
public:
    void post(std::function<void()> task) override { task(); }
    bool is_loop_thread() const override { return true; }
};

// Records only the first resolve or reject, as "value: <json>" or "error: <message>"; the tests
// compare against these strings.
class Reply : public Responder {
public:
    void resolve(IpcJson value) override { set("value: " + value.dump()); }
    void reject(std::string error) override { set("error: " + error); }
    std::string wait() {
        std::unique_lock lock(mutex_);
        // After 10 s without an answer, this returns "<no reply>", which tests compare against
        // instead of blocking forever.
        if (!cv_.wait_for(lock, 10s, [&] { return text_.has_value(); })) return "<no reply>";
        return *text_;
    }

private:
    void set(std::string text) {
        {
            std::lock_guard lock(mutex_);
            if (!text_) text_ = std::move(text);
        }
        // It notifies after the lock is released, so the woken waiter does not block on it again.
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<std::string> text_;
};

class InterceptCommands : public supervisor::testing::SidecarTest {
protected:
    std::string call(const std::string& name, json args) {
        auto reply = std::make_shared<Reply>();
        // A true result means the dispatcher took the command; the answer itself arrives through
        // the Reply.
        EXPECT_TRUE(dispatch_command(*bodies_, loop_, name, std::move(args), reply));
        return reply->wait();
    }

    common::ScopedEnv env_{[this](std::string_view n) -> std::optional<std::string> {
        if (n == "APPDATA") return (data_ / "appdata").string();
        if (n == "HOME" || n == "USERPROFILE") return (data_ / "home").string();
        return std::nullopt;
    }};
    // state_ and bodies_ are declared after env_, so they are built while the redirected
    // environment is in effect.
    std::shared_ptr<AppState> state_ = make_app_state({});
    std::shared_ptr<const CommandBodies> bodies_ =
        std::make_shared<const CommandBodies>(std::move(*app_bodies(state_, nullptr, {}, {})));
    InlineLoop loop_;
};

TEST_F(InterceptCommands, MoreProxiesThanPoolWorkersLeaveTheSpawnedCommandsAnswering) {
    install_fake(listening_verbs);
    // hardware_concurrency may return 0, so at least 4 is used; on 8 cores this starts 9 proxies,
    // one more than the workers.
    const unsigned workers = std::max(4u, std::thread::hardware_concurrency());
    const unsigned proxies = workers + 1;
    for (unsigned i = 0; i < proxies; ++i) {
        auto reply = call("http_intercept_start", json{{"serverName", fmt::format("s{}", i)},
                                                       {"url", "https://h.example.com/mcp"},
                                                       {"source", "hermes"},
                                                       {"wsPort", 8765},
                                                       {"configPath", nullptr}});
        ASSERT_TRUE(reply.starts_with(R"(value: {"ok":true,"message":"Proxy started on :)")) << reply;
    }
    auto starts = starts_of("http");
    ASSERT_EQ(starts.size(), proxies);
    // All starts in one run share a single 64-character capture secret.
    EXPECT_EQ(starts[0].capture_secret.size(), 64u) << "this run's secret";
    EXPECT_EQ(starts[0].capture_secret, starts.back().capture_secret);

    // Every proxy is still running and its output still read, yet a command
    // on the pool answers.
    EXPECT_NE(call("aggregator_lan_ips", json::object()), "<no reply>");

    // substr(7) strips the 7-character "value: " prefix before parsing.
    auto listed = json::parse(call("list_http_intercepts", json::object()).substr(7));
    ASSERT_EQ(listed.size(), proxies);
    EXPECT_EQ(listed[0]["source"], "hermes");
    // A second start with the same server name and source is refused even without a configPath.
    EXPECT_EQ(
        call("http_intercept_start",
             json{{"serverName", "s0"}, {"url", "https://h.example.com/mcp"}, {"source", "hermes"}, {"wsPort", 8765}}),
        R"(value: {"ok":false,"message":"'s0' is already being intercepted","proxy_url":null,"config_path":null})");

    // With no config path, the key is "source:name", here "hermes:s0" to "hermes:s8" on 8 cores,
    // and the stop reports that nothing was patched.
    for (unsigned i = 0; i < proxies; ++i)
        EXPECT_EQ(call("http_intercept_stop", json{{"key", fmt::format("hermes:s{}", i)}}),
                  "value: {\"ok\":true,\"message\":\"Proxy stopped \u2014 no config was patched\",\"proxy_url\":null,"
                  "\"config_path\":null}");
    // The stop answers first; the fake proxy processes are then awaited until they end.
    for (const auto& s : starts) EXPECT_TRUE(wait_until([&] { return !supervisor::testing::process_alive(s.pid); }));
    EXPECT_EQ(call("list_http_intercepts", json::object()), "value: []");
}

TEST_F(InterceptCommands, StartAndStopReadTheClientsFileOffTheCallersThread) {
    install_fake(listening_verbs);
    const std::filesystem::path config = data_ / "home" / "client.json";
    std::filesystem::create_directories(config.parent_path());
    corvid::testing::write_file(config, R"({"mcpServers":{"docs":{"url":"https://h.example.com/mcp"}}})");
    // The file's lock is the test's until the dispatch has returned: a start
    // that patched the file on the dispatching thread would not return.
    std::optional<client_files::FileLock> file_lock(http_intercept::lock_config_file(config));
    auto reply = std::make_shared<Reply>();
    auto dispatched = std::async(std::launch::async, [&] {
        return dispatch_command(*bodies_, loop_, "http_intercept_start",
                                json{{"serverName", "docs"},
                                     {"url", "https://h.example.com/mcp"},
                                     {"source", "hermes"},
                                     {"wsPort", 8765},
                                     {"configPath", config.string()}},
                                reply);
    });
    const bool returned = dispatched.wait_for(10s) == std::future_status::ready;
    // The lock is freed before any ASSERT can return, because a std::async future blocks in its
    // destructor until its task ends.
    file_lock.reset();
    ASSERT_TRUE(returned) << "the start read the file on the dispatching thread";
    EXPECT_TRUE(dispatched.get());
    // The body finishes on its own thread once the lock is free, and only then does the reply
    // arrive.
    const std::string started = reply->wait();
    EXPECT_TRUE(started.starts_with(R"(value: {"ok":true,"message":"Config patched — restart Hermes to apply")"))
        << started;

    // With a config path, the key is the path, "|" and the server name, and the stop reverts the
    // file to its original url.
    EXPECT_EQ(call("http_intercept_stop", json{{"key", config.string() + "|docs"}}),
              "value: {\"ok\":true,\"message\":\"Reverted \u2014 restart Hermes to reconnect directly\","
              "\"proxy_url\":null,\"config_path\":" +
                  json(config.string()).dump() + "}");
    EXPECT_EQ(json::parse(corvid::testing::read_file(config)),
              json::parse(R"({"mcpServers":{"docs":{"url":"https://h.example.com/mcp"}}})"));
}

}  // namespace
}  // namespace corvid::lib
