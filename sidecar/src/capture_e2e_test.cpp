// Runs the real corvid-sidecar capture verbs between real and scripted MCP
// peers, with a real serve receiving the records.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "common/paths.h"
#include "common/process.h"
#include "common/serve_locator.h"
#include "common/sidecar_protocol.h"
#include "common/testing/deep_json.h"
#include "common/testing/test_http_server.h"
#include "common/testing/test_support.h"
#include "testing/curl_request.h"
#include "testing/e2e_setup.h"
#include "testing/hostile_peer.h"

namespace {

using namespace corvid::sidecar::testing;

bool wait_line(common::EventChannel& events, std::string_view text, std::chrono::milliseconds limit,
               common::ProcessEvent::Kind kind = common::ProcessEvent::Kind::Stderr) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto ev = events.recv_for(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (!ev) return false;
        if (ev->kind == kind && ev->text.find(text) != std::string::npos) return true;
        if (ev->kind == common::ProcessEvent::Kind::Terminated) return false;
    }
    return false;
}

// A real serve on a free port with a store of its own.
struct Serve {
    unsigned short port = free_port();
    std::string db;
    common::Spawned proc;

    std::string capture_secret;

    explicit Serve(std::string db_path, std::string secret = "") : db(std::move(db_path)), capture_secret(secret) {
        start();
    }
    ~Serve() { stop(); }
    void start() {
        std::vector<std::pair<std::string, std::string>> env = {{"CRVD_AUTH_TOKEN", std::string(64, 'a')}};
        if (!capture_secret.empty()) env.emplace_back("CRVD_CAPTURE_SECRET", capture_secret);
        auto s = common::spawn({SIDECAR_EXE, {"serve", "--ws-port", std::to_string(port), "--db", db}, env, {}});
        ASSERT_TRUE(s);
        proc = std::move(*s);
        ASSERT_TRUE(wait_line(*proc.events, "listening on", 10s));
    }
    void stop() {
        if (!proc.child) return;
        (void)proc.child->kill();
        while (auto ev = proc.events->recv_for(5s)) {
            if (ev->kind == common::ProcessEvent::Kind::Terminated) break;
        }
        proc = {};
    }
};

std::vector<json> traces(const std::string& db) {
    auto out = common::run_to_completion({SIDECAR_EXE, {"get-traces", "--db", db, "--limit", "1000"}, {}, {}}, 10s);
    if (!out) return {};
    json j = json::parse(out->stdout_bytes, nullptr, false);
    if (!j.is_object() || !j["traces"].is_array()) return {};
    return j["traces"].get<std::vector<json>>();
}

// Waits until the store holds at least `n` records (and a moment more, so
// that extra ones would show too).
std::vector<json> wait_traces(const std::string& db, size_t n, std::chrono::seconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<json> got;
    while (std::chrono::steady_clock::now() < deadline) {
        got = traces(db);
        if (got.size() >= n) break;
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(300ms);
    return traces(db);
}

json run_client(std::vector<std::string> args) {
    auto out = common::run_to_completion({"node", std::move(args), {}, tests_dir}, 60s);
    if (!out) return json{{"ok", false}, {"error", out.error()}};
    json j = json::parse(out->stdout_bytes, nullptr, false);
    if (j.is_discarded()) return json{{"ok", false}, {"error", out->stdout_bytes + out->stderr_bytes}};
    return j;
}

// serve's conformance report over everything it stored.
json conformance_report(unsigned short port, const std::string& token) {
    auto r = corvid::sidecar::testing::curl_request("GET", fmt::format("http://127.0.0.1:{}/conformance", port),
                                                    {"X-Auth-Token: " + token}, std::nullopt, "");
    return json::parse(r.body, nullptr, false);
}

TEST(StdioRelay, RealClientAndServerWorkAsDirectAndEveryMessageIsRecordedOnce) {
    TempDir dir;
    Serve serve((dir / "t.db").string());
    json direct = run_client({"mcp_client.mjs", "stdio", "node", everything, "stdio"});
    ASSERT_TRUE(direct["ok"].get<bool>()) << direct.dump();
    json relayed =
        run_client({"mcp_client.mjs", "stdio", SIDECAR_EXE, "stdio", "--cmd", "node '" + everything + "' stdio",
                    "--ws-inject", std::to_string(serve.port), "--server-name=everything", "--client=test"});
    ASSERT_TRUE(relayed["ok"].get<bool>()) << relayed.dump();
    EXPECT_EQ(relayed["server"], direct["server"]);
    EXPECT_EQ(relayed["tools"], direct["tools"]);
    EXPECT_EQ(relayed["call"], direct["call"]);

    // initialize + response, initialized, tools/list + response, tools/call
    // + response, and what the server announces on its own.
    auto got = wait_traces(serve.db, 7);
    ASSERT_GE(got.size(), 7u) << json(got).dump();
    std::map<std::string, int> requests, responses;
    for (const auto& r : got) {
        EXPECT_EQ(r["transport"], "stdio");
        EXPECT_EQ(r["server_name"], "everything");
        EXPECT_EQ(r["client"], "test");
        EXPECT_EQ(r["session_id"], got[0]["session_id"]);
        EXPECT_EQ(r["req_id"], nullptr);  // stdio records are never replayable
        if (r["msg_id"].is_null()) {
            EXPECT_EQ(r["method"].get<std::string>().rfind("notifications/", 0), 0u);
        } else if (r["direction"] == "client->server") {
            ++requests[r["msg_id"].get<std::string>()];
        } else {
            ++responses[r["msg_id"].get<std::string>()];
        }
    }
    EXPECT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests, responses);
    EXPECT_EQ(got[0]["method"], "initialize");
    for (const auto& r : got) EXPECT_FALSE(r.contains("_raw")) << r.dump();
    // The real client and server follow the protocol: the session passes.
    json report = conformance_report(serve.port, std::string(64, 'a'));
    EXPECT_EQ(report["passed"], true) << report.dump();
    EXPECT_EQ(report["findings"], json::array()) << report.dump();
    EXPECT_EQ(report["skipped"], 0) << report.dump();
}

TEST(StdioRelay, PassesEveryByteUnchangedBothWaysAndTheExitCode) {
    TempDir dir;
    Serve serve((dir / "t.db").string());
    // JSON-RPC lines among text, binary bytes, a batch and an unfinished line.
    std::string input = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\nnot json\n";
    std::mt19937 rng(7);
    for (int i = 0; i < 200000; ++i) input += static_cast<char>(rng() % 256 == 10 ? 'x' : rng() % 256);
    input +=
        "\n[{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"a\"},{\"jsonrpc\":\"2.0\",\"method\":\"b\"}]\n{\"jsonrpc\":\"2."
        "0\",\"id\":3,";
    corvid::testing::write_file(dir / "in", input);
    std::string script = "tee '" + (dir / "server-got").string() + "'; exit 7";
    std::string cmd = fmt::format("'{}' stdio --cmd \"sh -c \\\"{}\\\"\" --ws-port {} < '{}' > '{}'", SIDECAR_EXE,
                                  script, serve.port, (dir / "in").string(), (dir / "client-got").string());
    auto out = common::run_to_completion({"sh", {"-c", cmd}, {}, {}}, 20s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->code, 7);
    EXPECT_TRUE(corvid::testing::read_file(dir / "server-got") == input);
    EXPECT_TRUE(corvid::testing::read_file(dir / "client-got") == input);
    // Each direction saw the ping and the batch of two; the cut line is not a message.
    auto got = wait_traces(serve.db, 6);
    EXPECT_EQ(got.size(), 6u);
}

// A stdio relay around `cat` (each line comes back as the server's), its
// records to serve at `port`.
auto cat_relay(unsigned short port) {
    return common::spawn({SIDECAR_EXE, {"stdio", "--cmd", "cat", "--ws-inject", std::to_string(port)}, {}, {}});
}

TEST(StdioRelay, KeepsRelayingWhileServeIsDownAndDeliversWhatCameMeanwhileWhenItIsBack) {
    TempDir dir;
    Serve serve((dir / "t.db").string());
    serve.stop();
    auto relay = cat_relay(serve.port);
    ASSERT_TRUE(relay);
    ASSERT_TRUE(relay->child->write_stdin("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"while-down\"}\n"));
    EXPECT_TRUE(wait_line(*relay->events, "\"while-down\"", 5s, common::ProcessEvent::Kind::Stdout));
    serve.start();
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(relay->child->write_stdin("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"kept\"}\n"));
    EXPECT_TRUE(wait_line(*relay->events, "\"kept\"", 5s, common::ProcessEvent::Kind::Stdout));
    // Each both ways (cat echoes them): what came while serve was down
    // waited for it.
    auto got = wait_traces(serve.db, 4);
    int kept = 0, waited = 0;
    for (const auto& r : got) {
        kept += r["method"] == "kept";
        waited += r["method"] == "while-down";
    }
    EXPECT_EQ(kept, 2);
    EXPECT_EQ(waited, 2);
    EXPECT_EQ(got.size(), 4u);
    relay->child->close_stdin();
    bool ended = false;
    for (auto ev = relay->events->recv_for(5s); ev; ev = relay->events->recv_for(5s)) {
        if (ev->kind == common::ProcessEvent::Kind::Terminated) {
            ended = true;
            EXPECT_EQ(ev->code, 0);
            break;
        }
    }
    EXPECT_TRUE(ended);
}

TEST(StdioRelay, ALineCutAcrossReadsIsRecordedOnceAndReachesServeWhileTheRelayIsIdle) {
    TempDir dir;
    Serve serve((dir / "t.db").string());
    auto relay = cat_relay(serve.port);
    ASSERT_TRUE(relay);
    // A burst, then a line in two writes far enough apart to be read, and
    // recorded, in separate rounds; then nothing more.
    std::string burst;
    for (int i = 0; i < 300; ++i) burst += fmt::format("{{\"jsonrpc\":\"2.0\",\"id\":{},\"method\":\"burst\"}}\n", i);
    ASSERT_TRUE(relay->child->write_stdin(burst));
    ASSERT_TRUE(relay->child->write_stdin("{\"jsonrpc\":\"2.0\",\"id\":\"cut\",\"me"));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(relay->child->write_stdin("thod\":\"split\"}\n"));
    EXPECT_TRUE(wait_line(*relay->events, "\"split\"", 5s, common::ProcessEvent::Kind::Stdout));
    // Both directions (cat echoes): 600 burst records and the cut line once each.
    auto got = wait_traces(serve.db, 602);
    int burst_records = 0, split = 0;
    for (const auto& r : got) {
        burst_records += r["method"] == "burst";
        if (r["method"] == "split") {
            ++split;
            EXPECT_EQ(r["msg_id"], "cut");
        }
    }
    EXPECT_EQ(burst_records, 600);
    EXPECT_EQ(split, 2);
    relay->child->close_stdin();
    for (auto ev = relay->events->recv_for(5s); ev; ev = relay->events->recv_for(5s)) {
        if (ev->kind == common::ProcessEvent::Kind::Terminated) break;
    }
}

// A serve that takes every post, but each more slowly than the relay's
// grace at its end: the relay still delivers every record before it exits,
// and tells of no drop.
TEST(StdioRelay, AtItsEndDeliversEveryRecordToAServeThatIsSlowButTakesThem) {
    corvid::testing::TestHttpServer slow([](const corvid::testing::RecordedRequest&) {
        auto r = corvid::testing::reply(200, R"({"ok":true})");
        r.delay = 1500ms;
        return r;
    });
    auto relay =
        common::spawn({SIDECAR_EXE, {"stdio", "--cmd", "cat", "--ws-inject", std::to_string(slow.port())}, {}, {}});
    ASSERT_TRUE(relay);
    // 2,000 records (cat echoes each line): four posts' worth and more.
    std::string burst;
    for (int i = 0; i < 1000; ++i) burst += fmt::format("{{\"jsonrpc\":\"2.0\",\"id\":{},\"method\":\"slow\"}}\n", i);
    std::thread writer([&] {
        (void)relay->child->write_stdin(burst);
        relay->child->close_stdin();
    });
    std::string err;
    std::optional<int> code;
    while (auto ev = relay->events->recv_for(60s)) {
        if (ev->kind == common::ProcessEvent::Kind::Stderr) err += ev->text + "\n";
        if (ev->kind == common::ProcessEvent::Kind::Terminated) {
            code = ev->code;
            break;
        }
    }
    writer.join();
    EXPECT_EQ(code, 0);
    std::size_t taken = 0;
    for (const auto& r : slow.requests()) {
        json body = json::parse(r.body, nullptr, false);
        if (r.target == "/inject" && body.is_object() && body["traces"].is_array()) taken += body["traces"].size();
    }
    EXPECT_EQ(taken, 2000u) << err;
    EXPECT_EQ(err.find("dropped"), std::string::npos) << err;
}

// A spawned process ended with the fixture, and the stdout line it printed first.
struct Running {
    common::Spawned proc;
    std::string first_line;
    ~Running() { stop(); }
    void stop() {
        if (!proc.child) return;
        (void)proc.child->kill();
        while (auto ev = proc.events->recv_for(5s)) {
            if (ev->kind == common::ProcessEvent::Kind::Terminated) break;
        }
        proc = {};
    }
};

std::unique_ptr<Running> start_node(std::vector<std::string> args,
                                    std::vector<std::pair<std::string, std::string>> env = {}) {
    auto r = std::make_unique<Running>();
    auto s = common::spawn({"node", std::move(args), std::move(env), tests_dir});
    EXPECT_TRUE(s);
    if (!s) return r;
    r->proc = std::move(*s);
    while (auto ev = r->proc.events->recv_for(10s)) {
        if (ev->kind == common::ProcessEvent::Kind::Stdout) {
            r->first_line = ev->text;
            break;
        }
        if (ev->kind == common::ProcessEvent::Kind::Stderr && ev->text.find("listening") != std::string::npos) break;
        if (ev->kind == common::ProcessEvent::Kind::Terminated) break;
    }
    return r;
}

std::unique_ptr<Running> start_proxy(std::vector<std::string> args,
                                     std::vector<std::pair<std::string, std::string>> env = {}) {
    auto r = std::make_unique<Running>();
    args.insert(args.begin(), "http");
    auto s = common::spawn({SIDECAR_EXE, std::move(args), std::move(env), {}});
    EXPECT_TRUE(s);
    if (!s) return r;
    r->proc = std::move(*s);
    EXPECT_TRUE(wait_line(*r->proc.events, "proxying", 10s));
    return r;
}

