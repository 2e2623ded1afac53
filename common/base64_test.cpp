/*
 * Tests both alphabets against the RFC vectors through both encode overloads and both decoders. It
 * round-trips prefixes of all 256 byte values and runs a table of decode cases, each naming
 * whether the text is refused. The table pins the decode rule: padding, "=" placement, lengths,
 * leftover bits, foreign characters and white space.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvid::common {
namespace {

enum class Alphabet { standard, url };

// Sends a case to the decoder of its alphabet, so one table serves both.
std::optional<std::string> decode(Alphabet a, std::string_view text) {
    return a == Alphabet::standard ? base64_decode(text) : base64url_decode(text);
}

TEST(Base64Test, EncodesTheRfcVectorsInBothAlphabets) {
    struct Case {
        std::string bytes, standard, url;
    };
    // Each case gives the bytes, their padded standard text and their unpadded URL-safe text, and
    // checks encoding and decoding both ways.
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        // The two characters where the alphabets differ.
        {"\xfb\xff", "+/8=", "-_8"},
        {std::string("\x00\x00\x00", 3), "AAAA", "AAAA"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.standard) << c.standard;
        EXPECT_EQ(base64url_encode(c.bytes), c.url) << c.url;
        EXPECT_EQ(base64_decode(c.standard), c.bytes) << c.standard;
        EXPECT_EQ(base64url_decode(c.url), c.bytes) << c.url;
    }
    // The span overloads must give the same text as the string_view ones.
    const std::vector<std::uint8_t> bytes = {0xfb, 0xff};
    EXPECT_EQ(base64_encode(bytes), "+/8=");
    EXPECT_EQ(base64url_encode(bytes), "-_8");
}

TEST(Base64Test, EveryByteStringComesBack) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    // n takes 0, 37, … 222, and the three lengths n, n+1, n+2 cover a full last group and both
    // tail sizes at each step.
    for (std::size_t n = 0; n <= bytes.size(); n += 37) {
        for (std::size_t length : {n, n + 1, n + 2}) {
            const std::string part = bytes.substr(0, length);
            EXPECT_EQ(base64_decode(base64_encode(part)), part) << length;
            EXPECT_EQ(base64url_decode(base64url_encode(part)), part) << length;
        }
    }
}

TEST(Base64Test, DecodingFollowsOneRule) {
    using enum Alphabet;
    struct Case {
        Alphabet alphabet;
        std::string text;
        // "Zh==" is refused because "h" is 33, binary 100001, and its low 4 leftover bits are not
        // zero.
        std::optional<std::string> bytes;  // none: refused
    };
    // "Z===" counts only two "=" as padding; its body "Z=" passes the length checks and then fails
    // on "=", which has no value. "Zm9v=" is refused because a body that is a multiple of 4 leaves
    // no room for padding.
    const Case cases[] = {
        // Padding: required in standard text, optional in URL-safe text,
        // and where present exactly as long as the length needs.
        {standard, "Zm8=", "fo"},
        {standard, "Zm8", std::nullopt},
        {standard, "Zg=", std::nullopt},
        {standard, "Zg", std::nullopt},
        {standard, "Zm8==", std::nullopt},
        {standard, "Zm9v=", std::nullopt},
        {standard, "Zm9v====", std::nullopt},
        {standard, "====", std::nullopt},
        {standard, "Z===", std::nullopt},
        {url, "Zm8", "fo"},
        {url, "Zm8=", "fo"},
        {url, "Zg==", "f"},
        {url, "Zg=", std::nullopt},
        {url, "Zm8==", std::nullopt},
        {url, "Zm9v=", std::nullopt},
        {url, "Zg===", std::nullopt},
        // "=" only at the end.
        {standard, "Zg==Zm8=", std::nullopt},
        {standard, "Z=8=", std::nullopt},
        {url, "Zg==Zm8", std::nullopt},
        // No length of 4n+1.
        {standard, "Z", std::nullopt},
        {url, "Z", std::nullopt},
        {url, "Zm9vY", std::nullopt},
        // Leftover bits set: a second text for the same bytes.
        {standard, "Zh==", std::nullopt},
        {standard, "Zm9=", std::nullopt},
        {url, "Zh", std::nullopt},
        {url, "Zm9", std::nullopt},
        // Characters of the other alphabet, or of neither.
        {standard, "-_8=", std::nullopt},
        {url, "+/8", std::nullopt},
        {url, "Zm+v", std::nullopt},
        {url, "Zm9v/w", std::nullopt},
        {standard, "Zm9*", std::nullopt},
        {standard, std::string("Zm\0v", 4), std::nullopt},
        {standard, "Zm\xc3\xa9", std::nullopt},
        {url, "Zm.v", std::nullopt},
        // White space anywhere, line breaks included.
        {standard, "Zm 9v", std::nullopt},
        {standard, " Zm9v", std::nullopt},
        {standard, "Zm9v\n", std::nullopt},
        {standard, "Zm9v\r\n", std::nullopt},
        {standard, "Zm9v\tYmFy", std::nullopt},
        {url, "Zm 9v", std::nullopt},
        {url, "Zm9v\n", std::nullopt},
        // Empty text is zero bytes in both.
        {standard, "", ""},
        {url, "", ""},
    };
    // The message names the alphabet and the text, so a failing row can be found in the table.
    for (const auto& c : cases) {
        EXPECT_EQ(decode(c.alphabet, c.text), c.bytes)
            << (c.alphabet == standard ? "standard: \"" : "url: \"") << c.text << '"';
    }
}

}  // namespace
}  // namespace corvid::common
