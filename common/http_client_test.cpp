// The HTTP client of both programs: requests and their replies, the limits,
// redirects, https alone, downloads into a file, the stall limit, kept
// connections and the check of each new one.
#include "common/http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/testing/keep_alive_server.h"
#include "common/testing/test_http_server.h"
#include "common/testing/test_support.h"

#include <boost/asio.hpp>

#include <atomic>
#include <optional>
#include <thread>

namespace corvid::common {
namespace {

using namespace std::chrono_literals;
using corvid::testing::CannedReply;
using corvid::testing::KeepAliveServer;
using corvid::testing::RecordedRequest;
using corvid::testing::TestHttpServer;

// Builds a loopback url to the test server's port; path is appended as given, so it should begin
// with "/".
std::string url(const TestHttpServer& s, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(s.port()) + path;
}

// A POST with a JSON body and an extra header must arrive with its method, path, headers and body
// as sent, and the 201 reply counts as success.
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
    // The header sent as "X-Auth-Token" is looked up here by its lower-case name.
    EXPECT_EQ(seen[0].header("x-auth-token"), "a");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].body, R"({"token":"b"})");
}

TEST(HttpClient, MethodsWithoutBody) {
    TestHttpServer server([](const RecordedRequest&) { return corvid::testing::reply(200, "x"); });
    // Each method is sent with no body, and the server records them in this order.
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
    // A POST without a body still sends a Content-Length of 0, and no Content-Type is added for
    // it.
    EXPECT_EQ(seen[2].header("content-length"), "0");
    EXPECT_FALSE(seen[2].has_header("content-type"));  // not a form
}

// The 302 comes back as the reply itself: it counts as replied but not as a success, and only the
// one request reached the server.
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
    // Every proxy variable points at a port nothing listens on, and no_proxy is unset. A send
    // through the proxy would fail, so getting "direct" back shows the client connected straight
    // to the server.
    const std::uint16_t dead = corvid::testing::unused_local_port();
    const std::string proxy = "http://127.0.0.1:" + std::to_string(dead);
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::setenv(name, proxy.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    HttpRequest req;
    req.url = url(server, "/");
    HttpResult r = http_send(req);
    // The variables are unset right after the send, before the assertions, so a failed assertion
    // cannot leave them set for later tests.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
    ASSERT_TRUE(r.replied()) << r.error;
    EXPECT_EQ(r.body, "direct");
}

TEST(HttpClient, ALargeBodyGoesWithoutExpectContinue) {
    TestHttpServer server([](const RecordedRequest&) { return corvid::testing::reply(200, ""); });
    // 3u << 20 is 3145728 bytes; the server must see no Expect header and must receive the whole
    // body.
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
    // A free port with no listener: the connect fails, which gives NoReply with a non-empty error.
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
    // A port that is not a number.
    bad_url.url = "http://127.0.0.1:notaport/";
    EXPECT_EQ(http_send(bad_url).outcome, HttpResult::Outcome::ClientError);

    HttpRequest not_http;
    // A scheme other than http.
    not_http.url = "file:///etc/passwd";
    EXPECT_EQ(http_send(not_http).outcome, HttpResult::Outcome::ClientError);

    HttpRequest bad_header;
    bad_header.url = "http://127.0.0.1:1/";
    // A header value with CR LF would add a line of its own to the request, so it must be refused
    // as a client error.
    bad_header.headers.emplace_back("X-Auth-Token", "a\r\nInjected: 1");
    EXPECT_EQ(http_send(bad_header).outcome, HttpResult::Outcome::ClientError);

    TestHttpServer big([](const RecordedRequest&) { return corvid::testing::reply(200, std::string(10000, 'y')); });
    HttpRequest capped;
    capped.url = url(big, "/");
    // A 10000-byte reply against a 100-byte cap fails on the client side even though the server
    // answered.
    capped.max_response_bytes = 100;
    HttpResult r = http_send(capped);
    EXPECT_EQ(r.outcome, HttpResult::Outcome::ClientError);
}