using corvid::sidecar::testing::Reply;

// One request; with `until`, the answer is read only until that text arrives.
Reply request(const std::string& method, const std::string& url, std::vector<std::string> headers,
              std::optional<std::string> body = std::nullopt, std::string until = "") {
    return corvid::sidecar::testing::curl_request(method, url, headers, body, until);
}

std::string rpc(int id, const std::string& method) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", json::object()}}.dump();
}

TEST(HttpProxy, PassesEndToEndHeadersBothWaysAndFilesTheInitializeUnderTheAssignedSession) {
    TempDir dir;
    Serve serve((dir / "t.db").string());
    auto up = start_node({"fake_upstream.mjs"});
    ASSERT_FALSE(up->first_line.empty());
    const unsigned short port = free_port();
    auto proxy =
        start_proxy({"--upstream", "http://127.0.0.1:" + up->first_line + "/mcp?key=k1", "--port", std::to_string(port),
                     "--ws-inject", std::to_string(serve.port), "--server-name=fake", "--client=test"});
    const std::string base = fmt::format("http://127.0.0.1:{}", port);
    std::vector<std::string> sent = {"Content-Type: application/json",
                                     "Authorization: Bearer secret-1",
                                     "MCP-Protocol-Version: 2025-06-18",
                                     "Cookie: c=2",
                                     "X-Api-Key: key-2",
                                     "Last-Event-ID: 5",
                                     "Accept: application/json, text/event-stream"};
    auto init = request("POST", base + "/mcp", sent, rpc(1, "initialize"));
    ASSERT_EQ(init.status, 200) << init.body;
    json got = json::parse(init.body)["result"];
    EXPECT_EQ(got["url"], "/mcp?key=k1");  // the upstream's query, cut from the client's URL, comes back
    EXPECT_EQ(got["headers"]["host"], "127.0.0.1:" + up->first_line);
    for (const char* h : {"authorization", "mcp-protocol-version", "cookie", "x-api-key", "last-event-id", "accept"}) {
        EXPECT_TRUE(got["headers"].contains(h)) << h;
    }
    EXPECT_EQ(got["headers"]["authorization"], "Bearer secret-1");
    EXPECT_EQ(init.headers["mcp-session-id"], "sess-assigned");
    EXPECT_EQ(init.headers["www-authenticate"], "Bearer realm=\"test\"");
    EXPECT_EQ(init.headers["x-server-key"], "server-key-1");
    EXPECT_EQ(init.headers["set-cookie"], "a=1; Path=/");

    sent.push_back("Mcp-Session-Id: sess-assigned");
    auto note = request("POST", base + "/mcp", sent, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(note.status, 202);
    auto list = request("POST", base + "/mcp", sent, rpc(2, "tools/list"));
    EXPECT_EQ(list.status, 200);
    // One upstream connection serves the requests that follow each other.
    EXPECT_EQ(json::parse(list.body)["result"]["from_port"], got["from_port"]) << list.body;

    // The upstream closes a connection left idle (node takes up to a second
    // more than its limit); the next request gets a new one.
    std::this_thread::sleep_for(2000ms);
    auto again = request("POST", base + "/mcp", sent, rpc(3, "tools/list"));
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_NE(json::parse(again.body)["result"]["from_port"], got["from_port"]);

    auto records = wait_traces(serve.db, 7);
    ASSERT_EQ(records.size(), 7u) << json(records).dump();
    for (const auto& r : records) {
        EXPECT_EQ(r["session_id"], "sess-assigned") << r.dump();
        EXPECT_EQ(r["transport"], "http");
        EXPECT_EQ(r["server_name"], "fake");
        // What a replay needs never reaches the store.
        EXPECT_FALSE(r.contains("_replay"));
    }
    EXPECT_EQ(records[0]["method"], "initialize");
    EXPECT_EQ(records[1]["direction"], "server->client");
    EXPECT_EQ(records[1]["msg_id"], "1");
    EXPECT_EQ(records.back()["msg_id"], "3");
}

// Sends `raw` to 127.0.0.1:port and returns what comes back until the peer
// closes (or 5 s pass).
std::string raw_exchange(unsigned short port, const std::string& raw) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    boost::system::error_code ec;
    sock.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return "";
    timeval tv{5, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    asio::write(sock, asio::buffer(raw), ec);
    std::string got;
    char buf[4096];
    for (;;) {
        auto n = sock.read_some(asio::buffer(buf), ec);
        if (ec) break;
        got.append(buf, n);
    }
    return got;
}

int status_of(const std::string& answer) {
    return answer.size() > 12 && answer.starts_with("HTTP/1.1 ") ? std::stoi(answer.substr(9, 3)) : 0;
}

TEST(HttpProxy, OnlyThisProxysHostLoopbackOrNoOriginAndTargetsHereGetThrough) {
    TempDir dir;
    Serve serve((dir / "t.db").string());
    std::mutex m;
    std::vector<corvid::testing::RecordedRequest> seen;
    corvid::testing::TestHttpServer upstream([&](const corvid::testing::RecordedRequest& r) {
        std::lock_guard lock(m);
        seen.push_back(r);
        return corvid::testing::reply(200, R"({"jsonrpc":"2.0","id":1,"result":{}})");
    });
    const unsigned short port = free_port();
    auto proxy = start_proxy({"--upstream", fmt::format("http://127.0.0.1:{}/mcp", upstream.port()), "--port",
                              std::to_string(port), "--ws-inject", std::to_string(serve.port)});
    const std::string body = rpc(1, "tools/call");
    const std::string here = fmt::format("127.0.0.1:{}", port);
    auto post = [&](const std::string& target, const std::string& host, const std::string& origin) {
        std::string req = fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: text/plain\r\n", target, host);
        if (!origin.empty()) req += "Origin: " + origin + "\r\n";
        return req + fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n{}", body.size(), body);
    };
    struct Case {
        const char* what;
        std::string request;
        int status;
        std::string origin;  // as the upstream must get it, when forwarded
    };
    const Case cases[] = {
        {"a foreign page's simple POST", post("/mcp", here, "https://evil.example"), 403, ""},
        {"a page on a name rebound to us", post("/mcp", fmt::format("rebind.evil.example:{}", port), ""), 403, ""},
        {"another port in Host", post("/mcp", fmt::format("127.0.0.1:{}", port + 1), ""), 403, ""},
        {"the null origin", post("/mcp", here, "null"), 403, ""},
        {"a target that is not a path", post("@127.0.0.1:18831/x", here, ""), 400, ""},
        {"an absolute target elsewhere", post("http://127.0.0.1:18831/x", here, ""), 400, ""},
        {"no Origin (a local program)", post("/mcp", here, ""), 200, ""},
        {"a loopback page", post("/mcp", fmt::format("localhost:{}", port), "http://localhost:5173"), 200,
         "http://localhost:5173"},
        {"the app's page", post("/mcp", here, "corvid://localhost"), 200, "corvid://localhost"},
        {"an absolute target naming the proxy", post(fmt::format("http://{}/mcp", here), here, ""), 200, ""},
        // A body over 64 MiB is refused before any of it is read.
        {"a Content-Length over 64 MiB",
         fmt::format("POST /mcp HTTP/1.1\r\nHost: {}\r\nContent-Length: {}\r\n\r\n", here, (64u << 20) + 1), 413, ""},
        {"a chunk over 64 MiB",
         fmt::format("POST /mcp HTTP/1.1\r\nHost: {}\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n", here,
                     (64u << 20) + 1),
         413, ""},
    };
    size_t forwarded = 0;
    for (const auto& c : cases) {
        auto answer = raw_exchange(port, c.request);
        EXPECT_EQ(status_of(answer), c.status) << c.what << ": " << answer;
        std::lock_guard lock(m);
        if (c.status != 200) {
            EXPECT_EQ(seen.size(), forwarded) << c.what << " reached the upstream";
            continue;
        }
        ASSERT_EQ(seen.size(), ++forwarded) << c.what;
        EXPECT_EQ(seen.back().target, "/mcp") << c.what;
        EXPECT_EQ(seen.back().header("origin"), c.origin) << c.what;
        EXPECT_EQ(seen.back().header("host"), fmt::format("127.0.0.1:{}", upstream.port()));
    }
    // Only the forwarded requests are recorded (the upstream's answers here
    // are not JSON-typed, so they are not).
    wait_traces(serve.db, forwarded);
    std::this_thread::sleep_for(300ms);
    size_t requests = 0;
    for (const auto& r : traces(serve.db)) requests += r["direction"] == "client->server";
    EXPECT_EQ(requests, forwarded) << json(traces(serve.db)).dump();
}

TEST(HttpProxy, HalfSentRequestsDoNotKeepOthersOut) {
    corvid::testing::TestHttpServer upstream(
        [](const corvid::testing::RecordedRequest&) { return corvid::testing::reply(200, "{}"); });
    const unsigned short port = free_port();
    auto proxy = start_proxy({"--upstream", fmt::format("http://127.0.0.1:{}/mcp", upstream.port()), "--port",
                              std::to_string(port), "--ws-inject", "1"});
    namespace asio = boost::asio;
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> held;
    for (int i = 0; i < 2000; ++i) {
        asio::ip::tcp::socket sock(io);
        boost::system::error_code ec;
        sock.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (ec) continue;
        asio::write(sock, asio::buffer(std::string_view("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad")), ec);
        held.push_back(std::move(sock));
    }
    EXPECT_EQ(held.size(), 2000u);
    std::this_thread::sleep_for(200ms);
    const auto start = std::chrono::steady_clock::now();
    auto res = request("POST", fmt::format("http://127.0.0.1:{}/mcp", port), {"Content-Type: application/json"},
                       rpc(1, "tools/list"));
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// How many TCP connections of this host, in /proc/net/tcp and tcp6, have
// `port` as their own end (`own_end`) or as their other end, and are in one
// of `states` (as the tables write them: "01" established, "08" close-wait).
size_t connections_at(unsigned short port, bool own_end, std::initializer_list<std::string_view> states) {
    size_t n = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const std::string& end = own_end ? local : remote;
            auto colon = end.rfind(':');
            if (colon == std::string::npos) continue;
            if (std::stoul(end.substr(colon + 1), nullptr, 16) != port) continue;
            if (std::find(states.begin(), states.end(), state) != states.end()) ++n;
        }
    }
    return n;
}

TEST(HttpProxy, ClientsThatHangUpOnTheirEventStreamGiveBackTheirConnectionsAndShare) {
    TempDir dir;
    Serve serve((dir / "t.db").string());
    const unsigned short up_port = free_port();
    auto up = start_node({everything, "streamableHttp"}, {{"PORT", std::to_string(up_port)}});
    const unsigned short port = free_port();
    auto proxy = start_proxy({"--upstream", fmt::format("http://127.0.0.1:{}/mcp", up_port), "--port",
                              std::to_string(port), "--ws-inject", std::to_string(serve.port)});
    const std::string url = fmt::format("http://127.0.0.1:{}/mcp", port);
    // One after the other, each leaving its event stream open at the server.
    for (int i = 0; i < 20; ++i) {
        json gone = run_client({"stream_and_exit.mjs", url, "5"});
        ASSERT_TRUE(gone["ok"].get<bool>()) << "client " << i << ": " << gone.dump();
    }
    json last = run_client({"mcp_client.mjs", "http", url});
    ASSERT_TRUE(last["ok"].get<bool>()) << last.dump();
    // Nothing is left of them: no client connection at the proxy, open or
    // half-closed, and no open connection to the upstream (an idle one that
    // the proxy keeps is closed by the server within seconds).
    auto deadline = std::chrono::steady_clock::now() + 60s;
    size_t at_proxy = 0, to_upstream = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        at_proxy = connections_at(port, true, {"01", "08"});
        to_upstream = connections_at(up_port, true, {"01"});
        if (at_proxy == 0 && to_upstream == 0) break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(at_proxy, 0u);
    EXPECT_EQ(to_upstream, 0u);
}

