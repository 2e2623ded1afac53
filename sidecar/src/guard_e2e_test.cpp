// Who gets the capture's records and who may use its proxy, against the real
// programs: a stranger listening on serve's port (of our own user, and of
// another one where the tests can act as nobody), the real SDK client and
// server-everything through the stdio relay and an intercept proxy, and a
// real serve that takes the port afterwards.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

#include "common/process.h"
#include "common/testing/test_http_server.h"
#include "common/testing/test_support.h"
#include "testing/child_process.h"
#include "testing/curl_request.h"
#include "testing/e2e_setup.h"
#include "testing/other_user.h"

namespace {

using namespace corvid::sidecar::testing;

const std::string secret = "guard-capture-secret-0123456789abcdef";

std::string refusal_line(unsigned short port) {
    return fmt::format("serve on 127.0.0.1:{} could not prove it is ours; not sending records", port);
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A process of the test, given the end of its standard input first when
// it goes.
class Proc : public ChildProcess {
public:
    explicit Proc(common::Command cmd) : ChildProcess(std::move(cmd), Ending::close_stdin_first) {}
};

common::Command maybe_as(const std::optional<std::vector<std::string>>& prefix, common::Command cmd) {
    if (!prefix) return cmd;
    std::vector<std::string> args(prefix->begin() + 1, prefix->end());
    args.push_back(cmd.program);
    args.insert(args.end(), cmd.args.begin(), cmd.args.end());
    cmd.program = prefix->front();
    cmd.args = std::move(args);
    return cmd;
}

std::vector<std::string> listener_args(unsigned short port, bool hang_up) {
    std::vector<std::string> args = {"--input-type=module", "-e",
                                     corvid::testing::read_file(tests_dir + "/logging_listener.mjs")};
    if (hang_up) args.push_back("hang-up");
    args.push_back(std::to_string(port));
    return args;
}

// tests/logging_listener.mjs on `port`, run from its text (so that another
// user needs no access to our files): every byte it was sent.
class Stranger : public Proc {
public:
    // `hang_up`: it closes each connection when the first bytes come.
    Stranger(unsigned short port, const std::optional<std::vector<std::string>>& as = std::nullopt,
             bool hang_up = false)
        : Proc(maybe_as(as, {"node", listener_args(port, hang_up), {}, std::filesystem::temp_directory_path()})) {
        EXPECT_TRUE(wait_stderr("listening on")) << err();
    }
    // The connections opened to it so far.
    std::size_t opened() {
        std::size_t n = 0;
        for (const auto& line : lines()) n += json::parse(line, nullptr, false).value("opened", false) ? 1 : 0;
        return n;
    }
    std::string logged() {
        std::string all;
        for (const auto& line : lines()) {
            json piece = json::parse(line, nullptr, false);
            if (piece.is_object() && piece["bytes"].is_string()) all += piece["bytes"].get<std::string>();
        }
        return all;
    }
};

// The real SDK client, staying connected (tests/mcp_session.mjs).
class Session : public Proc {
public:
    explicit Session(const json& entry) : Proc({"node", {"mcp_session.mjs", entry.dump()}, {}, tests_dir}) {
        EXPECT_TRUE(wait([&] { return !stdout_.empty(); })) << err();
        auto first = lines();
        EXPECT_TRUE(!first.empty() && json::parse(first[0], nullptr, false).value("connected", false))
            << (first.empty() ? err() : first[0]);
    }
    json ask(json op) {
        op["id"] = ++asked_;
        write(op.dump());
        json answer;
        EXPECT_TRUE(wait([&] {
            for (const auto& line : stdout_) {
                json j = json::parse(line, nullptr, false);
                if (j.is_object() && j.value("id", -1) == asked_) {
                    answer = j;
                    return true;
                }
            }
            return false;
        })) << op.dump()
            << ": " << err();
        return answer;
    }
    // echo of `message`: what came back.
    std::string echo(const std::string& message) {
        json r = ask({{"op", "call"}, {"name", "echo"}, {"arguments", {{"message", message}}}});
        EXPECT_EQ(r["ok"], true) << r.dump();
        return r.dump();
    }

private:
    int asked_ = 0;
};

struct Serve : Proc {
    Serve(unsigned short port, const std::string& db)
        : Proc({SIDECAR_EXE,
                {"serve", "--ws-port", std::to_string(port), "--db", db},
                {{"CRVD_AUTH_TOKEN", std::string(64, 'g')}, {"CRVD_CAPTURE_SECRET", secret}},
                {}}) {
        EXPECT_TRUE(wait_stderr("listening on")) << err();
    }
};

std::vector<json> traces(const std::string& db) {
    auto out = common::run_to_completion({SIDECAR_EXE, {"get-traces", "--db", db, "--limit", "1000"}, {}, {}}, 10s);
    if (!out) return {};
    json j = json::parse(out->stdout_bytes, nullptr, false);
    if (!j.is_object() || !j["traces"].is_array()) return {};
    return j["traces"].get<std::vector<json>>();
}

// Whether the store holds the tools/call of `message` for `server`, within
// the time given.
bool stored_call(const std::string& db, const std::string& server, const std::string& message) {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
        for (const auto& r : traces(db)) {
            if (r["server_name"] == server && r["method"] == "tools/call" && r["params_json"].is_string() &&
                r["params_json"].get<std::string>().find(message) != std::string::npos) {
                return true;
            }
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

TEST(CaptureGuard, AStrangerOnServesPortGetsOnlyAChallengeAndServeGetsTheRecordsOnceItHoldsThePort) {
    TempDir dir;
    const unsigned short ws = free_port();
    auto stranger = std::make_unique<Stranger>(ws);

    const unsigned short up_port = free_port(), proxy_port = free_port();
    Proc upstream({"node", {everything, "streamableHttp"}, {{"PORT", std::to_string(up_port)}}, tests_dir});
    ASSERT_TRUE(upstream.wait_output("listening")) << upstream.err();
    Proc proxy({SIDECAR_EXE,
                {"http", "--upstream", fmt::format("http://127.0.0.1:{}/mcp", up_port), "--port",
                 std::to_string(proxy_port), "--ws-inject", std::to_string(ws), "--server-name=guard-http"},
                {{"CRVD_CAPTURE_SECRET", secret}},
                {}});
    ASSERT_TRUE(proxy.wait_stderr("proxying")) << proxy.err();
    // As an AI client starts the relay: the secret in its environment.
    Session stdio(json{{"command", SIDECAR_EXE},
                       {"args",
                        {"stdio", "--cmd", fmt::format("node '{}' stdio", everything), "--ws-inject",
                         std::to_string(ws), "--server-name=guard-stdio"}},
                       {"env", {{"CRVD_CAPTURE_SECRET", secret}}}});
    Session http(json{{"url", fmt::format("http://127.0.0.1:{}/mcp", proxy_port)}});

    // The calls go through as ever.
    EXPECT_NE(stdio.echo("guard-before-stdio").find("Echo: guard-before-stdio"), std::string::npos);
    EXPECT_NE(http.echo("guard-before-http").find("Echo: guard-before-http"), std::string::npos);
    EXPECT_EQ(stdio.ask({{"op", "list"}})["ok"], true);
    // Each is told once, though both keep trying.
    ASSERT_TRUE(stdio.wait_stderr(refusal_line(ws))) << stdio.err();
    ASSERT_TRUE(proxy.wait_stderr(refusal_line(ws))) << proxy.err();
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(count_of(stdio.err(), refusal_line(ws)), 1u) << stdio.err();
    EXPECT_EQ(count_of(proxy.err(), refusal_line(ws)), 1u) << proxy.err();

    // All the stranger got: challenges, which carry neither the secret nor
    // anything of the traffic.
    const std::string logged = stranger->logged();
    EXPECT_GE(count_of(logged, "GET /capture-proof HTTP/1.1"), 4u) << logged;
    for (const char* hidden : {"guard-before", "jsonrpc", "tools/list", "echo", "/inject", "X-Corvid-Capture-Secret"}) {
        EXPECT_EQ(logged.find(hidden), std::string::npos) << hidden << " in " << logged;
    }
    EXPECT_EQ(logged.find(secret), std::string::npos);

    // Our serve takes the port: the records kept meanwhile reach it, and so
    // do the new ones.
    stranger.reset();
    const std::string db = (dir / "t.db").string();
    Serve serve(ws, db);
    EXPECT_NE(stdio.echo("guard-after-stdio").find("guard-after-stdio"), std::string::npos);
    EXPECT_NE(http.echo("guard-after-http").find("guard-after-http"), std::string::npos);
    for (const auto& [server, message] :
         std::vector<std::pair<std::string, std::string>>{{"guard-stdio", "guard-before-stdio"},
                                                          {"guard-stdio", "guard-after-stdio"},
                                                          {"guard-http", "guard-before-http"},
                                                          {"guard-http", "guard-after-http"}}) {
        EXPECT_TRUE(stored_call(db, server, message)) << server << ": " << message;
    }
    const std::string proved = fmt::format("serve on 127.0.0.1:{} proved it is ours; sending records", ws);
    EXPECT_TRUE(stdio.wait_stderr(proved)) << stdio.err();
    EXPECT_TRUE(proxy.wait_stderr(proved)) << proxy.err();
    // The intercept's records came with the secret, so its requests can be replayed.
    bool replayable = false;
    for (const auto& r : traces(db)) replayable |= r["server_name"] == "guard-http" && r["req_id"].is_number();
    EXPECT_TRUE(replayable);
    for (const auto& text : {stdio.err(), proxy.err(), serve.err()}) EXPECT_EQ(text.find(secret), std::string::npos);
}

TEST(CaptureGuard, AnotherUsersListenerGetsNothingFromRelaysWithOrWithoutTheSecret) {
    std::string why;
    auto nobody = corvid::sidecar::testing::as_nobody(why);
    if (!nobody) GTEST_SKIP() << why;
    const unsigned short ws = free_port();
    Stranger stranger(ws, nobody);
    corvid::testing::TestHttpServer upstream([](const corvid::testing::RecordedRequest&) {
        return corvid::testing::reply(200, R"({"jsonrpc":"2.0","id":1,"result":{"other":"user"}})");
    });
    const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"guard-other-user"})";
    for (bool with_secret : {false, true}) {
        SCOPED_TRACE(with_secret ? "with the secret" : "without it (a relay an AI client starts)");
        std::vector<std::pair<std::string, std::string>> env;
        if (with_secret) env.emplace_back("CRVD_CAPTURE_SECRET", secret);
        Proc relay({SIDECAR_EXE, {"stdio", "--cmd", "cat", "--ws-inject", std::to_string(ws)}, env, {}});
        relay.write(line);
        EXPECT_TRUE(relay.wait_output("guard-other-user")) << relay.err();  // cat's echo
        EXPECT_TRUE(relay.wait_stderr(refusal_line(ws))) << relay.err();

        const unsigned short proxy_port = free_port();
        Proc proxy({SIDECAR_EXE,
                    {"http", "--upstream", fmt::format("http://127.0.0.1:{}/mcp", upstream.port()), "--port",
                     std::to_string(proxy_port), "--ws-inject", std::to_string(ws)},
                    env,
                    {}});
        ASSERT_TRUE(proxy.wait_stderr("proxying")) << proxy.err();
        auto r = corvid::sidecar::testing::curl_request("POST", fmt::format("http://127.0.0.1:{}/mcp", proxy_port),
                                                        {"Content-Type: application/json"}, line);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_TRUE(proxy.wait_stderr(refusal_line(ws))) << proxy.err();
    }
    const std::string logged = stranger.logged();
    for (const std::string& hidden : {std::string("guard-other-user"), std::string("jsonrpc"), secret}) {
        EXPECT_EQ(logged.find(hidden), std::string::npos) << hidden << " in " << logged;
    }
}

// A relay whose records cannot go anywhere opens one new connection a
// second at most to the listener on serve's port, also while it closes with
// many posts' worth of records queued (they wait for serve, whatever kept
// them from it), and its last line counts what it leaves behind.
TEST(CaptureGuard, ARelayThatCannotDeliverOpensOneConnectionASecondAtMostAlsoAsItEnds) {
    std::string why_not;
    const auto nobody = corvid::sidecar::testing::as_nobody(why_not);
    struct Case {
        const char* name;
        bool other_user;  // the listener is nobody's
        bool with_secret;
        bool hang_up;
    };
    const Case cases[] = {
        {"a listener of ours that cannot prove it is serve, with the secret", false, true, false},
        {"another user's listener, without the secret", true, false, false},
        {"a listener of ours that hangs up, without the secret", false, false, true},
    };
    struct Relay : Proc {
        using Proc::Proc;
        void end_input() { spawned_.child->close_stdin(); }
        bool ended() {
            return wait([&] { return ended_; }, 60s);
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.other_user && !nobody) {
            std::cout << "[ SKIPPED  ] " << c.name << ": " << why_not << "\n";
            continue;
        }
        const unsigned short ws = free_port();
        Stranger stranger(ws, c.other_user ? nobody : std::nullopt, c.hang_up);
        std::vector<std::pair<std::string, std::string>> env;
        if (c.with_secret) env.emplace_back("CRVD_CAPTURE_SECRET", secret);
        const auto started = std::chrono::steady_clock::now();
        Relay relay({SIDECAR_EXE, {"stdio", "--cmd", "cat", "--ws-inject", std::to_string(ws)}, env, {}});
        // 6,000 records (cat echoes each line): twelve posts' worth.
        std::string burst;
        for (int i = 0; i < 3000; ++i) {
            if (i > 0) burst += "\n";
            burst += fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"guard-burst"}})", i);
        }
        relay.write(burst);
        ASSERT_TRUE(relay.wait_output(R"("id":2999,)")) << relay.err();
        ASSERT_TRUE(relay.wait_stderr(c.hang_up ? std::string("; not sending records") : refusal_line(ws)))
            << relay.err();
        const std::size_t before_end = stranger.opened();
        const auto ending = std::chrono::steady_clock::now();
        relay.end_input();
        ASSERT_TRUE(relay.ended()) << relay.err();
        const auto now = std::chrono::steady_clock::now();
        // Let the listener tell the last connections it saw.
        std::this_thread::sleep_for(500ms);
        auto seconds = [](auto d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); };
        EXPECT_LE(stranger.opened() - before_end, std::size_t(1 + seconds(now - ending)))
            << "in " << seconds(now - ending) << " s at the end";
        EXPECT_LE(stranger.opened(), std::size_t(1 + seconds(now - started)))
            << "in " << seconds(now - started) << " s in all";

        std::vector<std::string> err;
        for (std::string_view rest = relay.err(); !rest.empty();) {
            const auto eol = rest.find('\n');
            err.emplace_back(rest.substr(0, eol));
            rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        }
        ASSERT_FALSE(err.empty());
        const std::string counted = fmt::format("reporting to serve on port {}: 0 records delivered, 6000 dropped", ws);
        EXPECT_EQ(err.back(), counted + ", 6000 of them left undelivered at close") << relay.err();
    }
}

