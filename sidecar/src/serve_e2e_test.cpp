// Runs the real corvid-sidecar from build/bin and talks HTTP and WebSocket
// to it on a free loopback port.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "common/listener_proof.h"
#include "common/process.h"
#include "common/sidecar_protocol.h"
#include "common/testing/deep_json.h"
#include "common/testing/test_support.h"
#include "testing/curl_request.h"
#include "testing/hostile_peer.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace common = corvid::common;
using json = nlohmann::json;
using namespace std::chrono_literals;
using corvid::testing::TempDir;

// Both tokens are 64 characters. Serve starts with token_a, and token_b is the wrong one until a
// rotation makes it current.
const std::string token_a(64, 'a');
const std::string token_b(64, 'b');

unsigned short free_port() { return corvid::testing::free_loopback_port(); }

// A running `serve`, ended (SIGKILL) with the fixture.
struct Serve {
    common::Spawned proc;
    unsigned short port;

    static common::Spawned start(unsigned short port, const std::string& db,
                                 std::vector<std::pair<std::string, std::string>> env) {
        // Runs SIDECAR_EXE serve on the given port with its own database file and environment, so
        // each test works on a store of its own.
        common::Command cmd{SIDECAR_EXE, {"serve", "--ws-port", std::to_string(port), "--db", db}, std::move(env), {}};
        auto spawned = common::spawn(cmd);
        EXPECT_TRUE(spawned);
        return std::move(*spawned);
    }

    // Waits for a stderr line containing `text`.
    static bool wait_line(common::EventChannel& events, std::string_view text, std::chrono::milliseconds limit) {
        // One deadline covers every recv_for call, so `limit` bounds the whole wait, not each
        // event. The wait gives up early when the channel yields nothing or the process ends
        // without showing the text.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            bool timed_out = false;
            auto ev = events.recv_for(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                &timed_out);
            if (!ev) return false;
            if (ev->text.find(text) != std::string::npos) return true;
            if (ev->kind == common::ProcessEvent::Kind::Terminated) return false;
        }
        return false;
    }

    // Waits for the process to end; its exit code, or none.
    static std::optional<int> wait_exit(common::EventChannel& events, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // Events other than termination, such as output lines, are skipped. A termination that
            // carries no code is reported as -1.
            auto ev = events.recv_for(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
            if (!ev) return std::nullopt;
            if (ev->kind == common::ProcessEvent::Kind::Terminated) return ev->code.value_or(-1);
        }
        return std::nullopt;
    }
};

using HttpReply = corvid::sidecar::testing::Reply;

// A request to serve on `port`; status 0 unless the whole answer came.
HttpReply http(unsigned short port, const std::string& method, const std::string& path,
               std::vector<std::string> headers = {}, std::optional<std::string> body = std::nullopt) {
    // Each request gets 20 s. The status is forced to 0 when the reply did not complete, so a
    // cut-off answer is never read as a real status.
    auto r = corvid::sidecar::testing::curl_request(method, "http://127.0.0.1:" + std::to_string(port) + path, headers,
                                                    body, "", 20s);
    if (!r.completed) r.status = 0;
    return r;
}

HttpReply api(unsigned short port, const std::string& method, const std::string& path, const std::string& token,
              std::optional<std::string> body = std::nullopt) {
    // Adds the token header and the JSON content type that the API endpoints are called with.
    return http(port, method, path, {"X-Auth-Token: " + token, "Content-Type: application/json"}, std::move(body));
}

// A blocking WebSocket client whose reads give up after a time limit.
class WsClient {
public:
    // The TCP socket is opened and set up before connecting, so a small receive buffer can make a
    // client that drains slowly. SO_RCVTIMEO of 5 s bounds every blocking read. The handshake's
    // error and HTTP status are stored rather than thrown, so tests can check refusals.
    explicit WsClient(unsigned short port, const std::string& query, int rcvbuf = 0) : ws_(ioc_) {
        auto& sock = ws_.next_layer();
        sock.open(asio::ip::tcp::v4());
        if (rcvbuf > 0) sock.set_option(asio::socket_base::receive_buffer_size(rcvbuf));
        sock.connect({asio::ip::make_address("127.0.0.1"), port});
        timeval tv{5, 0};
        ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        beast::error_code ec;
        websocket::response_type res;
        ws_.handshake(res, "127.0.0.1:" + std::to_string(port), "/ws" + query, ec);
        ok_ = !ec;
        status_ = res.result_int();
    }
    bool ok() const { return ok_; }
    unsigned status() const { return status_; }

    std::optional<json> read() {
        beast::flat_buffer buf;
        beast::error_code ec;
        ws_.read(buf, ec);
        if (ec) return std::nullopt;
        // Parsing does not throw: a frame that is not JSON gives a discarded value.
        return json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
    }

    // Reads until a `trace` frame whose data matches `pred`.
    std::optional<json> read_trace(const std::function<bool(const json&)>& pred) {
        // Skips frames of other types, and trace data that `pred` rejects, for up to 10000 frames,
        // so a test finds its own record among others. A failed or timed-out read ends the search
        // with none.
        for (int i = 0; i < 10000; ++i) {
            auto f = read();
            if (!f) return std::nullopt;
            if ((*f)["type"] == "trace" && pred((*f)["data"])) return (*f)["data"];
        }
        return std::nullopt;
    }

    bool write(const std::string& text) {
        beast::error_code ec;
        // Marks the outgoing frame as text before each write.
        ws_.text(true);
        ws_.write(asio::buffer(text), ec);
        return !ec;
    }

    // Bytes written past the WebSocket layer, as a client of any kind may.
    void write_raw(const std::string& bytes) { asio::write(ws_.next_layer(), asio::buffer(bytes)); }

    struct RawFrame {
        std::uint8_t first;  // FIN, RSV and opcode
        bool masked;
        std::string payload;
    };
    // One frame read past the WebSocket layer; none at the end or on a timeout.
    std::optional<RawFrame> read_raw() {
        auto& sock = ws_.next_layer();
        beast::error_code ec;
        std::uint8_t head[2];
        if (asio::read(sock, asio::buffer(head), ec) != 2) return std::nullopt;
        // The low 7 bits are the length. 126 and 127 mean a 2- or 8-byte big-endian length
        // follows, and it is folded in byte by byte.
        std::uint64_t n = head[1] & 0x7f;
        if (n >= 126) {
            std::uint8_t ext[8];
            const size_t k = n == 126 ? 2 : 8;
            if (asio::read(sock, asio::buffer(ext, k), ec) != k) return std::nullopt;
            n = 0;
            for (size_t i = 0; i < k; ++i) n = (n << 8) | ext[i];
        }
        // The mask bit is reported so that tests can check server frames leave it clear.
        RawFrame f{head[0], (head[1] & 0x80) != 0, std::string(n, '\0')};
        if (n > 0 && asio::read(sock, asio::buffer(f.payload), ec) != n) return std::nullopt;
        return f;
    }

private:
    asio::io_context ioc_;
    websocket::stream<asio::ip::tcp::socket> ws_;
    bool ok_ = false;
    unsigned status_ = 0;
};

