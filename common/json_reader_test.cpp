/*
 * Each case is read through both sources of the reader and compared as exact text: the text
 * source's expected output carries the position, and the parsed-value source's output defaults to
 * that same text with the position cut off, unless the case gives its own. Results are wrapped in
 * nlohmann::json so that numbers, strings, lists and records all compare as their dump. Cases
 * cover integer ranges and kinds, string escapes, lists and skipped values, unit variants, and
 * records with missing, duplicate and unknown fields.
 */
#include "common/json_reader.h"

#include <gtest/gtest.h>

#include <array>

namespace corvid::json {
namespace {

// Reads `text` as one value with `read` and gives the result as text: the
// value's JSON, or "error: " and the message.
template <class F>
std::string from_text(std::string_view text, F read) {
    // A successful read shows as the dump of its value; a failure shows as "error: " followed by
    // the message with " at line {} column {}".
    auto r = read_text<nlohmann::json>(text, [&](Reader& reader) { return nlohmann::json(read(reader)); });
    return r ? r->dump() : "error: " + r.error();
}

// Same as from_text, but the text is first parsed by nlohmann::json, which throws on malformed
// text, so it is called only for texts that nlohmann::json accepts.
template <class F>
std::string from_value(std::string_view text, F read) {
    auto r = read_value<nlohmann::json>(nlohmann::json::parse(text),
                                        [&](Reader& reader) { return nlohmann::json(read(reader)); });
    return r ? r->dump() : "error: " + r.error();
}

struct Case {
    const char* text;
    const char* from_text;   // with positions
    // nullptr is the usual case; a text is given only where the two sources differ in more than
    // the position.
    const char* from_value;  // nullptr: same as from_text without the position
};

std::string strip_position(std::string s) {
    auto at = s.rfind(" at line ");
    return at == std::string::npos ? s : s.substr(0, at);
}

void run(const std::vector<Case>& cases, auto read) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(from_text(c.text, read), c.from_text);
        // Malformed texts such as "012", "", "nulx" or "5 6" fail accept, so they are checked only
        // through the text source.
        bool parses = nlohmann::json::accept(c.text);
        if (parses) {
            EXPECT_EQ(from_value(c.text, read), c.from_value ? c.from_value : strip_position(c.from_text));
        }
    }
}

// The column counts the bytes of the line already consumed. A scalar of the wrong kind is
// therefore reported just past itself ("65536" at column 5), while an array or object is refused
// before its bracket is consumed (column 0).
TEST(JsonReader, Integers) {
    run(
        {
            {"8765", "8765", nullptr},
            {" 65535 ", "65535", nullptr},
            {"65536", "error: invalid value: integer `65536`, expected u16 at line 1 column 5", nullptr},
            {"-1", "error: invalid value: integer `-1`, expected u16 at line 1 column 2", nullptr},
            {"8080.5", "error: invalid type: floating point `8080.5`, expected u16 at line 1 column 6", nullptr},
            {"8e3", "error: invalid type: floating point `8000.0`, expected u16 at line 1 column 3", nullptr},
            {"18446744073709551616",
             "error: invalid type: floating point `1.8446744073709552e19`, expected u16 at line 1 column 20", nullptr},
            {"\"8765\"", "error: invalid type: string \"8765\", expected u16 at line 1 column 6", nullptr},
            {"true", "error: invalid type: boolean `true`, expected u16 at line 1 column 4", nullptr},
            {"null", "error: invalid type: null, expected u16 at line 1 column 4", nullptr},
            {"[1]", "error: invalid type: sequence, expected u16 at line 1 column 0", nullptr},
            {"{}", "error: invalid type: map, expected u16 at line 1 column 0", nullptr},
            {"012", "error: invalid number at line 1 column 2", nullptr},
            {"-", "error: invalid number at line 1 column 1", nullptr},
            {"1.", "error: EOF while parsing a value at line 1 column 2", nullptr},
            {"1.x", "error: invalid number at line 1 column 3", nullptr},
            {"1e400", "error: number out of range at line 1 column 5", nullptr},
            {"nul", "error: EOF while parsing a value at line 1 column 3", nullptr},
            {"nulx", "error: expected ident at line 1 column 4", nullptr},
            {"", "error: EOF while parsing a value at line 1 column 0", nullptr},
            {"5 6", "error: trailing characters at line 1 column 3", nullptr},
        },
        read_u16);
    // "9223372036854775808" still fits in 64 unsigned bits, so it stays an integer and is an
    // invalid value for i64. By contrast, "18446744073709551616" above no longer fits and is read
    // as floating point, an invalid type.
    run(
        {
            {"-9223372036854775808", "-9223372036854775808", nullptr},
            {"9223372036854775808",
             "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19", nullptr},
            {"\"12\"", "error: invalid type: string \"12\", expected i64 at line 1 column 4", nullptr},
        },
        read_i64);
    // Both bounds are exact: 0xFFFFFFFF passes and one more is an invalid value.
    run(
        {
            {"4294967295", "4294967295", nullptr},
            {"4294967296", "error: invalid value: integer `4294967296`, expected u32 at line 1 column 10", nullptr},
        },
        read_u32);
}