TEST(HttpProxy, CredentialsOfTheUpstreamUrlStayOffTheCommandLineAndStillReachTheUpstream) {
    std::mutex m;
    std::vector<corvid::testing::RecordedRequest> seen;
    corvid::testing::TestHttpServer upstream([&](const corvid::testing::RecordedRequest& r) {
        std::lock_guard lock(m);
        seen.push_back(r);
        return corvid::testing::reply(200, "{}");
    });
    const unsigned short port = free_port();
    // As the back end starts it: the bare URL on the line, the whole in the environment.
    const std::string bare = fmt::format("http://127.0.0.1:{}/mcp", upstream.port());
    const std::string whole = fmt::format("http://u:pw-secret-1@127.0.0.1:{}/mcp?key=key-secret-2", upstream.port());
    auto proxy = start_proxy({"--upstream", bare, "--port", std::to_string(port), "--ws-inject", "1"},
                             {{"CRVD_UPSTREAM_URL", whole}});
    std::ifstream cmdline(fmt::format("/proc/{}/cmdline", proxy->proc.child->pid()));
    std::string line((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    EXPECT_NE(line.find(bare), std::string::npos);
    EXPECT_EQ(line.find("pw-secret-1"), std::string::npos);
    EXPECT_EQ(line.find("key-secret-2"), std::string::npos);
    auto res = request("POST", fmt::format("http://127.0.0.1:{}/mcp", port), {"Content-Type: application/json"},
                       rpc(1, "tools/list"));
    EXPECT_EQ(res.status, 200) << res.body;
    std::lock_guard lock(m);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/mcp?key=key-secret-2");
}

TEST(HttpProxy, StreamsEventsAsTheyComeAndPointsTheEndpointAtTheProxy) {
    TempDir dir;
    Serve serve((dir / "t.db").string());
    auto up = start_node({"fake_upstream.mjs"});
    const unsigned short port = free_port();
    auto proxy = start_proxy({"--upstream", "http://127.0.0.1:" + up->first_line, "--port", std::to_string(port),
                              "--ws-inject", std::to_string(serve.port)});
    const std::string base = fmt::format("http://127.0.0.1:{}", port);
    // The upstream holds the stream open for 20 s after its first two events.
    auto events = request("GET", base + "/events", {"Accept: text/event-stream"}, std::nullopt, "notifications/first");
    EXPECT_LT(events.seconds, 10.0);
    EXPECT_NE(events.body.find(fmt::format("event: endpoint\ndata: {}/messages?sessionId=abc\n\n", base)),
              std::string::npos)
        << events.body;
    EXPECT_EQ(events.headers["content-type"], "text/event-stream");

    auto answer = request("POST", base + "/sse-answer", {"Content-Type: application/json"}, rpc(9, "tools/call"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find("\"id\":9"), std::string::npos);

    auto records = wait_traces(serve.db, 4);
    ASSERT_EQ(records.size(), 4u) << json(records).dump();
    std::map<std::string, std::string> transport_of;
    for (const auto& r : records) {
        transport_of[r["method"].is_null() ? "answer " + r["msg_id"].get<std::string>()
                                           : r["method"].get<std::string>()] = r["transport"];
    }
    EXPECT_EQ(transport_of["notifications/first"], "sse");
    EXPECT_EQ(transport_of["notifications/progress"], "sse");
    EXPECT_EQ(transport_of["answer 9"], "sse");
    EXPECT_EQ(transport_of["tools/call"], "http");
}

TEST(HttpProxy, AnInterceptToldThatServeMovedKeepsItsRecordsUntilTheNewServeIsUpAndSendsThemThere) {
    TempDir dir;
    corvid::testing::TestHttpServer upstream([](const corvid::testing::RecordedRequest&) {
        return corvid::testing::reply(200, R"({"jsonrpc":"2.0","id":1,"result":{}})");
    });
    Serve old_serve((dir / "old.db").string());
    Serve new_serve((dir / "new.db").string());
    new_serve.stop();  // its port is known; it starts later
    const unsigned short port = free_port();
    auto proxy = start_proxy({"--upstream", fmt::format("http://127.0.0.1:{}/mcp", upstream.port()), "--port",
                              std::to_string(port), "--ws-inject", std::to_string(old_serve.port)});
    const std::string url = fmt::format("http://127.0.0.1:{}/mcp", port);
    auto send = [&](int id, const std::string& method) {
        EXPECT_EQ(request("POST", url, {"Content-Type: application/json"}, rpc(id, method)).status, 200) << method;
    };
    auto methods_in = [](const std::string& db) {
        std::multiset<std::string> out;
        for (const auto& r : traces(db))
            if (r["direction"] == "client->server") out.insert(r["method"].get<std::string>());
        return out;
    };
    send(1, "before");
    wait_traces(old_serve.db, 1);

    // The back end stops serve and tells the intercept where the new one
    // will be; what comes meanwhile waits for it.
    old_serve.stop();
    ASSERT_TRUE(proxy->proc.child->write_stdin("no port here\n"));
    ASSERT_TRUE(wait_line(*proxy->proc.events, "ignoring a line on standard input", 10s));
    ASSERT_TRUE(proxy->proc.child->write_stdin(fmt::format("ws-inject {}\n", new_serve.port)));
    send(2, "between");
    ASSERT_TRUE(wait_line(
        *proxy->proc.events,
        fmt::format("serve moved to 127.0.0.1:{}; records wait until it proves it is ours", new_serve.port), 10s));
    std::this_thread::sleep_for(1500ms);  // a retry or more while nothing listens there
    new_serve.start();
    send(3, "after");
    wait_traces(new_serve.db, 2);
    EXPECT_EQ(methods_in(new_serve.db), (std::multiset<std::string>{"between", "after"}));
    EXPECT_EQ(methods_in(old_serve.db), (std::multiset<std::string>{"before"}));
    EXPECT_TRUE(wait_line(*proxy->proc.events,
                          fmt::format("serve on 127.0.0.1:{} proved it is ours; sending records", new_serve.port),
                          10s));

    // A serve that restarts on its port gets what came while it was down.
    new_serve.stop();
    send(4, "while-down");
    std::this_thread::sleep_for(1500ms);
    new_serve.start();
    wait_traces(new_serve.db, 3);
    EXPECT_EQ(methods_in(new_serve.db), (std::multiset<std::string>{"between", "after", "while-down"}));
}

TEST(HttpProxy, ProxyModeServesTheFeedForARealClientAndEndsWithItsStandardInput) {
    TempDir dir;
    const unsigned short up_port = free_port();
    auto up = start_node({everything, "streamableHttp"}, {{"PORT", std::to_string(up_port)}});
    const std::string up_url = fmt::format("http://127.0.0.1:{}/mcp", up_port);
    json direct = run_client({"mcp_client.mjs", "http", up_url});
    ASSERT_TRUE(direct["ok"].get<bool>()) << direct.dump();

    const unsigned short port = free_port(), ws = free_port();
    const std::string db = (dir / "proxy.db").string();
    auto proxy =
        start_proxy({"--upstream", up_url, "--port", std::to_string(port), "--ws-port", std::to_string(ws), "--db", db},
                    {{"CRVD_AUTH_TOKEN", std::string(64, 'c')}});
    json relayed = run_client({"mcp_client.mjs", "http", fmt::format("http://127.0.0.1:{}/mcp", port)});
    ASSERT_TRUE(relayed["ok"].get<bool>()) << relayed.dump();
    EXPECT_EQ(relayed["tools"], direct["tools"]);
    EXPECT_EQ(relayed["call"], direct["call"]);

    auto records = wait_traces(db, 7);
    ASSERT_GE(records.size(), 7u);
    std::map<std::string, int> requests, responses;
    for (const auto& r : records) {
        EXPECT_EQ(r["session_id"], relayed["session_id"]) << r.dump();
        if (r["msg_id"].is_null()) continue;
        if (r["direction"] == "client->server") {
            ++requests[r["msg_id"].get<std::string>()];
            EXPECT_TRUE(r["req_id"].is_number()) << r.dump();  // captured requests can be replayed
        } else {
            ++responses[r["msg_id"].get<std::string>()];
        }
    }
    EXPECT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests, responses);
    json report = conformance_report(ws, std::string(64, 'c'));
    EXPECT_EQ(report["passed"], true) << report.dump();
    EXPECT_EQ(report["error_count"], 0) << report.dump();
    EXPECT_EQ(report["skipped"], 0) << report.dump();

    // The feed takes the token it was given, and no other.
    std::vector<std::string> upgrade = {"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
    EXPECT_EQ(request("GET", fmt::format("http://127.0.0.1:{}/ws?token=wrong", ws), upgrade).status, 403);
    EXPECT_EQ(request("GET", fmt::format("http://127.0.0.1:{}/sessions", ws), {"X-Auth-Token: " + std::string(64, 'c')})
                  .status,
              200);

    proxy->proc.child->close_stdin();
    std::optional<int> code;
    while (auto ev = proxy->proc.events->recv_for(3s)) {
        if (ev->kind == common::ProcessEvent::Kind::Terminated) {
            code = ev->code;
            break;
        }
    }
    EXPECT_EQ(code, 0);
    proxy->proc = {};
}

TEST(HttpProxy, ATakenPortIsRetriedThenRefusedWithANonZeroExit) {
    TempDir dir;
    Serve serve((dir / "t.db").string());
    auto out = common::run_to_completion(
        {SIDECAR_EXE,
         {"http", "--upstream", "http://127.0.0.1:9/", "--port", std::to_string(serve.port), "--ws-inject", "1"},
         {},
         {}},
        15s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->code, 1);
    EXPECT_NE(out->stderr_bytes.find(fmt::format("cannot listen on 127.0.0.1:{}", serve.port)), std::string::npos);
}

// The live feed of a serve (or a proxy standing in for it), read on a thread.
class Feed {
public:
    Feed(unsigned short port, const std::string& token) : ws_(ioc_) {
        namespace asio = boost::asio;
        // A proxy's own serve listens once it has checked its store, which
        // may be after the proxy does.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!corvid::testing::loopback_accepts(port) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        asio::ip::tcp::resolver resolver(ioc_);
        asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
        ws_.handshake(fmt::format("127.0.0.1:{}", port), "/ws?token=" + token);
        thread_ = std::thread([this] {
            for (;;) {
                boost::beast::flat_buffer b;
                boost::beast::error_code ec;
                ws_.read(b, ec);
                if (ec) return;
                std::lock_guard lock(mutex_);
                frames_.push_back(json::parse(boost::beast::buffers_to_string(b.data()), nullptr, false));
            }
        });
    }
    ~Feed() {
        boost::beast::error_code ec;
        ws_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        ws_.next_layer().close(ec);
        thread_.join();
    }
    // The first frame of `type` whose data has `trace_id` equal to `id`.
    std::optional<json> wait_replay(std::int64_t id) {
        auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex_);
                for (const auto& f : frames_) {
                    if (f["type"] == "replay_result" && f["data"]["trace_id"] == id) return f["data"];
                }
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

private:
    boost::asio::io_context ioc_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<json> frames_;
};

TEST(Replay, ResendsACapturedRequestWithItsCredentialsWhichNeverReachTheStore) {
    TempDir dir;
    auto up = start_node({"fake_upstream.mjs"});
    const unsigned short port = free_port(), ws = free_port();
    const std::string db = (dir / "proxy.db").string();
    const std::string token(64, 'd');
    auto proxy = start_proxy({"--upstream", "http://127.0.0.1:" + up->first_line + "/mcp", "--port",
                              std::to_string(port), "--ws-port", std::to_string(ws), "--db", db},
                             {{"CRVD_AUTH_TOKEN", token}});
    Feed feed(ws, token);
    auto call = request("POST", fmt::format("http://127.0.0.1:{}/mcp", port),
                        {"Content-Type: application/json", "Authorization: Bearer secret-1"}, rpc(4, "tools/call"));
    ASSERT_EQ(call.status, 200);
    // A record that came in through /inject, like every stdio one, is not replayable.
    auto injected = request("POST", fmt::format("http://127.0.0.1:{}/inject", ws), {"Content-Type: application/json"},
                            json{{"data",
                                  {{"session_id", "s"},
                                   {"direction", "client->server"},
                                   {"transport", "stdio"},
                                   {"method", "tools/call"},
                                   {"msg_id", "1"}}}}
                                .dump());
    ASSERT_EQ(injected.status, 200) << injected.body;
    auto records = wait_traces(db, 3);
    ASSERT_EQ(records.size(), 3u);
    // (The fake upstream's answer echoes the headers; the request's record holds none.)
    EXPECT_EQ(records[0].dump().find("secret-1"), std::string::npos);
    ASSERT_TRUE(records[0]["req_id"].is_number_integer());
    const std::int64_t replayable = records[0]["req_id"].get<std::int64_t>();
    const std::vector<std::string> auth = {"X-Auth-Token: " + token, "Content-Type: application/json"};
    const std::string api = fmt::format("http://127.0.0.1:{}/replay", ws);

    auto replay = request("POST", api, auth, json{{"trace_id", replayable}}.dump());
    EXPECT_EQ(replay.status, 202) << replay.body;
    auto result = feed.wait_replay(replayable);
    ASSERT_TRUE(result);
    EXPECT_TRUE((*result)["latency_ms"].is_number());
    EXPECT_EQ((*result)["error_json"], nullptr);
    json answered = json::parse((*result)["result_json"].get<std::string>());
    EXPECT_EQ(answered["headers"]["authorization"], "Bearer secret-1");

    // The answer (stored right after its request), like any record that is
    // not a captured HTTP request, is not replayable.
    const std::int64_t not_replayable = replayable + 1;
    auto refused = request("POST", api, auth, json{{"trace_id", not_replayable}}.dump());
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(refused.body.find("cannot be replayed"), std::string::npos) << refused.body;
    auto frame = feed.wait_replay(not_replayable);
    ASSERT_TRUE(frame);
    EXPECT_NE((*frame)["error_json"], nullptr);
    EXPECT_EQ(request("POST", api, auth, json{{"trace_id", 999999}}.dump()).status, 404);

    // After a restart the credentials are gone, and the replay says so.
    proxy->stop();
    Serve serve(db);
    auto gone = request("POST", fmt::format("http://127.0.0.1:{}/replay", serve.port),
                        {"X-Auth-Token: " + std::string(64, 'a'), "Content-Type: application/json"},
                        json{{"trace_id", replayable}}.dump());
    EXPECT_EQ(gone.status, 410);
    EXPECT_NE(gone.body.find("capture the request again"), std::string::npos) << gone.body;
}

// Runs the stdio relay over `cat` with these lines on its standard input.
common::Output relay_lines(const TempDir& dir, int lines, std::vector<std::string> flags,
                           std::vector<std::pair<std::string, std::string>> env = {}) {
    std::string input;
    for (int i = 0; i < lines; ++i) input += rpc(i, "tools/call") + "\n";
    corvid::testing::write_file(dir / "in", input);
    std::string cmd = fmt::format("exec '{}' stdio --cmd cat", SIDECAR_EXE);
    for (auto& f : flags) cmd += " '" + f + "'";
    cmd += fmt::format(" < '{}' > /dev/null", (dir / "in").string());
    auto out = common::run_to_completion({"sh", {"-c", cmd}, std::move(env), {}}, 30s);
    EXPECT_TRUE(out);
    return out ? *out : common::Output{};
}

TEST(AggregatorRelay, PostsBatchesWithTheKeyAndTellsFailuresOnce) {
    TempDir dir;
    corvid::testing::TestHttpServer ingest(
        [](const corvid::testing::RecordedRequest&) { return corvid::testing::reply(200, "{}"); });
    const std::string url = fmt::format("http://127.0.0.1:{}/team/", ingest.port());
    relay_lines(dir, 3, {"--relay-url", url, "--server-name=fs"}, {{"CRVD_RELAY_API_KEY", "env-key"}});
    size_t relayed = 0;
    for (const auto& r : ingest.requests()) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/team/api/traces");
        EXPECT_EQ(r.header("x-api-key"), "env-key");
        json body = json::parse(r.body);
        for (const auto& t : body["traces"]) {
            EXPECT_EQ(t["server_name"], "fs");
            EXPECT_EQ(t["transport"], "stdio");
            ++relayed;
        }
    }
    EXPECT_EQ(relayed, 6u);  // each line both ways

    // The flag's key wins over the environment's.
    corvid::testing::TestHttpServer ingest2(
        [](const corvid::testing::RecordedRequest&) { return corvid::testing::reply(200); });
    relay_lines(dir, 1,
                {"--relay-url", fmt::format("http://127.0.0.1:{}", ingest2.port()), "--relay-api-key", "flag-key"},
                {{"CRVD_RELAY_API_KEY", "env-key"}});
    ASSERT_FALSE(ingest2.requests().empty());
    EXPECT_EQ(ingest2.requests()[0].header("x-api-key"), "flag-key");

    // A failing aggregator costs one line on standard error, and a count.
    corvid::testing::TestHttpServer broken(
        [](const corvid::testing::RecordedRequest&) { return corvid::testing::reply(500); });
    auto out = relay_lines(dir, 200, {"--relay-url", fmt::format("http://127.0.0.1:{}", broken.port())});
    size_t lines = 0;
    for (size_t p = 0; (p = out.stderr_bytes.find("cannot deliver", p)) != std::string::npos; ++p) ++lines;
    EXPECT_EQ(lines, 1u) << out.stderr_bytes;
    EXPECT_NE(out.stderr_bytes.find("dropped"), std::string::npos) << out.stderr_bytes;
    EXPECT_EQ(out.code, 0);
}

TEST(StdioRelay, WithTheStoreAndServeOnItBothEachMessageIsStoredOnce) {
    TempDir dir;
    Serve serve((dir / "t.db").string());
    relay_lines(dir, 3, {"--db", serve.db, "--ws-inject", std::to_string(serve.port)});
    auto got = wait_traces(serve.db, 6);
    EXPECT_EQ(got.size(), 6u);
    // With serve down, the store still gets them all.
    serve.stop();
    relay_lines(dir, 2, {"--db", serve.db, "--ws-inject", std::to_string(serve.port)});
    auto all = traces(serve.db);
    EXPECT_EQ(all.size(), 10u) << json(all).dump();
}

TEST(StdioRelay, PassesSigtermOnAndEndsWithTheServersExitCode) {
    auto relay =
        common::spawn({SIDECAR_EXE,
                       {"stdio", "--cmd", R"(sh -c "trap 'exit 3' TERM; echo ready; while :; do sleep 0.05; done")",
                        "--ws-inject", "1"},
                       {},
                       {}});
    ASSERT_TRUE(relay);
    ASSERT_TRUE(wait_line(*relay->events, "ready", 5s, common::ProcessEvent::Kind::Stdout));
    ASSERT_EQ(::kill(relay->child->pid(), SIGTERM), 0);
    std::optional<int> code;
    while (auto ev = relay->events->recv_for(5s)) {
        if (ev->kind == common::ProcessEvent::Kind::Terminated) {
            code = ev->code;
            break;
        }
    }
    EXPECT_EQ(code, 3);
}

// Whether the process is gone (or a zombie nobody has reaped yet).
bool process_gone(pid_t pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A server that leaves a child behind holding its pipes, while our own
// input stays open as an AI client's does: the relay ends with the server,
// not 30 s later with the child, with the server's exit code; SIGTERM goes
// to the server's process group.
TEST(StdioRelay, EndsWithItsServerThoughAChildOfItHoldsThePipes) {
    struct Case {
        const char* name;
        const char* server;  // prints the child's pid first
        bool terminate;      // SIGTERM to the relay once the child is there
        int code;
        bool child_ends;  // the signal reaches the child too
    };
    const std::vector<Case> cases = {
        {"the server exits", "sh -c 'sleep 30 & echo $!; exit 5'", false, 5, false},
        {"SIGTERM", "sh -c 'sleep 30 & echo $!; while :; do sleep 0.05; done'", true, 128 + SIGTERM, true},
        {"SIGTERM, which the child ignores",
         R"(sh -c '(trap "" TERM; exec sleep 30) & echo $!; while :; do sleep 0.05; done')", true, 128 + SIGTERM,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto relay = common::spawn({SIDECAR_EXE, {"stdio", "--cmd", c.server, "--ws-inject", "1"}, {}, {}});
        ASSERT_TRUE(relay);
        pid_t child = 0;
        while (auto ev = relay->events->recv_for(10s)) {
            if (ev->kind == common::ProcessEvent::Kind::Stdout) {
                child = std::stoi(ev->text);
                break;
            }
            if (ev->kind == common::ProcessEvent::Kind::Terminated) break;
        }
        ASSERT_GT(child, 0);
        const auto from = std::chrono::steady_clock::now();
        if (c.terminate) {
            ASSERT_EQ(::kill(relay->child->pid(), SIGTERM), 0);
        }
        std::optional<int> code;
        while (auto ev = relay->events->recv_for(20s)) {
            if (ev->kind == common::ProcessEvent::Kind::Terminated) {
                code = ev->code;
                break;
            }
        }
        const auto took = std::chrono::steady_clock::now() - from;
        std::printf("%s: the relay ended %lld ms later\n", c.name,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        EXPECT_EQ(code, c.code);
        // The relay waits a second at most for the pipes; the child would hold
        // them for 30.
        EXPECT_LT(took, 15s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        if (c.child_ends) {
            auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!process_gone(child) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(20ms);
            EXPECT_TRUE(process_gone(child));
        }
        ::kill(child, SIGKILL);
    }
}

// A server that exits at once, before the relay has read what the client
// wrote: those requests are recorded all the same.
TEST(StdioRelay, RecordsWhatTheClientWroteToAServerThatExitedAtOnce) {
    TempDir dir;
    std::string input;
    for (int i = 0; i < 20; ++i) input += rpc(i, "tools/call") + "\n";
    corvid::testing::write_file(dir / "in", input);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const std::string db = (dir / fmt::format("t{}.db", round)).string();
        const std::string cmd = fmt::format("exec '{}' stdio --cmd true --db '{}' < '{}' > /dev/null", SIDECAR_EXE, db,
                                            (dir / "in").string());
        auto out = common::run_to_completion({"sh", {"-c", cmd}, {}, {}}, 30s);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->code, 0) << out->stderr_bytes;
        auto got = traces(db);
        EXPECT_EQ(got.size(), 20u) << out->stderr_bytes;
        for (const auto& r : got) EXPECT_EQ(r["direction"], "client->server");
    }
}

TEST(StdioRelay, TheServerSeesNoneOfOurVariablesAndTheRestUnchanged) {
    // The server prints its environment; the relay's own secrets are set.
    auto out = common::run_to_completion({SIDECAR_EXE,
                                          {"stdio", "--cmd", "env", "--ws-port", "1"},
                                          {{"CRVD_RELAY_API_KEY", "relay-key"},
                                           {"CRVD_CAPTURE_SECRET", "capture-secret"},
                                           {"CRVD_AUTH_TOKEN", "auth-token"},
                                           {"CRVD_SOMETHING_NEW", "x"},
                                           {"MCP_SERVER_SETTING", "kept=1"},
                                           {"XCRVD_NOT_OURS", "kept-too"}},
                                          {}},
                                         10s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->code, 0) << out->stderr_bytes;
    // The one CRVD_ left is inside a name that is not ours.
    size_t ours = 0;
    for (size_t p = 0; (p = out->stdout_bytes.find("CRVD_", p)) != std::string::npos; ++p) ++ours;
    EXPECT_EQ(ours, 1u) << out->stdout_bytes;
    for (auto secret : {"relay-key", "capture-secret", "auth-token"}) {
        EXPECT_EQ(out->stdout_bytes.find(secret), std::string::npos) << secret;
    }
    EXPECT_NE(out->stdout_bytes.find("\nMCP_SERVER_SETTING=kept=1\n"), std::string::npos) << out->stdout_bytes;
    EXPECT_NE(out->stdout_bytes.find("XCRVD_NOT_OURS=kept-too"), std::string::npos);
    EXPECT_NE(out->stdout_bytes.find("PATH="), std::string::npos);
}

TEST(StdioRelay, AServerThatCannotStartIsToldOnStandardError) {
    auto out = common::run_to_completion(
        {SIDECAR_EXE, {"stdio", "--cmd", "no-such-program-corvid --x", "--ws-port", "1"}, {}, {}}, 10s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->code, 127);
    EXPECT_TRUE(out->stdout_bytes.empty());
    EXPECT_NE(out->stderr_bytes.find("cannot start 'no-such-program-corvid'"), std::string::npos) << out->stderr_bytes;
    auto bad =
        common::run_to_completion({SIDECAR_EXE, {"stdio", "--cmd", "node 'unclosed", "--ws-port", "1"}, {}, {}}, 10s);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->code, 2);
    EXPECT_NE(bad->stderr_bytes.find("unclosed single quote"), std::string::npos) << bad->stderr_bytes;
}

TEST(StdioRelay, RefusesToStartWithoutADestinationBeforeTheServerStarts) {
    TempDir dir;
    auto marker = dir / "started";
    auto out = common::run_to_completion({SIDECAR_EXE, {"stdio", "--cmd", "touch " + marker.string()}, {}, {}}, 10s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->code, 2);
    EXPECT_TRUE(out->stdout_bytes.empty());
    EXPECT_NE(out->stderr_bytes.find("usage: corvid-sidecar stdio --cmd"), std::string::npos) << out->stderr_bytes;
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// The live feed as any WebSocket client reads it: every trace frame, in order.
class FeedReader {
public:
    explicit FeedReader(unsigned short port) : ws_(ioc_) {
        namespace websocket = boost::beast::websocket;
        boost::asio::ip::tcp::resolver resolver(ioc_);
        boost::asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
        ws_.read_message_max(64u << 20);
        ws_.handshake(fmt::format("127.0.0.1:{}", port), "/ws?token=" + std::string(64, 'a'));
        thread_ = std::thread([this] {
            for (;;) {
                boost::beast::flat_buffer buf;
                boost::system::error_code ec;
                ws_.read(buf, ec);
                if (ec) {
                    std::lock_guard lock(mutex_);
                    closed_ = true;
                    return;
                }
                json frame = json::parse(boost::beast::buffers_to_string(buf.data()), nullptr, false);
                std::lock_guard lock(mutex_);
                if (frame.is_object() && frame["type"] == "trace") frames_.push_back(std::move(frame["data"]));
                if (frame.is_object() && frame["type"] == "store") store_ = std::move(frame["data"]);
            }
        });
    }
    ~FeedReader() {
        boost::system::error_code ec;
        ws_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        thread_.join();
    }
    // Waits for `n` records (and a moment more, so extra ones show too).
    std::vector<json> wait(std::size_t n) {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline && count() < n) std::this_thread::sleep_for(20ms);
        std::this_thread::sleep_for(300ms);
        std::lock_guard lock(mutex_);
        return frames_;
    }
    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    // The last store frame's data; null before the first.
    json last_store() {
        std::lock_guard lock(mutex_);
        return store_;
    }

private:
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }
    boost::asio::io_context ioc_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
    std::mutex mutex_;
    std::vector<json> frames_;
    json store_;
    bool closed_ = false;
    std::thread thread_;
};

// A request whose params hold `size` bytes of text.
std::string sized_message(int id, std::size_t size) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"echo","params":{{"text":"{}"}}}})", id,
                       std::string(size, 'x'));
}

