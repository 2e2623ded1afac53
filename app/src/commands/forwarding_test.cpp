/*
 * Tests the forwarding commands against a local test server, through RecordingApi, which records
 * each request's time limit. One table of command rows drives the checks every command shares:
 * request line, token header, body and content type, time limit, and the answers to no listener, a
 * 403 and a non-JSON body. Separate tests cover the results for other statuses, delete_session's
 * count, and the refusal of empty session ids before sending. They also cover the token being read
 * per request and which URLs oauth_open_browser hands to its opener.
 */
#include "commands/forwarding.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "commands/command_test_support.h"

namespace corvid::commands {
namespace {

using namespace std::chrono_literals;
using corvid::testing::CannedReply;
using corvid::testing::RecordedRequest;
using corvid::testing::TestHttpServer;
using Call = std::function<Result<IpcJson>(const SidecarApi&)>;

// One command's expected request: the call under test and the exact method, target with query,
// body and time limit that the server and recorder should see.
struct CommandRow {
    const char* name;
    Call call;
    std::string method;
    std::string target;
    std::optional<std::string> body;  // none: no body at all
    // Compared with the whole list the recorder keeps, so each call must send exactly one request.
    std::chrono::milliseconds timeout;
    // What a 403 with a JSON body answers: "sidecar auth failed" for the
    // commands that examine the status, the body for the OAuth ones.
    bool checks_403;
};

// Built once on first use and shared by the table-driven tests; each test makes its own server.
const std::vector<CommandRow>& command_rows() {
    // "s 1&2" must arrive encoded as s+1%262. The replay id must appear in the body digit for
    // digit. The configure body must keep z before a, as given. The GETs expect 20 seconds; the
    // others expect the constants from forwarding.h.
    static const std::vector<CommandRow> rows = {
        {"list_db_sessions", [](auto& a) { return list_db_sessions(a); }, "GET", "/sessions", std::nullopt, 20s, true},
        {"session_results", [](auto& a) { return session_results(a, "s 1&2"); }, "GET",
         "/session-results?session=s+1%262", std::nullopt, 20s, true},
        {"check_conformance", [](auto& a) { return check_conformance(a, "abc"); }, "GET", "/conformance?session=abc",
         std::nullopt, 20s, true},
        {"check_conformance all", [](auto& a) { return check_conformance(a, ""); }, "GET", "/conformance", std::nullopt,
         20s, true},
        {"delete_session", [](auto& a) { return delete_session(a, "s-1"); }, "POST", "/delete-session",
         R"({"session_id":"s-1"})", 15s, true},
        {"replay_trace", [](auto& a) { return replay_trace(a, 9007199254740991); }, "POST", "/replay",
         R"({"trace_id":9007199254740991})", 15s, true},
        {"oauth_configure", [](auto& a) { return oauth_configure(a, IpcJson::parse(R"({"z":1,"a":[true]})")); }, "POST",
         "/oauth/configure", R"({"z":1,"a":[true]})", 10s, false},
        {"oauth_get_status", [](auto& a) { return oauth_get_status(a); }, "GET", "/oauth/status", std::nullopt, 5s,
         false},
        {"oauth_clear", [](auto& a) { return oauth_clear(a); }, "DELETE", "/oauth/clear", std::nullopt, 5s, false},
        {"oauth_refresh", [](auto& a) { return oauth_refresh(a); }, "POST", "/oauth/refresh", std::nullopt, 10s, false},
    };
    return rows;
}

TEST(ForwardingCommands, RequestsTheirMethodPathHeadersBodyAndTimeLimit) {
    for (const auto& row : command_rows()) {
        // The reply {"deleted":1} is valid JSON for every row. The token carries the row's name,
        // so a token left over from another row would show.
        TestHttpServer server([](const RecordedRequest&) { return corvid::testing::reply(200, R"({"deleted":1})"); });
        testing::RecordingApi rec(server.port(), "tok-" + std::string(row.name));
        auto r = row.call(rec.api());
        ASSERT_TRUE(r) << row.name << ": " << r.error();
        auto seen = server.requests();
        ASSERT_EQ(seen.size(), 1u) << row.name;
        EXPECT_EQ(seen[0].method, row.method) << row.name;
        EXPECT_EQ(seen[0].target, row.target) << row.name;
        EXPECT_EQ(seen[0].header("x-auth-token"), "tok-" + std::string(row.name)) << row.name;
        if (row.body) {
            EXPECT_EQ(seen[0].body, *row.body) << row.name;
            EXPECT_EQ(seen[0].header("content-type"), "application/json") << row.name;
        } else {
            EXPECT_EQ(seen[0].body, "") << row.name;
            EXPECT_FALSE(seen[0].has_header("content-type")) << row.name;
        }
        // The recorder keeps the requested limit, not the divided one.
        EXPECT_EQ(rec.timeouts(), std::vector<std::chrono::milliseconds>{row.timeout}) << row.name;
    }
}

TEST(ForwardingCommands, NoListenerIsUnreachableForEveryCommand) {
    // One recorder on a port nothing listens on serves every row. This includes the OAuth
    // commands, which ignore status but still need a reply.
    testing::RecordingApi rec(corvid::testing::unused_local_port());
    for (const auto& row : command_rows()) {
        auto r = row.call(rec.api());
        ASSERT_FALSE(r) << row.name;
        EXPECT_EQ(r.error(), "sidecar unreachable") << row.name;
    }
}

TEST(ForwardingCommands, AForbiddenReply) {
    TestHttpServer server([](const RecordedRequest&) { return corvid::testing::reply(403, R"({"error":"token"})"); });
    testing::RecordingApi rec(server.port());
    for (const auto& row : command_rows()) {
        auto r = row.call(rec.api());
        // checks_403 splits the expectations: the status-checking commands fail, and oauth_clear
        // answers null without reading. The other OAuth commands return the 403 body itself.
        if (row.checks_403) {
            ASSERT_FALSE(r) << row.name;
            EXPECT_EQ(r.error(), "sidecar auth failed") << row.name;
        } else if (std::string(row.name) == "oauth_clear") {
            ASSERT_TRUE(r) << row.name;
            EXPECT_TRUE(r->is_null());
        } else {
            ASSERT_TRUE(r) << row.name << ": " << r.error();
            EXPECT_EQ(r->dump(), R"({"error":"token"})") << row.name;
        }
    }
}

TEST(ForwardingCommands, OtherStatuses) {
    // Routes by target so each command meets a different status; the error text pairs the code
    // with its reason phrase.
    TestHttpServer server([](const RecordedRequest& req) {
        if (req.target == "/sessions") return corvid::testing::reply(404, "no");
        if (req.target == "/delete-session") return corvid::testing::reply(401, "{}");
        return corvid::testing::reply(500, R"({"ok":false,"error":"boom"})");
    });
    testing::RecordingApi rec(server.port());

    auto sessions = list_db_sessions(rec.api());
    ASSERT_FALSE(sessions);
    EXPECT_EQ(sessions.error(), "sidecar error: 404 Not Found");

    auto deleted = delete_session(rec.api(), "s");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), "sidecar error: 401 Unauthorized");

