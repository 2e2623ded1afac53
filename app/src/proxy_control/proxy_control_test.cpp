/*
 * These tests exercise proxy mode against the fake sidecar script installed by the shared
 * SidecarTest fixture, which records each start's arguments, token, relay key and capture secret.
 * They check the `http` sidecar's command line and environment and the token handed to the page.
 * They also check that every way into and out of proxy mode leaves exactly one live serve and no
 * unreaped children. The fixture's loader reads settings_ each time it is called, so a test that
 * changes the saved port sees it on the next serve restart.
 */
#include "proxy_control/proxy_control.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "sidecar/sidecar_test_support.h"

namespace corvid::proxy_control {
namespace {

using namespace std::chrono_literals;
using supervisor::SidecarSettings;
using supervisor::testing::process_alive;

class ProxyTest : public supervisor::testing::SidecarTest {
protected:
    void SetUp() override {
        SidecarTest::SetUp();
        settings_.ws_port = 9100;
        settings_.db_path = "/data/t.db";
    }
    // Releases any proxy still in the slot so it does not outlive the test.
    void extra_teardown() override { (void)state_.child.take(); }

    // Captures `this` rather than a copy, so later edits to settings_ reach every later load.
    supervisor::SettingsLoader loader() {
        return [this] { return settings_; };
    }

    SidecarSettings settings_;
    ProxyState state_;
};

const std::string upstream = "https://mcp.example.com/mcp";

// With no start yet, the status is the default: running is false and mode and summary are null.
TEST_F(ProxyTest, StatusBeforeAnyStart) {
    EXPECT_EQ(to_json(*get_proxy_status(state_)),
              (nlohmann::ordered_json{{"running", false}, {"mode", nullptr}, {"summary", nullptr}}));
}

struct RelayCase {
    const char* name;
    std::optional<std::string> url, key;
    std::vector<std::string> relay_args;
    std::string env_key;  // "<unset>" when the variable is not passed
    // Makes gtest print only the case's name for a failing parameter.
    friend void PrintTo(const RelayCase& c, std::ostream* os) { *os << c.name; }
};

class ProxyLine : public ProxyTest, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(ProxyLine, ArgumentsAndEnvironment) {
    const RelayCase& c = GetParam();
    settings_.aggregator_url = c.url;
    settings_.aggregator_api_key = c.key;
    install_fake(verbs);
    // Pre-seeds a token so the test can show that the proxy gets a different one rather than
    // reusing it.
    context_.auth->replace("shared-token", 9100);