// One message as the records should show it: its id, and the params text
// whole or, past the record's limit, cut (with the message's size).
struct Expected {
    std::string id;
    std::string params;  // empty: not checked
    std::size_t cut_from = 0;
    bool repaired = false;
};

Expected expect_sized(int id, std::size_t size) {
    std::string params = fmt::format(R"({{"text":"{}"}})", std::string(size, 'x'));
    Expected e{std::to_string(id), params};
    constexpr std::size_t limit = 16u << 20;
    if (params.size() > limit) {
        e.cut_from = sized_message(id, size).size();
        e.params.resize(limit);
    }
    return e;
}

// Every message once, in order, in one direction's records.
void expect_records(const std::vector<json>& all, const std::string& direction, const std::vector<Expected>& want,
                    const std::string& where) {
    std::vector<json> got;
    for (const auto& r : all) {
        if (r["direction"] == direction) got.push_back(r);
    }
    ASSERT_EQ(got.size(), want.size()) << where << " " << direction;
    for (std::size_t i = 0; i < want.size(); ++i) {
        const json& r = got[i];
        const auto& w = want[i];
        const std::string member = direction == "client->server" ? "params_json" : "result_json";
        EXPECT_EQ(r["msg_id"], w.id) << where << " #" << i;
        if (!w.params.empty()) {
            std::string text = r[member].is_string() ? r[member].get<std::string>() : "";
            EXPECT_EQ(text.size(), w.params.size()) << where << " #" << i;
            EXPECT_TRUE(text == w.params) << where << " #" << i << ": " << text.substr(0, 80);
        }
        if (w.cut_from) {
            EXPECT_EQ(r.value("truncated_from", 0u), w.cut_from) << where << " #" << i;
        } else {
            EXPECT_FALSE(r.contains("truncated_from") && !r["truncated_from"].is_null()) << where << " #" << i;
        }
        EXPECT_EQ(r.value("repaired", false), w.repaired) << where << " #" << i;
    }
}

struct RelayCase {
    std::string name;
    std::vector<std::string> lines;  // written one after the other, each with its newline
    std::vector<Expected> want;      // the messages, in order
    std::string unterminated;        // written last, without a newline
    std::string stderr_says;         // what the relay tells at its end
};

std::vector<RelayCase> relay_cases() {
    std::vector<RelayCase> cases;
    const std::size_t kib = 1u << 10, mib = 1u << 20;
    for (auto [label, size] :
         {std::pair{"1 KiB", kib}, {"3 MiB", 3 * mib}, {"10 MiB", 10 * mib}, {"20 MiB", 20 * mib}}) {
        cases.push_back({fmt::format("{} alone", label), {sized_message(1, size)}, {expect_sized(1, size)}, "", ""});
        cases.push_back({fmt::format("{} between small ones", label),
                         {sized_message(1, 10), sized_message(2, 20), sized_message(3, size), sized_message(4, 10),
                          sized_message(5, 30)},
                         {expect_sized(1, 10), expect_sized(2, 20), expect_sized(3, size), expect_sized(4, 10),
                          expect_sized(5, 30)},
                         "",
                         ""});
    }
    cases.push_back({"invalid UTF-8",
                     {sized_message(1, 5),
                      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"echo\",\"params\":{\"text\":\"a\xff\xc3"
                      "b\"}}"},
                     {expect_sized(1, 5),
                      {"2",
                       "{\"text\":\"a\xEF\xBF\xBD\xEF\xBF\xBD"
                       "b\"}",
                       0, true}},
                     "",
                     ""});
    cases.push_back({"a lone surrogate",
                     {R"({"jsonrpc":"2.0","id":1,"method":"echo","params":{"text":"\ud800 ok \ud83d\ude00"}})"},
                     {{"1", R"({"text":"\ufffd ok \ud83d\ude00"})", 0, true}},
                     "",
                     ""});
    cases.push_back({"an unterminated last line",
                     {sized_message(1, 5)},
                     {expect_sized(1, 5), expect_sized(2, 7)},
                     sized_message(2, 7),
                     ""});
    cases.push_back({"a line that is not JSON",
                     {sized_message(1, 5), "hello, not JSON", sized_message(2, 5)},
                     {expect_sized(1, 5), expect_sized(2, 5)},
                     "",
                     "2 lines were not JSON-RPC messages; passed through unrecorded"});
    return cases;
}

