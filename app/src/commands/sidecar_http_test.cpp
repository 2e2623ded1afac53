/*
 * Tests the form encoder, the status error texts, and sidecar_get_json against a local
 * TestHttpServer. RecordingApi points the API at the server's port, records each time limit
 * requested, and can divide those limits down so slow-reply cases finish quickly.
 */
#include "commands/sidecar_http.h"

#include <gtest/gtest.h>

#include "commands/command_test_support.h"

namespace corvid::commands {
namespace {

using namespace std::chrono_literals;
using corvid::testing::CannedReply;
using corvid::testing::RecordedRequest;
using corvid::testing::TestHttpServer;

TEST(FormEncode, KeepsUnreservedAndEncodesTheRest) {
    struct Case {
        std::string in, out;
    };
    // The rows cover a blank and '&', the whole kept set, reserved characters including '~' and
    // '%', a two-byte UTF-8 character escaped byte by byte, and empty input.
    const Case cases[] = {
        {"a b&c", "a+b%26c"},
        {"AZaz09*-._", "AZaz09*-._"},
        {"~/?=#%+", "%7E%2F%3F%3D%23%25%2B"},
        {"é", "%C3%A9"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(form_encode(c.in), c.out) << c.in;
}

TEST(ReasonPhrase, StandardPhrasesAndUnknownCodes) {
    EXPECT_EQ(sidecar_error_text(404), "sidecar error: 404 Not Found");
    EXPECT_EQ(sidecar_error_text(401), "sidecar error: 401 Unauthorized");
    EXPECT_EQ(sidecar_error_text(500), "sidecar error: 500 Internal Server Error");
    // Neither 299 nor 599 is in the table, so both show the default phrase.
    EXPECT_EQ(sidecar_error_text(299), "sidecar error: 299 <unknown status code>");
    EXPECT_EQ(sidecar_error_text(599), "sidecar error: 599 <unknown status code>");
}

TEST(SidecarGetJson, SendsTokenPathAndQueryWithATwentySecondLimit) {
    // The members are deliberately out of alphabetical order, so the dump check below shows that
    // parsing keeps their order.
    TestHttpServer server([](const RecordedRequest&) { return corvid::testing::reply(200, R"({"b":1,"a":2})"); });
    testing::RecordingApi rec(server.port(), "tok-9");
    auto r =
        sidecar_get_json(rec.api(), "/session-results", std::make_pair(std::string("session"), std::string("a b&c")));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), R"({"b":1,"a":2})");  // members keep the sidecar's order
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/session-results?session=a+b%26c");
    EXPECT_EQ(seen[0].header("x-auth-token"), "tok-9");
    // The recorded limit is the one requested, equal to get_json_timeout.
    EXPECT_EQ(rec.timeouts(), std::vector<std::chrono::milliseconds>{20s});
}

TEST(SidecarGetJson, ErrorRows) {
    struct Case {
        const char* what;
        CannedReply reply;
        std::string error;
    };
    // An empty expected error marks a row that must succeed; any other row must fail with that
    // text as a prefix.
    const Case cases[] = {
        {"403", corvid::testing::reply(403, R"({"error":"bad token"})"), "sidecar auth failed"},
        {"401 is no auth failure", corvid::testing::reply(401, "{}"), "sidecar error: 401 Unauthorized"},
        {"404", corvid::testing::reply(404, "not here"), "sidecar error: 404 Not Found"},
        {"500", corvid::testing::reply(500, "{}"), "sidecar error: 500 Internal Server Error"},
        {"unknown code", corvid::testing::reply(299, "{}"), ""},  // 2xx: read as JSON
        {"not JSON", corvid::testing::reply(200, "<html>"), "[json.exception.parse_error.101]"},
        {"empty body", corvid::testing::reply(200, ""), "[json.exception.parse_error.101]"},
    };
    for (const auto& c : cases) {
        TestHttpServer server([&](const RecordedRequest&) { return c.reply; });
        testing::RecordingApi rec(server.port());
        auto r = sidecar_get_json(rec.api(), "/sessions");
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.what;
            continue;
        }
        ASSERT_FALSE(r) << c.what;
        // Only the prefix is compared, because parser messages carry position details after the
        // fixed part.
        EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.what << ": " << r.error();
    }
}

TEST(SidecarGetJson, NoListenerAndASlowServerAreUnreachable) {
    {
        // A port with no listener makes the connection fail without a reply.
        testing::RecordingApi rec(corvid::testing::unused_local_port());
        auto r = sidecar_get_json(rec.api(), "/sessions");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "sidecar unreachable");
    }
    {
        // A reply later than the limit (20 s, scaled to 200 ms here).
        TestHttpServer server([](const RecordedRequest&) {
            CannedReply r = corvid::testing::reply(200, "{}");
            r.delay = 2s;
            return r;
        });
        testing::RecordingApi rec(server.port());
        // A divisor of 100 turns the 20 s limit into 200 ms, well under the 2 s delay, while
        // timeouts() still records the unscaled 20 s.
        rec.set_time_divisor(100);
        auto r = sidecar_get_json(rec.api(), "/sessions");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "sidecar unreachable");
        EXPECT_EQ(rec.timeouts(), std::vector<std::chrono::milliseconds>{20s});
    }
}

}  // namespace
}  // namespace corvid::commands