TEST(JsonReader, Strings) {
    run(
        {
            {R"("a\"b\\c\/d\n\u00e9\ud83d\ude00")", "\"a\\\"b\\\\c/d\\né😀\"", nullptr},
            {R"("\x")", "error: invalid escape at line 1 column 3", nullptr},
            {R"("\u12G4")", "error: invalid escape at line 1 column 6", nullptr},
            {R"("\ud83d")", "error: lone leading surrogate in hex escape at line 1 column 8", nullptr},
            {R"("\ud83dx")", "error: lone leading surrogate in hex escape at line 1 column 8", nullptr},
            {R"("\ud83d\n")", "error: lone leading surrogate in hex escape at line 1 column 9", nullptr},
            {"\"abc", "error: EOF while parsing a string at line 1 column 4", nullptr},
            {"\"a\tb\"", "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3",
             nullptr},
            {"5", "error: invalid type: integer `5`, expected a string at line 1 column 1", nullptr},
            {"-2.5", "error: invalid type: floating point `-2.5`, expected a string at line 1 column 4", nullptr},
        },
        read_string);
}

// A comma followed by the end of input expects another value ("while parsing a value"), while a
// missing `]` after an element is "while parsing a list".
TEST(JsonReader, ListsAndSkippedValues) {
    run(
        {
            {R"(["a", "b"])", R"(["a","b"])", nullptr},
            {"[]", "[]", nullptr},
            {R"(["a",])", "error: trailing comma at line 1 column 6", nullptr},
            {R"(["a" "b"])", "error: expected `,` or `]` at line 1 column 6", nullptr},
            {R"(["a",)", "error: EOF while parsing a value at line 1 column 5", nullptr},
            {R"(["a")", "error: EOF while parsing a list at line 1 column 4", nullptr},
            {"[\n  1\n]", "error: invalid type: integer `1`, expected a string at line 2 column 3", nullptr},
            {"null", "error: invalid type: null, expected a sequence at line 1 column 4", nullptr},
        },
        read_string_list);

    // Skipped values must still be well-formed.
    auto skip_then_5 = [](Reader& r) {
        // Each element is consumed by skip, and the read gives 5 so that a success shows as "5".
        r.read_seq("a sequence", [&] { r.skip(); });
        return 5;
    };
    run(
        {
            {R"([{"a":[1,{"b":null}]}, "x", -1.5e3, true])", "5", nullptr},
            {R"([{"a" 1}])", "error: expected `:` at line 1 column 7", nullptr},
            {R"([{1:2}])", "error: key must be a string at line 1 column 3", nullptr},
            {R"([{"a":1,}])", "error: trailing comma at line 1 column 9", nullptr},
            {R"([{"a":1 "b":2}])", "error: expected `,` or `}` at line 1 column 9", nullptr},
            {R"([{"a":1)", "error: EOF while parsing an object at line 1 column 7", nullptr},
            {"[tru]", "error: expected ident at line 1 column 5", nullptr},
            {"[x]", "error: expected value at line 1 column 2", nullptr},
        },
        skip_then_5);

    // Only the text source is checked, since the brackets never close. The expected column 129
    // puts the failure just after the 129th bracket.
    std::string deep(200, '[');
    EXPECT_EQ(from_text(deep, skip_then_5), "error: recursion limit exceeded at line 1 column 129");
}

