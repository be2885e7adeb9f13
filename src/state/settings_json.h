#pragma once

// The settings as JSON: their keys, their form for the pages, both stored forms read back, and
// one change from a page applied.

#include "state/app_state.h"
#include "util/json.h"
#include "util/result.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace tirvo {

// The settings keys in field-number order (0 = session_mode, 15 = auto_update).
inline constexpr std::array<std::string_view, 16> kSettingsKeys = {
    "session_mode",      "search_engine", "active_mod",         "wallpaper_variant",
    "sounds_enabled",    "ui_volume",     "keyboard_sounds",    "keyboard_volume",
    "music_enabled",     "music_volume",  "show_bookmarks_bar", "wallpaper_dim",
    "pinned_extensions", "mcp_enabled",   "mcp_port",           "auto_update",
};

// The settings as the pages see them: one member per key; active_mod null when absent, a
// non-finite number null.
Json settings_to_json(const Settings& settings);

// The field number of a key, compared byte for byte; nothing for any other text.
std::optional<size_t> settings_field_index(std::string_view key);

// Members matched by key (unknown keys skipped, a key twice is an error), missing fields from
// default_settings.
Result<Settings> settings_from_json_object(const Json& object);

// Elements in field-number order; fewer than sixteen take defaults for the rest, more is an
// error.
Result<Settings> settings_from_json_array(const Json& array);

// An object or an array as above; any other value is an error.
Result<Settings> settings_from_json(const Json& value);

// Changes one setting: the key's member of the current settings object is replaced by value and
// the object is read back. A key that is no setting, or a value the setting cannot take, leaves
// the settings as they were. Returns whether the settings were replaced.
bool apply_setting(Settings& settings, std::string_view key, const Json& value);

}  // namespace tirvo
