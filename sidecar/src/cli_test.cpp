/*
 * Tests the flag parser for both value forms, dash-leading and empty values, refused inputs and
 * `many` lists; the port parser's range and digit rules; shell-style word splitting without
 * expansion; and that join_command_line output splits back into the same words.
 */
#include "cli.h"

#include <gtest/gtest.h>

namespace corvid::sidecar {
namespace {

// Two value-taking flags and the switch "no-http", which takes no value.
const std::vector<FlagSpec> known = {{"ws-port"}, {"db"}, {"no-http", false}};

TEST(ParseFlags, AcceptsBothFormsAndEmptyOrDashValues) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> port, db;
    };
    // Each case lists the arguments and the expected get() results; "-strange" shows a
    // dash-leading argument is still taken as a value.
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

TEST(ParseFlags, AManyFlagTakesValuesUpToTheNextKnownFlag) {
    // "folders" is the `many` flag; the other two end its list.
    const std::vector<FlagSpec> scan = {{"no-http", false}, {"folders", true, true}, {"ws-port"}};
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> folders;
        std::optional<std::string> port;
        bool no_http;
    };
    // In the third case "--folders" collects nothing, yet has("folders") must still be true.
    const Case cases[] = {
        {{"--folders", "a", "b", "--ws-port", "9"}, {"a", "b"}, "9", false},
        {{"--ws-port", "9", "--folders", "a", "b"}, {"a", "b"}, "9", false},
        {{"--folders", "--no-http"}, {}, std::nullopt, true},
        {{"--folders=a", "b", "--no-http", "--folders", "c"}, {"a", "b", "c"}, std::nullopt, true},
        // Only the verb's own flags end the list; anything else is a value.
        {{"--folders", "--weird", "-x", "", "--ws-port=9"}, {"--weird", "-x", ""}, "9", false},
    };
    for (const auto& c : cases) {
        auto f = parse_flags(c.args, scan);
        ASSERT_TRUE(f) << f.error();
        EXPECT_EQ(f->list("folders"), c.folders) << c.args[0];
        EXPECT_EQ(f->get("ws-port"), c.port);
        EXPECT_EQ(f->has("no-http"), c.no_http);
        EXPECT_TRUE(f->has("folders"));
    }
    // A `many` flag never given is absent from has() and lists nothing.
    auto none = parse_flags({"--no-http"}, scan);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has("folders"));
    EXPECT_TRUE(none->list("folders").empty());
}

TEST(ParsePort, RangeAndDigitsOnly) {
    EXPECT_EQ(*parse_port("p", std::string("65535")), 65535);
    // "-1" fails because it is read as unsigned; "" fails because no digits are found.
    for (const char* bad : {"0", "65536", "12a", "", "-1"}) EXPECT_FALSE(parse_port("p", std::string(bad))) << bad;
    EXPECT_FALSE(parse_port("p", std::nullopt));
}

TEST(SplitCommandLine, FollowsShellWordRulesWithoutExpansion) {
    struct Case {
        std::string line;
        std::vector<std::string> words;
    };
    // Cases cover leading and trailing blanks, tabs, backslash-escaped spaces, escapes inside
    // double quotes, the '\'' idiom, adjacent and empty quotes, and $HOME, ~ and * left
    // unexpanded.
    const Case cases[] = {
        {"npx -y @modelcontextprotocol/server-everything", {"npx", "-y", "@modelcontextprotocol/server-everything"}},
        {"  node\t'my server.js'  ", {"node", "my server.js"}},
        {R"(a "b c" d\ e)", {"a", "b c", "d e"}},
        {R"("say \"hi\" \n $HOME")", {R"(say "hi" \n $HOME)"}},
        {R"('it'\''s')", {"it's"}},
        {R"(x""y '' "")", {"xy", "", ""}},
        {"$HOME ~ *.js", {"$HOME", "~", "*.js"}},
    };
    for (const auto& c : cases) {
        auto w = split_command_line(c.line);
        ASSERT_TRUE(w) << c.line << ": " << w.error();
        EXPECT_EQ(*w, c.words) << c.line;
    }
    // Empty and blank-only lines, both unclosed quotes, and a trailing lone backslash are all
    // refused.
    for (const char* bad : {"", "   ", "a 'b", R"(a "b)", "a\\"}) {
        EXPECT_FALSE(split_command_line(bad)) << bad;
    }
}

TEST(JoinCommandLine, SplitsBackIntoTheSameWords) {
    // The words include spaces, both quote kinds, backticks, backslashes, an empty word, a tab, a
    // newline and non-ASCII bytes; each must round-trip exactly.
    const std::vector<std::vector<std::string>> cases = {
        {"npx", "-y", "@modelcontextprotocol/server-everything"},
        {"node", "/home/me/my server.js", "--flag=a b"},
        {"sh", "-c", "echo 'it''s' \"$HOME\" `x` \\ *"},
        {"a", "", "tab\there", "new\nline", "ünïcode"},
    };
    for (const auto& words : cases) {
        const std::string line = join_command_line(words);
        auto back = split_command_line(line);
        ASSERT_TRUE(back) << line << ": " << back.error();
        EXPECT_EQ(*back, words) << line;
    }
    // A word made only of plain characters such as '@' and '.' is written without quotes.
    EXPECT_EQ(join_command_line({"npx", "-y", "pkg@1.2"}), "npx -y pkg@1.2");
}

}  // namespace
}  // namespace corvid::sidecar
