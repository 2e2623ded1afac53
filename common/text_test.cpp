#include "common/text.h"

#include <gtest/gtest.h>

#include <string>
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

}  // namespace
}  // namespace corvid::common