// Bursts of small messages around a large one, written in one go.
std::vector<RelayCase> burst_cases() {
    std::vector<RelayCase> cases;
    const std::size_t mib = 1u << 20;
    for (std::size_t big : {10 * mib, 20 * mib}) {
        RelayCase burst{fmt::format("a burst around one {} MiB message", big / mib), {}, {}, "", ""};
        for (int i = 0; i < 201; ++i) {
            std::size_t size = i == 100 ? big : 40;
            burst.lines.push_back(sized_message(i, size));
            burst.want.push_back(expect_sized(i, size));
        }
        cases.push_back(burst);
    }
    return cases;
}

void expect_relayed_and_recorded(const std::vector<RelayCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Serve serve((dir / "t.db").string());
        FeedReader feed(serve.port);
        auto relay = cat_relay(serve.port);
        ASSERT_TRUE(relay);
        // Written in one go, as a client that sends several at once.
        std::string all;
        for (const auto& line : c.lines) all += line + "\n";
        all += c.unterminated;
        std::thread writer([&] {
            (void)relay->child->write_stdin(all);
            relay->child->close_stdin();
        });
        std::string err;
        while (auto ev = relay->events->recv_for(60s)) {
            if (ev->kind == common::ProcessEvent::Kind::Stderr) err += ev->text + "\n";
            if (ev->kind == common::ProcessEvent::Kind::Terminated) break;
        }
        writer.join();
        const std::size_t n = 2 * c.want.size();  // cat answers every line with itself
        auto frames = feed.wait(n);
        auto stored = wait_traces(serve.db, n);
        for (const char* direction : {"client->server", "server->client"}) {
            // cat's answers carry the request's own text: the same params.
            std::vector<Expected> want = c.want;
            if (std::string(direction) == "server->client") {
                for (auto& w : want) w.params.clear();
            }
            expect_records(stored, direction, want, "store");
            expect_records(frames, direction, want, "feed");
        }
        EXPECT_FALSE(feed.closed());
        if (!c.stderr_says.empty()) {
            EXPECT_NE(err.find(c.stderr_says), std::string::npos) << err;
        }
        EXPECT_EQ(err.find("cannot deliver"), std::string::npos) << err;
        EXPECT_EQ(err.find("lost"), std::string::npos) << err;
    }
}

TEST(Capture, TheStdioRelayRecordsEveryMessageOnceInOrderWholeOrMarkedCut) {
    expect_relayed_and_recorded(relay_cases());
}

TEST(Capture, TheStdioRelayRecordsABurstAroundALargeMessageWhole) { expect_relayed_and_recorded(burst_cases()); }

// The store's rows in the order serve wrote them, as "direction msg_id".
std::vector<std::string> rows_in_written_order(const std::string& db) {
    std::vector<std::string> rows;
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(handle, 10000);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(handle, "SELECT direction, msg_id FROM traces ORDER BY id", -1, &stmt, nullptr) ==
            SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                auto text = [&](int col) {
                    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
                    return std::string(t ? t : "-");
                };
                rows.push_back(text(0) + " " + text(1));
            }
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(handle);
    return rows;
}

// Where each of `rounds` requests ("client->server ID") and its answer
// ("server->client ID") is in `order`, once each and the request first;
// the first fault found, or nothing.
std::string request_before_answer(const std::vector<std::string>& order, int rounds) {
    std::map<std::string, std::vector<std::size_t>> at;
    for (std::size_t i = 0; i < order.size(); ++i) at[order[i]].push_back(i);
    if (order.size() != 2u * rounds) return fmt::format("{} records, not {}", order.size(), 2 * rounds);
    for (int id = 0; id < rounds; ++id) {
        const auto& request = at[fmt::format("client->server {}", id)];
        const auto& answer = at[fmt::format("server->client {}", id)];
        if (request.size() != 1 || answer.size() != 1) return fmt::format("id {}: not once each way", id);
        if (answer[0] < request[0]) {
            return fmt::format("id {}: the answer (#{}) before the request (#{})", id, answer[0], request[0]);
        }
    }
    return "";
}

// A server that answers at once, one round trip after the other: in the
// store and on the live feed every request comes before its answer, as
// their ts say.
TEST(Capture, TheStdioRelayRecordsEveryRequestBeforeItsAnswerEvenAFastOne) {
    TempDir dir;
    Serve serve((dir / "t.db").string());
    FeedReader feed(serve.port);
    auto relay = common::spawn({SIDECAR_EXE,
                                {"stdio", "--cmd", fmt::format("node '{}/ping_server.mjs'", tests_dir), "--ws-inject",
                                 std::to_string(serve.port)},
                                {},
                                {}});
    ASSERT_TRUE(relay);
    constexpr int rounds = 300;
    for (int id = 0; id < rounds; ++id) {
        ASSERT_TRUE(
            relay->child->write_stdin(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"ping"}})", id) + "\n"));
        ASSERT_TRUE(wait_line(*relay->events, fmt::format(R"("id":{},)", id), 30s, common::ProcessEvent::Kind::Stdout))
            << id;
    }
    relay->child->close_stdin();
    while (auto ev = relay->events->recv_for(60s)) {
        if (ev->kind == common::ProcessEvent::Kind::Terminated) break;
    }
    std::vector<std::string> live;
    for (const auto& r : feed.wait(2 * rounds)) {
        live.push_back(r["direction"].get<std::string>() + " " + r["msg_id"].get<std::string>());
    }
    EXPECT_EQ(request_before_answer(live, rounds), "") << "the live feed";
    wait_traces(serve.db, 2 * rounds);
    EXPECT_EQ(request_before_answer(rows_in_written_order(serve.db), rounds), "") << "the store";
}

// A message nested 60,000 deep, through the HTTP proxy as a request body and
// through the stdio relay as a line: relayed unchanged, recorded with its
// own text, and the calls after it are answered and recorded.
TEST(Capture, MessagesNestedTooDeepPassUnchangedAndAreRecordedAsText) {
    const std::string deep = corvid::testing::nested(60000, corvid::testing::Nest::arrays);
    const std::string deep_call = R"({"jsonrpc":"2.0","id":1,"method":"x","params":)" + deep + "}";
    TempDir dir;
    Serve serve((dir / "t.db").string());

    auto up = start_node({"fake_upstream.mjs"});
    ASSERT_FALSE(up->first_line.empty());
    const unsigned short port = free_port();
    auto proxy =
        start_proxy({"--upstream", "http://127.0.0.1:" + up->first_line + "/mcp", "--port", std::to_string(port),
                     "--ws-inject", std::to_string(serve.port), "--server-name=deep-http"});
    const std::string url = fmt::format("http://127.0.0.1:{}/mcp", port);
    const std::vector<std::string> headers = {"Content-Type: application/json",
                                              "Accept: application/json, text/event-stream"};
    auto first = request("POST", url, headers, deep_call);
    ASSERT_EQ(first.status, 200) << first.body.substr(0, 300);
    // The upstream echoes the headers it got: the body came whole.
    EXPECT_EQ(json::parse(first.body)["result"]["headers"]["content-length"], std::to_string(deep_call.size()));
    auto second = request("POST", url, headers, rpc(2, "tools/list"));
    ASSERT_EQ(second.status, 200) << second.body;

    const std::string input = deep_call + "\n" + rpc(3, "tools/list") + "\n";
    corvid::testing::write_file(dir / "in", input);
    const std::string cmd =
        fmt::format("'{}' stdio --cmd \"tee '{}'\" --server-name=deep-stdio --ws-inject {} < '{}' > '{}'", SIDECAR_EXE,
                    (dir / "server-got").string(), serve.port, (dir / "in").string(), (dir / "client-got").string());
    auto relayed = common::run_to_completion({"sh", {"-c", cmd}, {}, {}}, 30s);
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->code, 0) << relayed->stderr_bytes;
    EXPECT_TRUE(corvid::testing::read_file(dir / "server-got") == input);
    EXPECT_TRUE(corvid::testing::read_file(dir / "client-got") == input);

    // Each door: the deep call and the one after it, both ways.
    auto got = wait_traces(serve.db, 8);
    ASSERT_EQ(got.size(), 8u);
    std::map<std::string, int> seen;
    for (const auto& r : got) {
        const std::string where =
            fmt::format("{} {} {}", r["server_name"].get<std::string>(), r["direction"].get<std::string>(),
                        r["msg_id"].is_string() ? r["msg_id"].get<std::string>() : "-");
        ++seen[where];
        if (r["msg_id"] == "1" && r["direction"] == "client->server") {
            EXPECT_EQ(r["method"], "x") << where;
            EXPECT_TRUE(r["params_json"] == deep) << where;
        }
    }
    EXPECT_EQ(seen, (std::map<std::string, int>{{"deep-http client->server 1", 1},
                                                {"deep-http server->client 1", 1},
                                                {"deep-http client->server 2", 1},
                                                {"deep-http server->client 2", 1},
                                                {"deep-stdio client->server 1", 1},
                                                {"deep-stdio server->client 1", 1},
                                                {"deep-stdio client->server 3", 1},
                                                {"deep-stdio server->client 3", 1}}));
    // The check reads each message's own text, the deep ones too.
    EXPECT_TRUE(conformance_report(serve.port, std::string(64, 'a')).is_object());
    EXPECT_EQ(request("POST", url, headers, rpc(4, "tools/list")).status, 200);
}

// A message cut short by the end of its stream is told as such, for the side
// whose stream ended, and not as a line that was no JSON-RPC message.
TEST(Capture, TheStdioRelayTellsOfAMessageCutShortWhenAStreamEnds) {
    struct Case {
        std::string name;
        std::string server;  // the server's command line
        std::string sent;    // all the client writes, then its input ends
        std::vector<std::string> says;
    };
    const std::string big = sized_message(1, 17u << 20) + "\n";
    const std::string partial = R"({"jsonrpc":"2.0","id":2,"method":"echo","params":{"te)";
    const std::vector<Case> cases = {
        // The server reads the first 100 bytes of a 17 MiB request, writes
        // them out and exits: its output ends in the middle of a message.
        {"a server that exits in the middle of a request",
         "head -c 100",
         big,
         {"stdio: the server's output ended in the middle of a message (100 bytes); passed through unrecorded"}},
        // cat echoes a message whose end never came, then ends with its input.
        {"input that ends in the middle of a message",
         "cat",
         sized_message(1, 5) + "\n" + partial,
         {fmt::format(
              "stdio: the client's input ended in the middle of a message ({} bytes); passed through unrecorded",
              partial.size()),
          fmt::format(
              "stdio: the server's output ended in the middle of a message ({} bytes); passed through unrecorded",
              partial.size())}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Serve serve((dir / "t.db").string());
        auto relay = common::spawn(
            {SIDECAR_EXE, {"stdio", "--cmd", c.server, "--ws-inject", std::to_string(serve.port)}, {}, {}});
        ASSERT_TRUE(relay);
        std::thread writer([&] {
            (void)relay->child->write_stdin(c.sent);
            relay->child->close_stdin();
        });
        std::vector<std::string> err;
        std::optional<int> code;
        while (auto ev = relay->events->recv_for(60s)) {
            if (ev->kind == common::ProcessEvent::Kind::Stderr) err.push_back(ev->text);
            if (ev->kind == common::ProcessEvent::Kind::Terminated) {
                code = ev->code;
                break;
            }
        }
        writer.join();
        EXPECT_EQ(code, 0);
        std::string all;
        for (const auto& line : err) all += line + "\n";
        for (const auto& line : c.says)
            EXPECT_NE(std::find(err.begin(), err.end(), line), err.end()) << line << "\n" << all;
        EXPECT_EQ(all.find("not a JSON-RPC message"), std::string::npos) << all;
        EXPECT_EQ(all.find("not JSON-RPC messages"), std::string::npos) << all;
    }
}

// The peak resident size of a running process, in bytes; 0 once it is gone.
std::size_t peak_memory(pid_t pid) {
    const long kib = corvid::testing::proc_status_kib(pid, "VmHWM");
    return kib < 0 ? 0 : static_cast<std::size_t>(kib) * 1024;
}