    auto status = start_http_proxy(context_, state_, loader(), upstream, 8080);
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(to_json(*status),
              (nlohmann::ordered_json{
                  {"running", true}, {"mode", "http"}, {"summary", "https://mcp.example.com/mcp \u2192 :8080"}}));
    EXPECT_EQ(*get_proxy_status(state_), *status);
    ASSERT_TRUE(wait_for_starts(1, "http"));
    auto s = starts_of("http").at(0);
    std::vector<std::string> expected = {"http", "--upstream", upstream, "--port", "8080", "--ws-port", "9100"};
    expected.insert(expected.end(), c.relay_args.begin(), c.relay_args.end());
    EXPECT_EQ(s.args, expected);
    EXPECT_EQ(s.relay_key, c.env_key);
    // The proxy's serve has a token of its own, which the page gets only
    // once that serve has proved it holds it.
    EXPECT_NE(s.token, "shared-token");
    EXPECT_TRUE(supervisor::is_token_key(s.token));
    const auto auth = context_.auth->snapshot();
    EXPECT_EQ(auth.token, s.token);
    EXPECT_EQ(auth.port, 9100);
    // The page's auth entry already holds the proxy's token and port, but it is not marked proven
    // until the proxy's serve proves it holds that token.
    EXPECT_FALSE(auth.proven);
    EXPECT_EQ(s.capture_secret, supervisor::testing::capture_secret) << "the intercepts prove its serve with it";
}

// Traces: a URL with a key gives `--relay-url` and passes the key. A key without a URL, or with an
// empty URL, adds no flag and no key. An empty key with a URL keeps the flag but leaves the key
// unset.
INSTANTIATE_TEST_SUITE_P(
    Relay, ProxyLine,
    ::testing::Values(RelayCase{"None", std::nullopt, std::nullopt, {}, "<unset>"},
                      RelayCase{
                          "UrlOnly", "http://agg:3000", std::nullopt, {"--relay-url", "http://agg:3000"}, "<unset>"},
                      RelayCase{"UrlAndKey", "http://agg:3000", "k-123", {"--relay-url", "http://agg:3000"}, "k-123"},
                      RelayCase{"KeyWithoutUrl", std::nullopt, "k-123", {}, "<unset>"},
                      RelayCase{"EmptyUrl", "", "k-123", {}, "<unset>"},
                      RelayCase{"EmptyKey", "http://agg:3000", "", {"--relay-url", "http://agg:3000"}, "<unset>"}),
    [](const auto& info) { return std::string(info.param.name); });

// Full round trip: serve, then proxy, then serve again. It checks that the tokens rotate, the port
// stays 9000 and exactly one serve remains.
TEST_F(ProxyTest, ProxyModeAndBackLeavesExactlyOneServe) {
    install_fake(verbs);
    settings_.ws_port = 9000;
    supervisor::start_serve_supervision(context_, settings_);
    ASSERT_TRUE(wait_for_starts(1));
    const pid_t first_serve = starts_of("serve")[0].pid;
    const std::string serve_token = context_.auth->snapshot().token;

    // Serve gives way to the proxy and is not restarted.
    ASSERT_TRUE(start_http_proxy(context_, state_, loader(), upstream, 8080).ok());
    ASSERT_TRUE(wait_for_starts(1, "http"));
    const auto proxy = starts_of("http")[0];
    EXPECT_NE(proxy.token, serve_token);
    EXPECT_EQ(context_.auth->snapshot().token, proxy.token);
    EXPECT_EQ(context_.auth->snapshot().port, 9000);
    // While proxy mode runs, no serve supervisor may be active, or it would restart serve on the
    // port the proxy's serve uses.
    ASSERT_TRUE(wait_until([] { return !supervisor::sidecar_monitor_active.load(); }));
    EXPECT_FALSE(process_alive(first_serve));
    // The fake proxy writes "proxy up <pid>" to standard error. Seeing it with the "proxy: "
    // prefix shows the watcher is echoing the proxy's output.
    ASSERT_TRUE(wait_until([&] { return has_line("proxy: proxy up " + std::to_string(proxy.pid)); }));

    auto answer = stop_proxy(context_, state_, loader());
    ASSERT_TRUE(answer.ok());
    EXPECT_TRUE(answer->is_null());
    EXPECT_EQ(to_json(*get_proxy_status(state_)),
              (nlohmann::ordered_json{{"running", false}, {"mode", nullptr}, {"summary", nullptr}}));
    ASSERT_TRUE(wait_for_starts(2));
    // The released proxy ends on its own.
    ASSERT_TRUE(wait_until([&] { return ended_proxies() == std::vector<pid_t>{proxy.pid}; }));

    // The pause gives any stray extra serve time to start before the starts are counted.
    std::this_thread::sleep_for(300ms);
    auto serves = starts_of("serve");
    ASSERT_EQ(serves.size(), 2u);
    EXPECT_TRUE(process_alive(serves[1].pid));
    const auto auth = context_.auth->snapshot();
    EXPECT_NE(auth.token, serve_token);
    EXPECT_NE(auth.token, proxy.token);
    EXPECT_TRUE(supervisor::is_token_key(auth.token));
    EXPECT_EQ(auth.port, 9000);
    EXPECT_EQ(serves[1].token, auth.token);
    // The serve's third argument is its port, here the saved 9000.
    EXPECT_EQ(serves[1].args.at(2), "9000");
    // Stopping serve to make way for the proxy must not be reported as a "sidecar: terminated"
    // line.
    for (auto& l : lines()) EXPECT_EQ(l.rfind("sidecar: terminated", 0), std::string::npos) << l;
    EXPECT_TRUE(events().empty());
}

// With no proxy running, stop_proxy still stops the running serve and its supervisor and starts a
// new serve with a fresh token. It writes no output line.
TEST_F(ProxyTest, StopProxyWhileServeRunsReplacesIt) {
    install_fake(verbs);
    supervisor::start_serve_supervision(context_, settings_);
    ASSERT_TRUE(wait_for_starts(1));
    const std::string old_token = context_.auth->snapshot().token;

    ASSERT_TRUE(stop_proxy(context_, state_, loader()).ok());
    ASSERT_TRUE(wait_for_starts(2));
    std::this_thread::sleep_for(400ms);
    auto serves = starts_of("serve");
    ASSERT_EQ(serves.size(), 2u);
    EXPECT_FALSE(process_alive(serves[0].pid));
    EXPECT_TRUE(process_alive(serves[1].pid));
    EXPECT_NE(serves[1].token, old_token);
    EXPECT_EQ(serves[1].token, context_.auth->snapshot().token);
    EXPECT_TRUE(supervisor::sidecar_monitor_active.load());
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(events().empty());
}

// Each child spawned in proxy mode and back must be reaped; the check polls for up to 5 s.
TEST_F(ProxyTest, NothingIsLeftUnreapedAfterProxyModeAndBack) {
    install_fake(verbs);
    supervisor::start_serve_supervision(context_, settings_);
    ASSERT_TRUE(wait_for_starts(1));
    ASSERT_TRUE(start_http_proxy(context_, state_, loader(), upstream, 8080).ok());
    ASSERT_TRUE(wait_for_starts(1, "http"));
    ASSERT_TRUE(stop_proxy(context_, state_, loader()).ok());
    ASSERT_TRUE(wait_for_starts(2));
    ASSERT_TRUE(wait_until([&] { return ended_proxies().size() == 1; }));
    EXPECT_TRUE(wait_until([] { return supervisor::testing::zombie_children().empty(); }, 5s))
        << "zombies: " << supervisor::testing::zombie_children().size();
}

// The second start releases the first proxy, which then ends, while the second stays alive. No
// serve is started in between, because the success path never restarts serve mode.
TEST_F(ProxyTest, ASecondStartReleasesTheFirstProxy) {
    install_fake(verbs);
    ASSERT_TRUE(start_http_proxy(context_, state_, loader(), upstream, 8080).ok());
    ASSERT_TRUE(wait_for_starts(1, "http"));
    auto second = start_http_proxy(context_, state_, loader(), "http://other:1/mcp", 8081);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->summary, "http://other:1/mcp \u2192 :8081");
    ASSERT_TRUE(wait_for_starts(2, "http"));
    const auto proxies = starts_of("http");
    ASSERT_TRUE(wait_until([&] { return ended_proxies() == std::vector<pid_t>{proxies[0].pid}; }));
    EXPECT_TRUE(process_alive(proxies[1].pid));
    EXPECT_TRUE(starts_of("serve").empty());
}

TEST_F(ProxyTest, AProxyThatEndsOnItsOwnIsReapedAndServeModeComesBack) {
    // In this script serve sleeps, while http announces itself and exits with code 3 at once, so
    // the proxy always ends on its own.
    install_fake(
        "case \"$1\" in\n"
        "  serve) exec sleep 600 ;;\n"
        "  http) echo \"proxy up $$\" >&2; exit 3 ;;\n"
        "esac");
    ASSERT_TRUE(start_http_proxy(context_, state_, loader(), upstream, 8080).ok());
    ASSERT_TRUE(wait_for_starts(1, "http"));
    const pid_t proxy = starts_of("http")[0].pid;

    // The watcher clears the status only if this proxy still owns the slot, which it does here.
    ASSERT_TRUE(wait_until([&] { return !get_proxy_status(state_)->running; }));
    EXPECT_EQ(*get_proxy_status(state_), ProxyStatus{});
    EXPECT_TRUE(wait_until([] { return supervisor::testing::zombie_children().empty(); }, 5s))
        << "zombies: " << supervisor::testing::zombie_children().size();
    EXPECT_FALSE(process_alive(proxy));
    // The page offers no stop for a proxy that does not run: live capture
    // comes back by itself, on the saved port.
    ASSERT_TRUE(wait_for_starts(1));
    // The restarted serve uses the port saved in SetUp, 9100.
    EXPECT_EQ(starts_of("serve")[0].args.at(2), "9100");
    EXPECT_TRUE(process_alive(starts_of("serve")[0].pid));
    EXPECT_TRUE(has_line("proxy: ended on its own (exit code 3, signal none); back to serve mode"));

    // stop_proxy afterwards still leaves exactly one serve.
    ASSERT_TRUE(stop_proxy(context_, state_, loader()).ok());
    ASSERT_TRUE(wait_for_starts(2));
    std::this_thread::sleep_for(300ms);
    std::size_t alive = 0;
    for (auto& s : starts_of("serve")) alive += process_alive(s.pid) ? 1 : 0;
    EXPECT_EQ(alive, 1u);
}

// Records every port passed to serve_port_moved. The list is touched only under told_mutex.
TEST_F(ProxyTest, TheBackEndsCaptureIsToldEveryPortServeGoesTo) {
    install_fake(verbs);
    std::vector<std::uint16_t> told;
    std::mutex told_mutex;
    context_.serve_port_moved = [&](std::uint16_t port) {
        std::lock_guard lock(told_mutex);
        told.push_back(port);
    };
    auto told_now = [&] {
        std::lock_guard lock(told_mutex);
        return told;
    };
    ASSERT_TRUE(start_http_proxy(context_, state_, loader(), upstream, 8080).ok());
    // Only the start itself reports the port: 9100, the port of the proxy's serve.
    EXPECT_EQ(told_now(), std::vector<std::uint16_t>{9100}) << "the proxy's serve";
    // A port saved during proxy mode is serve's once proxy mode ends.
    settings_.ws_port = 9200;
    ASSERT_TRUE(stop_proxy(context_, state_, loader()).ok());
    // stop_proxy reloads the settings and reports the newly saved 9200 before serve starts on it.
    EXPECT_EQ(told_now(), (std::vector<std::uint16_t>{9100, 9200}));
    ASSERT_TRUE(wait_for_starts(1));
    EXPECT_EQ(starts_of("serve")[0].args.at(2), "9200");
    // Clears the callback because it refers to locals that die when the test returns.
    context_.serve_port_moved = {};
}

// No fake is installed, so both the serve and the proxy fail to spawn.
TEST_F(ProxyTest, AFailedStartBringsServeModeBack) {
    // No sidecar yet: the proxy cannot start.
    supervisor::start_serve_supervision(context_, settings_);
    ASSERT_TRUE(wait_until([] { return !supervisor::sidecar_monitor_active.load(); }));
    const std::string before = context_.auth->snapshot().token;
    {
        // Drops the first supervisor's spawn-failure line, so only lines from the failed proxy
        // start remain.
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

    auto status = start_http_proxy(context_, state_, loader(), upstream, 8080);
    ASSERT_FALSE(status.ok());
    const std::string missing = "corvid-sidecar not found at " + (bin_ / "corvid-sidecar").string();
    EXPECT_EQ(status.error(), missing);
    EXPECT_FALSE(get_proxy_status(state_)->running);
    // A new serve supervisor was started at once (and found no sidecar).
    ASSERT_TRUE(wait_until([] { return !supervisor::sidecar_monitor_active.load(); }));
    // Exactly one line appears: the failure of the serve supervisor restarted by the failed start.
    EXPECT_EQ(lines(), std::vector<std::string>{"sidecar: failed to spawn: " + missing});
    // Restarting serve mode issued a new token even though its spawn failed.
    EXPECT_NE(context_.auth->snapshot().token, before);
    EXPECT_FALSE(supervisor::sidecar_stop_requested.load());

    // With the sidecar back, stop_proxy starts serve mode.
    install_fake(verbs);
    ASSERT_TRUE(stop_proxy(context_, state_, loader()).ok());
    ASSERT_TRUE(wait_for_starts(1));
}

}  // namespace
}  // namespace corvid::proxy_control
