#include "lib/csp.h"

#include <gtest/gtest.h>

#include <array>

namespace corvid::lib {
namespace {

std::string directive(const std::string& policy, const std::string& name) {
    for (auto& d : parse_policy(policy))
        if (d.name == name) return join_policy({d});
    return {};
}

TEST(SecurityPolicy, IsTheConfiguredText) {
    EXPECT_EQ(security_policy.size(), 193u);
    EXPECT_EQ(security_policy,
              "default-src 'self'; connect-src 'self' ws://127.0.0.1:* ws://localhost:* http://127.0.0.1:* "
              "http://localhost:*; script-src 'self'; style-src 'self'; font-src 'self' data:; img-src 'self' data:;");
    auto ds = parse_policy(security_policy);
    ASSERT_EQ(ds.size(), 6u);
    EXPECT_EQ(ds[1].name, "connect-src");
    EXPECT_EQ(ds[1].sources.size(), 5u);
}

TEST(SecurityPolicy, AddsHashesAfterSelfOnlyWhenThereAreAny) {
    const std::string hash = "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='";
    PolicyAdditions add;
    add.script_hashes = {hash};
    const std::string policy = extend_policy(security_policy, add);
    EXPECT_EQ(directive(policy, "script-src"), "script-src 'self' " + hash);
    EXPECT_EQ(directive(policy, "style-src"), "style-src 'self'");
    EXPECT_EQ(directive(policy, "connect-src"), directive(std::string(security_policy), "connect-src"));
    EXPECT_EQ(policy.find(";;"), std::string::npos);

    // Nothing to add: every directive as configured.
    EXPECT_EQ(parse_policy(extend_policy(security_policy, {})).size(), 6u);
    EXPECT_EQ(directive(extend_policy(security_policy, {}), "script-src"), "script-src 'self'");

    // A script-src without 'self' gets it first, then nonces, then hashes.
    PolicyAdditions both;
    both.script_nonces = {"42"};
    both.script_hashes = {hash};
    EXPECT_EQ(directive(extend_policy("script-src 'none'", both), "script-src"),
              "script-src 'none' 'self' 'nonce-42' " + hash);
}

TEST(SecurityPolicy, NonceMarkersGetFreshNumbers) {
    std::string doc = std::string("<script nonce=\"") + std::string(script_nonce_marker) +
                      "\"></script><script nonce=\"" + std::string(script_nonce_marker) + "\"></script>";
    auto nonces = replace_nonce_markers(doc, script_nonce_marker);
    ASSERT_EQ(nonces.size(), 2u);
    EXPECT_NE(nonces[0], nonces[1]);
    EXPECT_EQ(doc.find(script_nonce_marker), std::string::npos);
    EXPECT_NE(doc.find(nonces[0]), std::string::npos);
    for (auto& n : nonces) EXPECT_EQ(n.find_first_not_of("0123456789"), std::string::npos);
}

TEST(AggregatorOrigin, OnlySchemeHostAndPortOfPlainAddresses) {
    struct Case {
        const char* url;
        std::vector<std::string> sources;
    };
    const std::array cases{
        Case{"http://192.168.1.20:8080", {"http://192.168.1.20:8080", "ws://192.168.1.20:8080"}},
        Case{"https://agg.example.com", {"https://agg.example.com:443", "wss://agg.example.com:443"}},
        Case{"http://agg.example.com", {"http://agg.example.com:80", "ws://agg.example.com:80"}},
        Case{"HTTP://Agg.Example.COM:9000/api/traces?x=1#f",
             {"http://agg.example.com:9000", "ws://agg.example.com:9000"}},
        Case{"  http://10.0.0.5:3000/  ", {"http://10.0.0.5:3000", "ws://10.0.0.5:3000"}},
        Case{"http://user:secret@10.0.0.5:81", {"http://10.0.0.5:81", "ws://10.0.0.5:81"}},
        // Crafted addresses add nothing.
        Case{"http://10.0.0.5:8080; script-src 'unsafe-inline'", {}},
        Case{"http://10.0.0.5;script-src:80", {}},
        Case{"http://h'x:80", {}},
        Case{"http://*.example.com", {}},
        Case{"http://a%3Bb:80", {}},
        Case{"http://[::1]:8080", {}},
        Case{"javascript:alert(1)", {}},
        Case{"ftp://10.0.0.5", {}},
        Case{"ws://10.0.0.5:80", {}},
        Case{"http://10.0.0.5:0", {}},
        Case{"http://10.0.0.5:65536", {}},
        Case{"http://:80", {}},
        Case{"10.0.0.5:8080", {}},
        Case{"", {}},
    };
    for (auto& c : cases) EXPECT_EQ(aggregator_connect_sources(c.url), c.sources) << c.url;
}

const std::string page =
    "<!doctype html>\n<html lang=\"en\" class=\"dark\">\n<head>\n<meta charset=\"UTF-8\" />\n"
    "<meta name=\"description\" content=\"connect-src 'self'\" />\n"
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'; connect-src 'self' ws://127.0.0.1:*; "
    "script-src 'self' 'unsafe-inline';\" />\n<title>Corvid</title>\n</head>\n<body><div "
    "id=\"root\"></div></body></html>\n";

TEST(AggregatorOrigin, AddedToTheDocumentsMetaPolicy) {
    const std::vector<std::string> sources{"http://10.0.0.5:8080", "ws://10.0.0.5:8080"};
    const std::string out = add_connect_sources_to_meta(page, sources);
    EXPECT_NE(out.find("content=\"default-src 'self'; connect-src 'self' ws://127.0.0.1:* http://10.0.0.5:8080 "
                       "ws://10.0.0.5:8080; script-src 'self' 'unsafe-inline';\""),
              std::string::npos)
        << out;
    // Other meta elements and the rest of the document are untouched.
    EXPECT_NE(out.find("<meta name=\"description\" content=\"connect-src 'self'\" />"), std::string::npos);
    EXPECT_EQ(out.substr(out.find("<title>")), page.substr(page.find("<title>")));
    EXPECT_EQ(add_connect_sources_to_meta(page, {}), page);
    EXPECT_EQ(add_connect_sources_to_meta("<p>no policy</p>", sources), "<p>no policy</p>");
    // Upper-case attribute names and single quotes around the value.
    EXPECT_EQ(
        add_connect_sources_to_meta("<META HTTP-EQUIV='content-security-policy' CONTENT='connect-src a'>", sources),
        "<META HTTP-EQUIV='content-security-policy' CONTENT='connect-src a http://10.0.0.5:8080 ws://10.0.0.5:8080'>");
}

TEST(SecureDocument, HeaderAndMetaBothAdmitTheAggregator) {
    const std::array<std::string_view, 1> hashes{"'sha256-abc='"};
    auto plain = secure_document(page, security_policy, {}, hashes, std::nullopt);
    EXPECT_EQ(plain.document, page);
    EXPECT_EQ(directive(plain.policy, "script-src"), "script-src 'self' 'sha256-abc='");
    EXPECT_EQ(directive(plain.policy, "connect-src"), directive(std::string(security_policy), "connect-src"));

    auto team = secure_document(page, security_policy, {}, hashes, std::string("http://127.0.0.2:4100"));
    EXPECT_EQ(directive(team.policy, "connect-src"),
              "connect-src 'self' ws://127.0.0.1:* ws://localhost:* http://127.0.0.1:* http://localhost:* "
              "http://127.0.0.2:4100 ws://127.0.0.2:4100");
    EXPECT_NE(team.document.find("ws://127.0.0.1:* http://127.0.0.2:4100 ws://127.0.0.2:4100;"), std::string::npos);

    auto crafted = secure_document(page, security_policy, {}, hashes, std::string("http://x:1; script-src *"));
    EXPECT_EQ(crafted.policy, plain.policy);
    EXPECT_EQ(crafted.document, page);
}

}  // namespace
}  // namespace corvid::lib