// A message over the relay's 64 MiB line bound, either way, is passed on
// whole and recorded as one under it is: cut at 16 MiB, with its whole
// size; the line after it is recorded whole. The first is told at once on
// standard error. The relay's memory does not grow with the message.
TEST(Capture, TheStdioRelayRecordsAMessageOverItsLineBoundCutWithItsWholeSize) {
    const std::size_t mib = 1u << 20;
    constexpr std::size_t limit = 16u << 20;
    std::map<std::size_t, std::size_t> peaks;  // the largest for each size
    for (std::size_t size : {63 * mib, 65 * mib, 100 * mib, 256 * mib}) {
        for (bool from_client : {true, false}) {
            // The largest only as a server would send it: it is there for
            // the relay's memory.
            if (size == 256 * mib && from_client) continue;
            SCOPED_TRACE(fmt::format("{} MiB from the {}", size / mib, from_client ? "client" : "server"));
            TempDir dir;
            Serve serve((dir / "t.db").string());
            // An answer as the SDK writes one: its id after its result.
            const std::string head = from_client ? R"({"jsonrpc":"2.0","id":1,"method":"echo","params":{"text":")"
                                                 : R"({"result":{"text":")";
            const std::string tail = from_client ? R"("}})" : R"("},"jsonrpc":"2.0","id":1})";
            const std::string small =
                from_client ? sized_message(2, 10) : std::string(R"({"result":{"ok":true},"jsonrpc":"2.0","id":2})");
            const std::size_t big_size = head.size() + size + tail.size();
            const std::string value_start = head.substr(head.find("{\"text")) + std::string(limit, 'x');
            const auto sent = dir / "sent", got = dir / "got";
            {
                // Written in pieces: the test holds none of it whole.
                std::ofstream out(sent, std::ios::binary);
                out << head;
                const std::string piece(mib, 'x');
                for (std::size_t i = 0; i < size / mib; ++i) out << piece;
                out << tail << "\n" << small << "\n";
            }
            // A server that only reads, or one that only writes.
            const std::string server =
                from_client ? fmt::format("sh -c 'cat > {}'", got.string()) : fmt::format("cat '{}'", sent.string());
            const std::string cmd = fmt::format(
                "exec '{}' stdio --cmd \"{}\" --ws-inject {} < '{}' > '{}'", SIDECAR_EXE, server, serve.port,
                from_client ? sent.string() : "/dev/null", from_client ? "/dev/null" : got.string());
            auto relay = common::spawn({"sh", {"-c", cmd}, {}, {}});
            ASSERT_TRUE(relay);
            std::string err;
            std::optional<int> code;
            std::size_t peak = 0;
            for (;;) {
                bool timed_out = false;
                auto ev = relay->events->recv_for(20ms, &timed_out);
                if (timed_out) {
                    peak = std::max(peak, peak_memory(relay->child->pid()));
                    continue;
                }
                if (!ev) break;
                if (ev->kind == common::ProcessEvent::Kind::Stderr) err += ev->text + "\n";
                if (ev->kind == common::ProcessEvent::Kind::Terminated) {
                    code = ev->code;
                    break;
                }
            }
            peaks[size] = std::max(peaks[size], peak);
            EXPECT_EQ(code, 0) << err;
            auto same = common::run_to_completion({"cmp", {sent.string(), got.string()}, {}, {}}, 60s);
            ASSERT_TRUE(same);
            EXPECT_EQ(same->code, 0) << "passed on changed: " << same->stdout_bytes;

            const std::string direction = from_client ? "client->server" : "server->client";
            const std::string member = from_client ? "params_json" : "result_json";
            auto stored = wait_traces(serve.db, 2);
            ASSERT_EQ(stored.size(), 2u) << err;
            for (const auto& r : stored) EXPECT_EQ(r["direction"], direction);
            const json& cut = stored[0]["msg_id"] == "1" ? stored[0] : stored[1];
            const json& whole = stored[0]["msg_id"] == "1" ? stored[1] : stored[0];
            EXPECT_EQ(cut["msg_id"], "1");
            EXPECT_EQ(cut.value("truncated_from", 0u), big_size);
            const std::string text = cut[member].is_string() ? cut[member].get<std::string>() : "";
            EXPECT_EQ(text.size(), limit);
            EXPECT_TRUE(text == value_start.substr(0, limit)) << text.substr(0, 80);
            EXPECT_EQ(whole["msg_id"], "2");
            EXPECT_FALSE(whole.contains("truncated_from") && !whole["truncated_from"].is_null());

            std::size_t told = 0;
            for (std::size_t p = 0;
                 (p = err.find("over the 64 MiB line bound: passed on whole", p)) != std::string::npos; ++p)
                ++told;
            EXPECT_EQ(told, size > 64 * mib ? 1u : 0u) << err;
            EXPECT_EQ(err.find("not a JSON-RPC message"), std::string::npos) << err;
            EXPECT_EQ(err.find("behind"), std::string::npos) << err;
        }
    }
    // Past the bound only the record's part of a line is kept. At most the
    // relay holds the room of a line at the bound (64 MiB), the pieces read
    // but not yet recorded (up to 64 MiB more when the recorder is slow to
    // get its turn, so the peak at one size varies that much from run to
    // run) and the record: under the size of the largest message, which a
    // relay keeping the line whole would hold all of.
    for (auto [size, peak] : peaks) std::cout << size / mib << " MiB: peak " << peak / mib << " MiB\n";
    EXPECT_LT(peaks[256 * mib], 224 * mib);
}

TEST(Capture, TheHttpProxyRecordsEveryExchangeOnceInOrderWholeOrMarkedCut) {
    auto up = start_node({"fake_upstream.mjs"});
    ASSERT_FALSE(up->first_line.empty());
    const std::string upstream = "http://127.0.0.1:" + up->first_line + "/echo";
    const std::size_t kib = 1u << 10, mib = 1u << 20;
    for (auto [label, size] :
         {std::pair{"1 KiB", kib}, {"3 MiB", 3 * mib}, {"10 MiB", 10 * mib}, {"20 MiB", 20 * mib}}) {
        for (bool between : {false, true}) {
            SCOPED_TRACE(fmt::format("{}{}", label, between ? " between small ones" : " alone"));
            TempDir dir;
            Serve serve((dir / "t.db").string());
            FeedReader feed(serve.port);
            unsigned short port = free_port();
            auto proxy = start_proxy(
                {"--upstream", upstream, "--port", std::to_string(port), "--ws-inject", std::to_string(serve.port)});
            std::vector<std::pair<int, std::size_t>> sent;
            if (between)
                sent = {{1, 10}, {2, size}, {3, 10}};
            else
                sent = {{1, size}};
            std::vector<Expected> requests, answers;
            for (auto [id, n] : sent) {
                auto reply = request("POST", fmt::format("http://127.0.0.1:{}/", port),
                                     {"Content-Type: application/json", "Accept: application/json, text/event-stream"},
                                     sized_message(id, n));
                ASSERT_EQ(reply.status, 200);
                ASSERT_EQ(reply.body.size(), fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{"text":"{}"}}}})", id,
                                                         std::string(n, 'x'))
                                                 .size());
                requests.push_back(expect_sized(id, n));
                Expected a = expect_sized(id, n);
                if (a.cut_from) a.cut_from = reply.body.size();
                answers.push_back(a);
            }
            auto frames = feed.wait(2 * sent.size());
            auto stored = wait_traces(serve.db, 2 * sent.size());
            expect_records(stored, "client->server", requests, "store");
            expect_records(stored, "server->client", answers, "store");
            expect_records(frames, "client->server", requests, "feed");
            expect_records(frames, "server->client", answers, "feed");
            EXPECT_FALSE(feed.closed());
        }
    }
}

// The next line a process writes on its standard output.
std::string next_stdout_line(common::EventChannel& events, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (auto ev = events.recv_for(
               std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) {
        if (ev->kind == common::ProcessEvent::Kind::Stdout) return ev->text;
        if (ev->kind == common::ProcessEvent::Kind::Terminated) break;
    }
    return "";
}

// The stderr lines of a running process that contain `text`, once the
// first has come (within `limit`), and those that follow it shortly.
std::size_t lines_with(common::EventChannel& events, std::string_view text, std::chrono::milliseconds limit) {
    std::size_t found = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return found;
        auto ev = events.recv_for(left);
        if (!ev || ev->kind == common::ProcessEvent::Kind::Terminated) return found;
        if (ev->kind == common::ProcessEvent::Kind::Stderr && ev->text.find(text) != std::string::npos && found++ == 0)
            deadline = std::chrono::steady_clock::now() + 300ms;
    }
}

// `answers` answers of `bytes` each (a JSON-RPC message), from a server
// that streams them in pieces (`mode`: an SSE event whose lines end so, or
// a JSON body with or without its length), through an intercept to a
// client that reads each as it comes: each arrives whole, its record is cut
// and marked with its whole size and keeps its id (sent after the result),
// this is told once on standard error, and the proxy never holds an answer.
void expect_huge_answers_relayed(std::size_t bytes, const std::string& mode, int answers = 1) {
    SCOPED_TRACE(fmt::format("{} MiB as {}", bytes >> 20, mode));
    const bool sse = !mode.starts_with("JSON");
    TempDir dir;
    Serve serve((dir / "t.db").string());
    auto up = start_node({"huge_answer_server.mjs", std::to_string(bytes), mode});
    ASSERT_FALSE(up->first_line.empty());
    const unsigned short port = free_port();
    auto proxy = start_proxy({"--upstream", "http://127.0.0.1:" + up->first_line, "--port", std::to_string(port),
                              "--ws-inject", std::to_string(serve.port)});
    for (int i = 0; i < answers; ++i) {
        const auto started = std::chrono::steady_clock::now();
        auto out = common::run_to_completion(
            {"node",
             {"huge_answer_client.mjs", fmt::format("http://127.0.0.1:{}/", port), std::to_string(7 + i)},
             {},
             tests_dir},
            600s);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        ASSERT_TRUE(out) << out.error();
        const json got = json::parse(out->stdout_bytes, nullptr, false);
        const json sent = json::parse(next_stdout_line(*up->proc.events, 30s), nullptr, false);
        ASSERT_TRUE(sent.is_object()) << out->stdout_bytes;
        EXPECT_EQ(got["status"], 200) << got.dump();
        EXPECT_EQ(got["size"], sent["size"]);
        EXPECT_EQ(got["sha256"], sent["sha256"]);
        const long peak_kib = corvid::testing::proc_status_kib(proxy->proc.child->pid(), "VmHWM");
        std::cout << fmt::format("{} MiB {}: relayed in {:.1f} s, the proxy's peak {} MiB\n", bytes >> 20,
                                 sse ? "event" : "JSON answer", seconds, peak_kib >> 10);
        EXPECT_GT(peak_kib, 0);
        EXPECT_LT(peak_kib, 256 << 10);
        // Its records, made and sent, cost more than its relay (copies of
        // 16 MiB of payload and of the message's own text), and stay within
        // the same bound. Records of that size take a busy machine a while
        // to make, send and store.
        ASSERT_EQ(wait_traces(serve.db, 2 * (i + 1), 60s).size(), 2u * (i + 1));
        const long recorded_kib = corvid::testing::proc_status_kib(proxy->proc.child->pid(), "VmHWM");
        std::cout << fmt::format("  with its records made and sent: {} MiB\n", recorded_kib >> 10);
        EXPECT_LT(recorded_kib, 256 << 10);
    }

    auto records = traces(serve.db);
    ASSERT_EQ(records.size(), 2u * answers);
    std::set<std::string> ids;
    for (const json& r : records) {
        if (r["direction"] == "client->server") continue;
        SCOPED_TRACE(r.value("msg_id", json()).dump());
        EXPECT_EQ(r["transport"], sse ? "sse" : "http");
        ids.insert(r["msg_id"].is_string() ? r["msg_id"].get<std::string>() : "");
        EXPECT_EQ(r["truncated_from"], bytes);
        const std::string result = r["result_json"];
        EXPECT_EQ(result.size(), 16u << 20);
        EXPECT_EQ(result.rfind(R"({"content":[{"type":"text","text":"abcdefghij)", 0), 0u) << result.substr(0, 80);
    }
    std::set<std::string> want;
    for (int i = 0; i < answers; ++i) want.insert(std::to_string(7 + i));
    EXPECT_EQ(ids, want);
    EXPECT_EQ(lines_with(*proxy->proc.events, sse ? "an event of" : "an answer of", 10s), 1u);
}

// A chunk line that never ends, from the client or from the upstream (in a
// JSON answer or an event stream), or a client's body over the limit: the
// request is refused (400, 413; the client, still sending, gets the answer
// whole), the answer cut off, at once, and the proxy does not grow with
// what the peer sends.
TEST(HttpProxy, APeerThatGoesOnPastItsBoundsEitherWayIsCutOffAtOnceWithoutTheProxyGrowing) {
    struct Case {
        const char* what;
        const char* upstream_type;
        Overlong how;
        std::size_t request_bytes;  // 0: a small request, answered by the upstream's endless line
        const char* answer_starts;
        const char* says;  // in the answer to a refused request, or else in the proxy's events
    };
    const Case cases[] = {
        {"a request's chunk line", "json", Overlong::chunk_line, hostile_bytes, "HTTP/1.1 400", "did not end within"},
        {"a request's body", "json", Overlong::body, hostile_bytes, "HTTP/1.1 413", "body is over 64 MiB"},
        {"a JSON answer", "json", Overlong::chunk_line, 0, "HTTP/1.1 200", "did not end within"},
        {"an event stream", "sse", Overlong::chunk_line, 0, "HTTP/1.1 200", "did not end within"},
    };
    TempDir dir;
    Serve serve((dir / "t.db").string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto up = start_node({"hostile_http.mjs", "chunk-line", c.upstream_type, std::to_string(hostile_bytes)});
        ASSERT_FALSE(up->first_line.empty());
        const unsigned short port = free_port();
        auto proxy = start_proxy({"--upstream", "http://127.0.0.1:" + up->first_line, "--port", std::to_string(port),
                                  "--ws-inject", std::to_string(serve.port)});
        const pid_t pid = proxy->proc.child->pid();
        const long idle_kib = peak_kib(pid);
        json got = post_from_hostile_peer(fmt::format("http://127.0.0.1:{}/mcp", port), c.request_bytes, c.how);
        const std::string answer = got.value("answer", "");
        EXPECT_EQ(answer.rfind(c.answer_starts, 0), 0u) << got.dump();
        EXPECT_EQ(got["closed"], true) << got.dump();
        if (c.request_bytes > 0) {
            EXPECT_TRUE(whole_answer(answer)) << got.dump();
            EXPECT_NE(answer.find(c.says), std::string::npos) << got.dump();
        } else {
            EXPECT_EQ(lines_with(*proxy->proc.events, c.says, 10s), 1u);
        }
        const long peak = peak_kib(pid);
        std::cout << fmt::format("the proxy, {}: idle {} KiB, peak {} KiB after the client sent {} bytes\n", c.what,
                                 idle_kib, peak, got.value("sent", 0));
        EXPECT_LT(peak - idle_kib, growth_bound_kib);
    }
}

TEST(HttpProxy, OneEventOf512MiBReachesTheClientWholeAndIsRecordedCutWithoutTheProxyHoldingIt) {
    expect_huge_answers_relayed(512u << 20, "LF");
    expect_huge_answers_relayed(40u << 20, "CR", 2);
}

// A JSON answer over the 64 MiB the proxy keeps whole is passed on as it
// comes and recorded as a large event is.
TEST(HttpProxy, AJsonAnswerOver64MiBReachesTheClientWholeAndIsRecordedCutWithoutTheProxyHoldingIt) {
    expect_huge_answers_relayed(65u << 20, "JSON", 2);
    expect_huge_answers_relayed(512u << 20, "JSON-CHUNKED");
}

TEST(HttpProxy, OneEventOf2GiBAsWell) { expect_huge_answers_relayed(std::size_t{2} << 30, "CRLF"); }

// A real MCP client (mcp_session.mjs) kept connected to one server, told
// what to do a line at a time; what it (and a relay it started) says on
// standard error is kept.
class Session {
public:
    explicit Session(const json& entry) {
        auto s = common::spawn({"node", {"mcp_session.mjs", entry.dump()}, {}, tests_dir});
        EXPECT_TRUE(s);
        if (!s) return;
        proc_ = std::move(*s);
        auto hello = next_line(30s);
        EXPECT_TRUE(hello && (*hello)["connected"] == true) << (hello ? hello->dump() : "no line") << err_;
    }
    ~Session() {
        if (proc_.child) (void)proc_.child->kill();
    }
    // One echo call through the server; whether it was answered.
    bool call(int id) {
        json op = {{"id", id}, {"op", "call"}, {"name", "echo"}, {"arguments", {{"message", fmt::format("m{}", id)}}}};
        if (!proc_.child || !proc_.child->write_stdin(op.dump() + "\n")) return false;
        auto answer = next_line(20s);
        return answer && (*answer)["id"] == id && (*answer)["ok"] == true;
    }
    // Ends the session as a client leaving does, and waits for the client to exit.
    void close() {
        if (!proc_.child) return;
        (void)proc_.child->write_stdin(json{{"id", 0}, {"op", "close"}}.dump() + "\n");
        while (auto ev = proc_.events->recv_for(30s)) {
            if (ev->kind == common::ProcessEvent::Kind::Stderr) err_ += ev->text + "\n";
            if (ev->kind == common::ProcessEvent::Kind::Terminated) break;
        }
        proc_ = {};
    }
    const std::string& err() const { return err_; }

private:
    std::optional<json> next_line(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto ev = proc_.events->recv_for(left);
            if (!ev || ev->kind == common::ProcessEvent::Kind::Terminated) return std::nullopt;
            if (ev->kind == common::ProcessEvent::Kind::Stderr) err_ += ev->text + "\n";
            if (ev->kind == common::ProcessEvent::Kind::Stdout) return json::parse(ev->text, nullptr, false);
        }
    }
    common::Spawned proc_;
    std::string err_;
};

