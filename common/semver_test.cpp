/*
 * Checks compare_semver against a list in strictly ascending order by comparing every pair, and
 * checks that build metadata never changes the order.
 */
#include "common/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvid {
namespace {

TEST(SemVerPrecedence, FollowsSemanticVersioning) {
    // Each comes before the next.
    const std::vector<std::string> ascending = {
        "0.2.9",         "0.3.0",      "0.4.0-alpha", "0.4.0-alpha.1", "0.4.0-alpha.beta", "0.4.0-beta", "0.4.0-beta.2",
        "0.4.0-beta.11", "0.4.0-rc.1", "0.4.0",       "0.4.1",         "0.10.0",           "1.0.0",      "2.0.0",
        "2.1.0",         "2.1.1"};
    // Comparing every ordered pair, including each with itself, tests each direction of each
    // comparison. A sign error or a lost tie anywhere in the list therefore fails here.
    for (size_t i = 0; i < ascending.size(); ++i) {
        for (size_t j = 0; j < ascending.size(); ++j) {
            auto a = parse_semver(ascending[i]), b = parse_semver(ascending[j]);
            ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[j];
            const int c = compare_semver(*a, *b);
            EXPECT_EQ(c < 0, i < j) << ascending[i] << " vs " << ascending[j];
            EXPECT_EQ(c == 0, i == j) << ascending[i] << " vs " << ascending[j];
        }
    }
    // Build metadata does not count.
    EXPECT_EQ(compare_semver(*parse_semver("0.4.0+linux.7"), *parse_semver("0.4.0")), 0);
    // Pre-release parts that are equal and builds that differ must still compare as equal.
    EXPECT_EQ(compare_semver(*parse_semver("1.0.0-rc.1+a"), *parse_semver("1.0.0-rc.1+b")), 0);
}

}  // namespace
}  // namespace corvid