json run_one_shot(std::vector<std::string> args) {
    // One-shot subcommands get 30 s, and their stdout is parsed without throwing.
    auto out = common::run_to_completion({SIDECAR_EXE, std::move(args), {}, {}}, 30s);
    EXPECT_TRUE(out);
    return json::parse(out->stdout_bytes, nullptr, false);
}

json record(const std::string& sid, double ts, const std::string& dir, json method, json msg_id,
            json result = nullptr) {
    // The record layout injected throughout; params and error are always null.
    return {{"session_id", sid},    {"ts", ts},         {"direction", dir},       {"transport", "http"},
            {"method", method},     {"msg_id", msg_id}, {"params_json", nullptr}, {"result_json", result},
            {"error_json", nullptr}};
}

class ServeTest : public ::testing::Test {
protected:
    // Every test gets a fresh port, a database in its own temporary directory, and a serve holding
    // token_a that must log "listening on" within 10 s.
    void SetUp() override { start({}); }
    void TearDown() override {
        if (serve_.child) (void)serve_.child->kill();
    }
    void start(std::vector<std::pair<std::string, std::string>> extra) {
        port_ = free_port();
        db_ = (dir_ / "traces.db").string();
        // The token is appended after any extra environment a test passes.
        extra.emplace_back("CRVD_AUTH_TOKEN", token_a);
        serve_ = Serve::start(port_, db_, std::move(extra));
        ASSERT_TRUE(Serve::wait_line(*serve_.events, "listening on", 10s));
    }
    HttpReply inject(const json& rec, std::vector<std::string> headers = {"Content-Type: application/json"}) {
        // Sends no token: /inject takes a record wrapped in `data` without one.
        return http(port_, "POST", "/inject", std::move(headers), json{{"data", rec}}.dump());
    }

    TempDir dir_;
    unsigned short port_ = 0;
    std::string db_;
    common::Spawned serve_;
};

// A client of /inject that goes on sending past what serve reads (before it
// shows any credential): a chunk line that never ends is answered 400 as
// soon as it is over serve's bound, a body over the limit 413 on its
// Content-Length. The client, still sending, gets the answer whole, and
// serve does not grow with what it sends.
TEST_F(ServeTest, AnInjectThatGoesOnPastItsBoundsIsAnsweredWholeAtOnceWithoutServeGrowing) {
    using namespace corvid::sidecar::testing;
    struct Case {
        const char* what;
        Overlong how;
        std::size_t bytes;
        const char* answer_starts;
        const char* says;
    };
    const Case cases[] = {
        {"a chunk line that never ends", Overlong::chunk_line, hostile_bytes, "HTTP/1.1 400", "did not end within"},
        {"a body over the limit", Overlong::body, hostile_bytes, "HTTP/1.1 413", "request body too large"},
    };
    // Peak memory is measured before any hostile peer, so each case can check that growth over
    // this idle figure stays under growth_bound_kib.
    const long idle_kib = peak_kib(serve_.child->pid());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = post_from_hostile_peer(fmt::format("http://127.0.0.1:{}/inject", port_), c.bytes, c.how);
        const std::string answer = got.value("answer", "");
        // An rfind at position 0 is a starts-with check on the status line.
        EXPECT_EQ(answer.rfind(c.answer_starts, 0), 0u) << got.dump();
        EXPECT_TRUE(whole_answer(answer)) << got.dump();
        EXPECT_NE(answer.find(c.says), std::string::npos) << got.dump();
        EXPECT_EQ(got["closed"], true);
        const long peak = peak_kib(serve_.child->pid());
        std::cout << fmt::format("serve, {}: idle {} KiB, peak {} KiB after the peer sent {} bytes\n", c.what, idle_kib,
                                 peak, got.value("sent", 0));
        EXPECT_LT(peak - idle_kib, growth_bound_kib);
    }
    // Serve goes on.
    EXPECT_EQ(inject({{"session_id", "s"}, {"ts", 1.5}, {"method", "ping"}, {"direction", "client->server"}}).status,
              200);
}

TEST_F(ServeTest, EveryApiEndpointAndTheSocketNeedTheToken) {
    struct Ep {
        const char* method;
        const char* path;
        const char* body;
    };
    const Ep eps[] = {
        {"POST", "/rotate-token", R"({"token":"x"})"},
        {"GET", "/sessions", nullptr},
        {"GET", "/session-results?session=s", nullptr},
        {"POST", "/delete-session", R"({"session_id":"s"})"},
        {"POST", "/inject-batch", R"({"traces":[]})"},
        {"POST", "/replay", R"({"trace_id":1})"},
        {"GET", "/conformance", nullptr},
        {"POST", "/oauth/configure", "{}"},
        {"GET", "/oauth/status", nullptr},
        {"DELETE", "/oauth/clear", nullptr},
        {"POST", "/oauth/refresh", nullptr},
        {"GET", "/nowhere", nullptr},
    };
    // Each endpoint, including an unknown path, is tried with no token, the wrong token and the
    // right token less its first character. Each must give 403 with a JSON object, so without the
    // token an unknown path looks the same as a known one.
    for (const auto& ep : eps) {
        std::optional<std::string> body = ep.body ? std::optional<std::string>(ep.body) : std::nullopt;
        for (std::vector<std::string> headers :
             {std::vector<std::string>{}, {"X-Auth-Token: " + token_b}, {"X-Auth-Token: " + token_a.substr(1)}}) {
            auto r = http(port_, ep.method, ep.path, headers, body);
            EXPECT_EQ(r.status, 403) << ep.path;
            EXPECT_TRUE(r.js().is_object()) << ep.path << " " << r.body;
        }
    }
    // Without ?token= the upgrade is taken, and the feed waits for the
    // mutual proof (TheFeedWithoutATokenStartsOnlyAfterTheMutualProof).
    EXPECT_TRUE(WsClient(port_, "").ok());
    // An empty ?token= is refused, unlike leaving the parameter out.
    EXPECT_FALSE(WsClient(port_, "?token=").ok());
    WsClient wrong(port_, "?token=" + token_b);
    EXPECT_FALSE(wrong.ok());
    // A wrong token fails the upgrade with HTTP 403.
    EXPECT_EQ(wrong.status(), 403u);
    EXPECT_TRUE(WsClient(port_, "?token=" + token_a).ok());
}