    auto conformance = check_conformance(rec.api(), "s");
    ASSERT_FALSE(conformance);
    EXPECT_EQ(conformance.error(), "sidecar error: 500 Internal Server Error");

    // The replay's status is not examined beyond 403: its outcome comes on
    // the live feed.
    auto replay = replay_trace(rec.api(), 4);
    ASSERT_TRUE(replay) << replay.error();
    EXPECT_EQ(replay->dump(), R"({"ok":false,"error":"boom"})");

    // A 500 body is still the OAuth answer and can be read field by field.
    auto status = oauth_get_status(rec.api());
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["error"], "boom");

    auto cleared = oauth_clear(rec.api());
    ASSERT_TRUE(cleared);
    EXPECT_TRUE(cleared->is_null());
}

TEST(ForwardingCommands, BodiesThatAreNotJson) {
    TestHttpServer server([](const RecordedRequest&) { return corvid::testing::reply(200, "not json"); });
    testing::RecordingApi rec(server.port());
    for (const auto& row : command_rows()) {
        auto r = row.call(rec.api());
        // oauth_clear alone never parses the body; every other command must fail with a message
        // containing "parse error".
        if (std::string(row.name) == "oauth_clear") {
            EXPECT_TRUE(r) << row.name;  // the body is not read
            continue;
        }
        ASSERT_FALSE(r) << row.name;
        EXPECT_NE(r.error().find("parse error"), std::string::npos) << row.name << ": " << r.error();
    }
}

