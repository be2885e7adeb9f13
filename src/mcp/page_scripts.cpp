/*
 * Fills script templates for a page and turns what the page hands back into a tool reply. Caller
 * text passes through script_string, which makes it a quoted literal, before fill_placeholders
 * puts it into the template. On the way back, shape_script_result lets Raw text out as it came,
 * while for the other modes script_value first unwraps the JSON.
 */
#include "mcp/page_scripts.h"

#include "mcp/page_script_sources.h"

#include <algorithm>

namespace tirvo {

namespace {

constexpr const char* kNoResult = "Kein Ergebnis – die Seite blockiert Skripte oder lädt noch.";

std::string member_text(const Json& v, std::string_view key) {
    return json_string(v, key).value_or("");
}

std::string pretty_json(const Json& v) {
    return v.dump(2, ' ', false, Json::error_handler_t::replace);
}

// The value a built-in script handed back: the JSON text of the string that JSON.stringify made,
// read once more. Null when either reading fails.
Json script_value(const std::string& text) {
    // A script that returns the string {"ok":true} arrives as a quoted JSON string: the first
    // reading yields that string, the second the object. A value that is no string needs one
    // reading only.
    std::optional<Json> outer = parse_json(text);
    if (!outer) return nullptr;
    if (!outer->is_string()) return std::move(*outer);
    std::optional<Json> inner = parse_json(outer->get_ref<const std::string&>());
    return inner ? std::move(*inner) : Json(nullptr);
}

}  // namespace

std::string fill_placeholders(std::string_view script,
                              const std::vector<std::pair<std::string_view, std::string>>& values) {
    std::string out;
    out.reserve(script.size());
    size_t pos = 0;
    while (pos < script.size()) {
        bool replaced = false;
        if (script[pos] == '%') {
            for (const auto& [name, value] : values) {
                // Near the end of the script substr gives a shorter piece, which simply does not
                // match. Where one name begins with another, the first in the list wins.
                if (!name.empty() && script.substr(pos, name.size()) == name) {
                    out += value;
                    pos += name.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += script[pos++];
    }
    return out;
}

std::string script_string(std::string_view text) {
    const std::string quoted = json_quote(text);
    std::string out;
    out.reserve(quoted.size());
    // Goes by bytes. Other characters that begin with E2 80, such as the en dash (E2 80 93), are
    // copied unchanged.
    for (size_t i = 0; i < quoted.size(); ++i) {
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8.
        if (quoted.compare(i, 2, "\xE2\x80") == 0 && i + 2 < quoted.size() &&
            (quoted[i + 2] == '\xA8' || quoted[i + 2] == '\xA9')) {
            out += quoted[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
            continue;
        }
        out += quoted[i];
    }
    return out;
}

uint64_t text_limit(std::optional<uint64_t> max_chars) {
    if (!max_chars) return 20000;
    return std::clamp<uint64_t>(*max_chars, 500, 200000);
}

std::string text_script(uint64_t max_chars) {
    return fill_placeholders(page_script_sources::text_script(),
                             {{"%MAX%", std::to_string(max_chars)}});
}

std::string links_script() {
    return std::string(page_script_sources::links_script());
}

std::string click_script(const std::optional<std::string>& selector,
                         const std::optional<std::string>& text) {
    // The bare null of an absent value differs from the text "null", which arrives in quotes.
    return fill_placeholders(page_script_sources::click_script(),
                             {{"%SEL%", selector ? script_string(*selector) : "null"},
                              {"%TXT%", text ? script_string(*text) : "null"}});
}

std::string type_script(std::string_view selector, std::string_view text, bool submit) {
    return fill_placeholders(page_script_sources::type_script(),
                             {{"%SEL%", script_string(selector)},
                              {"%TXT%", script_string(text)},
                              {"%SUBMIT%", submit ? "true" : "false"}});
}

ToolReply shape_script_result(ScriptMode mode, const Result<std::string>& result) {
    // Raw leaves before script_value, so a string that the agent's code returned keeps its JSON
    // quotes.
    if (mode == ScriptMode::Raw) {
        // The agent's own code threw: its message is the answer, marked as an error.
        if (!result) return ToolReply::failure("JavaScript-Fehler: " + result.error());
        return ToolReply::text(result->empty() ? "null" : *result);
    }
    if (!result) return ToolReply::failure(kNoResult);
    const Json v = script_value(*result);
    if (v.is_object()) {
        // Only a boolean false counts as a failure; a missing ok, or one of another type, lets the
        // value through.
        const Json* ok = json_member(v, "ok");
        if (ok && ok->is_boolean() && !ok->get<bool>()) {
            return ToolReply::failure(json_string(v, "error").value_or("Fehler"));
        }
    }
    // Unreadable JSON and a script that returned null both end here.
    if (v.is_null()) return ToolReply::failure(kNoResult);
    switch (mode) {
        case ScriptMode::Text: {
            const Json* truncated = json_member(v, "truncated");
            // Anything but a boolean true counts as not cut, and the line of the mark then stays
            // empty.
            const bool cut = truncated && truncated->is_boolean() && truncated->get<bool>();
            return ToolReply::text("Titel: " + member_text(v, "title") +
                                   "\nURL: " + member_text(v, "url") + "\n" +
                                   (cut ? "(gekürzt)" : "") + "\n\n" + member_text(v, "text"));
        }
        case ScriptMode::Links: {
            const Json* links = json_member(v, "links");
            return ToolReply::text(links ? pretty_json(*links) : "null");
        }
        // Raw has already returned above; Json goes on to the compact form below.
        case ScriptMode::Raw:
        case ScriptMode::Json:
            break;
    }
    return ToolReply::text(to_compact_json(v));
}

}  // namespace tirvo
