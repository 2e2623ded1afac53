#include "common/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace corvid::common {
namespace {

// getrandom may answer a large request in parts; every byte is filled all
// the same, and two draws are never alike.
TEST(RandomTest, FillsEveryByteOfLargeAndSmallRequests) {
    for (std::size_t size : {std::size_t{1}, std::size_t{16}, std::size_t{300}, std::size_t{1} << 20}) {
        std::string a(size, '\0'), b(size, '\0');
        random_bytes(a.data(), a.size());
        random_bytes(b.data(), b.size());
        if (size >= 16) {
            EXPECT_NE(a, b) << size;
        }
        // The last 16 bytes of a large request still come from the source.
        if (size >= 300) {
            EXPECT_NE(a.substr(size - 16), std::string(16, '\0')) << size;
        }
    }
    random_bytes(nullptr, 0);
}

TEST(RandomTest, HexIsTwoLowerCaseDigitsAByte) {
    const std::string hex = random_hex(32);
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_TRUE(std::all_of(hex.begin(), hex.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    })) << hex;
    EXPECT_NE(random_hex(16), random_hex(16));
    EXPECT_EQ(random_hex(0), "");
    EXPECT_NE(random_u64(), random_u64());
}

}  // namespace
}  // namespace corvid::common
