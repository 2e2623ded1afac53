#include "common/json_limits.h"

#include <gtest/gtest.h>

#include "common/testing/deep_json.h"

namespace corvid::json {
namespace {

using corvid::testing::deep_message_cases;
using corvid::testing::Nest;
using corvid::testing::nested;

TEST(JsonLimits, MessagesAtAndPastTheLimit) {
    for (const auto& c : deep_message_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nested_too_deep(c.text), c.too_deep());
        // nlohmann's parser keeps a stack of its own: the document is read
        // whole, and only the walk over it is bounded.
        auto doc = nlohmann::json::parse(c.text);
        EXPECT_EQ(nested_too_deep(doc), c.too_deep());
        EXPECT_EQ(parse_or_discarded(c.text).is_discarded(), c.too_deep());
        EXPECT_EQ(parse_or_discarded<nlohmann::ordered_json>(c.text).is_discarded(), c.too_deep());
    }
}

TEST(JsonLimits, CountsOnlyTheBracketsOfTheStructure) {
    struct Case {
        std::string text;
        std::size_t limit;
        bool too_deep;
    };
    const std::vector<Case> cases = {
        {"5", 0, false},
        {R"("[[[[")", 0, false},
        {"[]", 0, true},
        {"[]", 1, false},
        {"[[],[],{}]", 1, true},
        {"[[],[],{}]", 2, false},
        // Brackets in strings, after escaped quotes and backslashes.
        {R"(["[[\"[[", "\\", "{{"])", 1, false},
        {R"({"a\"[":"\\\"{{"})", 1, false},
        {R"(["\\"][[]])", 1, true},
        // Closing brackets never take the count below nothing.
        {"]]]][[", 1, true},
        {"]]]][", 1, false},
        // Text cut inside a string or a structure.
        {R"(["abc\)", 1, false},
        {"[[[", 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(nested_too_deep(c.text, c.limit), c.too_deep);
    }
}

TEST(JsonLimits, ParsedValues) {
    for (Nest kind : {Nest::arrays, Nest::objects}) {
        auto at = nlohmann::json::parse(nested(max_json_depth, kind));
        auto past = nlohmann::json::parse(nested(max_json_depth + 1, kind));
        EXPECT_FALSE(nested_too_deep(at));
        EXPECT_TRUE(nested_too_deep(past));
        // An empty container is a level of its own.
        EXPECT_TRUE(nested_too_deep(nlohmann::json::array(), 0));
        EXPECT_FALSE(nested_too_deep(nlohmann::json("text"), 0));
    }
    EXPECT_EQ(parse_or_discarded("not json").is_discarded(), true);
    EXPECT_EQ(parse_or_discarded(R"({"a":[1,2]})"), nlohmann::json::parse(R"({"a":[1,2]})"));
}

}  // namespace
}  // namespace corvid::json