// The page's way: it never sends the token. It sends a nonce, checks
// serve's HMAC of both nonces under the token, and answers with its own;
// only then does serve send records. A client that cannot answer gets none.
TEST_F(ServeTest, TheFeedWithoutATokenStartsOnlyAfterTheMutualProof) {
    namespace label = common::proof_label;
    const std::string page_nonce = common::new_proof_challenge();
    struct Case {
        const char* what;
        std::string hello;
        std::string answer_key;  // empty: no answer is sent
        bool fed;
    } cases[] = {
        {"the right answer", json{{"type", "hello"}, {"nonce", page_nonce}}.dump(), token_a, true},
        {"an answer under another token", json{{"type", "hello"}, {"nonce", page_nonce}}.dump(), token_b, false},
        {"a nonce of another form", json{{"type", "hello"}, {"nonce", "ABC"}}.dump(), "", false},
        {"not JSON", "hello", "", false},
        {"an answer first", json{{"type", "answer"}, {"proof", std::string(64, '0')}}.dump(), "", false},
    };
    // `n` gives each fed case's session ids a unique suffix, so a case cannot match a record
    // injected for an earlier case.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WsClient feed(port_, "");
        ASSERT_TRUE(feed.ok());
        ASSERT_TRUE(feed.write(c.hello));
        std::optional<json> challenge = feed.read();
        // Cases with no answer key are closed by serve right after the hello, before any
        // challenge: text that is not JSON, a nonce not in the challenge's form, and an answer
        // sent before a hello.
        if (c.answer_key.empty()) {
            EXPECT_FALSE(challenge) << challenge->dump();  // closed at once
            continue;
        }
        ASSERT_TRUE(challenge);
        ASSERT_EQ((*challenge)["type"], "challenge");
        const std::string serve_nonce = (*challenge)["nonce"].get<std::string>();
        EXPECT_TRUE(common::is_proof_challenge(serve_nonce));
        // Serve's proof is checked under token_a with the feed_serve label over the page nonce,
        // then serve's nonce.
        EXPECT_TRUE(common::listener_proof_matches((*challenge)["proof"].get<std::string>(), label::feed_serve, token_a,
                                                   page_nonce, serve_nonce, ""));
        // Captured before the proof: not for this client.
        const std::string early = fmt::format("early-{}", n), late = fmt::format("late-{}", n++);
        // This record is injected between the challenge and the answer.
        ASSERT_EQ(inject(record(early, 1.0, "client->server", "ping", "1")).status, 200);
        ASSERT_TRUE(feed.write(
            json{{"type", "answer"},
                 {"proof", common::listener_proof(label::feed_page, c.answer_key, page_nonce, serve_nonce, "")}}
                .dump()));
        std::optional<json> next = feed.read();
        // An answer computed under another token fails, and serve closes without sending ready.
        if (!c.fed) {
            EXPECT_FALSE(next) << next->dump();
            continue;
        }
        ASSERT_TRUE(next);
        EXPECT_EQ(*next, json({{"type", "ready"}}));
        ASSERT_EQ(inject(record(late, 2.0, "client->server", "ping", "2")).status, 200);
        // The first trace after ready must be the late record, showing that the early one was not
        // delivered to this client.
        auto first = feed.read_trace([](const json&) { return true; });
        ASSERT_TRUE(first);
        EXPECT_EQ((*first)["session_id"], late);
    }
    // Serve's proof for the back end: HMAC of its challenge and the ends of
    // the connection it came over, in one form; a bad challenge gets 400.
    auto proof = http(port_, "GET", "/token-proof", {"X-Corvid-Token-Challenge: " + page_nonce});
    EXPECT_EQ(proof.status, 200);
    EXPECT_TRUE(common::is_proof_challenge(proof.js()["proof"].get<std::string>()));
    EXPECT_EQ(http(port_, "GET", "/token-proof", {"X-Corvid-Token-Challenge: zz"}).status, 400);
    EXPECT_EQ(http(port_, "GET", "/token-proof").status, 400);
}

// Captured records carry their message's own text: the check reads it,
// while the feed, the history and the session results never show it.
TEST_F(ServeTest, ConformanceChecksCapturedRecordsAndNothingHandsOutTheirRawText) {
    WsClient feed(port_, "?token=" + token_a);
    ASSERT_TRUE(feed.ok());
    auto captured = [](const std::string& sid, double ts, const std::string& dir, json method, json msg_id,
                       const std::string& raw, json result = nullptr) {
        // `_raw` holds the message's own text, which the conformance check reads.
        json r = record(sid, ts, dir, std::move(method), std::move(msg_id), std::move(result));
        r["_raw"] = raw;
        return r;
    };
    const std::string init_result =
        R"({"protocolVersion":"2025-06-18","capabilities":{},"serverInfo":{"name":"s","version":"1"}})";
    json batch = {{"traces", json::array({
                                 captured("good", 1, "client->server", "initialize", "1",
                                          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"),
                                 captured("good", 2, "server->client", nullptr, "1",
                                          R"({"jsonrpc":"2.0","id":1,"result":)" + init_result + "}", init_result),
                                 captured("good", 3, "client->server", "notifications/initialized", nullptr,
                                          R"({"jsonrpc":"2.0","method":"notifications/initialized"})"),
                                 captured("bad", 4, "client->server", "notifications/x", nullptr,
                                          R"({"jsonrpc":"1.0","method":"notifications/x"})"),
                             })}};
    // The captured batch goes to /inject without a token, each record carrying its `_raw`.
    auto posted = http(port_, "POST", "/inject", {"Content-Type: application/json"}, batch.dump());
    ASSERT_EQ(posted.status, 200) << posted.body;
    // The page's demo record and an imported one: neither is checked (the
    // import's raw text is dropped).
    ASSERT_EQ(inject(record("demo", 5, "server->client", nullptr, "404")).status, 200);
    json imported =
        captured("imported", 6, "server->client", nullptr, "405", R"({"jsonrpc":"2.0","id":405,"result":{}})");
    // The imported record goes through /inject-batch, which drops its `_raw`, so the check skips
    // it.
    ASSERT_EQ(api(port_, "POST", "/inject-batch", token_a, json{{"traces", {imported}}}.dump()).status, 200);

    // Six frames arrive: four captured records, the demo and the import. None may carry `_raw` or
    // the JSON-RPC text.
    for (int i = 0; i < 6; ++i) {
        auto frame = feed.read();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->dump().find("_raw"), std::string::npos) << frame->dump();
        EXPECT_EQ(frame->dump().find("jsonrpc"), std::string::npos) << frame->dump();
    }
    auto history = run_one_shot({"get-traces", "--db", db_, "--limit", "10"});
    EXPECT_EQ(history["count"], 6);
    EXPECT_EQ(history.dump().find("_raw"), std::string::npos) << history.dump();
    auto results = api(port_, "GET", "/session-results?session=good", token_a);
    // The session's capabilities come from the result of the initialize call, which is empty.
    EXPECT_EQ(results.js()["capabilities"], json::object()) << results.body;

    auto all = api(port_, "GET", "/conformance", token_a);
    ASSERT_EQ(all.status, 200) << all.body;
    json report = all.js();
    // Only session "bad" fails, with one jsonrpc-version error on trace 4. The two skipped records
    // are the demo and the import, which have no raw text.
    EXPECT_EQ(report["passed"], false);
    EXPECT_EQ(report["error_count"], 1);
    EXPECT_EQ(report["warning_count"], 0);
    EXPECT_EQ(report["skipped"], 2);
    ASSERT_EQ(report["findings"].size(), 1u) << report.dump();
    EXPECT_EQ(report["findings"][0]["code"], "jsonrpc-version");
    EXPECT_EQ(report["findings"][0]["severity"], "error");
    EXPECT_EQ(report["findings"][0]["session_id"], "bad");
    EXPECT_EQ(report["findings"][0]["trace_id"], 4);
    // An empty session is all of them; one session alone; an unknown one passes empty.
    EXPECT_EQ(api(port_, "GET", "/conformance?session=", token_a).js(), report);
    const json clean = json::parse(R"({"passed":true,"error_count":0,"warning_count":0,"findings":[],"skipped":0})");
    // Session "good" alone passes with nothing skipped; an unknown session passes with nothing at
    // all.
    EXPECT_EQ(api(port_, "GET", "/conformance?session=good", token_a).js(), clean);
    EXPECT_EQ(api(port_, "GET", "/conformance?session=no%20such", token_a).js(), clean);
    json demo = api(port_, "GET", "/conformance?session=demo", token_a).js();
    EXPECT_EQ(demo["skipped"], 1);
    EXPECT_EQ(demo["passed"], true);
    // /conformance answers only GET; a POST gets 405.
    EXPECT_EQ(api(port_, "POST", "/conformance", token_a, "{}").status, 405);
}

