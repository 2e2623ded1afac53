/*
 * Checks that parse_json and parse_json_or_discarded behave as nlohmann's parser does.
 * expect_as_nlohmann runs each input through json::parse, parse_json and the quiet variant, then
 * compares error texts, values, value kinds and dumps. Inputs come from three sources: a fixed
 * table of edge cases around number limits, escapes, UTF-8 and structure; deep_message_cases for
 * the depth limit; and 20000 seeded random edits of valid texts.
 */
#include "serve/json_body.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/testing/deep_json.h"

namespace corvid::sidecar::serve {
namespace {

using json = nlohmann::json;

// The same kinds all the way down (== takes 1 and 1.0 as equal).
bool same_kinds(const json& a, const json& b) {
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        // Walks both objects in step. This relies on nlohmann's default object keeping its keys
        // sorted, so equal key sets line up.
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
            if (ia.key() != ib.key() || !same_kinds(*ia, *ib)) return false;
        }
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same_kinds(a[i], b[i])) return false;
        }
    }
    return true;
}

// parse_json(text) gives what nlohmann gives: the same document, or the
// same error; so does the variant without exceptions.
void expect_as_nlohmann(const std::string& text) {
    // The input is traced as a JSON string with non-ASCII escaped and bad bytes replaced, so
    // dumping a malformed input cannot throw.
    SCOPED_TRACE(::testing::Message() << "input: " << json(text).dump(-1, ' ', true, json::error_handler_t::replace));
    std::string theirs_error, ours_error;
    json theirs, ours;
    try {
        theirs = json::parse(text);
    } catch (const json::exception& e) {
        theirs_error = e.what();
    }
    try {
        ours = parse_json(text);
    } catch (const json::exception& e) {
        ours_error = e.what();
    }
    // Errors are compared as whole what() texts, so the fallback must reach the same nlohmann call
    // for the message to match.
    EXPECT_EQ(ours_error, theirs_error);
    if (theirs_error.empty() && ours_error.empty()) {
        EXPECT_EQ(ours, theirs);
        EXPECT_TRUE(same_kinds(ours, theirs));
        // The dump comparison catches what == hides: "-0.0" and "0.0" compare equal but dump
        // differently. same_kinds catches 1 against 1.0.
        EXPECT_EQ(ours.dump(), theirs.dump());
    }
    json quiet = parse_json_or_discarded(text);
    // The quiet variant must be discarded exactly when nlohmann throws.
    EXPECT_EQ(quiet.is_discarded(), !theirs_error.empty());
    if (!quiet.is_discarded()) {
        EXPECT_EQ(quiet.dump(), theirs.dump());
    }
}

// cases[0] and cases[1] are used below as fast-path checks and mutation seeds, so their place
// matters. The number cases sit on the limits: the largest uint64, one past it, INT64_MIN, and one
// below it.
const std::vector<std::string> cases = {
    // What our capture processes post.
    R"({"traces":[{"session_id":"s","ts":1765000000.123456,"direction":"client->server","transport":"stdio","method":"tools/call","msg_id":"1","params_json":"{\"name\":\"echo\"}","_raw":"{\"jsonrpc\":\"2.0\"}","_capture_id":"r-1"}]})",
    R"({"data":{"session_id":null,"ts":1,"extra":{"a":[1,2,{"b":false}]}}})",
    // Numbers: kinds and limits.
    "0",
    "-0",
    "1",
    "-1",
    "18446744073709551615",
    "18446744073709551616",
    "-9223372036854775808",
    "-9223372036854775809",
    "9223372036854775808",
    "1.5",
    "-0.0",
    "1e5",
    "1E+5",
    "1e-5",
    "2.5e-3",
    "0.1",
    "1.7976931348623157e308",
    "1e309",
    "-1e309",
    "4.9e-324",
    "2e-324",
    "1e-400",
    "123456789012345678901234567890",
    "01",
    "-",
    "+1",
    ".5",
    "1.",
    "1e",
    "1e+",
    "-01",
    "0x10",
    "1.0e",
    "NaN",
    "Infinity",
    // Strings: escapes, control characters, UTF-8.
    R"("")",
    R"("a\"b\\c\/d\be\ff\ng\rh\ti")",
    R"("\u0000")",
    R"("\u0041\u00e9\u20AC\uFFFF")",
    R"("\ud83d\ude00")",
    R"("\ud83d")",
    R"("\ude00")",
    R"("\u12")",
    R"("\u12G4")",
    R"("\x")",
    "\"a\tb\"",
    "\"a\nb\"",
    "\"\x01\"",
    "\"\x7f\"",
    "\"caf\xC3\xA9\"",
    "\"\xE2\x82\xAC\"",
    "\"\xF0\x9F\x98\x80\"",
    "\"\xC0\x80\"",
    "\"\xC1\xBF\"",
    "\"\xE0\x80\x80\"",
    "\"\xE0\xA0\x80\"",
    "\"\xED\x9F\xBF\"",
    "\"\xED\xA0\x80\"",
    "\"\xF0\x8F\xBF\xBF\"",
    "\"\xF4\x8F\xBF\xBF\"",
    "\"\xF4\x90\x80\x80\"",
    "\"\xF5\x80\x80\x80\"",
    "\"\x80\"",
    "\"\xC3\"",
    "\"\xE2\x82\"",
    "\"\xFF\"",
    "\"abc",
    // Structure.
    "{}",
    "[]",
    "[ ]",
    "{ }",
    " \t\r\n{\"a\" : [ 1 , 2 ] }\n ",
    R"({"a":1,"a":2})",
    R"({"b":1,"a":2})",
    "[1,]",
    R"({"a":1,})",
    "{,}",
    "[,1]",
    R"({"a"})",
    R"({"a":})",
    R"({a:1})",
    "{'a':1}",
    "[1 2]",
    R"({"a":1 "b":2})",
    "[",
    "]",
    "{",
    "}",
    "",
    " ",
    "true",
    "false",
    "null",
    "tru",
    "nul",
    "truex",
    "[true,false,null]",
    "{} {}",
    "[] x",
    "\xEF\xBB\xBF{}",
    "{}\x00",
    std::string("{\"a\":\"\0\"}", 10),
    "// c\n{}",
    "[1]/**/",
    std::string(300, '[') + std::string(300, ']'),
    std::string(256, '[') + std::string(256, ']'),
    std::string(257, '[') + std::string(257, ']'),
    std::string(300, '[') + std::string(299, ']'),
};