TEST(JsonReader, UnitVariants) {
    static constexpr std::array<std::string_view, 3> three = {"jsonl", "csv", "otel"};
    static constexpr std::array<std::string_view, 2> two = {"on", "off"};
    auto read3 = [](Reader& r) { return r.read_unit_variant(three); };
    auto read2 = [](Reader& r) { return r.read_unit_variant(two); };
    // The text source accepts a variant object only with exactly one member, so "{}", a second
    // member or a value of another kind all stop at "expected value". The value source names the
    // exact problem.
    run(
        {
            {R"("csv")", "1", nullptr},
            {R"({"otel":null})", "2", nullptr},
            {R"("xml")", "error: unknown variant `xml`, expected one of `jsonl`, `csv`, `otel` at line 1 column 5",
             nullptr},
            {R"({"otel":1})", "error: invalid type: integer `1`, expected unit at line 1 column 9", nullptr},
            {"{}", "error: expected value at line 1 column 2",
             "error: invalid value: map, expected map with a single key"},
            {R"({"csv":null,"otel":null})", "error: expected value at line 1 column 11",
             "error: invalid value: map, expected map with a single key"},
            {"3", "error: expected value at line 1 column 1",
             "error: invalid type: integer `3`, expected string or map"},
            {"[]", "error: expected value at line 1 column 1", "error: invalid type: sequence, expected string or map"},
        },
        read3);
    // With only two variants, the list in the message reads "`on` or `off`" instead of "one of".
    EXPECT_EQ(from_value(R"("x")", read2), "error: unknown variant `x`, expected `on` or `off`");
}

// An unknown key such as "x" is skipped together with its nested value. A missing field is
// reported when the object closes, at the position of the closing brace.
TEST(JsonReader, RecordsReportMissingAndDuplicateFields) {
    struct Pair {
        std::string a;
        std::optional<std::string> b;
    };
    auto read_pair = [](Reader& r) {
        Pair p;
        FieldSet fields;
        r.read_struct(
            "struct Pair",
            [&](const std::string& key) {
                if (key == "a") {
                    // Marking the field before its value is read lets a second `a` fail as a
                    // duplicate before that value is looked at.
                    fields.take(key);
                    p.a = read_string(r);
                } else if (key == "b") {
                    fields.take(key);
                    p.b = read_optional_string(r);
                } else {
                    // The member callback must consume every value, so unknown keys are skipped
                    // rather than ignored.
                    r.skip();
                }
            },
            [&] { fields.require({"a"}); });
        // An absent or null `b` becomes JSON null in the result.
        return nlohmann::json{{"a", p.a}, {"b", p.b ? nlohmann::json(*p.b) : nlohmann::json()}};
    };
    run(
        {
            {R"({"b":null,"x":{"y":[]},"a":"1"})", R"({"a":"1","b":null})", nullptr},
            {R"({"b":"2"})", "error: missing field `a` at line 1 column 9", nullptr},
            {"{\n}", "error: missing field `a` at line 2 column 1", nullptr},
            // Parsed values have one value per key already.
            {R"({"a":"1", "a" :"2"})", "error: duplicate field `a` at line 1 column 14", R"({"a":"2","b":null})"},
            {R"(["1", null])", "error: invalid type: sequence, expected struct Pair at line 1 column 0", nullptr},
            {"7", "error: invalid type: integer `7`, expected struct Pair at line 1 column 1", nullptr},
            {R"({"a":1})", "error: invalid type: integer `1`, expected a string at line 1 column 6", nullptr},
        },
        read_pair);
}

TEST(JsonReader, AnyValuePassesThrough) {
    auto any = [](Reader& r) { return r.read_any(); };
    EXPECT_EQ(from_text(R"( {"k": [1, 2.5, null]} )", any), R"({"k":[1,2.5,null]})");
    // read_any gives null as a value of its own, unlike read_null or read_optional, which treat it
    // as absent.
    EXPECT_EQ(from_value("null", any), "null");
}

}  // namespace
}  // namespace corvid::json
