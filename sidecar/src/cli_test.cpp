#include "cli.h"

#include <gtest/gtest.h>

namespace corvid::sidecar {
namespace {

const std::vector<FlagSpec> known = {{"ws-port"}, {"db"}, {"no-http", false}};

TEST(ParseFlags, AcceptsBothFormsAndEmptyOrDashValues) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> port, db;
    };
    const Case cases[] = {
        {{"--ws-port", "8765"}, "8765", std::nullopt},
        {{"--ws-port=8765", "--db=/x/y.db"}, "8765", "/x/y.db"},
        {{"--db", "-strange", "--ws-port", "1"}, "1", "-strange"},
        {{"--db", "", "--ws-port=2"}, "2", std::nullopt},  // empty counts as absent
        {{"--db=a=b"}, std::nullopt, "a=b"},
    };
    for (const auto& c : cases) {
        auto f = parse_flags(c.args, known);
        ASSERT_TRUE(f) << f.error();
        EXPECT_EQ(f->get("ws-port"), c.port);
        EXPECT_EQ(f->get("db"), c.db);
    }
}

TEST(ParseFlags, RefusesUnknownStrayAndIncomplete) {
    const std::vector<std::vector<std::string>> bad = {
        {"--bogus", "1"}, {"stray"}, {"--db"}, {"--no-http=1"}, {"-x"},
    };
    for (const auto& args : bad) EXPECT_FALSE(parse_flags(args, known)) << args[0];
    auto f = parse_flags({"--no-http"}, known);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->has("no-http"));
}

TEST(ParsePort, RangeAndDigitsOnly) {
    EXPECT_EQ(*parse_port("p", std::string("65535")), 65535);
    for (const char* bad : {"0", "65536", "12a", "", "-1"}) EXPECT_FALSE(parse_port("p", std::string(bad))) << bad;
    EXPECT_FALSE(parse_port("p", std::nullopt));
}

}  // namespace
}  // namespace corvid::sidecar