TEST(DeleteSession, TheDeletedCount) {
    struct Case {
        std::string body;
        std::uint64_t deleted;
    };
    // Only an unsigned integer under deleted counts, and the largest uint64 passes through
    // unchanged. Every result is typed unsigned, including the fallback 0.
    const Case cases[] = {
        {R"({"deleted":5})", 5},
        {"{}", 0},
        {R"({"deleted":-1})", 0},
        {R"({"deleted":"x"})", 0},
        {R"({"deleted":2.5})", 0},
        {"[]", 0},
        {R"({"deleted":18446744073709551615})", 18446744073709551615u},
    };
    for (const auto& c : cases) {
        TestHttpServer server([&](const RecordedRequest&) { return corvid::testing::reply(200, c.body); });
        testing::RecordingApi rec(server.port());
        auto r = delete_session(rec.api(), "s");
        ASSERT_TRUE(r) << c.body << ": " << r.error();
        EXPECT_EQ(r->get<std::uint64_t>(), c.deleted) << c.body;
        EXPECT_TRUE(r->is_number_unsigned());
    }
}

TEST(ForwardingCommands, AnEmptySessionIdSendsNothing) {
    TestHttpServer server([](const RecordedRequest&) { return corvid::testing::reply(200, "{}"); });
    testing::RecordingApi rec(server.port());
    for (auto call :
         {Call([](auto& a) { return session_results(a, ""); }), Call([](auto& a) { return delete_session(a, ""); })}) {
        auto r = call(rec.api());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "session_id is empty");
    }
    // The server saw nothing, so both checks ran before any request was built.
    EXPECT_TRUE(server.requests().empty());
}

TEST(ForwardingCommands, TheTokenIsCopiedWhenTheRequestStarts) {
    TestHttpServer server([](const RecordedRequest&) { return corvid::testing::reply(200, "{}"); });
    testing::RecordingApi rec(server.port(), "first");
    ASSERT_TRUE(list_db_sessions(rec.api()));
    // Replacing the token between calls changes what the next request sends, so the token is read
    // when each request starts, not when the api is built.
    rec.api().auth->replace("second", server.port());
    ASSERT_TRUE(list_db_sessions(rec.api()));
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("x-auth-token"), "first");
    EXPECT_EQ(seen[1].header("x-auth-token"), "second");
}

TEST(OauthOpenBrowser, OpensOnlyWebUrls) {
    struct Case {
        std::string url;
        bool opened;
    };
    // Either letter case passes. Other schemes, a near miss like httpx, a bare path with no colon,
    // an empty string and a leading space are all refused.
    const Case cases[] = {
        {"https://auth.example.com/authorize?state=x", true},
        {"http://localhost:3000/callback", true},
        {"HTTPS://EXAMPLE.COM/", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"vscode://extension/run", false},
        {"ftp://example.com/", false},
        {"httpx://example.com/", false},
        {"/usr/bin/xterm", false},
        {"", false},
        {" https://example.com/", false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> opened;
        // Records what it was handed, to show that refused URLs never reach it.
        UrlOpener opener = [&](const std::string& url) -> Result<void> {
            opened.push_back(url);
            return {};
        };
        auto r = oauth_open_browser(opener, c.url);
        if (c.opened) {
            ASSERT_TRUE(r) << c.url;
            EXPECT_TRUE(r->is_null());
            EXPECT_EQ(opened, std::vector<std::string>{c.url});
        } else {
            ASSERT_FALSE(r) << c.url;
            EXPECT_EQ(r.error(), "only http and https URLs can be opened");
            EXPECT_TRUE(opened.empty()) << c.url;
        }
    }
}

TEST(OauthOpenBrowser, TheOpenersErrorIsTheAnswer) {
    UrlOpener failing = [](const std::string&) -> Result<void> { return make_error("no handler for https"); };
    // The opener's failure text comes back unchanged as the command's error.
    auto r = oauth_open_browser(failing, "https://example.com/");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no handler for https");
}

}  // namespace
}  // namespace corvid::commands
