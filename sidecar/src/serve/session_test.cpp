// serve's sessions over Beast's test stream: the rules of /inject and the
// live feed's bound, without a process or a socket.
#include <boost/beast/_experimental/test/stream.hpp>

#include <gtest/gtest.h>

#include "common/testing/test_support.h"
#include "serve/http_rules.h"
#include "serve/http_session.h"
#include "serve/live_feed.h"
#include "serve/server.h"

namespace corvid::sidecar::serve {
namespace {

using namespace std::chrono_literals;
using TestStream = beast::test::stream;

// The token every test server is given: requests carrying it in X-Auth-Token or ?token= get past
// the API's guard, as the routing cases check.
const std::string token(64, 't');
constexpr unsigned short port = 4321;

// Options for a server whose store lives in `dir`. queue_limit becomes each live-feed client's
// queue bound (8 MiB by default), which the LiveFeedSession cases lower to as little as 100 bytes.
ServeOptions options_in(const corvid::testing::TempDir& dir, std::size_t queue_limit = 8u << 20) {
    ServeOptions o;
    o.port = port;
    o.db_path = dir / "traces.db";
    o.token = token;
    o.inject_origins = inject_origins(std::string("http://localhost:5173"));  // a listed development page
    o.ws_queue_limit_bytes = queue_limit;
    return o;
}

// Runs the context until `done` or a time limit; work that comes back from
// the store's threads keeps it going meanwhile.
void run_until(asio::io_context& ioc, const bool& done, std::chrono::milliseconds limit = 10s) {
    ioc.restart();  // a context that ran out of work stays stopped until then
    // Without the guard, run_one_for would return at once whenever no handler is queued; with it,
    // results that the store's threads post back later are still waited for.
    auto guard = asio::make_work_guard(ioc);
    // Each turn runs at most one handler or waits up to 20 ms, so `done` is checked again at least
    // that often. If the limit passes first, the caller's EXPECT_TRUE(done) reports it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) ioc.run_one_for(20ms);
}

// Each test gets a fresh temporary store and a server on one io_context. That context runs only
// inside run_until, so the test's own thread acts as the network thread.
class HttpSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_shared<Server>(ioc_.get_executor(), options_in(dir_));
        // The store must open before any exchange, because storing records and answering the API's
        // queries go through its workers.
        ASSERT_TRUE(server_->open_store());
    }
    // close_store writes out what was handed to the writer. It runs before the members are
    // destroyed, in the reverse order of their declaration (server, context, directory).
    void TearDown() override { server_->close_store(); }

    // Sends `request` on a connection of its own (in `slot`'s place, when
    // given) and reads the answer.
    http::response<http::string_body> exchange(const std::string& request,
                                               std::unique_ptr<net::ConnectionSlot> slot = nullptr) {
        // An in-memory pair: bytes appended to `ours` are what the session reads as the request,
        // and whatever the session writes can be read from `client`.
        TestStream client(ioc_), ours(ioc_);
        client.connect(ours);
        ours.append(request);
        bool done = false;
        // The session runs as a coroutine. Its completion handler marks it done however it ends,
        // even with an exception.
        asio::co_spawn(ioc_, http_session(std::move(ours), server_, std::move(slot)),
                       [&](std::exception_ptr) { done = true; });
        run_until(ioc_, done);
        EXPECT_TRUE(done) << request;
        http::response<http::string_body> res;
        beast::flat_buffer buffer;
        beast::error_code ec;
        // The answer is read only after the session has ended, from what it wrote to the client's
        // side; a read error means no whole response was written.
        http::read(client, buffer, res, ec);
        EXPECT_FALSE(ec) << ec.message() << " for " << request;
        return res;
    }