// The rows of the store that hold the same message more than once, and how
// many times each: a message sent again is the same record, its `ts` too.
std::vector<std::string> stored_twice(const std::string& db_path) {
    sqlite3* db = nullptr;
    std::vector<std::string> out;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return {"cannot open"};
    sqlite3_stmt* stmt = nullptr;
    const char* sql =
        "SELECT server_name, direction, method, msg_id, ts, COUNT(*) FROM traces "
        "GROUP BY server_name, session_id, direction, method, msg_id, ts HAVING COUNT(*) > 1";
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            auto text = [&](int col) {
                const auto* t = sqlite3_column_text(stmt, col);
                return t ? std::string(reinterpret_cast<const char*>(t)) : std::string("null");
            };
            out.push_back(fmt::format("{} {} {} {} x{}", text(0), text(1), text(2), text(3), text(5)));
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

// A count read straight from the store.
std::size_t count_in(const std::string& db_path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::size_t n = 0;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
        n = static_cast<std::size_t>(sqlite3_column_int64(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return n;
}

// How many echo calls of a server the store holds.
std::size_t stored_calls(const std::string& db_path, const std::string& server) {
    return count_in(db_path, fmt::format("SELECT COUNT(*) FROM traces WHERE server_name = '{}' AND "
                                         "direction = 'client->server' AND method = 'tools/call'",
                                         server));
}

// A real client's calls through an HTTP intercept (server "over-http") and
// through a stdio relay ("over-stdio") to server-everything, both reporting
// to one serve that has the capture secret.
struct BothCaptures {
    // `watch_feed`: a feed reader joins before either capture starts, so
    // that it sees every record.
    explicit BothCaptures(bool watch_feed = false)
        : feed(watch_feed ? std::make_unique<FeedReader>(serve.port) : nullptr) {}

    TempDir dir;
    const std::string secret = std::string(64, 'f');
    Serve serve{(dir / "t.db").string(), secret};
    std::unique_ptr<FeedReader> feed;
    const unsigned short up_port = free_port();
    std::unique_ptr<Running> up = start_node({everything, "streamableHttp"}, {{"PORT", std::to_string(up_port)}});
    const unsigned short port = free_port();
    std::unique_ptr<Running> proxy =
        start_proxy({"--upstream", fmt::format("http://127.0.0.1:{}/mcp", up_port), "--port", std::to_string(port),
                     "--ws-inject", std::to_string(serve.port), "--server-name=over-http"},
                    {{"CRVD_CAPTURE_SECRET", secret}});
    Session over_http{json{{"url", fmt::format("http://127.0.0.1:{}/mcp", port)}}};
    Session over_stdio{json{{"command", SIDECAR_EXE},
                            {"args",
                             {"stdio", "--cmd", "node '" + everything + "' stdio", "--ws-inject",
                              std::to_string(serve.port), "--server-name=over-stdio"}}}};
    int calls = 0;

    void call_both() {
        ++calls;
        ASSERT_TRUE(over_http.call(calls)) << calls;
        ASSERT_TRUE(over_stdio.call(calls)) << calls << over_stdio.err();
    }
    // Ends both sessions; then the store has every call once, and neither
    // capture told of a drop.
    void expect_every_call_stored_once() {
        over_http.close();
        over_stdio.close();
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline &&
               (stored_calls(serve.db, "over-http") < static_cast<std::size_t>(calls) ||
                stored_calls(serve.db, "over-stdio") < static_cast<std::size_t>(calls)))
            std::this_thread::sleep_for(100ms);
        // Each one sent again after a time limit stands once.
        auto twice = stored_twice(serve.db);
        std::string listed;
        for (const auto& t : twice) listed += t + "\n";
        EXPECT_EQ(twice.size(), 0u) << listed;
        EXPECT_EQ(stored_calls(serve.db, "over-http"), static_cast<std::size_t>(calls));
        EXPECT_EQ(stored_calls(serve.db, "over-stdio"), static_cast<std::size_t>(calls)) << over_stdio.err();
        EXPECT_EQ(over_stdio.err().find("dropped"), std::string::npos) << over_stdio.err();
        std::string proxy_err;
        bool closed = false;
        while (auto ev = proxy->proc.events->try_recv(&closed))
            if (ev->kind == common::ProcessEvent::Kind::Stderr) proxy_err += ev->text + "\n";
        EXPECT_EQ(proxy_err.find("dropped"), std::string::npos) << proxy_err;
    }
};

// serve paused (SIGSTOP, as a laptop's sleep or a swap storm does) for
// longer than a capture's time limit on a post, while a real client's calls
// flow through an HTTP intercept and a stdio relay: once it goes on, every
// message is stored once and shown once, and neither capture tells of a drop.
TEST(Capture, AServePausedPastThePostsTimeLimitStoresEveryMessageOnceAndCountsNoDrop) {
    BothCaptures both(true);
    for (int i = 0; i < 5; ++i) both.call_both();
    // Past the 5 s that a post may go without progress, not much more.
    ASSERT_EQ(::kill(both.serve.proc.child->pid(), SIGSTOP), 0);
    const auto resume = std::chrono::steady_clock::now() + 7s;
    while (std::chrono::steady_clock::now() < resume) {
        both.call_both();
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(::kill(both.serve.proc.child->pid(), SIGCONT), 0);
    for (int i = 0; i < 5; ++i) both.call_both();
    both.expect_every_call_stored_once();
    // The feed shows each stored record once.
    const std::size_t rows = count_in(both.serve.db, "SELECT COUNT(*) FROM traces");
    auto frames = both.feed->wait(rows);
    EXPECT_EQ(frames.size(), rows);
}

// serve killed (kill -9) again and again while a real client's calls flow
// every 50 ms through an HTTP intercept and through a stdio relay, and
// started again on its port as the back end does: every call is stored
// once, and neither capture gave a record up.
TEST(Capture, EveryCallIsStoredOnceThoughServeIsKilledAgainAndAgain) {
    BothCaptures both;
    auto calls_for = [&](std::chrono::milliseconds spell) {
        for (const auto end = std::chrono::steady_clock::now() + spell; std::chrono::steady_clock::now() < end;) {
            both.call_both();
            std::this_thread::sleep_for(50ms);
        }
    };
    calls_for(300ms);
    for (int kill = 0; kill < 6; ++kill) {
        both.serve.stop();
        calls_for(700ms);
        both.serve.start();
        calls_for(300ms);
    }
    both.expect_every_call_stored_once();
}

// An intercept whose port a successor of ours takes over (SIGTERM) while a
// real client calls through it back to back on its kept connection: each
// call it answered is stored once, the last ones before its end too.
TEST(HttpProxy, AnInterceptHandingItsPortOverStoresEveryCallItAnswered) {
    TempDir dir;
    const std::string secret(64, 'e');
    Serve serve((dir / "t.db").string(), secret);
    const unsigned short up_port = free_port();
    auto up = start_node({everything, "streamableHttp"}, {{"PORT", std::to_string(up_port)}});
    const unsigned short port = free_port();
    auto proxy = start_proxy({"--upstream", fmt::format("http://127.0.0.1:{}/mcp", up_port), "--port",
                              std::to_string(port), "--ws-inject", std::to_string(serve.port), "--server-name=handed"},
                             {{"CRVD_CAPTURE_SECRET", secret}, {"XDG_CONFIG_HOME", (dir / "config").string()}});
    Session client{json{{"url", fmt::format("http://127.0.0.1:{}/mcp", port)}}};
    int answered = 0;
    const auto hand_over_at = std::chrono::steady_clock::now() + 1s;
    bool handed = false;
    for (int id = 1; id < 100000; ++id) {
        if (!handed && std::chrono::steady_clock::now() >= hand_over_at) {
            ASSERT_EQ(::kill(proxy->proc.child->pid(), corvid::sidecar_protocol::hand_over_signal), 0);
            handed = true;
        }
        if (!client.call(id)) break;
        answered = id;
    }
    ASSERT_TRUE(handed);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline &&
           stored_calls(serve.db, "handed") < static_cast<std::size_t>(answered))
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stored_calls(serve.db, "handed"), static_cast<std::size_t>(answered));
    EXPECT_EQ(stored_twice(serve.db).size(), 0u);
}

// The file a data folder's serve is named in (common/serve_locator.h), as
// the back end writes it once that serve has proved itself.
void serve_now_at(const std::filesystem::path& config_home, unsigned short port) {
    const auto file = corvid::common::serve_port_file_for(config_home / std::string(corvid::common::app_identifier));
    // In the data folder where no runtime folder is set (a run outside ctest).
    std::filesystem::create_directories(file.parent_path());
    ASSERT_TRUE(corvid::common::write_serve_port(file, port));
}

// A relay that an AI client started with the port serve had then: when
// serve moves (the user saved another port) it finds it where its own data
// folder's file says, not where another profile's serve is, and every call
// is stored once at the new port; with no file it goes back to its first.
TEST(StdioRelay, FollowsServeToWhereItsDataFoldersFileSaysAndNowhereElse) {
    TempDir dir;
    const auto mine = dir / "mine", theirs = dir / "theirs";
    Serve first((dir / "first.db").string());
    Serve moved((dir / "moved.db").string());
    moved.stop();  // its port is known; it starts later
    Serve other_profile((dir / "other.db").string());
    serve_now_at(theirs, other_profile.port);
    Session relayed(json{{"command", SIDECAR_EXE},
                         {"args",
                          {"stdio", "--cmd", "node '" + everything + "' stdio", "--ws-inject",
                           std::to_string(first.port), "--server-name=relayed"}},
                         {"env", {{"XDG_CONFIG_HOME", mine.string()}}}});
    int calls = 0;
    auto call = [&](int n) {
        for (int i = 0; i < n; ++i) ASSERT_TRUE(relayed.call(++calls)) << calls << relayed.err();
    };
    auto wait_calls = [&](const std::string& db, std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline && stored_calls(db, "relayed") < n)
            std::this_thread::sleep_for(50ms);
        std::this_thread::sleep_for(300ms);
        return stored_calls(db, "relayed");
    };
    call(3);
    EXPECT_EQ(wait_calls(first.db, 3), 3u);

    // The back end stops serve and starts it on the new port; calls go on
    // meanwhile.
    first.stop();
    call(3);
    moved.start();
    serve_now_at(mine, moved.port);
    call(3);
    EXPECT_EQ(wait_calls(moved.db, 6), 6u) << relayed.err();
    EXPECT_EQ(stored_calls(first.db, "relayed"), 3u);
    EXPECT_EQ(stored_calls(other_profile.db, "relayed"), 0u);

    // No file, and serve back on the first port: the relay goes back there.
    moved.stop();
    std::filesystem::remove(corvid::common::serve_port_file_for(mine / std::string(corvid::common::app_identifier)));
    call(2);
    first.start();
    call(2);
    EXPECT_EQ(wait_calls(first.db, 7), 7u) << relayed.err();
    relayed.close();
    EXPECT_EQ(stored_twice(first.db).size() + stored_twice(moved.db).size(), 0u);
    EXPECT_EQ(stored_calls(other_profile.db, "relayed"), 0u);
    EXPECT_EQ(relayed.err().find("dropped"), std::string::npos) << relayed.err();
}