// Sends `request` (raw bytes; none: the connection stays silent) over a
// connection of its own to 127.0.0.1:`port`, as nobody when `as` is given,
// and gives what came back, then "rc=" and how the read ended: 124 when
// the listener kept the connection open for 8 s without answering.
std::string raw_exchange(const std::optional<std::vector<std::string>>& as, unsigned short port,
                         const std::string& request) {
    const std::string script = "trap '' PIPE; exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
                               " || { echo connect-failed; exit 0; }; "
                               "[ -n \"$REQ\" ] && printf '%b' \"$REQ\" >&3 2>/dev/null; "
                               "timeout 8 cat <&3 2>/dev/null | head -c 300; echo; echo \"rc=${PIPESTATUS[0]}\"";
    auto out = common::run_to_completion(
        maybe_as(as, {"/bin/bash", {"-c", script}, {{"REQ", request}}, std::filesystem::temp_directory_path()}), 30s);
    return out ? out->stdout_bytes : std::string("did not run");
}

// serve and an intercept proxy are their own user's: another user's
// connection is reset as it is accepted, before a byte of it is read, on
// every route (so nothing of it is answered, recorded or forwarded, and it
// holds no slot or timer), while the owner is served as ever.
TEST(CaptureGuard, AnotherUsersConnectionsAreResetAtServesAndTheInterceptsDoorBeforeAnythingIsRead) {
    std::string why;
    auto nobody = corvid::sidecar::testing::as_nobody(why);
    if (!nobody) GTEST_SKIP() << why;
    TempDir dir;
    const unsigned short ws = free_port();
    const std::string db = (dir / "t.db").string();
    Serve serve(ws, db);
    std::mutex m;
    std::vector<std::string> reached;
    corvid::testing::TestHttpServer upstream([&](const corvid::testing::RecordedRequest& r) {
        std::lock_guard lock(m);
        reached.push_back(r.body);
        // JSON-typed, so that the answer is recorded beside its request.
        auto answer = corvid::testing::reply(200, R"({"jsonrpc":"2.0","id":2,"result":{}})");
        answer.headers.emplace_back("Content-Type", "application/json");
        return answer;
    });
    const unsigned short proxy_port = free_port();
    Proc proxy({SIDECAR_EXE,
                {"http", "--upstream", fmt::format("http://127.0.0.1:{}/mcp", upstream.port()), "--port",
                 std::to_string(proxy_port), "--ws-inject", std::to_string(ws), "--server-name=guard-door"},
                {{"CRVD_CAPTURE_SECRET", secret}},
                {}});
    ASSERT_TRUE(proxy.wait_stderr("proxying")) << proxy.err();

    auto post = [](const std::string& path, const std::string& body) {
        return fmt::format(
            "POST {} HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nContent-Type: application/json\\r\\nConnection: "
            "close\\r\\nContent-Length: {}\\r\\n\\r\\n{}",
            path, body.size(), body);
    };
    auto record = [](const std::string& method) {
        return json{{"session_id", "guard-door"}, {"ts", 1.5}, {"method", method}, {"direction", "client->server"}}
            .dump();
    };
    auto rpc = [](const std::string& method) {
        return fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"{}"}})", method);
    };
    const std::string token_proof =
        "GET /token-proof HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nX-Corvid-Token-Challenge: "
        "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\\r\\nConnection: close\\r\\n\\r\\n";
    const std::string upgrade =
        "GET /ws HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nConnection: Upgrade\\r\\nUpgrade: websocket\\r\\n"
        "Sec-WebSocket-Version: 13\\r\\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\\r\\n\\r\\n";
    struct Case {
        const char* what;
        unsigned short port;
        std::string request;
        const char* ours;  // the start of the owner's answer; none or empty: not asked
    } cases[] = {
        {"serve: a connection that sends nothing", ws, "", nullptr},
        {"serve: /token-proof", ws, token_proof, "HTTP/1.1 200"},
        {"serve: the live feed's upgrade", ws, upgrade, "HTTP/1.1 101"},
        {"serve: a path without an endpoint", ws,
         "GET /nothing-here HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nX-Auth-Token: " + std::string(64, 'g') +
             "\\r\\nConnection: close\\r\\n\\r\\n",
         "HTTP/1.1 404"},
        {"serve: a bad head", ws, "NOT HTTP AT ALL\\r\\n\\r\\n", ""},
        {"serve: /inject", ws, post("/inject", json{{"data", json::parse(record("inject-from-nobody"))}}.dump()),
         nullptr},
        {"the proxy: a connection that sends nothing", proxy_port, "", nullptr},
        {"the proxy: /mcp", proxy_port, post("/mcp", rpc("guard-from-nobody")), nullptr},
        {"the proxy: a bad head", proxy_port, "NOT HTTP AT ALL\\r\\n\\r\\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string theirs = raw_exchange(nobody, c.port, c.request);
        // Nothing came back, and the connection ended at once, unread.
        EXPECT_TRUE(theirs.starts_with("\nrc=")) << theirs;
        EXPECT_EQ(theirs.find("rc=124"), std::string::npos) << "the connection was kept open: " << theirs;
        if (c.ours && *c.ours) {
            const std::string ours = raw_exchange(std::nullopt, c.port, c.request);
            EXPECT_TRUE(ours.starts_with(c.ours)) << ours;
        }
    }
    // The owner's own requests pass, and only they are recorded.
    auto ours = corvid::sidecar::testing::curl_request("POST", fmt::format("http://127.0.0.1:{}/mcp", proxy_port),
                                                       {"Content-Type: application/json"},
                                                       R"({"jsonrpc":"2.0","id":2,"method":"guard-from-us"})");
    EXPECT_EQ(ours.status, 200) << ours.body;
    auto injected = corvid::sidecar::testing::curl_request(
        "POST", fmt::format("http://127.0.0.1:{}/inject", ws), {"Content-Type: application/json"},
        json{{"data", json::parse(record("inject-from-us"))}}.dump());
    EXPECT_EQ(injected.status, 200) << injected.body;
    std::vector<json> got;
    for (int i = 0; i < 100 && got.size() < 3; ++i) {
        got = traces(db);
        std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(300ms);
    got = traces(db);
    ASSERT_EQ(got.size(), 3u) << json(got).dump();
    for (const auto& r : got) EXPECT_EQ(r.dump().find("nobody"), std::string::npos) << r.dump();
    std::lock_guard lock(m);
    ASSERT_EQ(reached.size(), 1u);
    EXPECT_NE(reached[0].find("guard-from-us"), std::string::npos);
}

}  // namespace
