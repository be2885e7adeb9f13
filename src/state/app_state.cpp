/*
 * Builds the values a fresh profile starts from: default_app_state takes its settings from
 * default_settings, and each call returns a new object that the caller may change freely.
 */
#include "state/app_state.h"

namespace tirvo {

Settings default_settings() {
    Settings s;
    s.session_mode = "ask";
    s.search_engine = "https://www.google.com/search?q=%s";
    s.active_mod = std::nullopt;
    s.wallpaper_variant = "dark";
    s.sounds_enabled = true;
    s.ui_volume = 0.6;
    s.keyboard_sounds = true;
    s.keyboard_volume = 0.5;
    s.music_enabled = false;
    s.music_volume = 0.3;
    s.show_bookmarks_bar = true;
    s.wallpaper_dim = 0.25;
    s.pinned_extensions = {};
    s.mcp_enabled = true;
    s.mcp_port = 47800;
    s.auto_update = true;
    return s;
}

std::string default_workspace_icon() {
    // The four bytes are the character's UTF-8 form, escaped so that the result does not depend on
    // the source file's encoding.
    return "\xF0\x9F\x8F\xA0";
}  // U+1F3E0 house building

AppState default_app_state() {
    AppState state;
    state.workspaces = {
        WorkspaceSave{1, "Allgemein", "\xF0\x9F\x8F\xA0", {}, 0},  // U+1F3E0
        WorkspaceSave{2, "Arbeit", "\xF0\x9F\x92\xBC", {}, 0},     // U+1F4BC briefcase
        WorkspaceSave{3, "Gaming", "\xF0\x9F\x8E\xAE", {}, 0},     // U+1F3AE video game
    };
    state.active_workspace = 0;
    state.settings = default_settings();
    state.bookmarks = {};
    state.speed_dial = std::nullopt;
    // Ids are taken as ++next_id, so the first new one is 101, clear of workspace ids 1 to 3.
    state.next_id = 100;
    return state;
}

}  // namespace tirvo