TEST_F(ServeTest, RotationSwitchesTokensAndKeepsOpenSockets) {
    WsClient feed(port_, "?token=" + token_a);
    ASSERT_TRUE(feed.ok());
    // After rotation, token_a is refused by the API and for new sockets, and token_b works. An
    // empty new token gets 400. The feed opened under token_a still receives records.
    EXPECT_EQ(api(port_, "POST", "/rotate-token", token_a, R"({"token":")" + token_b + R"("})").status, 200);
    EXPECT_EQ(api(port_, "GET", "/sessions", token_a).status, 403);
    EXPECT_EQ(api(port_, "GET", "/sessions", token_b).status, 200);
    EXPECT_FALSE(WsClient(port_, "?token=" + token_a).ok());
    EXPECT_EQ(api(port_, "POST", "/rotate-token", token_b, R"({"token":""})").status, 400);
    EXPECT_EQ(inject(record("rot", 5.5, "client->server", "ping", "1")).status, 200);
    EXPECT_TRUE(feed.read_trace([](const json& d) { return d["session_id"] == "rot"; }));
}

TEST_F(ServeTest, InjectedRecordIsBroadcastAndStoredWithTheSameTs) {
    WsClient feed(port_, "?token=" + token_a);
    ASSERT_TRUE(feed.ok());
    // A ts with seven decimal places checks that the broadcast and the stored record keep the same
    // double and the same JSON text for it.
    const double ts = 1700000000.1234567;
    json rec = record("live", ts, "client->server", "tools/call", "9");
    rec["req_id"] = 12;  // never replayable through /inject
    auto r = inject(rec);
    ASSERT_EQ(r.status, 200) << r.body;
    auto frame = feed.read_trace([](const json& d) { return d["session_id"] == "live"; });
    ASSERT_TRUE(frame);
    // The req_id sent through /inject is not kept; the broadcast shows null.
    EXPECT_TRUE((*frame)["req_id"].is_null());
    auto history = run_one_shot({"get-traces", "--db", db_, "--limit", "300"});
    ASSERT_EQ(history["count"], 1);
    EXPECT_EQ(history["traces"][0]["ts"].dump(), (*frame)["ts"].dump());
    // The stored record equals the broadcast frame field for field.
    EXPECT_EQ(history["traces"][0], *frame);
    EXPECT_EQ(history["traces"][0]["ts"].get<double>(), ts);
}

// A client frame, masked unless told otherwise.
std::string client_frame(std::uint8_t first, std::string_view payload, bool masked = true) {
    // Takes the whole first byte, so tests set FIN and the opcode directly: 0x89 is a final ping,
    // 0x01 a non-final text frame, 0x80 a final continuation. Only the 7- and 16-bit length forms
    // are written.
    std::string out(1, static_cast<char>(first));
    const char mask_bit = masked ? static_cast<char>(0x80) : 0;
    if (payload.size() < 126) {
        out += static_cast<char>(mask_bit | static_cast<char>(payload.size()));
    } else {
        out += static_cast<char>(mask_bit | 126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xff);
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    if (masked) out.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i)
        out += masked ? static_cast<char>(payload[i] ^ mask[i & 3]) : payload[i];
    return out;
}

TEST_F(ServeTest, LiveFeedAnswersControlFramesAndEndsOnBadFraming) {
    struct Case {
        const char* name;
        std::string bytes;
        std::uint8_t answer;  // the first byte of the server's answer
        std::string payload;  // its payload (for a close, what it begins with)
        bool ends;
    };
    // A text frame head that announces 2 MiB (more than a client may send).
    const std::string oversize("\x81\xff\x00\x00\x00\x00\x00\x20\x00\x00\x01\x02\x03\x04", 14);
    // A ping is answered with a pong (0x8a) that echoes its payload, even between fragments. A
    // close is answered with a close that echoes the code. An unmasked frame or a leading
    // continuation gets close 1002 (0x03 0xea), the oversize head gets 1009 (0x03 0xf1), and the
    // connection then ends.
    const std::vector<Case> cases = {
        {"ping", client_frame(0x89, "abc"), 0x8a, "abc", false},
        {"ping between fragments", client_frame(0x01, "ab") + client_frame(0x89, "p") + client_frame(0x80, "cd"), 0x8a,
         "p", false},
        {"close", client_frame(0x88, "\x03\xe9"), 0x88, "\x03\xe9", true},
        {"unmasked frame", client_frame(0x81, "hello", false), 0x88, "\x03\xea", true},
        {"oversize message", oversize, 0x88, "\x03\xf1", true},
        {"continuation first", client_frame(0x80, "x"), 0x88, "\x03\xea", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WsClient feed(port_, "?token=" + token_a);
        ASSERT_TRUE(feed.ok());
        feed.write_raw(c.bytes);
        auto answer = feed.read_raw();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->first, c.answer);
        // Server frames are never masked.
        EXPECT_FALSE(answer->masked);
        EXPECT_EQ(answer->payload.substr(0, c.payload.size()), c.payload);
        if (c.ends) {
            // After a closing case nothing more comes: read_raw gives none at the end of the
            // stream or after the 5 s timeout.
            EXPECT_FALSE(feed.read_raw());
        } else {
            // Still on the feed.
            ASSERT_EQ(inject(record(c.name, 1, "client->server", "ping", "1")).status, 200);
            EXPECT_TRUE(feed.read_trace([&](const json& d) { return d["session_id"] == c.name; }));
        }
    }
}

