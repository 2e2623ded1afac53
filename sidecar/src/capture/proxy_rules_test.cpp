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
    const Case cases[] = {
        {"https://api.example.com/mcp?key=1", "/mcp", "/mcp?key=1"},   // the intercept's own URL
        {"https://api.example.com/mcp?key=1", "/mcp?x=2", "/mcp?x=2"}, // the incoming query wins
        {"https://api.example.com/mcp", "/", "/mcp"},
        {"https://api.example.com/mcp/", "/", "/mcp/"},
        {"https://api.example.com/mcp", "/mcp/messages?s=1", "/mcp/messages?s=1"},
        {"https://api.example.com/v1/mcp", "/messages", "/v1/mcp/messages"},
        {"https://api.example.com/mcp", "/mcpx", "/mcp/mcpx"},
        {"http://127.0.0.1:3001", "/mcp", "/mcp"},
        {"http://127.0.0.1:3001/", "/sse?a=b", "/sse?a=b"},
    };
    for (const auto& c : cases) {
        auto up = parse_upstream(c.upstream);
        ASSERT_TRUE(up) << c.upstream;
        EXPECT_EQ(join_target(*up, c.incoming), c.target) << c.upstream << " + " << c.incoming;
    }
}

TEST(ProxyRules, ReadsOnlyHttpUrlsAndNamesTheirHost) {
    auto up = parse_upstream("HTTPS://Example.com/x");
    ASSERT_TRUE(up);
    EXPECT_EQ(up->port, "443");
    EXPECT_EQ(up->host_header(), "Example.com");
    EXPECT_EQ(parse_upstream("http://h:8080")->host_header(), "h:8080");
    for (const char* bad : {"", "ftp://h/", "/relative", "http://", "not a url"}) EXPECT_FALSE(parse_upstream(bad)) << bad;
}

TEST(ProxyRules, RewritesOnlyEndpointsOnTheUpstreamOrigin) {
    auto up = *parse_upstream("http://127.0.0.1:3001/sse");
    const std::string proxy = "http://127.0.0.1:9000";
    EXPECT_EQ(rewrite_endpoint("http://127.0.0.1:3001/messages?sessionId=abc", up, proxy),
              "http://127.0.0.1:9000/messages?sessionId=abc");
    EXPECT_EQ(rewrite_endpoint("/messages?sessionId=abc", up, proxy), "/messages?sessionId=abc");
    EXPECT_EQ(rewrite_endpoint("http://other:3001/messages", up, proxy), "http://other:3001/messages");
    EXPECT_TRUE(is_hop_by_hop("Transfer-Encoding"));
    EXPECT_FALSE(is_hop_by_hop("Mcp-Session-Id"));
}

}  // namespace
}  // namespace corvid::sidecar