TEST(HttpConnection, KeepsItsConnectionAndReplacesOneTheServerClosed) {
    // In the expected log, POST one, HEAD and GET go on the first connection, and POST four and
    // DELETE go on the second: five requests over two connections.
    KeepAliveServer server(3);
    HttpConnection connection;
    // Each request is sent as it is, whatever the one before it set.
    const std::vector<std::pair<std::string, std::optional<std::string>>> sent = {
        {"POST", "one"}, {"HEAD", std::nullopt}, {"GET", std::nullopt}, {"POST", "four"}, {"DELETE", std::nullopt}};
    // Method and body change from one request to the next, so nothing from an earlier request may
    // carry over on the kept connection.
    for (const auto& [method, body] : sent) {
        HttpRequest req;
        req.method = method;
        req.url = server.url();
        req.body = body;
        HttpResult r = connection.send(req);
        ASSERT_TRUE(r.success()) << method << ": " << r.error;
        // A reply to HEAD has no body, even though the server's other replies say "answer".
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
    // The first send uses the default limit and must succeed, so the second send runs on the kept
    // connection.
    ASSERT_TRUE(connection.send(req).success());
    // The 200ms limit is expected to end the second send with NoReply before 1000ms have passed.
    req.timeout = 200ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(connection.send(req).outcome, HttpResult::Outcome::NoReply);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
}

TEST(HttpClient, DownloadsIntoAFileWithinItsCap) {
    const std::string body(300000, 'z');
    TestHttpServer server([&](const RecordedRequest&) { return corvid::testing::reply(200, body); });
    corvid::testing::TempDir dir;
    HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/file";
    r.download_to = dir / "file";
    auto got = http_send(r);
    ASSERT_TRUE(got.success()) << got.error;
    EXPECT_TRUE(got.body.empty());
    EXPECT_EQ(corvid::testing::read_file(dir / "file"), body);

    // A cap of 1000 below the 300000-byte body fails on the client side, and the error names the
    // cap.
    r.max_response_bytes = 1000;
    auto capped = http_send(r);
    EXPECT_EQ(capped.outcome, HttpResult::Outcome::ClientError);
    EXPECT_NE(capped.error.find("larger than 1000 bytes"), std::string::npos) << capped.error;

    // A file whose folder does not exist is a client error.
    r.download_to = dir / "no-such-folder" / "file";
    EXPECT_EQ(http_send(r).outcome, HttpResult::Outcome::ClientError);

    // Through a redirect, only the last answer's body is the file's.
    CannedReply moved = corvid::testing::reply(302, "moved elsewhere");
    // The hop's 302 carries a body of its own and points back at the real file.
    moved.headers = {{"Location", "http://127.0.0.1:" + std::to_string(server.port()) + "/file"}};
    TestHttpServer hop([&](const RecordedRequest&) { return moved; });
    r.url = "http://127.0.0.1:" + std::to_string(hop.port()) + "/";
    r.download_to = dir / "file";
    // The cap is exactly the body's size, so the send must still pass, and the 302's body must not
    // end up in the file; max_redirects 1 allows just this one hop.
    r.max_response_bytes = body.size();
    r.max_redirects = 1;
    got = http_send(r);
    ASSERT_TRUE(got.success()) << got.error;
    EXPECT_EQ(corvid::testing::read_file(dir / "file"), body);
}

TEST(HttpClient, AStalledTransferEndsAsATimeOut) {
    CannedReply slow = corvid::testing::reply(200, "late");
    slow.delay = 5s;
    TestHttpServer server([&](const RecordedRequest&) { return slow; });
    HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    // The whole-request limit is far past the 5s delay, so only the 1s stall limit can end the
    // send before 4.5s.
    r.timeout = 60s;
    r.stall_limit = 1s;
    const auto start = std::chrono::steady_clock::now();
    auto got = http_send(r);
    EXPECT_EQ(got.outcome, HttpResult::Outcome::NoReply);
    EXPECT_TRUE(got.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4500ms);

    // With the stall limit off, the 1s whole-request limit ends the wait, and that is still
    // reported as timed_out.
    r.stall_limit = 0ms;
    r.timeout = 1s;
    got = http_send(r);
    EXPECT_TRUE(got.timed_out);
}

// A server whose first chunk line goes on without its end: the bytes it got
// written before the client hung up.
class EndlessChunkLine {
public:
    // The acceptor binds loopback port 0, so the system picks a free port, which url() reads back.
    // The thread takes one connection, reads the request head up to its blank line, then starts a
    // chunked reply whose first size line "10;ext=" never gets its CRLF.
    EndlessChunkLine() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] {
            boost::asio::ip::tcp::socket socket(io_);
            acceptor_.accept(socket);
            boost::asio::streambuf head;
            boost::asio::read_until(socket, head, "\r\n\r\n");
            boost::system::error_code ec;
            boost::asio::write(
                socket,
                boost::asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10;ext=")));
            // Pieces of 65536 bytes of 'a' extend the unfinished line. Writing stops when a write
            // fails, as once the client hangs up, or when sent_ reaches limit; sent_ counts only
            // these pieces, not the head.
            const std::string piece(64u << 10, 'a');
            while (!ec && sent_ < limit) sent_ += boost::asio::write(socket, boost::asio::buffer(piece), ec);
        });
    }
    // Joins the thread, which ends once a write fails or the limit is reached.
    ~EndlessChunkLine() {
        if (thread_.joinable()) thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }
    // Once the client has hung up (or all was written).
    std::size_t sent() {
        // Joining first means the thread has stopped writing, so sent_ is read after its last
        // change.
        if (thread_.joinable()) thread_.join();
        return sent_;
    }
    // 64u << 20 is 67108864 bytes, which is 1024 pieces of 64 KiB.
    static constexpr std::size_t limit = 64u << 20;

