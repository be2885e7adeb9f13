#include "util/json.h"

namespace tirvo {

namespace {

// Builds the value from the parser's events, like Json::parse does, and sees every array and
// object open, so the nesting is counted in the same single pass. (The parser's callback form
// would count it too, but after every object it searches the enclosing array for dropped values
// from the front, which makes a long array of objects cost the square of its length.)
//
// With refuse_deeper, an array or object that opens more than max_depth levels deep stops the
// parse; otherwise every value deeper than max_depth is dropped as if it were not there, while
// the array or object at max_depth itself stays, emptied.
class DepthCountingBuilder {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    DepthCountingBuilder(Json& root, int max_depth, bool refuse_deeper, bool allow_exceptions)
        : dom_(root, allow_exceptions), max_depth_(max_depth), refuse_deeper_(refuse_deeper) {}

    bool too_deep() const { return too_deep_; }
    bool errored() const { return dom_.is_errored(); }

    bool null() { return kept() ? dom_.null() : true; }
    bool boolean(bool v) { return kept() ? dom_.boolean(v) : true; }
    bool number_integer(number_integer_t v) { return kept() ? dom_.number_integer(v) : true; }
    bool number_unsigned(number_unsigned_t v) { return kept() ? dom_.number_unsigned(v) : true; }
    bool number_float(number_float_t v, const string_t& s) {
        return kept() ? dom_.number_float(v, s) : true;
    }
    bool string(string_t& v) { return kept() ? dom_.string(v) : true; }
    bool binary(binary_t& v) { return kept() ? dom_.binary(v) : true; }
    bool key(string_t& k) { return kept() ? dom_.key(k) : true; }

    bool start_object(std::size_t n) { return open() && (!kept_open() || dom_.start_object(n)); }
    bool start_array(std::size_t n) { return open() && (!kept_open() || dom_.start_array(n)); }
    bool end_object() { return close() ? dom_.end_object() : true; }
    bool end_array() { return close() ? dom_.end_array() : true; }

    // The parser's own exception type passes through, so a caller catches what Json::parse
    // would throw.
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
        return dom_.parse_error(position, token, ex);
    }

  private:
    // A value, or a key, at the current level: kept while the level lies within the limit.
    bool kept() const { return depth_ <= max_depth_; }
    // Opens a level; false ends the parse when that level lies beyond a limit that refuses.
    bool open() {
        if (depth_ >= max_depth_ && refuse_deeper_) {
            too_deep_ = true;
            return false;
        }
        ++depth_;
        return true;
    }
    // Whether the array or object just opened is built (it began at a level within the limit).
    bool kept_open() const { return depth_ - 1 <= max_depth_; }
    // Closes a level; true when it was built.
    bool close() {
        --depth_;
        return depth_ <= max_depth_;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    const int max_depth_;
    const bool refuse_deeper_;
    int depth_ = 0;
    bool too_deep_ = false;
};

}  // namespace

std::optional<Json> parse_json(std::string_view text) {
    // The parser would skip a leading byte-order mark; JSON text carries none, and the files the
    // program reads treat one as a file they cannot use.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
    // The parser itself keeps its nesting on the heap; the builder stops at the first array or
    // object beyond the limit, so nothing deeper is ever built.
    Json value;
    DepthCountingBuilder builder(value, kMaxJsonDepth, /*refuse_deeper=*/true,
                                 /*allow_exceptions=*/false);
    const bool parsed = Json::sax_parse(text, &builder);
    if (!parsed || builder.too_deep() || builder.errored()) return std::nullopt;
    return value;
}

Json parse_json_pruned(std::string_view text, int max_depth) {
    Json value;
    DepthCountingBuilder builder(value, max_depth, /*refuse_deeper=*/false,
                                 /*allow_exceptions=*/true);
    Json::sax_parse(text, &builder);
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
    // The pointer refers into object, so it must not outlive that value or the member.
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
    // A value built from a signed integer keeps the signed type even when positive, so 5 can
    // arrive here; -1 gives nothing.
    if (v->is_number_integer() && v->get<int64_t>() >= 0)
        return static_cast<uint64_t>(v->get<int64_t>());
    return std::nullopt;
}

std::optional<int64_t> json_signed(const Json& object, std::string_view key) {
    const Json* v = json_member(object, key);
    if (!v) return std::nullopt;
    // is_number_integer also holds for unsigned values, so they are split off and range-checked
    // below: 9223372036854775808, one above INT64_MAX, gives nothing.
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
    if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
        return static_cast<int64_t>(v->get<uint64_t>());
    return std::nullopt;
}

}  // namespace tirvo
