/*
 * Table-driven checks of the proxy rules. Each test runs a list of cases through one or two
 * functions and prints the failing input with any mismatch. They cover how incoming targets join
 * the upstream path and query, which request targets are refused, and how upstream URLs are
 * composed. They also cover which Host and Origin pairs admit a client, how upstreams parse, which
 * SSE endpoints are rewritten, and when the token is lent compared with when the connection is let
 * in.
 */
#include "capture/proxy_rules.h"

#include <gtest/gtest.h>

namespace corvid::sidecar {
namespace {

TEST(ProxyRules, JoinsTheUpstreamPathAndQueryWithTheIncomingTarget) {
    struct Case {
        const char* upstream;
        const char* incoming;
        const char* target;
    };
    // Each case is upstream, incoming target, expected target. "/mcpx" under "/mcp" is no segment
    // match, so it becomes "/mcp/mcpx"; an upstream without a path passes the incoming target
    // through.
    const Case cases[] = {
        {"https://api.example.com/mcp?key=1", "/mcp", "/mcp?key=1"},    // the intercept's own URL
        {"https://api.example.com/mcp?key=1", "/mcp?x=2", "/mcp?x=2"},  // the incoming query wins
        {"https://api.example.com/mcp", "/", "/mcp"},
        {"https://api.example.com/mcp/", "/", "/mcp/"},
        {"https://api.example.com/mcp", "/mcp/messages?s=1", "/mcp/messages?s=1"},
        {"https://api.example.com/v1/mcp", "/messages", "/v1/mcp/messages"},
        {"https://api.example.com/mcp", "/mcpx", "/mcp/mcpx"},
        {"http://127.0.0.1:3001", "/mcp", "/mcp"},
        {"http://127.0.0.1:3001/", "/sse?a=b", "/sse?a=b"},
    };
    for (const auto& c : cases) {
        // parse_upstream returns an optional-like result, so ASSERT stops the test before a failed
        // parse is dereferenced.
        auto up = parse_upstream(c.upstream);
        ASSERT_TRUE(up) << c.upstream;
        EXPECT_EQ(join_target(*up, c.incoming), c.target) << c.upstream << " + " << c.incoming;
    }
}

TEST(ProxyRules, TargetsMustNamePathsHereAndUpstreamUrlsAreComposed) {
    // The proxy port is 9000 in every call below, so any authority on 18831 names another port and
    // is refused.
    auto up = *parse_upstream("https://api.example.com/mcp?key=K");
    struct Case {
        const char* incoming;
        const char* target;  // nullptr: refused
    };
    // A nullptr target marks a refusal. The last case shows "/a//b", which is not under "/mcp",
    // being prefixed while keeping its double slash, whereas a leading "//" is refused outright.
    const Case cases[] = {
        {"/mcp", "/mcp?key=K"},
        {"/mcp?x=1", "/mcp?x=1"},
        {"http://127.0.0.1:9000/mcp?x=1", "/mcp?x=1"},  // absolute form naming the proxy
        {"http://localhost:9000", "/mcp?key=K"},
        {"http://[::1]:9000/mcp", "/mcp?key=K"},
        {"@127.0.0.1:18831/x", nullptr},  // would have been joined to the upstream's origin
        {"mcp", nullptr},
        {"*", nullptr},
        {"", nullptr},
        {"http://127.0.0.1:18831/x", nullptr},  // another port
        {"http://evil.example:9000/x", nullptr},
        {"https://127.0.0.1:9000/x", nullptr},
        {"http://u:p@127.0.0.1:9000/x", nullptr},
        {"//evil.example/x", nullptr},  // reads as an authority when joined to a URL
        {"/a//b", "/mcp/a//b?key=K"},
    };
    for (const auto& c : cases) {
        auto got = upstream_target(up, c.incoming, 9000);
        if (!c.target) {
            // The got value is printed only when a case meant to be refused passed.
            EXPECT_FALSE(got) << c.incoming << " -> " << (got ? *got : "");
            continue;
        }
        // On an unexpected refusal the error text is printed before the loop stops.
        ASSERT_TRUE(got) << c.incoming << ": " << got.error();
        EXPECT_EQ(*got, c.target) << c.incoming;
    }
    // The upstream's query survives composition, and below, a bracketed IPv6 host keeps its
    // brackets and port.
    EXPECT_EQ(upstream_url(up, "/mcp?key=K"), "https://api.example.com/mcp?key=K");
    EXPECT_EQ(upstream_url(*parse_upstream("http://127.0.0.1:3001"), "/a/b"), "http://127.0.0.1:3001/a/b");
    EXPECT_EQ(upstream_url(*parse_upstream("http://[::1]:3001"), "/x?y"), "http://[::1]:3001/x?y");
}

TEST(ProxyRules, OnlyThisProxysHostAndLoopbackOrOwnOriginsMayUseIt) {
    const std::vector<std::string> own = {"corvid://localhost"};
    const std::optional<std::string> none;
    struct Case {
        std::optional<std::string> origin, host;
        bool allowed;
    };
    // Host must be an exact name:9000 and may differ in case. Origins pass on any loopback port,
    // while lookalike names such as "127.0.0.1.evil.example" and a missing Host fail.
    const Case cases[] = {
        {none, "127.0.0.1:9000", true},
        {none, "localhost:9000", true},
        {none, "LocalHost:9000", true},
        {none, "[::1]:9000", true},
        {"http://localhost:5173", "127.0.0.1:9000", true},
        {"https://127.0.0.5:8443", "127.0.0.1:9000", true},
        {"http://[::1]", "127.0.0.1:9000", true},
        {"corvid://localhost", "127.0.0.1:9000", true},
        {"https://evil.example", "127.0.0.1:9000", false},
        {"http://localhost.evil.example", "127.0.0.1:9000", false},
        {"http://127.0.0.1.evil.example", "127.0.0.1:9000", false},
        {"null", "127.0.0.1:9000", false},
        {"file://", "127.0.0.1:9000", false},
        {"ftp://localhost", "127.0.0.1:9000", false},
        {"corvid://evil", "127.0.0.1:9000", false},
        {none, "rebind.evil.example:9000", false},
        {none, "127.0.0.1:9001", false},
        {none, "127.0.0.1", false},
        {none, none, false},
    };
    for (const auto& c : cases) {
        // An empty optional means allowed, so !refused is compared with allowed.
        auto refused = check_proxy_client(c.origin, c.host, 9000, own);
        EXPECT_EQ(!refused, c.allowed) << c.origin.value_or("-") << " " << c.host.value_or("-");
    }
}

TEST(ProxyRules, ReadsOnlyHttpUrlsAndNamesTheirHost) {
    // An upper-case scheme is accepted, the default port 443 is filled in, and the Host header
    // keeps the host's case without the default port.
    auto up = parse_upstream("HTTPS://Example.com/x");
    ASSERT_TRUE(up);
    EXPECT_EQ(up->port, "443");
    EXPECT_EQ(up->host_header(), "Example.com");
    EXPECT_EQ(parse_upstream("http://h:8080")->host_header(), "h:8080");
    // An empty text, another scheme, a relative path, a URL without a host, and plain words are
    // all refused.
    for (const char* bad : {"", "ftp://h/", "/relative", "http://", "not a url"})
        EXPECT_FALSE(parse_upstream(bad)) << bad;
}

TEST(ProxyRules, RewritesOnlyEndpointsOnTheUpstreamOrigin) {
    auto up = *parse_upstream("http://127.0.0.1:3001/sse");
    const std::string proxy = "http://127.0.0.1:9000";
    EXPECT_EQ(rewrite_endpoint("http://127.0.0.1:3001/messages?sessionId=abc", up, proxy),
              "http://127.0.0.1:9000/messages?sessionId=abc");
    EXPECT_EQ(rewrite_endpoint("/messages?sessionId=abc", up, proxy), "/messages?sessionId=abc");
    EXPECT_EQ(rewrite_endpoint("http://other:3001/messages", up, proxy), "http://other:3001/messages");
    // is_hop_by_hop ignores case for listed names and rejects names off the list.
    EXPECT_TRUE(is_hop_by_hop("Transfer-Encoding"));
    EXPECT_FALSE(is_hop_by_hop("Mcp-Session-Id"));
}

TEST(ProxyRules, TheTokenGoesOnlyToOurOwnUsersClientsWithoutOriginOrAuthorization) {
    // me is the proxy's own uid; 65534 and 0 are other users.
    constexpr unsigned me = 1000;
    struct Case {
        const char* what;
        TokenAsk ask;
        bool lent;
        bool admitted;  // by the door
    };
    // lent and admitted differ for the Origin and Authorization cases: such requests pass
    // check_peer_user but get no token from lends_token. Other or unknown users get neither.
    const Case cases[] = {
        {"our AI client", {false, false, me}, true, true},
        {"our client with its own Authorization", {true, false, me}, false, true},
        {"a browser page (Origin)", {false, true, me}, false, true},
        {"a browser page with its own Authorization", {true, true, me}, false, true},
        {"another user's client", {false, false, 65534}, false, false},
        {"root's client", {false, false, 0}, false, false},
        {"a connection whose user is unknown", {false, false, std::nullopt}, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lends_token(c.ask, me), c.lent) << c.what;
        auto refused = check_peer_user(c.ask.peer_uid, me);
        EXPECT_EQ(!refused, c.admitted) << c.what;
    }
    // The exact refusal texts are checked as well.
    EXPECT_EQ(check_peer_user(65534, me), "user 65534 may not use this proxy");
    EXPECT_EQ(check_peer_user(std::nullopt, me), "cannot tell which user this connection comes from");
}

}  // namespace
}  // namespace corvid::sidecar
