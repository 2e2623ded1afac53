// Runs discover and call-tool of the real corvid-sidecar against real and
// misbehaving MCP servers.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <thread>

#include "common/process.h"
#include "common/testing/running.h"
#include "common/testing/test_support.h"
#include "testing/curl_request.h"
#include "testing/e2e_setup.h"
#include "testing/hostile_peer.h"

namespace {

using namespace corvid::sidecar::testing;

// One script that runs in many modes: the last word of each --cmd line built from it picks the
// mode.
const std::string misbehaving = tests_dir + "/misbehaving_server.mjs";

using Env = std::vector<std::pair<std::string, std::string>>;

// The verb's one JSON object (null when stdout holds anything else).
json run_verb(std::vector<std::string> args, Env env = {}) {
    // Runs the sidecar in tests_dir with the given flags and extra environment, and waits at most
    // 60 seconds for it to end.
    auto out = common::run_to_completion({SIDECAR_EXE, std::move(args), std::move(env), tests_dir}, 60s);
    EXPECT_TRUE(out);
    if (!out) return nullptr;
    // Parsing without exceptions gives a discarded value for output that is not JSON, so a stray
    // log line fails the expectation below instead of throwing.
    json doc = json::parse(out->stdout_bytes, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << out->stdout_bytes << "\nstderr: " << out->stderr_bytes;
    // A discarded value would throw when a caller indexes it, but null lets the callers' checks on
    // "ok" and "error" fail as ordinary expectations.
    return doc.is_discarded() ? json(nullptr) : doc;
}

std::string text_of(const json& result) {
    // Gives "" for a result that is not an object, that has no content or whose content is empty.
    if (!result.is_object() || !result.contains("content") || result["content"].empty()) return "";
    return result["content"][0].value("text", "");
}

using corvid::testing::Running;

// Matches the text of any event except a termination, whatever stream it came from. A termination,
// or no event before the deadline, gives false.
bool wait_stderr(common::EventChannel& events, std::string_view text, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each wait gets only the time left, so the whole call never waits past `limit`.
        auto ev = events.recv_for(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (!ev || ev->kind == common::ProcessEvent::Kind::Terminated) return false;
        if (ev->text.find(text) != std::string::npos) return true;
    }
    return false;
}

// server-everything over HTTP on a free port ("streamableHttp" at /mcp,
// "sse" at /sse): the URL to give --url.
std::string start_everything_http(Running& r, const std::string& mode = "streamableHttp") {
    const auto port = free_port();
    auto s = common::spawn({"node", {everything, mode}, {{"PORT", std::to_string(port)}}, tests_dir});
    EXPECT_TRUE(s);
    if (!s) return "";
    // Kept in the caller's Running, so the server lives as long as the test holds it.
    r.proc = std::move(*s);
    // The server tells its port on one stream or the other: wait until it answers.
    for (int i = 0; i < 100; ++i) {
        // The connect succeeds only once the port accepts. If it never does within about 100
        // tries, the URL is still returned and the verb under test fails on it.
        auto probe =
            common::run_to_completion({"bash", {"-c", fmt::format("exec 3<>/dev/tcp/127.0.0.1/{}", port)}, {}, {}}, 2s);
        if (probe && probe->code == 0) break;
        std::this_thread::sleep_for(100ms);
    }
    // SSE mode serves at /sse; every other mode serves at /mcp.
    return fmt::format("http://127.0.0.1:{}/{}", port, mode == "sse" ? "sse" : "mcp");
}

// The target flags of server-everything over each transport.
std::vector<std::string> everything_target(const std::string& transport, Running& r) {
    // The path is single-quoted inside one command line, so --cmd receives it as a single
    // argument.
    if (transport == "stdio") return {"--cmd", fmt::format("node '{}' stdio", everything)};
    // Over the older HTTP+SSE transport after its 404 to our POST.
    if (transport == "sse") return {"--url", start_everything_http(r, "sse")};
    // Any other transport, here "http", uses the streamable HTTP mode.
    return {"--url", start_everything_http(r)};
}

class Everything : public ::testing::TestWithParam<std::string> {};

TEST_P(Everything, DiscoversAndCallsItsTools) {
    Running server;
    // The server must stay in `server` until the test ends, because the HTTP targets point at it.
    auto target = everything_target(GetParam(), server);

    auto args = std::vector<std::string>{"discover"};
    args.insert(args.end(), target.begin(), target.end());
    // First the verb lists the server's tools; then each case below calls one of them over the
    // same target flags.
    json found = run_verb(args);
    ASSERT_EQ(found["ok"], true) << found.dump();
    EXPECT_EQ(found["error"], nullptr);
    EXPECT_EQ(found["server_info"]["name"], "mcp-servers/everything");
    EXPECT_EQ(found["server_info"]["version"], "2.0.0");
    std::set<std::string> names;
    for (const auto& t : found["tools"]) names.insert(t.value("name", ""));
    EXPECT_TRUE(names.count("echo") && names.count("get-sum")) << found["tools"].dump();

    struct Case {
        std::string tool, args, text;
    };
    // Each case gives a tool, its arguments as a JSON object, and the text expected as the first
    // content item of the answer.
    for (const auto& c : {Case{"echo", R"({"message":"hi"})", "Echo: hi"},
                          Case{"get-sum", R"({"a":2,"b":3})", "The sum of 2 and 3 is 5."}}) {
        auto call = std::vector<std::string>{"call-tool", "--tool", c.tool, "--args", c.args};
        call.insert(call.end(), target.begin(), target.end());
        json out = run_verb(call);
        ASSERT_EQ(out["ok"], true) << out.dump();
        EXPECT_EQ(text_of(out["result"]), c.text);
        EXPECT_EQ(out["error"], nullptr);
    }
}

// The same test runs once over each of the three transports.
INSTANTIATE_TEST_SUITE_P(Transports, Everything, ::testing::Values("stdio", "http", "sse"));

class Recorded : public ::testing::TestWithParam<std::string> {};

TEST_P(Recorded, WithWsPortTheSessionIsRecordedPairedInServe) {
    TempDir dir;
    const auto port = free_port();
    const std::string db = (dir.path() / "t.db").string();
    Running serve;
    auto s = common::spawn({SIDECAR_EXE,
                            {"serve", "--ws-port", std::to_string(port), "--db", db},
                            {{"CRVD_AUTH_TOKEN", std::string(64, 'a')}},
                            {}});
    ASSERT_TRUE(s);
    serve.proc = std::move(*s);
    // The client is started only after serve has logged that it listens, so its report cannot miss
    // the port.
    ASSERT_TRUE(wait_stderr(*serve.proc.events, "listening on", 10s));

    Running server;
    auto target = everything_target(GetParam(), server);
    // With --ws-port the call reports its session to the serve started above, which stores it in
    // the database at `db`.
    std::vector<std::string> call{"call-tool",         "--tool", "echo", "--args", R"({"message":"hi"})", "--ws-port",
                                  std::to_string(port)};
    call.insert(call.end(), target.begin(), target.end());
    json out = run_verb(call);
    ASSERT_EQ(out["ok"], true) << out.dump();

    json traces;
    // Polls for up to about five seconds until at least five records are stored. The checks below
    // then run on whatever the last poll returned.
    for (int i = 0; i < 50; ++i) {
        traces = run_verb({"get-traces", "--db", db, "--limit", "100"});
        if (traces["count"].get<int>() >= 5) break;
        std::this_thread::sleep_for(100ms);
    }
    std::map<std::string, int> requests, responses;
    std::set<std::string> sessions;
    for (const auto& t : traces["traces"]) {
        EXPECT_EQ(t["client"], "corvid");
        EXPECT_EQ(t["server_name"], "mcp-servers/everything");
        EXPECT_EQ(t["transport"], GetParam());
        sessions.insert(t["session_id"].get<std::string>());
        // Requests are client messages with a string id. Answers are server messages with a string
        // id and no method, which leaves out requests the server sends.
        if (t["direction"] == "client->server" && t["msg_id"].is_string()) ++requests[t["msg_id"].get<std::string>()];
        if (t["direction"] == "server->client" && t["msg_id"].is_string() && t["method"].is_null())
            ++responses[t["msg_id"].get<std::string>()];
    }
    // Both sides of the call are stored under a single session id.
    EXPECT_EQ(sessions.size(), 1u);
    EXPECT_EQ(requests.size(), 2u) << traces.dump();  // initialize and tools/call
    // Equal maps mean each request id was answered exactly as many times as it was sent.
    EXPECT_EQ(requests, responses) << traces.dump();
    // Our own client's session follows the protocol.
    auto report = corvid::sidecar::testing::curl_request("GET", fmt::format("http://127.0.0.1:{}/conformance", port),
                                                         {"X-Auth-Token: " + std::string(64, 'a')}, std::nullopt, "");
    // A report with no findings, no errors, no warnings and nothing skipped.
    EXPECT_EQ(json::parse(report.body, nullptr, false),
              json::parse(R"({"passed":true,"error_count":0,"warning_count":0,"findings":[],"skipped":0})"))
        << report.body;
}

// Only stdio and SSE are recorded here; the streamable HTTP transport is not in this list.
INSTANTIATE_TEST_SUITE_P(Transports, Recorded, ::testing::Values("stdio", "sse"));

// Only a refusal that is not about credentials falls back to HTTP+SSE, and
// a failed fallback says what both transports answered.
TEST(McpClient, TheHttpSseFallbackFollowsTheRefusal) {
    struct Case {
        std::string mode, error;
    };
    // 401 and 403 stop at once. A 404 falls back to HTTP+SSE, whose GET is refused too. An
    // endpoint on another host is refused, and a stream that never names an endpoint runs out the
    // shortened limit.
    const Case cases[] = {
        {"401", "initialize failed: HTTP 401 Unauthorized"},
        {"403", "initialize failed: HTTP 403 Forbidden"},
        {"404", "initialize failed: HTTP 404 to the POST, and over HTTP+SSE: GET answered HTTP 404 Not Found"},
        {"foreign-endpoint", "over HTTP+SSE: the endpoint http://127.0.0.2:1/x is not on http://127.0.0.1:"},
        {"no-endpoint", "initialize timed out after 1000 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto port = free_port();
        Running server;
        auto s = common::spawn(
            {"node", {tests_dir + "/refusing_http_server.mjs", c.mode, std::to_string(port)}, {}, tests_dir});
        ASSERT_TRUE(s);
        server.proc = std::move(*s);
        // Waits for the server to log that it listens before the verb connects to it.
        ASSERT_TRUE(wait_stderr(*server.proc.events, "listening", 10s));
        json out = run_verb({"discover", "--url", fmt::format("http://127.0.0.1:{}/mcp", port)},
                            {{"CRVD_MCP_TIME_DIVISOR", "20"}});
        EXPECT_EQ(out["ok"], false);
        const std::string error = out["error"].get<std::string>();
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // A refusal about credentials must not have tried the HTTP+SSE fallback at all.
        if (c.mode == "401" || c.mode == "403") {
            EXPECT_EQ(error.find("HTTP+SSE"), std::string::npos) << error;
        }
    }
}

TEST(McpClient, WithoutWsPortNothingIsReportedAndServersGetNoCorvidVariables) {
    // The verb's own environment holds two CRVD_ variables. The env tool answers "env:" with
    // nothing after it, so neither reached the server, and without --ws-port nothing is reported.
    json out = run_verb({"call-tool", "--cmd", fmt::format("node '{}' env", misbehaving), "--tool", "env"},
                        {{"CRVD_AUTH_TOKEN", "secret"}, {"CRVD_CAPTURE_SECRET", "secret"}});
    ASSERT_EQ(out["ok"], true) << out.dump();
    EXPECT_EQ(text_of(out["result"]), "env:");
}

// Misbehaving servers: the verb always ends with its own line.
TEST(McpClient, MisbehavingServersGiveClearAnswers) {
    struct Case {
        std::string mode, verb, ok_or_error;  // "ok", or a part of the error
    };
    // Each case is run through its own verb, and the test checks either success or one part of the
    // error text.
    const Case cases[] = {
        {"silent", "discover", "initialize timed out after 1000 ms"},
        {"exit", "discover", "initialize failed: the server exited (code 3) before answering"},
        {"junk", "discover", "ok"},
        {"error", "call-tool", "tools/call failed: -32602 no such tool"},
        {"roots", "discover", "ok"},
        {"paged", "discover", "ok"},
        {"deep", "call-tool", "tools/call failed: -32700 the server's message is nested deeper than 512 levels"},
        {"deep-limit", "call-tool", "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        std::vector<std::string> args{c.verb, "--cmd", fmt::format("node '{}' {}", misbehaving, c.mode)};
        // call-tool needs a tool and arguments; "env" with an empty object serves every mode here.
        if (c.verb == "call-tool") args.insert(args.end(), {"--tool", "env", "--args", "{}"});
        const auto started = std::chrono::steady_clock::now();
        // Only the silent server waits out the (shortened) limit; the others
        // keep the whole one, which a node start on a busy machine needs.
        json out = run_verb(args, {{"CRVD_MCP_TIME_DIVISOR", c.mode == "silent" ? "20" : "1"}});
        // Every case, including the timed-out one, must finish well inside 15 seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
        if (c.ok_or_error == "ok") {
            EXPECT_EQ(out["ok"], true) << out.dump();
            EXPECT_EQ(out["error"], nullptr);
        } else {
            EXPECT_EQ(out["ok"], false);
            EXPECT_NE(out["error"].get<std::string>().find(c.ok_or_error), std::string::npos) << out.dump();
        }
        if (c.mode == "deep-limit") {
            // The answer's result, the message's one level less, comes whole.
            std::size_t levels = 0;
            // Walks down the first element of nested arrays, counting each array, and stops at a
            // value that is not an array or at an empty array.
            for (const json* v = &out["result"]; v->is_array(); v = &v->front()) {
                ++levels;
                if (v->empty()) break;
            }
            // 511 array levels in the result, one fewer than the message's 512, which the "deep"
            // case shows is the most allowed.
            EXPECT_EQ(levels, 511u);
        }
        if (c.mode == "paged") {
            // Tools spread over several pages come back together as three.
            EXPECT_EQ(out["tools"].size(), 3u) << out.dump();
        }
        if (c.mode == "roots") {
            // The server saw our answer to its ping ({}) before it listed its tools.
            ASSERT_EQ(out["tools"].size(), 1u);
            // The tool's description carries, as JSON text, the message the server received.
            json seen = json::parse(out["tools"][0]["description"].get<std::string>());
            EXPECT_EQ(seen["result"], json::object());
        }
    }
}

// A stdio server's answer is one line: taken whole up to the bound an HTTP
// answer has, and past it refused as soon as it passes the bound.
TEST(McpClient, StdioAnswersAreTakenUpToTheBoundOfHttpOnes) {
    // Sizes of 1, 1.1 and 2 MiB are taken. 64 MiB plus one byte passes 67108864, which is 64 ×
    // 2^20, and is refused for both verbs.
    constexpr std::size_t mib = std::size_t{1} << 20;
    struct Case {
        std::string verb;
        std::size_t bytes;
        bool ok;
    };
    const Case cases[] = {
        {"call-tool", mib, true},     {"call-tool", mib + mib / 10, true}, {"discover", 2 * mib, true},
        {"call-tool", 2 * mib, true}, {"call-tool", 64 * mib + 1, false},  {"discover", 64 * mib + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.verb, c.bytes));
        std::vector<std::string> args{c.verb, "--cmd", fmt::format("node '{}' large {}", misbehaving, c.bytes)};
        if (c.verb == "call-tool") args.insert(args.end(), {"--tool", "env", "--args", "{}"});
        json out = run_verb(args);
        if (c.ok) {
            // The dump is cut to 2000 characters because the output may run to megabytes.
            ASSERT_EQ(out["ok"], true) << out.dump().substr(0, 2000);
            const std::string text =
                c.verb == "call-tool" ? text_of(out["result"]) : out["tools"][0]["description"].get<std::string>();
            // The text may be up to 200 bytes shorter than the requested size, but no more.
            EXPECT_GT(text.size(), c.bytes - 200);
            // The text must be nothing but 'x' characters, so none of it was lost or altered.
            EXPECT_EQ(text.find_first_not_of('x'), std::string::npos);
        } else {
            EXPECT_EQ(out["ok"], false);
            const std::string method = c.verb == "call-tool" ? "tools/call" : "tools/list";
            EXPECT_NE(out["error"].get<std::string>().find(method + " failed: answer larger than 67108864 bytes"),
                      std::string::npos)
                << out.dump();
        }
    }
}

// A hostile_http.mjs server started into `r`: the URL of its /mcp.
std::string start_hostile(Running& r, std::vector<std::string> args) {
    // The script's name goes first, and the caller's mode arguments follow it.
    args.insert(args.begin(), "hostile_http.mjs");
    auto s = common::spawn({"node", std::move(args), {}, tests_dir});
    EXPECT_TRUE(s);
    if (!s) return "";
    r.proc = std::move(*s);
    // The server prints its port on stdout. The wait ends when it terminates or after 10 seconds
    // without any event.
    while (auto ev = r.proc.events->recv_for(10s)) {
        // The stdout text is used as the port exactly as printed.
        if (ev->kind == common::ProcessEvent::Kind::Stdout) return fmt::format("http://127.0.0.1:{}/mcp", ev->text);
        if (ev->kind == common::ProcessEvent::Kind::Terminated) break;
    }
    ADD_FAILURE() << "the server told no port";
    return "";
}

// The verb's one JSON object, with its peak resident size (KiB) as last
// seen before it ended, and how long it ran.
struct Watched {
    json out;
    long peak_kib = 0;
    std::chrono::milliseconds took{};
};

// Spawns the verb directly, instead of running it to completion, so its memory can be sampled
// while it runs.
Watched run_watched(std::vector<std::string> args, Env env = {}) {
    Watched w;
    const auto started = std::chrono::steady_clock::now();
    auto s = common::spawn({SIDECAR_EXE, std::move(args), std::move(env), tests_dir});
    EXPECT_TRUE(s);
    if (!s) return w;
    std::string out;
    bool ended = false;
    // Each outer round samples the size once, then reads events until 20 ms pass with none, so
    // samples come about every 20 ms while output is quiet.
    while (!ended && std::chrono::steady_clock::now() - started < 60s) {
        // Sampled first: once it has ended it has no size.
        w.peak_kib = std::max(w.peak_kib, peak_kib(s->child->pid()));
        while (auto ev = s->events->recv_for(20ms)) {
            if (ev->kind == common::ProcessEvent::Kind::Stdout) out += ev->text;
            if (ev->kind == common::ProcessEvent::Kind::Terminated) ended = true;
            if (ended) break;
        }
    }
    w.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // A verb still running after 60 seconds is killed; its output so far is parsed below.
    if (!ended) (void)s->child->kill();
    w.out = json::parse(out, nullptr, false);
    EXPECT_TRUE(w.out.is_object()) << out;
    return w;
}

// Servers over HTTP that send more than the client may hold: it says so at
// once and holds no more than its bound. Its peak beside that of a
// discovery that waits for a silent server.
TEST(McpClient, AnswersPastTheClientsBoundsEndAtOnceAndSmallEventsAreBoundedEachByItself) {
    Running silent;
    // The baseline is a discovery that waits on a silent server under the shortened limit, so its
    // peak is the client's size at rest.
    const auto idle =
        run_watched({"discover", "--url", start_hostile(silent, {"silent"})}, {{"CRVD_MCP_TIME_DIVISOR", "20"}});
    // A zero peak would mean the process was never sampled, and every comparison below would be
    // meaningless.
    ASSERT_GT(idle.peak_kib, 0);
    struct Case {
        const char* what;
        std::vector<std::string> server;
        std::string ok_or_error;  // "ok", or a part of the error
        long growth_kib;          // the most the peak may be above the idle one
    };
    // Each case names the server's mode and size, the expected outcome, and how far above the
    // baseline the peak may grow.
    const Case cases[] = {
        // Held to a few KiB, whatever the server sends.
        {"a chunk line that never ends",
         {"chunk-line", "json", std::to_string(hostile_bytes)},
         "initialize failed: reading the answer failed: a line of the message",
         growth_bound_kib},
        // Read up to the bound, which an event may not pass.
        {"an event of 64 MiB and a byte",
         {"big-event", std::to_string((64u << 20) + 1)},
         "initialize failed: answer larger than 67108864 bytes",
         3 * growth_bound_kib},
        {"an event of 100 MiB",
         {"big-event", std::to_string(100u << 20)},
         "initialize failed: answer larger than 67108864 bytes",
         3 * growth_bound_kib},
        // An event stream longer than the bound, of small events.
        {"66 MiB of small events before the answer",
         {"many-events", std::to_string(66u << 20)},
         "ok",
         growth_bound_kib},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Running server;
        auto got = run_watched({"discover", "--url", start_hostile(server, c.server)});
        // The timing and peak of each case are printed, so bounds can be read off a run.
        std::cout << fmt::format("discover, {}: {} ms, peak {} KiB (idle {} KiB)\n", c.what, got.took.count(),
                                 got.peak_kib, idle.peak_kib);
        if (c.ok_or_error == "ok") {
            EXPECT_EQ(got.out["ok"], true) << got.out.dump();
            // After the flood of small events the real answer still arrives, with its single tool.
            EXPECT_EQ(got.out["tools"][0]["name"], "after-the-flood") << got.out.dump();
        } else {
            EXPECT_EQ(got.out["ok"], false);
            EXPECT_NE(got.out.value("error", "").find(c.ok_or_error), std::string::npos) << got.out.dump();
        }
        // The growth over the idle peak must stay under the case's bound, so the memory held for
        // an oversized answer stays capped.
        EXPECT_LT(got.peak_kib - idle.peak_kib, c.growth_kib);
    }
}

TEST(McpClient, WrongFlagsAreRefusedWithTheWholeRecord) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // Flag errors, a command that cannot start and a port with nothing on it all end in the same
    // JSON record with ok false.
    const Case cases[] = {
        {{"discover"}, "either --cmd or --url is required"},
        {{"discover", "--cmd", "x", "--url", "http://127.0.0.1:1/mcp"}, "not both"},
        {{"discover", "--url", "ftp://x"}, "not an http or https URL"},
        {{"discover", "--url", "http://127.0.0.1:1/mcp", "--header", "no colon"}, "Name: value"},
        {{"call-tool", "--cmd", "x", "--tool", "t", "--args", "[1]"}, "--args must be a JSON object"},
        {{"call-tool", "--cmd", "x"}, "--tool is required"},
        {{"discover", "--cmd", "no-such-program-corvid"}, "cannot start"},
        {{"discover", "--url", "http://127.0.0.1:1/mcp"}, "initialize failed: cannot connect"},
    };
    for (const auto& c : cases) {
        // The last argument labels the case in failure output.
        SCOPED_TRACE(c.args.back());
        json out = run_verb(c.args);
        EXPECT_EQ(out["ok"], false);
        EXPECT_NE(out["error"].get<std::string>().find(c.error), std::string::npos) << out.dump();
        const bool discover = c.args[0] == "discover";
        // Even on failure the record keeps the verb's whole shape: discover's server_info and
        // tools, or call-tool's result, are present and null.
        for (const char* key :
             discover ? std::vector<const char*>{"server_info", "tools"} : std::vector<const char*>{"result"}) {
            EXPECT_TRUE(out.contains(key) && out[key].is_null()) << key;
        }
    }
}

}  // namespace
