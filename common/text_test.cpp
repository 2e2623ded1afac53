#include "common/text.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>

namespace corvid::common {
namespace {

struct LossyCase {
    std::string input;
    std::string expected;
    bool valid;
};

TEST(TextTest, LossyDecoding) {
    const std::string fffd = "\xEF\xBF\xBD";
    const LossyCase cases[] = {
        {"plain", "plain", true},
        {"caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x90\xA6", "caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x90\xA6", true},
        {"a\xFF"
         "b",
         "a" + fffd + "b", false},
        {"\xC0\xAF", fffd + fffd, false},                        // overlong
        {"\xED\xA0\x80", fffd + fffd + fffd, false},             // surrogate
        {"\xE2\x86", fffd, false},                               // cut short at the end
        {"\xE2\x86x", fffd + "x", false},                        // cut short inside
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd, false},  // beyond U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.input), c.expected) << c.input;
        EXPECT_EQ(utf8_valid(c.input), c.valid) << c.input;
    }
}

TEST(TextTest, CutCharsCountsScalarValues) {
    EXPECT_EQ(cut_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
    EXPECT_EQ(cut_chars("\xF0\x9F\x90\xA6\xF0\x9F\x90\xA6", 1), "\xF0\x9F\x90\xA6");
    EXPECT_EQ(cut_chars("abc", 10), "abc");
    EXPECT_EQ(cut_chars("abc", 0), "");
}

TEST(TextTest, TrimWhiteSpaceTakesUnicodeWhiteSpaceOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {" \t\r\nkey \n", "key"},
        {"\xC2\xA0"
         "a b\xE3\x80\x80",
         "a b"},  // no-break space, ideographic space
        {"\xEF\xBB\xBF"
         "x ",
         "\xEF\xBB\xBF"
         "x"},  // the byte-order mark stays
        {"\xC3\xA9", "\xC3\xA9"},
        {" \xE2\x80\xA8 ", ""},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(trim_white_space(input), expected) << input;
}

// The UTF-8 form of a scalar value, written out the long way.
std::string encode(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

TEST(TextTest, EveryScalarValueIsOneSequence) {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const std::string bytes = encode(c);
        ASSERT_EQ(utf8_sequence_length(bytes, 0), bytes.size()) << std::hex << static_cast<unsigned>(c);
    }
}

TEST(TextTest, TwoByteStartsAreWellFormedExactlyWhereTheStandardSays) {
    // Every byte from 80 up with every second byte, and a third and fourth
    // byte that are always allowed: well-formed exactly when some scalar
    // value is written so.
    for (unsigned b0 = 0x80; b0 <= 0xFF; ++b0) {
        for (unsigned b1 = 0; b1 <= 0xFF; ++b1) {
            std::string bytes{static_cast<char>(b0), static_cast<char>(b1), '\x80', '\x80'};
            bool expected = false;
            std::size_t length = 0;
            if (b0 >= 0xC2 && b0 <= 0xDF) {
                expected = b1 >= 0x80 && b1 <= 0xBF;
                length = 2;
            } else if (b0 >= 0xE0 && b0 <= 0xEF) {
                const unsigned c = ((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6);
                expected = b1 >= 0x80 && b1 <= 0xBF && c >= 0x800 && !(c >= 0xD800 && c <= 0xDFFF);
                length = 3;
            } else if (b0 >= 0xF0 && b0 <= 0xF4) {
                const unsigned c = ((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12);
                expected = b1 >= 0x80 && b1 <= 0xBF && c >= 0x10000 && c <= 0x10FFFF;
                length = 4;
            }
            EXPECT_EQ(utf8_sequence_length(bytes, 0), expected ? length : 0) << std::hex << b0 << ' ' << b1;
            // Cut after two bytes: a lead and a byte that fits it are one
            // U+FFFD; a byte that does not fit is read afresh.
            const std::string fffd = "\xEF\xBF\xBD";
            std::string lossy;
            if (expected)
                lossy = length == 2 ? bytes.substr(0, 2) : fffd;
            else
                lossy = fffd + (b1 < 0x80 ? std::string(1, static_cast<char>(b1)) : fffd);
            EXPECT_EQ(utf8_lossy(bytes.substr(0, 2)), lossy) << std::hex << b0 << ' ' << b1;
        }
    }
}

TEST(TextTest, AsciiTrimsTakeTheirOwnSets) {
    // input, trim_ascii_space, trim_blanks
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {" \t key \t ", "key", "key"},
        {"\r\n\v\fkey\f\v\n\r", "key", "\r\n\v\fkey\f\v\n\r"},
        {"\t a b \n", "a b", "a b \n"},
        {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space is not ASCII
        {" \t\r\n", "", "\r\n"},
        {"", "", ""},
    };
    for (const auto& [input, space, blanks] : cases) {
        EXPECT_EQ(trim_ascii_space(input), space) << input;
        EXPECT_EQ(trim_blanks(input), blanks) << input;
    }
}

TEST(TextTest, AsciiCaseFoldsLettersOnly) {
    EXPECT_EQ(ascii_lower("Content-Type: Application/JSON"), "content-type: application/json");
    // UTF-8 and other high bytes stay as they are, whatever the locale.
    EXPECT_EQ(ascii_lower("\xC3\x89T\xC3\xA9 \xC9"), "\xC3\x89t\xC3\xA9 \xC9");
    EXPECT_EQ(ascii_lower("@[`{"), "@[`{");

    // a, b, equal, a starts with b
    const std::tuple<std::string, std::string, bool, bool> cases[] = {
        {"Bearer", "bearer", true, true},
        {"BEARER abc", "bearer", false, true},
        {"Bear", "bearer", false, false},
        {"localhost:80", "LOCALHOST:80", true, true},
        {"\xC3\x89", "\xC3\xA9", false, false},  // É and é differ: not ASCII
        {"[", "{", false, false},                // 0x5B and 0x7B are 0x20 apart
        {"", "", true, true},
        {"x", "", false, true},
    };
    for (const auto& [a, b, equal, starts] : cases) {
        EXPECT_EQ(ascii_iequals(a, b), equal) << a << " | " << b;
        EXPECT_EQ(ascii_iequals(b, a), equal) << b << " | " << a;
        EXPECT_EQ(ascii_istarts_with(a, b), starts) << a << " | " << b;
    }
}

}  // namespace
}  // namespace corvid::common
