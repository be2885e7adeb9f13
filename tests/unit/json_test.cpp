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
    // Ends the test when nothing was parsed, because the lines below dereference value.
    ASSERT_TRUE(value);
    const Json copy = *value;
    EXPECT_EQ(copy, *value);
    EXPECT_EQ(to_compact_json(copy), nested('[', ']', kMaxJsonDepth, "1"));
}

// The parser's callback form drops what lies deeper than a limit, but at a cost that grows with
// the square of a long array of objects; these readers must give its results exactly.
Json parsed_with_callback(const std::string& text, int max_depth) {
    return Json::parse(
        text, [max_depth](int depth, Json::parse_event_t, Json&) { return depth <= max_depth; });
}

std::string wide_objects(size_t n) {
    std::string text = "[";
    for (size_t i = 0; i < n; ++i) text += i ? ",{}" : "{}";
    return text + "]";
}

std::string many_ones(size_t n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += i ? ",1" : "1";
    return text;
}

TEST(ParseJson, PrunedParseGivesTheCallbackParsersResult) {
    const std::string texts[] = {
        "{\"a\":{\"b\":{\"c\":{\"d\":1}}},\"e\":[1,[2,[3,[4]]]]}",
        "[[[[[\"deep\"]]]],{\"k\":{\"k\":{\"k\":{\"k\":{}}}}},3]",
        // Duplicate keys: the last one wins, also where the earlier one was dropped.
        "{\"x\":{\"y\":{\"z\":{\"w\":[1]}}},\"x\":{\"y\":2}}",
        "{\"x\":1,\"x\":{\"y\":{\"z\":{\"w\":{\"v\":0}}}}}",
        "[{},{},[],{\"a\":[]}]",
        "17",
        "\"text\"",
        nested('[', ']', 40, "1"),
        "{\"roots\":" + nested('[', ']', 3000, "{}") + ",\"version\":1}",
        wide_objects(2000),
    };
    for (const std::string& text : texts) {
        for (int limit : {0, 1, 2, 3, 100}) {
            SCOPED_TRACE(text.substr(0, 50) + " limit " + std::to_string(limit));
            EXPECT_EQ(parse_json_pruned(text, limit), parsed_with_callback(text, limit));
        }
    }
}

TEST(ParseJson, PrunedParseThrowsTheParsersError) {
    for (const std::string text : {"[1,", "{\"a\":}", "", "[1] x", "{\"a\":[[[[[["}) {
        SCOPED_TRACE(text);
        std::string expected, got;
        try {
            const Json value = Json::parse(text);
            (void)value;
        } catch (const Json::parse_error& e) {
            expected = e.what();
        }
        try {
            const Json value = parse_json_pruned(text, 2);
            (void)value;
        } catch (const Json::parse_error& e) {
            got = e.what();
        }
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(got, expected);
    }
}

// A long list of empty objects (a mod manifest, a storage write, a bookmarks file) parses to
// the same value as a plain parse gives; the benchmark shows that it does so in linear time.
TEST(ParseJson, WideInputsGiveThePlainParsersValue) {
    const std::string texts[] = {
        wide_objects(200000),
        "{\"list\":" + wide_objects(50000) + ",\"n\":" + nested('[', ']', 1, many_ones(100000)) +
            "}",
        nested('[', ']', kMaxJsonDepth - 2, wide_objects(10000)),
    };
    for (const std::string& text : texts) {
        auto value = parse_json(text);
        ASSERT_TRUE(value) << text.substr(0, 60);
        EXPECT_EQ(*value, Json::parse(text));
    }
    // One level more and the objects inside lie beyond the limit.
    EXPECT_FALSE(parse_json(nested('[', ']', kMaxJsonDepth - 1, wide_objects(10))));
}

}  // namespace
}  // namespace tirvo