private:
    // io_ is declared before acceptor_, so it is built first and the acceptor's constructor can
    // use it.
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    // Written only by the thread, and read only after join.
    std::size_t sent_ = 0;
};

// The byte cap equals the server's whole limit, so the cap is not what stops the client. Both into
// memory and into a file, the test expects a "did not end within" error and fewer than limit / 4 =
// 16777216 bytes written.
TEST(HttpClient, AChunkLineWithoutItsEndFailsOnceItIsOverTheHeadsBound) {
    corvid::testing::TempDir dir;
    for (bool download : {false, true}) {
        SCOPED_TRACE(download ? "into a file" : "into memory");
        EndlessChunkLine server;
        HttpRequest r;
        r.url = server.url();
        r.max_response_bytes = EndlessChunkLine::limit;
        if (download) r.download_to = dir / "file";
        auto got = http_send(r);
        EXPECT_FALSE(got.replied());
        EXPECT_NE(got.error.find("did not end within"), std::string::npos) << got.error;
        EXPECT_LT(server.sent(), EndlessChunkLine::limit / 4);
    }
}

TEST(HttpClient, HttpsOnlyRefusesPlainHttpAndRedirectsThere) {
    TestHttpServer target([](const RecordedRequest&) { return corvid::testing::reply(200, "here"); });
    const std::string plain = "http://127.0.0.1:" + std::to_string(target.port()) + "/";
    HttpRequest r;
    r.url = plain;
    r.https_only = true;
    // With https_only set, a plain http url is refused and no request reaches the target.
    EXPECT_EQ(http_send(r).outcome, HttpResult::Outcome::ClientError);
    EXPECT_TRUE(target.requests().empty());

    // Without https_only, redirects are followed up to the limit.
    CannedReply moved = corvid::testing::reply(302);
    moved.headers = {{"Location", plain}};
    TestHttpServer hop([&](const RecordedRequest&) { return moved; });
    r.https_only = false;
    r.url = "http://127.0.0.1:" + std::to_string(hop.port()) + "/";
    EXPECT_EQ(http_send(r).status, 302);  // not followed by default
    r.max_redirects = 5;
    auto followed = http_send(r);
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.body, "here");

    CannedReply loop = corvid::testing::reply(302);
    // loop is held by reference, so the Location set on the next line, which needs circle's port,
    // is in every reply.
    TestHttpServer circle([&](const RecordedRequest&) { return loop; });
    loop.headers = {{"Location", "http://127.0.0.1:" + std::to_string(circle.port()) + "/again"}};
    r.url = "http://127.0.0.1:" + std::to_string(circle.port()) + "/";
    // With max_redirects 5 the loop takes 6 requests, the first plus five hops, and the send then
    // ends without a reply.
    EXPECT_FALSE(http_send(r).replied());
    EXPECT_EQ(circle.requests().size(), 6u);
}

// HttpConnection's check of each new connection.
struct Seen {
    std::vector<ConnectionEnds> ends;
    std::vector<std::string> answers;  // the probe's answer, "<none>" without one
};