// An intercept whose back end is gone (its standard input ended) while
// serve comes back on another port, with the same capture secret: it finds
// serve where the file says and delivers there what it held.
TEST(HttpProxy, AnInterceptWhoseBackEndIsGoneFindsServeOnItsNewPortAndHandsOverEverything) {
    TempDir dir;
    const std::string secret(64, 'c');
    corvid::testing::TestHttpServer upstream([](const corvid::testing::RecordedRequest&) {
        return corvid::testing::reply(200, R"({"jsonrpc":"2.0","id":1,"result":{}})");
    });
    Serve old_serve((dir / "old.db").string(), secret);
    Serve new_serve((dir / "new.db").string(), secret);
    new_serve.stop();
    const unsigned short port = free_port();
    auto proxy = start_proxy({"--upstream", fmt::format("http://127.0.0.1:{}/mcp", upstream.port()), "--port",
                              std::to_string(port), "--ws-inject", std::to_string(old_serve.port)},
                             {{"CRVD_CAPTURE_SECRET", secret}, {"XDG_CONFIG_HOME", (dir / "config").string()}});
    const std::string url = fmt::format("http://127.0.0.1:{}/mcp", port);
    auto send = [&](int id, const std::string& method) {
        EXPECT_EQ(request("POST", url, {"Content-Type: application/json"}, rpc(id, method)).status, 200) << method;
    };
    send(1, "before");
    wait_traces(old_serve.db, 1);
    proxy->proc.child->close_stdin();
    old_serve.stop();
    send(2, "while-gone");
    std::this_thread::sleep_for(1500ms);  // a retry or more while nothing listens
    new_serve.start();
    serve_now_at(dir / "config", new_serve.port);
    send(3, "after");
    std::multiset<std::string> methods;
    for (const auto& r : wait_traces(new_serve.db, 2))
        if (r["direction"] == "client->server") methods.insert(r["method"].get<std::string>());
    EXPECT_EQ(methods, (std::multiset<std::string>{"while-gone", "after"}));
    EXPECT_TRUE(wait_line(*proxy->proc.events,
                          fmt::format("serve on 127.0.0.1:{} proved it is ours; sending records", new_serve.port),
                          10s));
}

// How many records the captures gave up, as serve's last store frame says.
std::uint64_t dropped_told(FeedReader& feed) {
    const json told = feed.last_store();
    return told.is_object() ? told.value("dropped", std::uint64_t{0}) : 0;
}

// A relay whose serve is down for longer than its queue holds: it says so
// on standard error while it goes on, and once serve is back the feed is
// told how many records it gave up on, beside every one it kept.
TEST(StdioRelay, RecordsItGivesUpOnAreToldOnItsStandardErrorAndOnServesFeed) {
    TempDir dir;
    Serve serve((dir / "t.db").string());
    serve.stop();
    auto relay = cat_relay(serve.port);
    ASSERT_TRUE(relay);
    // 24,000 records (cat echoes each line) for a queue of 20,000.
    std::string burst;
    for (int i = 0; i < 12000; ++i) burst += fmt::format("{{\"jsonrpc\":\"2.0\",\"id\":{},\"method\":\"m\"}}\n", i);
    ASSERT_TRUE(relay->child->write_stdin(burst));
    EXPECT_TRUE(wait_line(*relay->events, "dropped so far: the queue of records waiting to go is full", 15s));
    serve.start();
    FeedReader feed(serve.port);
    // Every record is either stored or counted as given up, none both.
    std::uint64_t dropped = 0;
    std::size_t stored = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    do {
        std::this_thread::sleep_for(100ms);
        dropped = dropped_told(feed);
        stored = count_in(serve.db, "SELECT COUNT(*) FROM traces");
    } while (dropped + stored != 24000 && std::chrono::steady_clock::now() < deadline);
    EXPECT_GE(dropped, 3500u);
    EXPECT_EQ(dropped + stored, 24000u) << dropped << " dropped, " << stored << " stored";
    EXPECT_EQ(feed.last_store()["ok"], true);
    relay->child->close_stdin();
    for (auto ev = relay->events->recv_for(10s); ev; ev = relay->events->recv_for(10s))
        if (ev->kind == common::ProcessEvent::Kind::Terminated) break;
}

// An intercept in front of a hostile upstream (hostile_upstream.mjs MODE),
// recording into its own serve; its time limits shortened `divisor` times.
struct HostileSetup {
    TempDir dir;
    Serve serve{(dir / "t.db").string()};
    std::unique_ptr<Running> up;
    std::unique_ptr<Running> proxy;
    unsigned short port = free_port();

    // `upstream_url`: where the proxy sends its requests; empty: to a
    // hostile upstream started with `mode`.
    HostileSetup(std::vector<std::string> mode, std::string upstream_url = "", int divisor = 1) {
        if (upstream_url.empty()) {
            mode.insert(mode.begin(), "hostile_upstream.mjs");
            up = start_node(mode);
            EXPECT_FALSE(up->first_line.empty());
            upstream_url = "http://127.0.0.1:" + up->first_line + "/mcp";
        }
        proxy = start_proxy({"--upstream", upstream_url, "--port", std::to_string(port), "--ws-inject",
                             std::to_string(serve.port), "--server-name=hostile"},
                            {{"CRVD_HTTP_TIME_DIVISOR", std::to_string(divisor)}});
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/mcp", port); }
    // The proxy's standard error so far.
    std::string err() {
        std::string out;
        bool closed = false;
        while (auto ev = proxy->proc.events->try_recv(&closed))
            if (ev->kind == common::ProcessEvent::Kind::Stderr) out += ev->text + "\n";
        return out;
    }
};

const std::vector<std::string> mcp_headers = {"Content-Type: application/json",
                                              "Accept: application/json, text/event-stream"};

// A call that the upstream gives no usable answer to is recorded with the
// answer the proxy gave in its place, made by Corvid: an error response to
// the request's id, so the pair shows as failed, with its latency, instead
// of staying in flight.
TEST(HttpProxy, ACallTheUpstreamLeavesUnansweredIsRecordedWithTheErrorTheClientGot) {
    struct Case {
        std::string name;
        std::vector<std::string> mode;  // none: an upstream port nothing listens on
        long status;                    // what the client gets
        std::string says;               // in the records' error, and in what the client gets
        std::size_t notifications = 0;  // what the upstream sent before it broke off
    };
    const std::vector<Case> cases = {
        {"refuses connections", {}, 502, "corvid-sidecar cannot reach the upstream http://127.0.0.1:"},
        {"never answers", {"silent"}, 504, "did not answer within 3 s"},
        {"hangs up in a JSON answer", {"hangup-json"}, 200, "broke off its answer after"},
        {"hangs up in an event stream", {"hangup-sse"}, 200, "broke off its answer after", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostileSetup setup(c.mode, c.mode.empty() ? fmt::format("http://127.0.0.1:{}/mcp", free_port()) : "", 100);
        auto reply = request("POST", setup.url(), mcp_headers, rpc(41, "tools/call"));
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.status != 200) {
            EXPECT_NE(reply.js()["error"].get<std::string>().find(c.says), std::string::npos) << reply.body;
        }
        auto got = wait_traces(setup.serve.db, 2 + c.notifications);
        ASSERT_EQ(got.size(), 2u + c.notifications) << json(got).dump();
        const json* asked = nullptr;
        const json* answered = nullptr;
        for (const auto& r : got) {
            if (r["msg_id"] != "41") continue;
            (r["direction"] == "client->server" ? asked : answered) = &r;
        }
        ASSERT_TRUE(asked && answered) << json(got).dump();
        EXPECT_EQ((*answered)["made_by_corvid"], true);
        EXPECT_EQ((*answered)["session_id"], (*asked)["session_id"]);
        EXPECT_GE((*answered)["ts"].get<double>(), (*asked)["ts"].get<double>());
        EXPECT_EQ((*answered)["result_json"], nullptr);
        const json error = json::parse((*answered)["error_json"].get<std::string>(), nullptr, false);
        ASSERT_TRUE(error.is_object()) << (*answered).dump();
        EXPECT_NE(error["message"].get<std::string>().find(c.says), std::string::npos) << error.dump();
        if (c.status != 200) {
            EXPECT_EQ(error["message"], reply.js()["error"]);
        }
        EXPECT_EQ(error["data"]["http_status"], c.status);
        EXPECT_EQ(error["data"]["made_by"], "corvid-sidecar");
    }
}

// An event whose data is not JSON goes on as it came, is recorded as its
// text, and is told; the answer after it is recorded as ever.
TEST(HttpProxy, AnEventThatIsNotJsonIsPassedOnRecordedAsTextAndTold) {
    HostileSetup setup({"not-json"});
    auto reply = request("POST", setup.url(), mcp_headers, rpc(5, "tools/call"));
    ASSERT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find("data: hello, not JSON\n\n"), std::string::npos) << reply.body;
    auto got = wait_traces(setup.serve.db, 3);
    ASSERT_EQ(got.size(), 3u) << json(got).dump();
    std::size_t texts = 0;
    for (const auto& r : got) {
        if (!r.contains("text")) continue;
        ++texts;
        EXPECT_EQ(r["text"], "hello, not JSON");
        EXPECT_EQ(r["direction"], "server->client");
        EXPECT_EQ(r["transport"], "sse");
        EXPECT_EQ(r["msg_id"], nullptr);
    }
    EXPECT_EQ(texts, 1u);
    EXPECT_EQ(lines_with(*setup.proxy->proc.events, "is not JSON: passed on, recorded as text", 5s), 1u);
}

// The resident size of a running process, in bytes.
std::size_t resident_memory(pid_t pid) {
    const long kib = corvid::testing::proc_status_kib(pid, "VmRSS");
    return kib < 0 ? 0 : static_cast<std::size_t>(kib) * 1024;
}

// After a burst the proxy gives its memory back: its resident size drops
// under `bound` (waited for, as the proxy does it in its own time).
void expect_memory_given_back(pid_t pid, std::size_t bound) {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (resident_memory(pid) >= bound && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(500ms);
    std::cout << fmt::format("  resident afterwards: {} MiB\n", resident_memory(pid) >> 20);
    EXPECT_LT(resident_memory(pid), bound);
}

constexpr std::size_t proxy_peak_bound = std::size_t{512} << 20;
constexpr std::size_t proxy_idle_bound = std::size_t{96} << 20;

// One answer carrying `count` notifications of `bytes` each, then the
// response, through an intercept as fast as the upstream can send them:
// the client gets the answer whole, every event is stored, nothing is told
// as given up, and the proxy's peak stays under proxy_peak_bound whatever
// the store's pace (it reads from the upstream no faster than its records
// go); a while after, it is back near its idle size.
void expect_many_events_stored(std::size_t count, std::size_t bytes) {
    SCOPED_TRACE(fmt::format("{} events of {} bytes", count, bytes));
    HostileSetup setup({"events", std::to_string(count), std::to_string(bytes)});
    const pid_t pid = setup.proxy->proc.child->pid();
    const auto started = std::chrono::steady_clock::now();
    auto out = common::run_to_completion({"node", {"huge_answer_client.mjs", setup.url(), "9"}, {}, tests_dir}, 600s);
    ASSERT_TRUE(out) << out.error();
    const json got = json::parse(out->stdout_bytes, nullptr, false);
    const json sent = json::parse(next_stdout_line(*setup.up->proc.events, 30s), nullptr, false);
    ASSERT_TRUE(sent.is_object()) << out->stdout_bytes;
    EXPECT_EQ(got["size"], sent["size"]);
    EXPECT_EQ(got["sha256"], sent["sha256"]);
    const std::size_t want = count + 2;
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    std::size_t stored = 0;
    while ((stored = count_in(setup.serve.db, "SELECT COUNT(*) FROM traces")) < want &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(200ms);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << fmt::format("{} x {} bytes: {} of {} records stored in {:.1f} s, the proxy's peak {} MiB\n", count,
                             bytes, stored, want, seconds, peak_memory(pid) >> 20);
    EXPECT_EQ(stored, want);
    EXPECT_LT(peak_memory(pid), proxy_peak_bound);
    expect_memory_given_back(pid, proxy_idle_bound);
    const std::string err = setup.err();
    EXPECT_EQ(err.find("passed on unrecorded"), std::string::npos) << err;
    EXPECT_EQ(err.find("dropped"), std::string::npos) << err;
}

TEST(HttpProxy, ManyLargeEventsInOneAnswerAreAllStoredWithoutThePeakGrowingWithThem) {
    expect_many_events_stored(256, 1u << 20);
    expect_many_events_stored(16, (16u << 20) - 4096);
}

// The goals' sizes, for a benchmark run (docs/benchmarks.md):
// --gtest_also_run_disabled_tests --gtest_filter='*ManyLargeEventsAtTheGoalsSizes*'
TEST(HttpProxy, DISABLED_ManyLargeEventsAtTheGoalsSizes) {
    expect_many_events_stored(512, 1u << 20);
    expect_many_events_stored(2048, 1u << 20);
    expect_many_events_stored(128, (16u << 20) - 4096);
}

// Many connections, each stalled by its upstream in the middle of a large
// event, hold no more than the proxy's record budget between them: those
// that find it spent wait a while, then give the event's record up (told,
// and counted in serve's store frame with the next records it gets), and
// pass its bytes on, none held up by another; the proxy's peak stays
// under proxy_peak_bound, and it gives its memory back after.
TEST(HttpProxy, ManyStreamsStalledInLargeEventsShareOneBudget) {
    constexpr int streams = 64;
    HostileSetup setup({"stall", std::to_string(20u << 20)}, "", 5);
    FeedReader feed(setup.serve.port);
    const pid_t pid = setup.proxy->proc.child->pid();
    std::vector<std::thread> clients;
    std::atomic<int> reached{0};
    for (int i = 0; i < streams; ++i) {
        clients.emplace_back([&, i] {
            auto r = corvid::sidecar::testing::curl_request("POST", setup.url(), mcp_headers,
                                                            rpc(100 + i, "tools/call"), "STALLED", 120s);
            if (r.body.find("STALLED") != std::string::npos) ++reached;
        });
    }
    for (auto& t : clients) t.join();
    std::cout << fmt::format("{} streams stalled in 20 MiB events: {} reached the client, the proxy's peak {} MiB\n",
                             streams, reached.load(), peak_memory(pid) >> 20);
    EXPECT_EQ(reached.load(), streams);
    EXPECT_LT(peak_memory(pid), proxy_peak_bound);
    EXPECT_GE(lines_with(*setup.proxy->proc.events, "passed on unrecorded", 10s), 1u);
    // One more call: its request's record goes with the count.
    corvid::sidecar::testing::curl_request("POST", setup.url(), mcp_headers, rpc(99, "tools/call"), "STALLED", 30s);
    std::uint64_t dropped = 0;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while ((dropped = dropped_told(feed)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    std::cout << fmt::format("  {} given up, as serve's store frame says\n", dropped);
    // Each stream's one event at most.
    EXPECT_GE(dropped, 1u);
    EXPECT_LE(dropped, std::uint64_t{streams} + 1);
    expect_memory_given_back(pid, proxy_idle_bound);
}
}  // namespace
