/*
 * Strict UTF-8 decoding carries most of this code: validation, lossy repair and trimming all walk
 * a string through decode_utf8, which moves a caller's position forward one code point at a time.
 * Case mapping takes a byte-wise path for pure ASCII and goes through ICU's UTF-16 strings
 * otherwise, and the case-insensitive comparison builds on it. The prefix, suffix and
 * percent-encoding helpers work on plain bytes. No state is shared between calls.
 */
#include "util/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace tirvo {

// On success pos lies just past the code point; on every failure it is left where it was, so
// callers must move on themselves or stop. The bytes E2 82 AC give 0x2, then 0x82, then 0x20AC, as
// each continuation byte adds six bits.
std::optional<char32_t> decode_utf8(std::string_view s, size_t& pos) {
    if (pos >= s.size()) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int len;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        // A continuation byte in lead position, or a lead of 0xF8 and above, ends here.
        return std::nullopt;
    }
    if (pos + len > s.size()) return std::nullopt;
    for (int i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    // min rejects overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must reach.
    // Surrogates and values past 0x10FFFF are refused as well.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    pos += len;
    return cp;
}

bool is_valid_utf8(std::string_view s) {
    size_t pos = 0;
    while (pos < s.size()) {
        // Fast path for ASCII runs, which is nearly all of a state file.
        if (static_cast<unsigned char>(s[pos]) < 0x80) {
            ++pos;
            continue;
        }
        if (!decode_utf8(s, pos)) return false;
    }
    return true;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // For example 0xFFFD becomes EF BF BD.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string to_valid_utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    while (pos < s.size()) {
        size_t start = pos;
        if (auto cp = decode_utf8(s, pos)) {
            out.append(s.substr(start, pos - start));
            continue;
        }
        // One replacement character per maximal invalid prefix: skip the lead byte and any
        // continuation bytes that follow it.
        append_utf8(out, 0xFFFD);
        // decode_utf8 left pos at start, so this step guarantees progress. In E2 82 41 the first
        // two bytes become one replacement character and the 41 is kept as "A".
        ++pos;
        while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80 &&
               pos - start < 4) {
            ++pos;
        }
    }
    return out;
}

bool is_unicode_white_space(char32_t cp) {
    return u_isUWhiteSpace(static_cast<UChar32>(cp));
}

std::string trim_unicode_white_space(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        // Decoding moves a copy, so begin advances only past a code point that proved to be white
        // space; malformed bytes end the trimming.
        size_t pos = begin;
        auto cp = decode_utf8(text, pos);
        if (!cp || !is_unicode_white_space(*cp)) break;
        begin = pos;
    }
    size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
               end - start < 4) {
            --start;
        }
        size_t pos = start;
        auto cp = decode_utf8(text, pos);
        // The code point must end exactly at end. With a space followed by a stray 0x80, start
        // steps back to the space but decoding stops one byte short, so both bytes stay.
        if (!cp || pos != end || !is_unicode_white_space(*cp)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

namespace {

// The full (not locale-tailored) case mapping of ICU's root locale, in either direction.
std::string map_case(std::string_view text, bool upper) {
    // Plain ASCII needs no ICU round trip.
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(text);
        const char from = upper ? 'a' : 'A';
        const char to = upper ? 'A' : 'a';
        for (char& c : out) {
            if (c >= from && c <= from + 25) c = static_cast<char>(c - from + to);
        }
        return out;
    }
    // ICU turns malformed UTF-8 into U+FFFD here, and a mapping may change the length: "ß" in
    // upper case is "SS".
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    if (upper) {
        u.toUpper(icu::Locale::getRoot());
    } else {
        u.toLower(icu::Locale::getRoot());
    }
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

std::string to_lower_unicode(std::string_view text) {
    return map_case(text, /*upper=*/false);
}

std::string to_upper_unicode(std::string_view text) {
    return map_case(text, /*upper=*/true);
}

// Equal means equal after lower-casing; otherwise the order is that of the lower-cased bytes,
// reduced to -1, 0 or 1.
int compare_case_insensitive(std::string_view a, std::string_view b) {
    const std::string la = to_lower_unicode(a);
    const std::string lb = to_lower_unicode(b);
    // std::string::compare compares as unsigned char via char_traits<char>::compare (memcmp).
    const int c = la.compare(lb);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool starts_with(std::string_view text, std::string_view prefix) {
    // substr clamps to the text's length, so a text shorter than the prefix simply compares
    // unequal.
    return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    // The size check comes first because the unsigned subtraction would wrap for a longer suffix.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string percent_encode_alnum(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char ch : text) {
        // Unsigned, so that c >> 4 stays within 0 to 15 as an index into hex: "é" (C3 A9) becomes
        // "%C3%A9".
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

}  // namespace tirvo
