/*
 * Tests read_whole_file and read_utf8_file on files written into a temporary directory. One test
 * sets a four-byte bound with its own error text and checks files below, at and past it. The other
 * uses the default rules and shows that size is not bounded, that a missing path or a directory
 * gives the OS's error text, and that read_utf8_file refuses bytes read_whole_file returns.
 */
#include "common/file_read.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <utility>

#include "common/testing/test_support.h"

namespace corvid::common {
namespace {

using corvid::testing::TempDir;
using corvid::testing::write_file;

// Builds the too-large text from the size found, so a 5-byte file yields "5 bytes is more than
// four".
std::string over_four(std::uintmax_t size) { return fmt::format("{} bytes is more than four", size); }

TEST(ReadWholeFile, KeepsToTheBoundItIsGiven) {
    TempDir tmp;
    FileReadRules rules;
    rules.max_bytes = 4;
    rules.too_large_text = over_four;
    rules.not_regular_text = "not a file";
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"abcd", ""},
        {"abcde", "5 bytes is more than four"},
    };
    for (const auto& [bytes, error] : cases) {
        // Each case overwrites the same path, so each read sees only that case's bytes.
        write_file(tmp / "f", bytes);
        auto read = read_whole_file(tmp / "f", rules);
        // An empty expected error means the bytes must come back unchanged; "abcd" passing shows a
        // file of exactly max_bytes is accepted.
        if (error.empty()) {
            EXPECT_EQ(read.value(), bytes);
        } else {
            ASSERT_FALSE(read) << bytes;
            EXPECT_EQ(read.error(), error);
        }
    }
}

TEST(ReadWholeFile, WithoutRulesReadsWhateverIsThere) {
    TempDir tmp;
    // Past the bound of the clients' files: no bound unless one is given.
    const std::string big((std::size_t{17} << 20) + 3, 'x');
    write_file(tmp / "big", big);
    EXPECT_EQ(read_whole_file(tmp / "big").value(), big);
    EXPECT_EQ(read_whole_file(tmp / "none").error(), "No such file or directory (os error 2)");
    EXPECT_EQ(read_whole_file(tmp.path()).error(), "Is a directory (os error 21)");

    write_file(tmp / "latin1", "caf\xE9");
    EXPECT_EQ(read_whole_file(tmp / "latin1").value(), "caf\xE9");
    EXPECT_EQ(read_utf8_file(tmp / "latin1").error(), not_utf8_text);
    write_file(tmp / "utf8", "caf\xC3\xA9");
    EXPECT_EQ(read_utf8_file(tmp / "utf8").value(), "caf\xC3\xA9");
}

}  // namespace
}  // namespace corvid::common
