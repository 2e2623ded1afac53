/*
 * Checks the request rules against fixed inputs: exact token matching, the origin list built from
 * an extra comma-separated string, and a table of /inject requests that must each be allowed or
 * refused.
 */
#include "serve/http_rules.h"

#include <gtest/gtest.h>

namespace corvid::sidecar {
namespace {

TEST(TokenMatches, ExactOnly) {
    EXPECT_TRUE(token_matches("abc", "abc"));
    EXPECT_FALSE(token_matches("abd", "abc"));
    EXPECT_FALSE(token_matches("ab", "abc"));
    EXPECT_FALSE(token_matches("", ""));  // no token configured: nothing matches
}

TEST(InjectOrigins, TheAppPageAndOnlyTheListedExtras) {
    auto o = inject_origins(std::string(" http://a:1 ,,http://b:2"));
    EXPECT_TRUE(origin_allowed(std::string("corvid://localhost"), o));
    // A development server's page only when it is listed.
    EXPECT_FALSE(origin_allowed(std::string("http://localhost:5173"), o));
    EXPECT_FALSE(origin_allowed(std::string("http://127.0.0.1:5173"), inject_origins(std::nullopt)));
    EXPECT_TRUE(
        origin_allowed(std::string("http://localhost:5173"), inject_origins(std::string("http://localhost:5173"))));
    EXPECT_TRUE(origin_allowed(std::string("http://a:1"), o));
    EXPECT_TRUE(origin_allowed(std::string("http://b:2"), o));
    EXPECT_FALSE(origin_allowed(std::string("https://evil.example"), o));
    // The literal origin "null" is not in the list, so it is refused like any other unlisted
    // origin.
    EXPECT_FALSE(origin_allowed(std::string("null"), o));
    EXPECT_FALSE(origin_allowed(std::nullopt, o));
}

TEST(CheckInject, Table) {
    const auto origins = inject_origins(std::nullopt);
    const std::optional<std::string> none;
    struct Case {
        std::optional<std::string> origin, type, host;
        bool allowed;
    };
    // Each refused row changes one of origin, Content-Type or Host from an allowed row, and every
    // case is checked against port 9000.
    const Case cases[] = {
        {none, "application/json", "127.0.0.1:9000", true},
        {"corvid://localhost", "application/json; charset=utf-8", "localhost:9000", true},
        {"corvid://localhost", "Application/JSON", "127.0.0.1:9000", true},
        {"https://evil.example", "application/json", "127.0.0.1:9000", false},
        {none, "text/plain", "127.0.0.1:9000", false},
        {none, none, "127.0.0.1:9000", false},
        {none, "application/json", "evil.example:9000", false},  // DNS rebinding
        {none, "application/json", "127.0.0.1:9001", false},
        {none, "application/json", none, false},
    };
    for (const auto& c : cases) {
        auto refused = check_inject({c.origin, c.type, c.host}, origins, 9000);
        // An empty optional means the request is allowed, so !refused is compared with the
        // expected outcome. On a mismatch the message names the case, with "-" for each absent
        // field.
        EXPECT_EQ(!refused, c.allowed) << c.origin.value_or("-") << " " << c.type.value_or("-") << " "
                                       << c.host.value_or("-");
    }
}

}  // namespace
}  // namespace corvid::sidecar