ConnectionCheck check_with(const std::string& url, Seen& seen, std::string refusal, bool with_probe = true) {
    ConnectionCheck check;
    if (with_probe) {
        // The url is copied into the probe because the probe runs later, inside send.
        check.probe = [url](const ConnectionEnds&) {
            HttpRequest probe;
            probe.url = url;
            return std::optional<HttpRequest>(probe);
        };
    }
    check.verdict = [&seen, refusal](const ConnectionEnds& ends, const HttpRequest*, const HttpResult* answer) {
        seen.ends.push_back(ends);
        seen.answers.push_back(answer ? answer->body : "<none>");
        return refusal;
    };
    return check;
}

HttpRequest post(const std::string& url, std::string body) {
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.body = std::move(body);
    return req;
}

TEST(HttpConnectionCheck, RunsOnceOnEachNewConnectionBeforeItsFirstRequest) {
    // Per the expected log, each of the two connections carries a probe and then two posts.
    KeepAliveServer server(3);  // the probe and two requests, then it closes
    HttpConnection connection;
    Seen seen;
    connection.set_check(check_with(server.url(), seen, ""));
    for (const char* body : {"one", "two", "three", "four"}) {
        HttpResult r = connection.send(post(server.url(), body));
        ASSERT_TRUE(r.success()) << body << ": " << r.error;
    }
    EXPECT_EQ(server.seen(),
              (std::vector<std::string>{"GET ", "POST one", "POST two", "GET ", "POST three", "POST four"}));
    EXPECT_EQ(server.connections(), 2);
    ASSERT_EQ(seen.ends.size(), 2u);
    for (const auto& ends : seen.ends) {
        EXPECT_EQ(ends.local_address, "127.0.0.1");
        EXPECT_EQ(ends.remote_address, "127.0.0.1");
        EXPECT_EQ(server.url(), "http://127.0.0.1:" + std::to_string(ends.remote_port) + "/");
        EXPECT_NE(ends.local_port, 0);
    }
    // Different local ports show that the second check ran on a new socket.
    EXPECT_NE(seen.ends[0].local_port, seen.ends[1].local_port);
    EXPECT_EQ(seen.answers, (std::vector<std::string>{"answer", "answer"}));
}

// A listener that takes connections (the kernel does, into its backlog) and
// never answers, as a paused serve: a new connection's check ends at the
// stall limit, not at the far longer time limit.
TEST(HttpConnectionCheck, ACheckThatIsNeverAnsweredEndsAtTheStallLimit) {
    // The acceptor listens but accept is never called and io never runs, so nothing ever reads the
    // probe or answers it.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor paused(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string url = "http://127.0.0.1:" + std::to_string(paused.local_endpoint().port()) + "/";
    HttpConnection connection;
    Seen seen;
    connection.set_check(check_with(url, seen, ""));
    HttpRequest req = post(url, "records");
    // A 60s timeout with a 1s stall limit: the test expects a time-out well under 20s that does
    // not count as check_failed.
    req.timeout = 60s;
    req.stall_limit = 1s;
    const auto start = std::chrono::steady_clock::now();
    HttpResult r = connection.send(req);
    EXPECT_EQ(r.outcome, HttpResult::Outcome::NoReply);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.check_failed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    // The verdict is never called when the probe gets no answer.
    EXPECT_TRUE(seen.answers.empty());
}

TEST(HttpConnectionCheck, AConnectionThatFailsItCarriesNoRequest) {
    for (bool with_probe : {true, false}) {
        SCOPED_TRACE(with_probe ? "with a probe" : "without a probe");
        KeepAliveServer server(5);
        HttpConnection connection;
        Seen seen;
        connection.set_check(check_with(server.url(), seen, "not the server we want", with_probe));
        // Each try is refused, and a refused connection is not kept, so each try opens a new one.
        for (int attempt = 0; attempt < 2; ++attempt) {
            HttpResult r = connection.send(post(server.url(), "secret records"));
            EXPECT_EQ(r.outcome, HttpResult::Outcome::NoReply);
            EXPECT_TRUE(r.check_failed);
            EXPECT_EQ(r.error, "not the server we want");
        }
        // Each try opened a connection of its own, and only the probe went.
        std::vector<std::string> probes =
            with_probe ? std::vector<std::string>{"GET ", "GET "} : std::vector<std::string>{};
        EXPECT_EQ(server.seen(), probes);
        // The verdict runs once per try, with or without a probe.
        EXPECT_EQ(seen.answers.size(), 2u);
        if (!with_probe) {
            EXPECT_EQ(seen.answers[0], "<none>");
        }
    }
}

}  // namespace
}  // namespace corvid::common
