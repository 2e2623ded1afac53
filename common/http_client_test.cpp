#include "common/http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/testing/keep_alive_server.h"
#include "common/testing/test_http_server.h"

#include <atomic>
#include <optional>

namespace corvid::common {
namespace {

using namespace std::chrono_literals;
using corvid::testing::CannedReply;
using corvid::testing::KeepAliveServer;
using corvid::testing::RecordedRequest;
using corvid::testing::TestHttpServer;

std::string url(const TestHttpServer& s, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(s.port()) + path;
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheReply) {
    TestHttpServer server([](const RecordedRequest&) { return corvid::testing::reply(201, R"({"ok":true})"); });
    HttpRequest req = json_post(url(server, "/rotate-token"), R"({"token":"b"})", 5s);
    req.headers.emplace_back("X-Auth-Token", "a");
    HttpResult r = http_send(req);
    ASSERT_TRUE(r.replied()) << r.error;
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, R"({"ok":true})");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/rotate-token");
    EXPECT_EQ(seen[0].header("x-auth-token"), "a");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].body, R"({"token":"b"})");
}

TEST(HttpClient, MethodsWithoutBody) {
    TestHttpServer server([](const RecordedRequest&) { return corvid::testing::reply(200, "x"); });
    for (std::string method : {"GET", "DELETE", "POST"}) {
        HttpRequest req;
        req.method = method;
        req.url = url(server, "/m");
        HttpResult r = http_send(req);
        ASSERT_TRUE(r.success()) << method << ": " << r.error;
    }
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[1].method, "DELETE");
    EXPECT_EQ(seen[2].method, "POST");
    EXPECT_EQ(seen[2].header("content-length"), "0");
    EXPECT_FALSE(seen[2].has_header("content-type"));  // not a form
}

TEST(HttpClient, ARedirectIsAnsweredNotFollowed) {
    TestHttpServer server([](const RecordedRequest&) { return CannedReply{302, "", {{"Location", "/elsewhere"}}}; });
    HttpRequest req;
    req.url = url(server, "/start");
    HttpResult r = http_send(req);
    ASSERT_TRUE(r.replied()) << r.error;
    EXPECT_EQ(r.status, 302);
    EXPECT_FALSE(r.success());
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, AProxyFromTheEnvironmentIsNotUsed) {
    TestHttpServer server([](const RecordedRequest&) { return corvid::testing::reply(200, "direct"); });
    const std::uint16_t dead = corvid::testing::unused_local_port();
    const std::string proxy = "http://127.0.0.1:" + std::to_string(dead);
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::setenv(name, proxy.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    HttpRequest req;
    req.url = url(server, "/");
    HttpResult r = http_send(req);
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
    ASSERT_TRUE(r.replied()) << r.error;
    EXPECT_EQ(r.body, "direct");
}

TEST(HttpClient, ALargeBodyGoesWithoutExpectContinue) {
    TestHttpServer server([](const RecordedRequest&) { return corvid::testing::reply(200, ""); });
    std::string big(3u << 20, 'x');
    HttpResult r = http_send(json_post(url(server, "/inject-batch"), big, 5s));
    ASSERT_TRUE(r.success()) << r.error;
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].has_header("expect"));
    EXPECT_EQ(seen[0].body.size(), big.size());
}

TEST(HttpClient, FailuresWithoutAReply) {
    // Nothing listens.
    HttpRequest refused;
    refused.url = "http://127.0.0.1:" + std::to_string(corvid::testing::unused_local_port()) + "/";
    HttpResult r = http_send(refused);
    EXPECT_EQ(r.outcome, HttpResult::Outcome::NoReply);
    EXPECT_FALSE(r.error.empty());

    // A reply slower than the whole-request limit.
    TestHttpServer slow([](const RecordedRequest&) { return CannedReply{200, "late", {}, 3s}; });
    HttpRequest req;
    req.url = url(slow, "/");
    req.timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    r = http_send(req);
    EXPECT_EQ(r.outcome, HttpResult::Outcome::NoReply);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(HttpClient, ClientErrors) {
    HttpRequest bad_url;
    bad_url.url = "http://127.0.0.1:notaport/";
    EXPECT_EQ(http_send(bad_url).outcome, HttpResult::Outcome::ClientError);

    HttpRequest not_http;
    not_http.url = "file:///etc/passwd";
    EXPECT_EQ(http_send(not_http).outcome, HttpResult::Outcome::ClientError);

    HttpRequest bad_header;
    bad_header.url = "http://127.0.0.1:1/";
    bad_header.headers.emplace_back("X-Auth-Token", "a\r\nInjected: 1");
    EXPECT_EQ(http_send(bad_header).outcome, HttpResult::Outcome::ClientError);

    TestHttpServer big([](const RecordedRequest&) { return corvid::testing::reply(200, std::string(10000, 'y')); });
    HttpRequest capped;
    capped.url = url(big, "/");
    capped.max_response_bytes = 100;
    HttpResult r = http_send(capped);
    EXPECT_EQ(r.outcome, HttpResult::Outcome::ClientError);
}

TEST(HttpConnection, KeepsItsConnectionAndReplacesOneTheServerClosed) {
    KeepAliveServer server(3);
    HttpConnection connection;
    // Each request is sent as it is, whatever the one before it set.
    const std::vector<std::pair<std::string, std::optional<std::string>>> sent = {
        {"POST", "one"}, {"HEAD", std::nullopt}, {"GET", std::nullopt}, {"POST", "four"}, {"DELETE", std::nullopt}};
    for (const auto& [method, body] : sent) {
        HttpRequest req;
        req.method = method;
        req.url = server.url();
        req.body = body;
        HttpResult r = connection.send(req);
        ASSERT_TRUE(r.success()) << method << ": " << r.error;
        EXPECT_EQ(r.body, method == "HEAD" ? "" : "answer") << method;
    }
    EXPECT_EQ(server.seen(), (std::vector<std::string>{"POST one", "HEAD ", "GET ", "POST four", "DELETE "}));
    // Three requests on the first connection, which the server then closed.
    EXPECT_EQ(server.connections(), 2);
}

TEST(HttpConnection, ARequestPastItsTimeLimitEndsThere) {
    // The second request on the kept connection gets no answer in time: it
    // fails at its limit, not later on a connection of its own.
    KeepAliveServer server(5, 1500ms);
    HttpConnection connection;
    HttpRequest req;
    req.url = server.url();
    ASSERT_TRUE(connection.send(req).success());
    req.timeout = 200ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(connection.send(req).outcome, HttpResult::Outcome::NoReply);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
}

}  // namespace
}  // namespace corvid::common
