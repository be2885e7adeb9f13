/*
 * Reads a call's text into its op, context and arguments, and finds the first table rule that
 * admits the op from the calling world.
 */
#include "extension_host/host_router.h"

namespace tirvo::exthost {

std::string unsupported_text(const std::string& op) {
    return op + " wird von diesem Browser nicht unterstützt.";
}

Result<CallMessage> read_call(const std::string& text, bool content, const std::string& key) {
    auto message = parse_json(text);
    if (!message || !message->is_object()) return make_error("Ungültige Nachricht.");
    if (!content && json_string(*message, "key").value_or("") != key)
        return make_error("Nicht erlaubt.");
    CallMessage call;
    call.op = json_string(*message, "op").value_or("");
    call.context = json_string(*message, "context").value_or("");
    // Moved only after op and context have been read out of it.
    call.message = std::move(*message);
    return call;
}

std::optional<size_t> find_op_rule(std::span<const OpRule> rules, std::string_view op,
                                   bool content) {
    for (size_t i = 0; i < rules.size(); ++i) {
        const std::string_view name = rules[i].name;
        const bool prefix = !name.empty() && name.back() == '.';
        const bool match = prefix ? op.substr(0, name.size()) == name : op == name;
        // A rule closed to content scripts counts as no match, so "tabs.query" from one gives
        // none, just like an unknown op. "storage.get" fits the prefix "storage.", but plain
        // "storage" does not.
        if (match && (!content || rules[i].callers == Callers::PagesAndContent)) return i;
    }
    return std::nullopt;
}

}  // namespace tirvo::exthost