    // Each header in `headers` must end in CRLF. Content-Length is the body's exact size, and
    // Connection: close makes the session end after one answer, which is what exchange waits for.
    static std::string post_inject(const std::string& headers, const std::string& body) {
        return "POST /inject HTTP/1.1\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    }

    corvid::testing::TempDir dir_;
    asio::io_context ioc_;
    std::shared_ptr<Server> server_;
};

// Every case gets a connection of its own. The over-limit body case shows the size is judged from
// the head, and the chunk-line case shows the session stops reading a line once it is too long.
TEST_F(HttpSessionTest, InjectIsGuardedByTypeOriginAndHostBeforeItsBodyIsRead) {
    // A minimal record wrapped in {"data": …}; accepting it yields {"injected":1,"ok":true}.
    const std::string record = R"({"data":{"session_id":"s","ts":1.5,"method":"ping","direction":"client->server"}})";
    const std::string host = "Host: 127.0.0.1:4321\r\n";
    const std::string json = "Content-Type: application/json\r\n";
    struct Case {
        const char* what;
        std::string request;
        unsigned status;
        const char* allow_origin;  // the Access-Control-Allow-Origin answered, "" for none
    };
    const Case cases[] = {
        {"a local process", post_inject(host + json, record), 200, ""},
        {"the app's page", post_inject(host + json + "Origin: corvid://localhost\r\n", record), 200,
         "corvid://localhost"},
        {"a development page", post_inject(host + json + "Origin: http://localhost:5173\r\n", record), 200,
         "http://localhost:5173"},
        {"localhost as the host", post_inject("Host: localhost:4321\r\n" + json, record), 200, ""},
        {"another origin", post_inject(host + json + "Origin: http://evil.example\r\n", record), 403, ""},
        {"an unlisted development page", post_inject(host + json + "Origin: http://127.0.0.1:5173\r\n", record), 403,
         ""},
        {"a rebound host name", post_inject("Host: evil.example:4321\r\n" + json, record), 403, ""},
        {"another port", post_inject("Host: 127.0.0.1:4322\r\n" + json, record), 403, ""},
        {"no content type", post_inject(host, record), 415, ""},
        {"a form's content type",
         post_inject(host + "Content-Type: text/plain\r\nOrigin: corvid://localhost\r\n", record), 415,
         "corvid://localhost"},
        {"a body over the limit",
         post_inject(host + json + "Origin: corvid://localhost\r\n", std::string(inject_body_limit + 1, ' ')), 413,
         "corvid://localhost"},
        {"not a record", post_inject(host + json, R"({"nope":1})"), 400, ""},
        {"a record in chunks",
         "POST /inject HTTP/1.1\r\n" + host + json + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
             fmt::format("{:x};ext=1\r\n{}\r\n0\r\n\r\n", record.size(), record),
         200, ""},
        // Refused once the line is longer than the session may hold, not
        // read for as long as it goes on.
        {"a chunk line without its end",
         "POST /inject HTTP/1.1\r\n" + host + json +
             "Transfer-Encoding: chunked\r\n\r\n10;ext=" + std::string(4u << 20, 'a'),
         400, ""},
        {"a GET", "GET /inject HTTP/1.1\r\n" + host + "\r\n", 405, ""},
        {"a preflight from the app's page",
         "OPTIONS /inject HTTP/1.1\r\n" + host + "Origin: corvid://localhost\r\n\r\n", 204, "corvid://localhost"},
        {"a preflight from another origin",
         "OPTIONS /inject HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\n\r\n", 403, ""},
    };
    for (const auto& c : cases) {
        auto res = exchange(c.request);
        EXPECT_EQ(res.result_int(), c.status) << c.what << ": " << res.body();
        // Only an allowed Origin is echoed back; a request with no Origin, like one from a local
        // process, gets no such header.
        auto acao = res.find(http::field::access_control_allow_origin);
        EXPECT_EQ(acao == res.end() ? std::string() : std::string(acao->value()), c.allow_origin) << c.what;
        // A preflight's answer names only POST and the content-type header.
        if (c.status == 204) {
            EXPECT_EQ(res[http::field::access_control_allow_methods], "POST");
            EXPECT_EQ(res[http::field::access_control_allow_headers], "content-type");
        }
        // The keys come out sorted because nlohmann's default object is ordered by key, so
        // "injected" precedes "ok".
        if (c.status == 200) {
            EXPECT_EQ(res.body(), R"({"injected":1,"ok":true})") << c.what;
        }
    }
}

// The token is checked before the route: an unknown path without the token is 403 and with it 404,
// while a known path with another method is 405.
TEST_F(HttpSessionTest, TheApiNeedsTheTokenAndRoutesByPathThenMethod) {
    const std::string with_token = "X-Auth-Token: " + token + "\r\n";
    struct Case {
        std::string request;
        unsigned status;
    };
    // Content-Length 16 is the exact size of {"trace_id":999}. A fresh store holds no trace 999,
    // so the replay answers 404. /session-results without a session is 400.
    const Case cases[] = {
        {"GET /sessions HTTP/1.1\r\nConnection: close\r\n\r\n", 403},
        {"GET /sessions HTTP/1.1\r\nX-Auth-Token: wrong\r\nConnection: close\r\n\r\n", 403},
        {"GET /nowhere HTTP/1.1\r\nConnection: close\r\n\r\n", 403},  // the token first
        {"GET /sessions HTTP/1.1\r\n" + with_token + "Connection: close\r\n\r\n", 200},
        {"POST /sessions HTTP/1.1\r\n" + with_token + "Content-Length: 0\r\nConnection: close\r\n\r\n", 405},
        {"GET /nowhere HTTP/1.1\r\n" + with_token + "Connection: close\r\n\r\n", 404},
        {"GET /session-results HTTP/1.1\r\n" + with_token + "Connection: close\r\n\r\n", 400},
        {"GET /oauth/status HTTP/1.1\r\n" + with_token + "Connection: close\r\n\r\n", 200},
        {"POST /oauth/status HTTP/1.1\r\n" + with_token + "Content-Length: 0\r\nConnection: close\r\n\r\n", 405},
        {"GET /oauth/nowhere HTTP/1.1\r\n" + with_token + "Connection: close\r\n\r\n", 404},
        {"POST /replay HTTP/1.1\r\n" + with_token + "Content-Length: 16\r\nConnection: close\r\n\r\n{\"trace_id\":999}",
         404},
    };
    for (const auto& c : cases) {
        auto res = exchange(c.request);
        EXPECT_EQ(res.result_int(), c.status) << c.request << " -> " << res.body();
        // Parsing with no callback and exceptions turned off yields a discarded value on bad JSON,
        // which is_object rejects, so a body that is not JSON fails the check instead of throwing.
        auto body = nlohmann::json::parse(res.body(), nullptr, false);
        EXPECT_TRUE(body.is_object()) << "every answer has a JSON body: " << res.body();
    }
}

// Every error answer follows the origins' allow list: a listed page may read
// it, any other origin gets no Access-Control-Allow-Origin.
TEST_F(HttpSessionTest, ErrorAnswersLetOnlyAllowedOriginsReadThem) {
    const std::string host = "Host: 127.0.0.1:4321\r\n";
    const std::string with_token = "X-Auth-Token: " + token + "\r\n";
    const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
    // One byte over the API's 16 MiB limit, stated only in the head. No body follows, so the
    // refusal has to come from the head alone.
    const std::string api_too_large = std::to_string(api_body_limit + 1);
    // A body in one chunk past the API's limit, refused once it has come.
    std::string chunked_too_large = "POST /delete-session HTTP/1.1\r\n" + with_token +
                                    "Transfer-Encoding: chunked\r\nConnection: close\r\n%ORIGIN%\r\n" +
                                    fmt::format("{:x}\r\n", api_body_limit + 1) + std::string(api_body_limit + 1, ' ') +
                                    "\r\n0\r\n\r\n";
    struct Case {
        const char* what;
        std::string request;  // %ORIGIN% stands for the Origin line
        unsigned status;      // for an allowed origin
        unsigned foreign_status;
        std::size_t budget = 0;  // a body budget of this size for the connection, when not 0
    };
    // On the API routes, foreign and allowed origins get the same status. /inject instead refuses
    // a foreign origin with 403 before looking at size or budget.
    const Case cases[] = {
        {"a malformed target", "GET nowhere HTTP/1.1\r\n%ORIGIN%\r\n", 400, 400},
        {"no token", "GET /sessions HTTP/1.1\r\n%ORIGIN%Connection: close\r\n\r\n", 403, 403},
        {"no such route", "GET /nowhere HTTP/1.1\r\n" + with_token + "%ORIGIN%Connection: close\r\n\r\n", 404, 404},
        {"the wrong method",
         "POST /sessions HTTP/1.1\r\n" + with_token + "%ORIGIN%Content-Length: 0\r\nConnection: close\r\n\r\n", 405,
         405},
        {"an API body too large by its head",
         "POST /delete-session HTTP/1.1\r\n" + with_token + "%ORIGIN%Content-Length: " + api_too_large + "\r\n\r\n",
         413, 413},
        {"an API body too large once read", chunked_too_large, 413, 413},
        // /inject refuses a foreign origin on its head, before its size.
        {"an /inject body too large by its head",
         "POST /inject HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n%ORIGIN%Content-Length: " +
             std::to_string(inject_body_limit + 1) + "\r\n\r\n",
         413, 403},
        {"an /inject body past the budget",
         "POST /inject HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n%ORIGIN%Content-Length: 100\r\n\r\n",
         503, 403, 10},
        {"a live-feed upgrade with a wrong token", "GET /ws?token=wrong HTTP/1.1\r\n" + upgrade + "%ORIGIN%\r\n", 403,
         403},
        {"a live-feed upgrade without a key",
         "GET /ws?token=" + token + " HTTP/1.1\r\n" + upgrade + "Sec-WebSocket-Version: 13\r\n%ORIGIN%\r\n", 400, 400},
        {"a live-feed upgrade of another version",
         "GET /ws?token=" + token + " HTTP/1.1\r\n" + upgrade +
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n%ORIGIN%\r\n",
         426, 426},
    };
    struct From {
        std::string origin;
        bool allowed;
    };
    const From froms[] = {
        {"http://localhost:5173", true}, {"corvid://localhost", true}, {"http://evil.example", false}};
    for (const auto& c : cases) {
        for (const auto& from : froms) {
            std::string request = c.request;
            // 8 is the length of "%ORIGIN%", and each request holds exactly one such marker.
            request.replace(request.find("%ORIGIN%"), 8, "Origin: " + from.origin + "\r\n");
            std::unique_ptr<net::ConnectionSlot> slot;
            std::shared_ptr<net::Connections> connections;
            // Only the budget case gets a slot: a fresh Connections with that unauthenticated body
            // budget admits one loopback connection, so a declared 100-byte /inject body against a
            // 10-byte budget is answered 503.
            if (c.budget) {
                net::ConnectionLimits limits;
                limits.unauthenticated_body_budget = c.budget;
                connections = std::make_shared<net::Connections>(limits);
                slot = connections->admit(asio::ip::make_address("127.0.0.1"), [] {});
            }
            auto res = exchange(request, std::move(slot));
            const std::string what = std::string(c.what) + " from " + from.origin;
            EXPECT_EQ(res.result_int(), from.allowed ? c.status : c.foreign_status) << what << ": " << res.body();
            auto acao = res.find(http::field::access_control_allow_origin);
            // An allowed origin's answer also carries Vary: Origin, because its CORS header
            // depends on the Origin sent.
            if (from.allowed) {
                EXPECT_TRUE(acao != res.end() && acao->value() == from.origin) << what;
                EXPECT_EQ(res[http::field::vary], "Origin") << what;
            } else {
                EXPECT_TRUE(acao == res.end()) << what << " lets it read: " << acao->value();
            }
        }
    }
}

// The callback needs no token and is judged against the pending OAuth state. A fresh server has
// none pending, so even a request with a state gets 400. Its error pages are HTML with a
// no-referrer policy.
TEST_F(HttpSessionTest, TheOAuthCallbackNeedsNoTokenTakesNoBodyAndOpensOnlyForThePendingState) {
    struct Case {
        const char* what;
        std::string request;
        unsigned status;
        const char* page_says;  // in the HTML page; none for a JSON answer
    };
    const Case cases[] = {
        {"no state", "GET /oauth/callback?code=c HTTP/1.1\r\nConnection: close\r\n\r\n", 400, "carries no state"},
        {"nothing pending", "GET /oauth/callback?code=c&state=s HTTP/1.1\r\nConnection: close\r\n\r\n", 400,
         "no authorization is waiting for its callback"},
        {"a body", "GET /oauth/callback?state=s HTTP/1.1\r\nContent-Length: 4\r\nConnection: close\r\n\r\nabcd", 413,
         nullptr},
        {"another method", "POST /oauth/callback HTTP/1.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 405,
         nullptr},
    };
    for (const auto& c : cases) {
        auto res = exchange(c.request);
        EXPECT_EQ(res.result_int(), c.status) << c.what << ": " << res.body();
        // The 413 and 405 cases have no page text to check, so the HTML checks are skipped for
        // them.
        if (!c.page_says) continue;
        EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8") << c.what;
        EXPECT_EQ(res["Referrer-Policy"], "no-referrer") << c.what;
        EXPECT_NE(res.body().find(c.page_says), std::string::npos) << c.what << ": " << res.body();
    }
}

// A server frame as the client reads it.
struct ReadFrame {
    // The low four bits of the first byte: 1 for text, 8 for close.
    unsigned opcode;
    std::string payload;
};

// Server frames are unmasked and final.
std::vector<ReadFrame> frames_in(std::string_view bytes) {
    std::vector<ReadFrame> out;
    while (bytes.size() >= 2) {
        auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
        std::size_t n = b(1) & 0x7f, at = 2;
        if (n == 126) {
            n = (b(2) << 8) | b(3);
            at = 4;
        } else if (n == 127) {
            n = 0;
            for (int i = 0; i < 8; ++i) n = (n << 8) | b(2 + i);
            at = 10;
        }
        if (bytes.size() < at + n) break;
        out.push_back({b(0) & 0x0fu, std::string(bytes.substr(at, n))});
        bytes.remove_prefix(at + n);
    }
    return out;
}

// Each case gets its own server with `limit` as the per-client queue bound. All its frames go to
// the hub in one broadcast before the session's writer runs, and then the context is polled once.
TEST(LiveFeedSession, FramesWithinTheBoundArriveInOrderAndABurstBeyondItClosesTheClient) {
    struct Case {
        const char* what;
        std::size_t limit;
        std::vector<std::size_t> burst;  // frame sizes handed over before the writer runs
        bool delivered;                  // else closed with a policy error
    };
    // {600,600} totals 1200, which is over 1000, so the client is closed, while a lone 1500-byte
    // frame with nothing queued still passes. Counting each large frame as 1 MiB, two 10 MiB
    // frames count 2 MiB against 8 MiB, and nine 2 MiB frames count 9 MiB.
    const Case cases[] = {
        {"well within", 1000, {100, 100, 100}, true},
        {"up to the bound exactly", 1000, {500, 500}, true},
        {"one frame larger than the bound, with nothing waiting", 1000, {1500}, true},
        {"beyond the bound", 1000, {600, 600}, false},
        {"beyond it by the last frame", 1000, {400, 400, 300}, false},
        // A large frame counts as 1 MiB: one large record and its answer pass,
        // many large ones do not.
        {"a 10 MiB request and its answer", 8u << 20, {10u << 20, 10u << 20}, true},
        {"nine large frames", 8u << 20, std::vector<std::size_t>(9, 2u << 20), false},
    };
    for (const auto& c : cases) {
        corvid::testing::TempDir dir;
        asio::io_context ioc;
        auto server = std::make_shared<Server>(ioc.get_executor(), options_in(dir, c.limit));
        TestStream client(ioc), ours(ioc);
        client.connect(ours);
        auto session = std::make_shared<LiveFeedSession<TestStream>>(std::move(ours), server, std::string());
        bool ended = false;
        asio::co_spawn(ioc, session->run(), [&](std::exception_ptr) { ended = true; });
        // poll runs only the handlers that are ready and then returns, so the session gets as far
        // as joining the hub without the test blocking.
        ioc.restart();
        ioc.poll();
        ASSERT_EQ(server->hub().size(), 1u) << c.what;

        std::vector<Frame> frames;
        for (std::size_t i = 0; i < c.burst.size(); ++i) {
            // Each frame is filled with a letter from its index ('a', 'b', …), so any reordering
            // shows in the payload comparison.
            frames.push_back(std::make_shared<const std::string>(std::string(c.burst[i], static_cast<char>('a' + i))));
        }
        server->hub().broadcast(frames);
        ioc.restart();
        ioc.poll();

        // str() holds everything the session has written to the client so far.
        auto got = frames_in(client.str());
        if (c.delivered) {
            ASSERT_EQ(got.size(), frames.size()) << c.what;
            for (std::size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].opcode, 1u) << c.what;
                EXPECT_EQ(got[i].payload, *frames[i]) << c.what;
            }
            // A delivered burst leaves the session running, waiting for more frames.
            EXPECT_FALSE(ended) << c.what;
        } else {
            // Nothing of the burst, only the close frame: 1008 and the reason.
            ASSERT_EQ(got.size(), 1u) << c.what;
            EXPECT_EQ(got[0].opcode, 8u) << c.what;
            ASSERT_GE(got[0].payload.size(), 2u);
            // The close payload starts with the code as two big-endian bytes.
            EXPECT_EQ(
                (static_cast<unsigned char>(got[0].payload[0]) << 8) | static_cast<unsigned char>(got[0].payload[1]),
                1008)
                << c.what;
            EXPECT_EQ(got[0].payload.substr(2), "client too slow; reload the history") << c.what;
            EXPECT_EQ(server->hub().size(), 1u) << "it waits for the client's answer to its close";
            // The client's masked close answers ours: the session ends.
            const std::string close_frame = {'\x88', '\x80', '\x01', '\x02', '\x03', '\x04'};
            client.write_some(asio::buffer(close_frame));
            run_until(ioc, ended, 2s);
            EXPECT_TRUE(ended) << c.what;
            EXPECT_EQ(server->hub().size(), 0u) << c.what;
        }
        // Closing the client ends a session that is still running; if it has already ended,
        // run_until returns at once.
        client.close();
        run_until(ioc, ended, 2s);
        EXPECT_TRUE(ended) << c.what;
    }
}

