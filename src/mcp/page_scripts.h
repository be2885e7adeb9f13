#pragma once

// The page scripts of the agent tools that work inside a page, and the shaping of their results
// into tool replies. Everything here is pure: running a script is the shell's part.

#include "mcp/mcp_call.h"
#include "util/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tirvo {

// How a script's value becomes the tool's answer.
enum class ScriptMode { Raw, Text, Links, Json };

// Replaces every placeholder of the template by its value in one pass over the template, so a
// value that contains a placeholder name is inserted as it is.
std::string fill_placeholders(std::string_view script,
                              const std::vector<std::pair<std::string_view, std::string>>& values);

// A value as a JavaScript string literal: its JSON form, with U+2028 and U+2029 escaped too.
std::string script_string(std::string_view text);

// Title, URL and at most max_chars UTF-16 units of the body text.
std::string text_script(uint64_t max_chars);
// The first 200 visible links with their text and target.
std::string links_script();
// Clicks the element of the selector, or the first visible control whose label is the text
// (exact match before a partial one). An absent value is written as null.
std::string click_script(const std::optional<std::string>& selector,
                         const std::optional<std::string>& text);
// Types into the field of the selector (or whose name, id, placeholder, label or title contains
// it), optionally submitting.
std::string type_script(std::string_view selector, std::string_view text, bool submit);

// The character limit of browser_get_text: 20000 when absent, else clamped to 500 … 200000.
uint64_t text_limit(std::optional<uint64_t> max_chars);

// Shapes what the page handed back. For Raw the text is the value of the agent's own code as
// JSON; an error is the engine's message of a script that threw. For the other modes the text is
// the JSON of the string that the built-in script returned (JSON.stringify of its result); the
// object form is accepted too.
ToolReply shape_script_result(ScriptMode mode, const Result<std::string>& result);

}  // namespace tirvo