TEST_F(ServeTest, ABurstOfFramesArrivesWholeAndInOrder) {
    WsClient feed(port_, "?token=" + token_a);
    ASSERT_TRUE(feed.ok());
    // Sizes that take each length form of a frame's head (the large ones
    // now and then), in batches that go out in gathered writes.
    const std::vector<size_t> small = {0, 10, 100, 125, 126, 1000}, large = {65535, 65536, 70000};
    // Every 40th record (i % 40 == 39) takes a large size, cycling through 65535, 65536 and 70000;
    // the rest cycle through the small sizes. For example, i = 79 gives large[1] = 65536, and i =
    // 7 gives small[1] = 10.
    auto size_of = [&](int i) -> size_t {
        if (i % 40 == 39) return large[static_cast<size_t>(i / 40) % large.size()];
        return small[static_cast<size_t>(i) % small.size()];
    };
    constexpr int total = 6000;
    std::vector<json> got;
    // The reader drains the feed on its own thread while the main thread posts, so the client
    // keeps pace with the burst.
    std::thread reader([&] {
        while (got.size() < total) {
            auto d = feed.read_trace([](const json& d) { return d["session_id"] == "burst"; });
            if (!d) break;
            got.push_back(std::move(*d));
        }
    });
    // Four batches of 1500 records, each posted as a single /inject-batch.
    for (int n = 0; n < total;) {
        json traces = json::array();
        for (int i = 0; i < 1500; ++i, ++n) {
            traces.push_back(
                record("burst", n, "server->client", nullptr, std::to_string(n), std::string(size_of(n), 'r')));
        }
        EXPECT_EQ(api(port_, "POST", "/inject-batch", token_a, json{{"traces", traces}}.dump()).status, 200);
    }
    reader.join();
    ASSERT_EQ(got.size(), static_cast<size_t>(total));
    // Order and integrity are checked per index: each ts must equal its position, and each
    // result's length must equal size_of of it.
    for (int i = 0; i < total; ++i) {
        ASSERT_EQ(got[i]["ts"].get<double>(), i);
        ASSERT_EQ(got[i]["result_json"].get<std::string>().size(), size_of(i)) << i;
    }
}