TEST(JsonBody, ReadsEveryTableInputAsNlohmannDoes) {
    // Each table input is checked with the same three comparisons, so a fast-path mistake on any
    // one of them fails the test.
    for (const auto& text : cases) expect_as_nlohmann(text);
    // What our capture processes and the page post takes the fast way.
    EXPECT_TRUE(read_json_fast(cases[0]).has_value());
    EXPECT_TRUE(read_json_fast(cases[1]).has_value());
}

TEST(JsonBody, RefusesBodiesNestedPastTheLimit) {
    // Ties NestedTooDeep's text to the shared limit of 512 levels, which is above FastReader's
    // 256.
    EXPECT_STREQ(NestedTooDeep().what(), "nested deeper than 512 levels");
    for (const auto& c : corvid::testing::deep_message_cases()) {
        SCOPED_TRACE(c.name);
        bool too_deep = false;
        // Starts at false because parse_json_or_discarded only ever sets the flag.
        json quiet = parse_json_or_discarded(c.text, &too_deep);
        EXPECT_EQ(too_deep, c.too_deep());
        EXPECT_EQ(quiet.is_discarded(), c.too_deep());
        if (c.too_deep()) {
            EXPECT_THROW(parse_json(c.text), NestedTooDeep);
        } else {
            // Below the limit, the throwing and quiet variants must give the same document.
            EXPECT_EQ(parse_json(c.text), quiet);
        }
    }
}

TEST(JsonBody, ReadsMutatedInputsAsNlohmannDoes) {
    // Valid texts with bytes changed, cut or doubled: most are faults, some
    // still parse, and every one must come out as nlohmann has it.
    const std::vector<std::string> seeds = {cases[0], cases[1], R"("\u00e9\n")", R"([1.5e3,-2,{"k":"caf\u00e9"}])",
                                            "{\"t\":\"\xE2\x82\xAC\xF0\x9F\x98\x80\"}"};
    // The alphabet mixes structural characters, escape letters, number syntax, literal letters,
    // control bytes, and UTF-8 lead, continuation and invalid bytes.
    const std::string alphabet = "{}[]\":,\\/-+.eE0123456789abfnrtuxnul \t\n\x01\x7f\x80\xBF\xC3\xE2\xED\xF0\xF4\xFF";
    // A fixed seed makes every run edit the same texts, so a failure can be reproduced.
    std::mt19937 rng(29);
    for (int i = 0; i < 20000; ++i) {
        std::string text = seeds[rng() % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 3);
        // Each text gets one to three edits: a byte replaced, removed or inserted, or the tail cut
        // off. Editing stops once the text is empty.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t at = rng() % text.size();
            switch (rng() % 4) {
                case 0: text[at] = alphabet[rng() % alphabet.size()]; break;
                case 1: text.erase(at, 1); break;
                case 2: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
                case 3: text.resize(at); break;
            }
        }
        expect_as_nlohmann(text);
        // Stops at the first failing input, so one fault does not repeat through thousands of
        // near-identical traces.
        if (HasFailure()) return;
    }
}

}  // namespace
}  // namespace corvid::sidecar::serve
