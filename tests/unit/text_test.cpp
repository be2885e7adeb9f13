/*
 * Checks the text helpers against fixed tables: UTF-8 validation and repair, trimming, case
 * mapping, case-insensitive comparison and percent encoding. Non-ASCII input is spelled as byte
 * escapes, so the tests do not depend on how the source file is encoded.
 */
#include "util/text.h"

#include <gtest/gtest.h>

namespace tirvo {
namespace {

TEST(Utf8, ValidationTable) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    // Some literals are split in two because a hex escape swallows following hex digits: "\xFFb"
    // would be read as one oversized escape.
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xC3\xA4", true},           // ä
        {"\xF0\x9F\x8F\xA0", true},   // U+1F3E0
        {"\xC3", false},              // truncated
        {"\xC0\xAF", false},          // overlong slash
        {"\xED\xA0\x80", false},      // encoded surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\x80", false},              // lone continuation
        {"a\xFF"
         "b",
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, LossyDecodingReplacesEachBadSequence) {
    EXPECT_EQ(to_valid_utf8_lossy("a\xFF"
                                  "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(to_valid_utf8_lossy("\xC3\xA4"), "\xC3\xA4");
    // A sequence cut off by the end of the text becomes one U+FFFD as well.
    EXPECT_EQ(to_valid_utf8_lossy("x\xC3"), "x\xEF\xBF\xBD");
}

TEST(Unicode, TrimRemovesWhiteSpacePropertyOnly) {
    EXPECT_EQ(trim_unicode_white_space("  a b \t\n"), "a b");
    // U+00A0 NO-BREAK SPACE and U+3000 IDEOGRAPHIC SPACE are White_Space; U+200B is not.
    EXPECT_EQ(trim_unicode_white_space("\xC2\xA0x\xE3\x80\x80"), "x");
    EXPECT_EQ(trim_unicode_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
    EXPECT_EQ(trim_unicode_white_space(" \xC2\xA0 "), "");
}

TEST(Unicode, UpperCaseUsesFullMapping) {
    EXPECT_EQ(to_upper_unicode("hover_Up"), "HOVER_UP");
    // One character turns into two, so the result cannot be written over the input character by
    // character.
    EXPECT_EQ(to_upper_unicode("stra\xC3\x9F" "e"), "STRASSE");  // ß -> SS
    EXPECT_EQ(to_upper_unicode("\xC3\xBC"), "\xC3\x9C");          // ü -> Ü
}

TEST(Unicode, LowerCaseUsesFullMapping) {
    EXPECT_EQ(to_lower_unicode("HeLLo"), "hello");
    EXPECT_EQ(to_lower_unicode("\xC3\x9C"), "\xC3\xBC");    // Ü -> ü
    // The result grows from two bytes to three.
    EXPECT_EQ(to_lower_unicode("\xC4\xB0"), "i\xCC\x87");   // İ -> i + U+0307
    EXPECT_LT(compare_case_insensitive("abc", "ABCD"), 0);  // a prefix sorts first
    EXPECT_EQ(compare_case_insensitive("\xC3\x9C"
                                       "ber",
                                       "\xC3\xBC"
                                       "BER"),
              0);
}

TEST(Text, PercentEncodeKeepsOnlyLettersAndDigits) {
    // Encoding works on bytes, so Ü gives two escapes, and a space becomes %20 rather than a plus
    // sign.
    EXPECT_EQ(percent_encode_alnum("a b+\xC3\x9C"), "a%20b%2B%C3%9C");
    // Even the marks that URLs may carry unescaped are encoded.
    EXPECT_EQ(percent_encode_alnum("-_.~"), "%2D%5F%2E%7E");
}

}  // namespace
}  // namespace tirvo