// With a 100-byte bound, two 80-byte frames (160 bytes) exceed it, so the session sends its close.
// The client never answers, and the session still ends and leaves the hub. The test asks for at
// least 1.9 s to allow for timer slack.
TEST(LiveFeedSession, AClientThatNeverAnswersTheCloseIsCutOffAfterTwoSeconds) {
    corvid::testing::TempDir dir;
    asio::io_context ioc;
    auto server = std::make_shared<Server>(ioc.get_executor(), options_in(dir, 100));
    TestStream client(ioc), ours(ioc);
    client.connect(ours);
    auto session = std::make_shared<LiveFeedSession<TestStream>>(std::move(ours), server, std::string());
    bool ended = false;
    asio::co_spawn(ioc, session->run(), [&](std::exception_ptr) { ended = true; });
    // A fresh context needs no restart before its first poll.
    ioc.poll();
    server->hub().broadcast({std::make_shared<const std::string>(std::string(80, 'a')),
                             std::make_shared<const std::string>(std::string(80, 'b'))});
    const auto start = std::chrono::steady_clock::now();
    run_until(ioc, ended, 5s);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(ended);
    EXPECT_GE(took, 1900ms);
    EXPECT_EQ(server->hub().size(), 0u);
}

}  // namespace
}  // namespace corvid::sidecar::serve
