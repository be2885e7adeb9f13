#pragma once

// JSON for the whole program: the type, bounded parsing and the readers of outside values.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tirvo {

// Objects built at run time serialise their keys in byte order (std::map), as the pages and the
// agent expect. Records that must keep their declaration order are written by hand.
using Json = nlohmann::json;

// How deeply arrays and objects may nest in JSON that comes from outside the program (agent
// requests, page messages, script results). Copying, comparing and writing a value recurse once
// per level, so a value that nests without bound would overflow the stack; 128 levels are far
// beyond anything the pages or an agent send, and cost a few kilobytes of stack.
inline constexpr int kMaxJsonDepth = 128;

// Parses one JSON text; nothing when it is not valid JSON, begins with a byte-order mark, or nests
// arrays and objects more than kMaxJsonDepth levels deep. Never throws; costs time in proportion
// to the text.
std::optional<Json> parse_json(std::string_view text);

// Parses one JSON text as Json::parse does (its parse_error is thrown for text that is not
// JSON), but drops every value nested more than max_depth levels deep, so a file that nests
// without bound still yields the part a reader can use. An array or object at max_depth stays,
// emptied. Costs time in proportion to the text, like parse_json.
Json parse_json_pruned(std::string_view text, int max_depth);

// Compact text of a value; non-finite numbers become null and invalid UTF-8 inside strings is
// replaced, so this never throws.
std::string to_compact_json(const Json& value);

// The text of a JSON string literal for the given UTF-8 text.
std::string json_quote(std::string_view text);

// Readers that never throw: the value when the member exists and has the type, else nothing.
const Json* json_member(const Json& object, std::string_view key);
std::optional<std::string> json_string(const Json& object, std::string_view key);
std::optional<bool> json_bool(const Json& object, std::string_view key);
std::optional<double> json_number(const Json& object, std::string_view key);
// A non-negative whole number (written without fraction or exponent) that fits 64 bits.
std::optional<uint64_t> json_unsigned(const Json& object, std::string_view key);
std::optional<int64_t> json_signed(const Json& object, std::string_view key);

}  // namespace tirvo