TEST_F(ServeTest, BatchesSessionsResultsAndDelete) {
    // Non-objects mixed into the batch are skipped, so "injected" counts only the five records.
    json traces = json::array({
        record("s1", 1, "client->server", "initialize", "1"),
        record("s1", 2, "server->client", nullptr, "1", R"({"capabilities":{"tools":{}}})"),
        record("s1", 3, "client->server", "tools/list", "2"),
        record("s1", 4, "server->client", nullptr, "2", R"({"tools":[{"name":"echo"}]})"),
        42,
        "text",
        nullptr,
        json::array(),  // not objects: skipped
        record("s2", 5, "client->server", "ping", "1"),
    });
    auto r = api(port_, "POST", "/inject-batch", token_a, json{{"traces", traces}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.js()["injected"], 5);

    auto sessions = api(port_, "GET", "/sessions", token_a).js();
    // Sessions list newest first, and has_tools and has_caps reflect whether results for those
    // calls were stored.
    EXPECT_EQ(sessions["sessions"], json::parse(R"([{"session_id":"s2","has_tools":false,"has_caps":false},
                                                    {"session_id":"s1","has_tools":true,"has_caps":true}])"));
    auto res = api(port_, "GET", "/session-results?session=s1", token_a).js();
    EXPECT_EQ(res["tools"], json::parse(R"({"tools":[{"name":"echo"}]})"));
    EXPECT_EQ(res["capabilities"], json::parse(R"({"tools":{}})"));
    // /session-results without a session parameter gets 400.
    EXPECT_EQ(api(port_, "GET", "/session-results", token_a).status, 400);

    auto del = api(port_, "POST", "/delete-session", token_a, R"({"session_id":"s1"})");
    EXPECT_EQ(del.status, 200);
    // Deleting s1 removes all four of its records, leaving only s2.
    EXPECT_EQ(del.js()["deleted"], 4);
    // The --flag=value form is accepted as well.
    auto left = run_one_shot({"get-traces", "--db=" + db_, "--limit=10"});
    ASSERT_EQ(left["count"], 1);
    EXPECT_EQ(left["traces"][0]["session_id"], "s2");
    EXPECT_EQ(api(port_, "POST", "/inject-batch", token_a, R"({"nope":1})").status, 400);
}

TEST_F(ServeTest, HistoryIsTheNewestOldestFirstAndBigBodiesPass) {
    json traces = json::array();
    // Stores records with ts 100 to 1099.
    for (int i = 0; i < 1000; ++i)
        traces.push_back(record("h", 100.0 + i, "client->server", "ping", std::to_string(i)));
    ASSERT_EQ(api(port_, "POST", "/inject-batch", token_a, json{{"traces", traces}}.dump()).js()["injected"], 1000);
    auto h = run_one_shot({"get-traces", "--db", db_, "--limit", "300"});
    // A limit of 300 returns the newest 300 records, oldest first: ts 800 to 1099.
    ASSERT_EQ(h["count"], 300);
    EXPECT_EQ(h["traces"][0]["ts"], 800.0);
    EXPECT_EQ(h["traces"][299]["ts"], 1099.0);

    // One record of the largest size an import sends, in a batch of 9 MiB.
    json big = record("big", 1, "server->client", nullptr, "1", std::string(2093056 - 200, 'x'));
    json batch = json::array();
    for (int i = 0; i < 4; ++i) batch.push_back(big);
    std::string body = json{{"traces", batch}}.dump();
    // Pads with spaces up to exactly 9 MiB when the body is shorter, since whitespace after the
    // JSON still parses.
    body.append(std::string(9u << 20 > body.size() ? (9u << 20) - body.size() : 0, ' '));
    auto r = api(port_, "POST", "/inject-batch", token_a, body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.js()["injected"], 4);
}

// How many arrays are nested at the top of `v`, along their first items.
std::size_t array_levels(const json& v) {
    // Follows first items down through nested arrays; an empty array counts, then stops the walk.
    // For example, [[[]]] gives 3.
    std::size_t levels = 0;
    for (const json* at = &v; at->is_array(); at = &at->front()) {
        ++levels;
        if (at->empty()) break;
    }
    return levels;
}

// A body nested far past the limit, through every door that reads one: 400
// with the reason, nothing stored from it, and serve goes on serving.
TEST_F(ServeTest, BodiesNestedTooDeepAreRefusedAndServeGoesOn) {
    using corvid::testing::Nest;
    using corvid::testing::nested;
    // 60000 levels, far past the limit.
    const std::string deep = nested(60000, Nest::arrays);
    const std::string message = R"({"session_id":"deep","method":"x","params":)" + deep + "}";
    struct Door {
        std::string path;
        std::string body;
        bool token;
    };
    // Every POST that parses a JSON body, each with the deep value in a different field. /inject
    // is tried without a token, as it is called.
    const std::vector<Door> doors = {
        {"/inject", R"({"data":)" + message + "}", false},
        {"/inject-batch", R"({"traces":[)" + message + "]}", true},
        {"/rotate-token", R"({"token":)" + deep + "}", true},
        {"/delete-session", R"({"session_id":)" + nested(60000, Nest::objects) + "}", true},
        {"/replay", R"({"trace_id":)" + deep + "}", true},
        {"/oauth/configure", R"({"client_id":)" + deep + "}", true},
    };
    for (const auto& d : doors) {
        auto r = d.token ? api(port_, "POST", d.path, token_a, d.body)
                         : http(port_, "POST", d.path, {"Content-Type: application/json"}, d.body);
        EXPECT_EQ(r.status, 400) << d.path << " " << r.body;
        // The whole error body must match, not only the status.
        EXPECT_EQ(r.js(), json::parse(R"({"ok":false,"error":"nested deeper than 512 levels"})")) << d.path;
    }
    // The deep /rotate-token was refused before changing anything, so token_a still works.
    EXPECT_EQ(api(port_, "GET", "/sessions", token_a).status, 200);  // the token was not rotated

    // The whole body at the limit is taken, its deepest value kept whole;
    // one level more is refused.
    auto with_extra = [](std::size_t levels) {
        // The body's outer object and `data` give two levels, so 510 arrays make 512 and are
        // taken, while 511 make 513 and are refused.
        return R"({"data":{"session_id":"deep","ts":1,"direction":"client->server","method":"x","x_extra":)" +
               nested(levels, Nest::arrays) + "}}";
    };
    const std::vector<std::string> json_type = {"Content-Type: application/json"};
    EXPECT_EQ(http(port_, "POST", "/inject", json_type, with_extra(510)).status, 200);
    auto past = http(port_, "POST", "/inject", json_type, with_extra(511));
    EXPECT_EQ(past.status, 400);
    EXPECT_EQ(past.js()["error"], "nested deeper than 512 levels");
    // The refusals stored nothing: the two stored records are the 510-level body and this one,
    // oldest first.
    EXPECT_EQ(inject(record("deep", 2, "client->server", "tools/list", "2")).status, 200);

    auto stored = run_one_shot({"get-traces", "--db", db_, "--limit", "10"});
    ASSERT_EQ(stored["count"], 2) << stored.dump().substr(0, 300);
    EXPECT_EQ(array_levels(stored["traces"][0]["x_extra"]), 510u);
    EXPECT_EQ(stored["traces"][1]["method"], "tools/list");
}

TEST_F(ServeTest, InjectTakesOnlyJsonFromTheAppOrNoOrigin) {
    const json rec = record("g", 1, "client->server", "ping", "1");
    const std::string app = "Origin: corvid://localhost";
    // A request with no Origin counts as a local process and is taken.
    EXPECT_EQ(inject(rec).status, 200);  // a local process: no Origin
    auto from_app = inject(rec, {"Content-Type: application/json", app});
    EXPECT_EQ(from_app.status, 200);
    EXPECT_EQ(from_app.headers["access-control-allow-origin"], "corvid://localhost");

    // Any other origin gets 403 with no CORS header.
    auto other = inject(rec, {"Content-Type: application/json", "Origin: https://evil.example"});
    EXPECT_EQ(other.status, 403);
    EXPECT_EQ(other.headers.count("access-control-allow-origin"), 0u);
    // The app's origin with the wrong content type gets 415, but the CORS header is still sent, so
    // the app can read the error.
    auto plain = inject(rec, {"Content-Type: text/plain", app});
    EXPECT_EQ(plain.status, 415);
    EXPECT_EQ(plain.headers["access-control-allow-origin"], "corvid://localhost");  // errors carry it too
    // A Host header naming another host gets 403, even with serve's own port.
    EXPECT_EQ(inject(rec, {"Content-Type: application/json", "Host: attacker.example:" + std::to_string(port_)}).status,
              403);
    auto bad = http(port_, "POST", "/inject", {"Content-Type: application/json", app}, R"({"data":5})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.headers["access-control-allow-origin"], "corvid://localhost");
    // The fault is named.
    const std::pair<std::string, std::string> faults[] = {
        {"{\"data\":{\"a\":\"\xff\"}}", "body is not valid UTF-8 at byte 14"},
        // Outside a string, and after a whole object: still named as UTF-8.
        {"{\"data\":\xfe}", "body is not valid UTF-8 at byte 8"},
        {"{\"data\":{\"a\":1}}\xc3", "body is not valid UTF-8 at byte 16"},
        {R"({"data":{"a":"\ud800"}})", "not JSON: "},
        {R"({"data":)", "not JSON: "},
        // A number beyond a double's range.
        {R"({"data":{"ts":1e309}})", "not JSON: number overflow parsing '1e309'"},
        {R"({"nope":1})", "no `data` object"},
        {"[1]", "not a JSON object"},
    };
    for (const auto& [body, says] : faults) {
        auto res = http(port_, "POST", "/inject", {"Content-Type: application/json"}, body);
        EXPECT_EQ(res.status, 400) << body;
        EXPECT_NE(res.js().value("error", "").find(says), std::string::npos) << body << ": " << res.body;
    }
    // One byte over 64 MiB plus 256 KiB, the largest /inject body, refused with 413 on its size.
    auto huge = http(port_, "POST", "/inject", {"Content-Type: application/json"},
                     std::string((64u << 20) + (256u << 10) + 1, ' '));
    EXPECT_EQ(huge.status, 413);

    // A preflight from the app's origin gets 204 with the allowed origin, method and header; one
    // from another origin gets 403.
    auto pre = http(port_, "OPTIONS", "/inject",
                    {app, "Access-Control-Request-Method: POST", "Access-Control-Request-Headers: content-type"});
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(pre.headers["access-control-allow-origin"], "corvid://localhost");
    EXPECT_EQ(pre.headers["access-control-allow-methods"], "POST");
    EXPECT_EQ(pre.headers["access-control-allow-headers"], "content-type");
    EXPECT_EQ(http(port_, "OPTIONS", "/inject", {"Origin: https://evil.example"}).status, 403);
    // Only the two ordinary injects were stored; no refused request left a record.
    EXPECT_EQ(run_one_shot({"get-traces", "--db", db_, "--limit", "10"})["count"], 2);
}

TEST_F(ServeTest, OriginsFromTheEnvironmentAreAllowed) {
    (void)serve_.child->kill();
    // Restarts serve with an extra allowed origin taken from its environment.
    start({{"CRVD_INJECT_ORIGINS", "http://127.0.0.1:4173"}});
    auto r = inject(record("e", 1, "client->server", "ping", "1"),
                    {"Content-Type: application/json", "Origin: http://127.0.0.1:4173"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["access-control-allow-origin"], "http://127.0.0.1:4173");
}

long rss_kib(pid_t pid) {
    // Reads VmRSS, in KiB, from /proc. std::stol skips the spaces after the label, and -1 means no
    // such line was found.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

TEST_F(ServeTest, ASlowReaderIsDroppedWithoutStallingOthers) {
    // A 4096-byte receive buffer on a client that never reads until the end makes serve's sends to
    // it back up.
    WsClient slow(port_, "?token=" + token_a, 4096);  // connected, never reads meanwhile
    WsClient fast(port_, "?token=" + token_a);
    ASSERT_TRUE(slow.ok());
    ASSERT_TRUE(fast.ok());
    // 24 × 8 = 192 frames of 256 KiB each, 48 MiB in all for each client.
    constexpr int batches = 24, per_batch = 8;  // 192 frames of 256 KiB: 48 MiB
    std::atomic<int> seen{0};
    std::thread reader([&] {
        while (seen < batches * per_batch) {
            if (!fast.read_trace([](const json& d) { return d["session_id"] == "flood"; })) break;
            ++seen;
        }
    });
    const std::string payload(256u << 10, 'p');
    for (int b = 0; b < batches; ++b) {
        json traces = json::array();
        for (int i = 0; i < per_batch; ++i)
            traces.push_back(record("flood", b * 100 + i, "server->client", nullptr, "1", payload));
        ASSERT_EQ(api(port_, "POST", "/inject-batch", token_a, json{{"traces", traces}}.dump()).status, 200);
    }
    reader.join();
    EXPECT_EQ(seen, batches * per_batch);
    // RSS stays under 200 MiB, although 48 MiB went out to each of two clients.
    EXPECT_LT(rss_kib(serve_.child->pid()), 200 * 1024);
    // The slow client gets what was already on its way, then the end.
    int frames = 0;
    while (slow.read()) ++frames;
    // The slow client gets fewer than all of the frames, then its connection ends.
    EXPECT_LT(frames, batches * per_batch);
}

// A raw connection to 127.0.0.1:port, or -1. Its sends and reads give up
// after `patience`.
int raw_connect(unsigned short port, std::chrono::seconds patience = std::chrono::seconds(5)) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // SO_SNDTIMEO is set as well, so a send blocked by a full buffer gives up.
    timeval tv{static_cast<time_t>(patience.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; any error or
        // zero-byte send ends the loop.
        auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// The status of the answer on `fd`, 0 when none comes.
int answer_status(int fd) {
    char buf[64];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    std::string_view got(buf, n > 0 ? static_cast<size_t>(n) : 0);
    // One recv of up to 64 bytes. The status is the three digits after "HTTP/1.1 ", so more than
    // 12 bytes are required. For example, "HTTP/1.1 503 ..." gives 503.
    return got.size() > 12 && got.starts_with("HTTP/1.1 ") ? std::stoi(std::string(got.substr(9, 3))) : 0;
}

size_t open_files(pid_t pid) {
    size_t n = 0;
    // Counts the entries under /proc/<pid>/fd, one per open descriptor.
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
    return n;
}

TEST_F(ServeTest, HalfSentRequestsNeverKeepTheTokenOut) {
    // 2,000 connections from one address, each stuck in its request's head.
    std::vector<int> held;
    for (int i = 0; i < 2000; ++i) {
        int fd = raw_connect(port_);
        if (fd < 0) continue;
        // Each connection stops in the middle of a header line, so its head never ends.
        send_all(fd, "GET /sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad");
        held.push_back(fd);
    }
    EXPECT_EQ(held.size(), 2000u);
    std::this_thread::sleep_for(200ms);  // serve takes them all in
    const auto start = std::chrono::steady_clock::now();
    auto answer = api(port_, "GET", "/sessions", token_a);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answer.status, 200) << answer.body;
    // Kept out, it would have waited for the held heads' time limit (10 s);
    // a busy machine may take a second or two to answer it among them.
    EXPECT_LT(took, 5s);
    // serve holds at most its limit of them (those it closed to make room
    // go a moment after).
    std::size_t files = open_files(serve_.child->pid());
    // Waits up to 10 s (100 × 100 ms) for the count to fall under 600.
    for (int i = 0; i < 100 && files >= 600u; ++i) {
        std::this_thread::sleep_for(100ms);
        files = open_files(serve_.child->pid());
    }
    EXPECT_LT(files, 600u);
    for (int fd : held) ::close(fd);
}

TEST_F(ServeTest, BodiesWithoutTheTokenAreHeldWithinTheirBudget) {
    const long before = corvid::testing::proc_status_kib(serve_.child->pid(), "VmRSS");
    // Each head announces a 2 MiB body.
    const size_t size = 2u << 20;
    const std::string head = "POST /inject HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(size) +
                             "\r\n\r\n";
    std::vector<int> fds;
    for (int i = 0; i < 200; ++i) {
        // serve reads the admitted bodies side by side on one thread: on a
        // busy machine one of them can wait longer than the usual 5 s.
        int fd = raw_connect(port_, 60s);
        ASSERT_GE(fd, 0);
        send_all(fd, head);
        fds.push_back(fd);
    }
    std::this_thread::sleep_for(300ms);
    // Those past the budget are answered on their head; the rest send their
    // bodies all at once, each from a thread of its own.
    std::map<int, int> statuses;
    std::vector<int> waiting;
    for (int fd : fds) {
        char c;
        // A non-blocking peek: a byte already waiting means this connection was answered on its
        // head alone.
        if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1) {
            ++statuses[answer_status(fd)];
            ::close(fd);
        } else {
            waiting.push_back(fd);
        }
    }
    const std::string body(size, ' ');
    std::vector<std::thread> senders;
    // The waiting connections send their bodies at once, one thread each, so serve reads them side
    // by side.
    for (int fd : waiting) senders.emplace_back([fd, &body] { send_all(fd, body); });
    for (auto& t : senders) t.join();
    for (int fd : waiting) {
        ++statuses[answer_status(fd)];
        ::close(fd);
    }
    EXPECT_GT(statuses[503], 0) << "no request was turned away";
    EXPECT_GT(statuses[400], 0) << "none got through";  // spaces are not a record
    std::string seen;
    for (auto [status, count] : statuses) seen += fmt::format(" {}: {}", status, count);
    // Every connection must end with 503 or 400; a status of 0 means no answer came.
    EXPECT_EQ(statuses[503] + statuses[400], 200) << "statuses (0: no answer):" << seen;
    // The peak: what serve had before, the budget (two of the largest
    // /inject bodies) and a margin.
    const long peak = corvid::testing::proc_status_kib(serve_.child->pid(), "VmHWM");
    // The bound is in KiB: (64 << 10) + 256 = 65792 per body, so 131584 for two, plus a 49152
    // margin.
    EXPECT_LT(peak, before + 2 * ((64 << 10) + 256) + (48 << 10)) << "before " << before << " KiB";
    // And it still answers.
    EXPECT_EQ(inject(record("b", 1, "client->server", "ping", "1")).status, 200);
}

TEST(ServeLife, EndsWhenTheParentEnds) {
    TempDir dir;
    // A `sleep 30` stands as serve's parent through CRVD_PARENT_PID; killing it must make serve
    // exit within 2.5 s.
    auto parent = common::spawn({"sleep", {"30"}, {}, {}});
    ASSERT_TRUE(parent);
    auto port = free_port();
    auto serve =
        Serve::start(port, (dir / "t.db").string(),
                     {{"CRVD_AUTH_TOKEN", token_a}, {"CRVD_PARENT_PID", std::to_string(parent->child->pid())}});
    ASSERT_TRUE(Serve::wait_line(*serve.events, "listening on", 10s));
    (void)parent->child->kill();
    auto code = Serve::wait_exit(*serve.events, 2500ms);
    EXPECT_TRUE(code.has_value());
    // Kills serve if it stayed up, so it does not outlive the test.
    if (!code) (void)serve.child->kill();
}

TEST(ServeLife, SigtermClosesCleanlyAndABusyPortIsWaitedFor) {
    TempDir dir;
    auto port = free_port();
    auto first = Serve::start(port, (dir / "a.db").string(), {{"CRVD_AUTH_TOKEN", token_a}});
    ASSERT_TRUE(Serve::wait_line(*first.events, "listening on", 10s));
    // The second serve finds the port held, logs "busy" and waits. Once SIGTERM ends the first
    // with exit 0, the second must listen within 6 s and answer under its own token.
    auto second = Serve::start(port, (dir / "b.db").string(), {{"CRVD_AUTH_TOKEN", token_b}});
    ASSERT_TRUE(Serve::wait_line(*second.events, "busy", 5s));
    ::kill(first.child->pid(), SIGTERM);
    EXPECT_EQ(Serve::wait_exit(*first.events, 5s), 0);
    EXPECT_TRUE(Serve::wait_line(*second.events, "listening on", 6s));
    EXPECT_EQ(api(port, "GET", "/sessions", token_b).status, 200);
    (void)second.child->kill();

    // Nobody lets go: a clear line and a non-zero exit.
    auto holder = Serve::start(port, (dir / "c.db").string(), {{"CRVD_AUTH_TOKEN", token_a}});
    ASSERT_TRUE(Serve::wait_line(*holder.events, "listening on", 10s));
    // While the holder keeps the port, the second serve must log both lines and exit with 1.
    auto loser = Serve::start(port, (dir / "d.db").string(), {{"CRVD_AUTH_TOKEN", token_a}});
    EXPECT_TRUE(Serve::wait_line(*loser.events, "cannot listen on 127.0.0.1:" + std::to_string(port), 8s));
    // The line the back end names the port to the user from.
    EXPECT_TRUE(Serve::wait_line(*loser.events,
                                 fmt::format(fmt::runtime(corvid::sidecar_protocol::port_in_use_format), port), 2s));
    EXPECT_EQ(Serve::wait_exit(*loser.events, 2s), 1);
    (void)holder.child->kill();
}

TEST_F(ServeTest, TestPipelinePostsPairs) {
    WsClient feed(port_, "?token=" + token_a);
    // A count of 4 injects 8 records, one request and one response for each pair, and the feed
    // sees them under server_name "test-pipeline".
    auto out = run_one_shot({"test-pipeline", "--ws-port", std::to_string(port_), "--count", "4"});
    EXPECT_EQ(out, json::parse(R"({"ok":true,"injected":8,"pairs":4,"error":null})"));
    EXPECT_TRUE(feed.read_trace([](const json& d) { return d["server_name"] == "test-pipeline"; }));
    EXPECT_EQ(run_one_shot({"get-traces", "--db", db_, "--limit", "300"})["count"], 8);

    auto closed = free_port();
    // A free port where nothing listens: the run fails, and its error names that port.
    auto none = run_one_shot({"test-pipeline", "--ws-port", std::to_string(closed), "--count", "2"});
    EXPECT_FALSE(none["ok"].get<bool>());
    EXPECT_NE(none["error"].get<std::string>().find(std::to_string(closed)), std::string::npos);
}

TEST(OneShot, OutputsAndFlagErrors) {
    TempDir dir;
    // A missing database gives an empty result, and the file is not created.
    auto missing = run_one_shot({"get-traces", "--db", (dir / "none.db").string(), "--limit", "300"});
    EXPECT_EQ(missing, json::parse(R"({"ok":true,"traces":[],"count":0,"error":null})"));
    EXPECT_FALSE(std::filesystem::exists(dir / "none.db"));

    auto path = run_one_shot({"get-sidecar-path"});
    EXPECT_EQ(path["path"], std::filesystem::canonical(SIDECAR_EXE).string());

    // An unknown flag exits 1, with ok false on stdout and the flag named on stderr.
    auto out = common::run_to_completion({SIDECAR_EXE, {"get-traces", "--bogus", "1"}, {}, {}}, 10s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->code, 1);
    EXPECT_FALSE(json::parse(out->stdout_bytes)["ok"].get<bool>());
    EXPECT_NE(out->stderr_bytes.find("--bogus"), std::string::npos);

    // serve with an unknown flag exits non-zero, writes nothing to stdout, and names the flag on
    // stderr.
    auto serve = common::run_to_completion({SIDECAR_EXE, {"serve", "--ws-port", "1", "--what"}, {}, {}}, 10s);
    ASSERT_TRUE(serve);
    EXPECT_NE(serve->code, 0);
    EXPECT_TRUE(serve->stdout_bytes.empty());
    EXPECT_NE(serve->stderr_bytes.find("--what"), std::string::npos);
}

}  // namespace
