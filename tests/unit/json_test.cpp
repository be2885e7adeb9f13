#include "util/json.h"

#include <gtest/gtest.h>

#include <string>

namespace tirvo {
namespace {

std::string nested(char open, char close, int levels, const std::string& inner = "") {
    return std::string(static_cast<size_t>(levels), open) + inner +
           std::string(static_cast<size_t>(levels), close);
}

TEST(ParseJson, NestingLimit) {
    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {nested('[', ']', kMaxJsonDepth), true},
        {nested('[', ']', kMaxJsonDepth + 1), false},
        {"{\"id\":" + nested('[', ']', kMaxJsonDepth - 1) + "}", true},
        {"{\"id\":" + nested('[', ']', kMaxJsonDepth) + "}", false},
        // Deep input that a stack-recursive reader, copy or writer could not survive.
        {nested('[', ']', 100000), false},
        {"{\"a\":" + nested('[', ']', 70000) + ",\"b\":1}", false},
        // Deep, and not even well formed.
        {nested('[', ']', 100000).substr(0, 150000), false},
        {"{\"t\":\"dial\",\"list\":[]}", true},
        {"\"[[[[\"", true},
        {"[1,", false},
        // A byte-order mark is not part of JSON text; files that begin with one are unusable.
        {"\xEF\xBB\xBF[1]", false},
        {" [1] ", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_json(c.text).has_value(), c.accepted) << c.text.substr(0, 60);
    }
}

TEST(ParseJson, AcceptedValueAtTheLimitCopiesComparesAndWrites) {
    auto value = parse_json(nested('[', ']', kMaxJsonDepth, "1"));
    ASSERT_TRUE(value);
    const Json copy = *value;
    EXPECT_EQ(copy, *value);
    EXPECT_EQ(to_compact_json(copy), nested('[', ']', kMaxJsonDepth, "1"));
}

}  // namespace
}  // namespace tirvo
