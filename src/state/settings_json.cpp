/*
 * Converts settings to a JSON object and back from an object or an array. Both readers start from
 * the defaults and pass each value to set_field under its field number, which is the key's
 * position in kSettingsKeys. The first value that does not fit ends the read with an error naming
 * its key, so no partly read settings come out. Changing a single setting takes the same path,
 * through a full object and back.
 */
#include "state/settings_json.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace tirvo {

namespace {

Json number_or_null(double value) {
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(value)) return Json(nullptr);
    return Json(value);
}

Error invalid_value(size_t field) {
    return make_error("Ungültiger Wert für die Einstellung „" + std::string(kSettingsKeys[field]) +
                      "“.");
}

// Converts one JSON value into field number `field` of `out`; false when the value does not fit
// the field's type.
bool set_field(Settings& out, size_t field, const Json& v) {
    // The three helpers check the type before they assign, so a refused value leaves the field as
    // it was.
    auto take_string = [&](std::string& target) {
        if (!v.is_string()) return false;
        target = v.get<std::string>();
        return true;
    };
    auto take_bool = [&](bool& target) {
        if (!v.is_boolean()) return false;
        target = v.get<bool>();
        return true;
    };
    auto take_number = [&](double& target) {
        if (!v.is_number()) return false;
        target = v.get<double>();
        return true;
    };
    // The case numbers must match the order of kSettingsKeys: the array form relies on position
    // alone, and error texts look up the key by the same number.
    switch (field) {
        case 0:
            return take_string(out.session_mode);
        case 1:
            return take_string(out.search_engine);
        case 2:
            if (v.is_null()) {
                out.active_mod.reset();
                return true;
            }
            if (!v.is_string()) return false;
            out.active_mod = v.get<std::string>();
            return true;
        case 3:
            return take_string(out.wallpaper_variant);
        case 4:
            return take_bool(out.sounds_enabled);
        case 5:
            return take_number(out.ui_volume);
        case 6:
            return take_bool(out.keyboard_sounds);
        case 7:
            return take_number(out.keyboard_volume);
        case 8:
            return take_bool(out.music_enabled);
        case 9:
            return take_number(out.music_volume);
        case 10:
            return take_bool(out.show_bookmarks_bar);
        case 11:
            return take_number(out.wallpaper_dim);
        case 12: {
            if (!v.is_array()) return false;
            // Collected aside first, so a list such as ["a", 5] is refused without touching the
            // field.
            std::vector<std::string> ids;
            ids.reserve(v.size());
            for (const Json& element : v) {
                if (!element.is_string()) return false;
                ids.push_back(element.get<std::string>());
            }
            out.pinned_extensions = std::move(ids);
            return true;
        }
        case 13:
            return take_bool(out.mcp_enabled);
        case 14: {
            // Only a number written as a whole number counts: 47800.0 is refused like a text.
            uint64_t port = 0;
            // The order matters: is_number_integer is true for unsigned values as well, so the
            // second branch is left with signed ones. There -1 is refused before the cast could
            // turn it into a huge port.
            if (v.is_number_unsigned()) {
                port = v.get<uint64_t>();
            } else if (v.is_number_integer()) {
                int64_t signed_port = v.get<int64_t>();
                if (signed_port < 0) return false;
                port = static_cast<uint64_t>(signed_port);
            } else {
                return false;
            }
            // Checked at 64 bits, before the narrowing: 65536 would otherwise wrap to port 0.
            if (port > 65535) return false;
            out.mcp_port = static_cast<uint16_t>(port);
            return true;
        }
        case 15:
            return take_bool(out.auto_update);
    }
    return false;
}

}  // namespace

Json settings_to_json(const Settings& s) {
    Json o = Json::object();
    o["session_mode"] = s.session_mode;
    o["search_engine"] = s.search_engine;
    // The key stays present with null when no mod is set, so apply_setting can find it and give it
    // a value.
    o["active_mod"] = s.active_mod ? Json(*s.active_mod) : Json(nullptr);
    o["wallpaper_variant"] = s.wallpaper_variant;
    o["sounds_enabled"] = s.sounds_enabled;
    o["ui_volume"] = number_or_null(s.ui_volume);
    o["keyboard_sounds"] = s.keyboard_sounds;
    o["keyboard_volume"] = number_or_null(s.keyboard_volume);
    o["music_enabled"] = s.music_enabled;
    o["music_volume"] = number_or_null(s.music_volume);
    o["show_bookmarks_bar"] = s.show_bookmarks_bar;
    o["wallpaper_dim"] = number_or_null(s.wallpaper_dim);
    o["pinned_extensions"] = s.pinned_extensions;
    o["mcp_enabled"] = s.mcp_enabled;
    o["mcp_port"] = s.mcp_port;
    o["auto_update"] = s.auto_update;
    return o;
}

std::optional<size_t> settings_field_index(std::string_view key) {
    for (size_t i = 0; i < kSettingsKeys.size(); ++i) {
        if (kSettingsKeys[i] == key) return i;
    }
    return std::nullopt;
}

Result<Settings> settings_from_json_object(const Json& object) {
    if (!object.is_object()) return make_error("Die Einstellungen sind kein Objekt.");
    Settings out = default_settings();
    bool set[kSettingsKeys.size()] = {};
    for (const auto& [key, value] : object.items()) {
        std::optional<size_t> field = settings_field_index(key);
        if (!field) continue;
        if (set[*field]) {
            return make_error("Die Einstellung „" + std::string(kSettingsKeys[*field]) +
                              "“ kommt doppelt vor.");
        }
        set[*field] = true;
        if (!set_field(out, *field, value)) return invalid_value(*field);
    }
    return out;
}

Result<Settings> settings_from_json_array(const Json& array) {
    if (!array.is_array()) return make_error("Die Einstellungen sind keine Liste.");
    // Checked before the loop, which keeps every index valid for set_field and for the key lookup
    // in invalid_value.
    if (array.size() > kSettingsKeys.size()) {
        return make_error("Die Liste der Einstellungen hat zu viele Einträge.");
    }
    Settings out = default_settings();
    for (size_t i = 0; i < array.size(); ++i) {
        // An array of two strings sets session_mode and search_engine; the other fourteen fields
        // keep their defaults.
        if (!set_field(out, i, array[i])) return invalid_value(i);
    }
    return out;
}

Result<Settings> settings_from_json(const Json& value) {
    if (value.is_object()) return settings_from_json_object(value);
    if (value.is_array()) return settings_from_json_array(value);
    return make_error("Die Einstellungen sind weder Objekt noch Liste.");
}

bool apply_setting(Settings& settings, std::string_view key, const Json& value) {
    // Holds every settings key, so a failed lookup below means that the key is no setting.
    Json object = settings_to_json(settings);
    auto it = object.find(key);
    if (it == object.end()) return false;
    *it = value;
    // Reading the whole object back applies the same type and range checks as any other input.
    // Setting mcp_port to 70000 fails here at field 14, and the caller's settings are still
    // untouched because they are assigned only after success.
    Result<Settings> updated = settings_from_json_object(object);
    if (!updated) return false;
    settings = std::move(updated.value());
    return true;
}

}  // namespace tirvo
