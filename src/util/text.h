#pragma once

// UTF-8 and Unicode text: checking, decoding, repairing and classifying code points.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tirvo {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes one code point at pos and advances pos; nothing when the sequence is malformed (pos is
// then left unchanged).
std::optional<char32_t> decode_utf8(std::string_view bytes, size_t& pos);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

// Replaces every malformed UTF-8 sequence by U+FFFD, as a lossy decoder would.
std::string to_valid_utf8_lossy(std::string_view bytes);

// Whether a code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

// Removes characters with the Unicode White_Space property from both ends. Invalid UTF-8 at an
// end is not white space and stays.
std::string trim_unicode_white_space(std::string_view text);

// Full Unicode lower-case mapping (not locale-tailored): "İ" becomes "i̇", "ẞ" becomes "ß".
std::string to_lower_unicode(std::string_view text);
// Full Unicode upper-case mapping (not locale-tailored): "ß" becomes "SS".
std::string to_upper_unicode(std::string_view text);

// Compares two texts without regard to case: both lower-cased with the full mapping, then
// compared as UTF-8 bytes (a prefix sorts first). Negative, zero or positive like strcmp.
int compare_case_insensitive(std::string_view a, std::string_view b);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);

// Every byte that is not an ASCII letter or digit becomes %XX with upper-case hex digits.
std::string percent_encode_alnum(std::string_view text);

}  // namespace tirvo
