// Runs the real corvid-sidecar capture verbs between real and scripted MCP
// peers, with a real serve receiving the records.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <random>
#include <thread>

#include "platform/process.h"
#include "platform/test_support.h"

namespace {

namespace platform = corvid::platform;
using json = nlohmann::json;
using namespace std::chrono_literals;
using corvid::testing::TempDir;

const std::string tests_dir = SIDECAR_TESTS_DIR;
const std::string everything = tests_dir + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

unsigned short free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool wait_line(platform::EventChannel& events, std::string_view text, std::chrono::milliseconds limit,
               platform::ProcessEvent::Kind kind = platform::ProcessEvent::Kind::Stderr) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto ev = events.recv_for(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (!ev) return false;
        if (ev->kind == kind && ev->text.find(text) != std::string::npos) return true;
        if (ev->kind == platform::ProcessEvent::Kind::Terminated) return false;
    }
    return false;
}

// A real serve on a free port with a store of its own.
struct Serve {
    unsigned short port = free_port();
    std::string db;
    platform::Spawned proc;

    explicit Serve(std::string db_path) : db(std::move(db_path)) { start(); }
    ~Serve() { stop(); }
    void start() {
        auto s = platform::spawn({SIDECAR_EXE, {"serve", "--ws-port", std::to_string(port), "--db", db}, {{"CRVD_AUTH_TOKEN", std::string(64, 'a')}}, {}});
        ASSERT_TRUE(s);
        proc = std::move(*s);
        ASSERT_TRUE(wait_line(*proc.events, "listening on", 10s));
    }
    void stop() {
        if (!proc.child) return;
        (void)proc.child->kill();
        while (auto ev = proc.events->recv_for(5s)) {
            if (ev->kind == platform::ProcessEvent::Kind::Terminated) break;
        }
        proc = {};
    }
};

std::vector<json> traces(const std::string& db) {
    auto out = platform::run_to_completion({SIDECAR_EXE, {"get-traces", "--db", db, "--limit", "1000"}, {}, {}}, 10s);
    if (!out) return {};
    json j = json::parse(out->stdout_bytes, nullptr, false);
    if (!j.is_object() || !j["traces"].is_array()) return {};
    return j["traces"].get<std::vector<json>>();
}

// Waits until the store holds at least `n` records (and a moment more, so
// that extra ones would show too).
std::vector<json> wait_traces(const std::string& db, size_t n) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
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
    auto out = platform::run_to_completion({"node", std::move(args), {}, tests_dir}, 60s);
    if (!out) return json{{"ok", false}, {"error", out.error()}};
    json j = json::parse(out->stdout_bytes, nullptr, false);
    if (j.is_discarded()) return json{{"ok", false}, {"error", out->stdout_bytes + out->stderr_bytes}};
    return j;
}

TEST(StdioRelay, RealClientAndServerWorkAsDirectAndEveryMessageIsRecordedOnce) {
    TempDir dir;
    Serve serve((dir / "t.db").string());
    json direct = run_client({"mcp_client.mjs", "stdio", "node", everything, "stdio"});
    ASSERT_TRUE(direct["ok"].get<bool>()) << direct.dump();
    json relayed = run_client({"mcp_client.mjs", "stdio", SIDECAR_EXE, "stdio", "--cmd", "node '" + everything + "' stdio",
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
}

TEST(StdioRelay, PassesEveryByteUnchangedBothWaysAndTheExitCode) {
    TempDir dir;
    Serve serve((dir / "t.db").string());
    // JSON-RPC lines among text, binary bytes, a batch and an unfinished line.
    std::string input = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\nnot json\n";
    std::mt19937 rng(7);
    for (int i = 0; i < 200000; ++i) input += static_cast<char>(rng() % 256 == 10 ? 'x' : rng() % 256);
    input += "\n[{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"a\"},{\"jsonrpc\":\"2.0\",\"method\":\"b\"}]\n{\"jsonrpc\":\"2.0\",\"id\":3,";
    corvid::testing::write_file(dir / "in", input);
    std::string script = "tee '" + (dir / "server-got").string() + "'; exit 7";
    std::string cmd = fmt::format("'{}' stdio --cmd \"sh -c \\\"{}\\\"\" --ws-port {} < '{}' > '{}'", SIDECAR_EXE, script,
                                  serve.port, (dir / "in").string(), (dir / "client-got").string());
    auto out = platform::run_to_completion({"sh", {"-c", cmd}, {}, {}}, 20s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->code, 7);
    EXPECT_TRUE(corvid::testing::read_file(dir / "server-got") == input);
    EXPECT_TRUE(corvid::testing::read_file(dir / "client-got") == input);
    // Each direction saw the ping and the batch of two; the cut line is not a message.
    auto got = wait_traces(serve.db, 6);
    EXPECT_EQ(got.size(), 6u);
}

TEST(StdioRelay, KeepsRelayingWhileServeIsDownAndReportsAgainWhenItIsBack) {
    TempDir dir;
    Serve serve((dir / "t.db").string());
    serve.stop();
    auto relay = platform::spawn({SIDECAR_EXE, {"stdio", "--cmd", "cat", "--ws-inject", std::to_string(serve.port)}, {}, {}});
    ASSERT_TRUE(relay);
    ASSERT_TRUE(relay->child->write_stdin("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"lost\"}\n"));
    EXPECT_TRUE(wait_line(*relay->events, "\"lost\"", 5s, platform::ProcessEvent::Kind::Stdout));
    serve.start();
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(relay->child->write_stdin("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"kept\"}\n"));
    EXPECT_TRUE(wait_line(*relay->events, "\"kept\"", 5s, platform::ProcessEvent::Kind::Stdout));
    // "kept" both ways (cat echoes it); "lost" may have been dropped.
    auto got = wait_traces(serve.db, 2);
    int kept = 0;
    for (const auto& r : got) kept += r["method"] == "kept";
    EXPECT_EQ(kept, 2);
    relay->child->close_stdin();
    bool ended = false;
    for (auto ev = relay->events->recv_for(5s); ev; ev = relay->events->recv_for(5s)) {
        if (ev->kind == platform::ProcessEvent::Kind::Terminated) {
            ended = true;
            EXPECT_EQ(ev->code, 0);
            break;
        }
    }
    EXPECT_TRUE(ended);
}

}  // namespace
