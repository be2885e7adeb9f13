#include "util/json.h"

namespace tirvo {

std::optional<Json> parse_json(std::string_view text) {
    // The parser would skip a leading byte-order mark; JSON text carries none, and the files the
    // program reads treat one as a file they cannot use.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
    // The parser itself keeps its nesting on the heap; the callback only notes that the limit was
    // passed and drops what lies below it, so nothing deeper is ever built.
    bool too_deep = false;
    const Json::parser_callback_t limit = [&too_deep](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start ||
             event == Json::parse_event_t::array_start) &&
            depth >= kMaxJsonDepth) {
            too_deep = true;
        }
        return !too_deep;
    };
    Json value = Json::parse(text, limit, /*allow_exceptions=*/false);
    if (too_deep || value.is_discarded()) return std::nullopt;
    return value;
}

std::string to_compact_json(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_quote(std::string_view text) {
    return to_compact_json(Json(std::string(text)));
}

const Json* json_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> json_string(const Json& object, std::string_view key) {
    const Json* v = json_member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<bool> json_bool(const Json& object, std::string_view key) {
    const Json* v = json_member(object, key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<double> json_number(const Json& object, std::string_view key) {
    const Json* v = json_member(object, key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

std::optional<uint64_t> json_unsigned(const Json& object, std::string_view key) {
    const Json* v = json_member(object, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<uint64_t>();
    if (v->is_number_integer() && v->get<int64_t>() >= 0)
        return static_cast<uint64_t>(v->get<int64_t>());
    return std::nullopt;
}

std::optional<int64_t> json_signed(const Json& object, std::string_view key) {
    const Json* v = json_member(object, key);
    if (!v) return std::nullopt;
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
    if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
        return static_cast<int64_t>(v->get<uint64_t>());
    return std::nullopt;
}

}  // namespace tirvo
