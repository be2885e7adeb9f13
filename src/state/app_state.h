#pragma once

// The records of everything the browser keeps across runs: settings, bookmarks, speed dial,
// saved workspaces and tabs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tirvo {

// Everything the browser keeps across runs. The field order of each record is also the order
// in which the state file writes its members, so keep it when adding fields.

// The sixteen user settings. Field numbers (the order below, 0 to 15) are used by the array form
// of the readers.
struct Settings {
    std::string session_mode;
    std::string search_engine;
    std::optional<std::string> active_mod;
    std::string wallpaper_variant;
    bool sounds_enabled = true;
    double ui_volume = 0.0;
    bool keyboard_sounds = true;
    double keyboard_volume = 0.0;
    bool music_enabled = false;
    double music_volume = 0.0;
    bool show_bookmarks_bar = true;
    double wallpaper_dim = 0.0;
    std::vector<std::string> pinned_extensions;
    bool mcp_enabled = true;
    uint16_t mcp_port = 0;
    bool auto_update = true;

    bool operator==(const Settings&) const = default;
};

struct SavedTab {
    std::string url;
    std::string title;

    bool operator==(const SavedTab&) const = default;
};

struct WorkspaceSave {
    uint64_t id = 0;
    std::string name;
    std::string icon;
    std::vector<SavedTab> tabs;
    // May point past the end of tabs; start-up clamps it.
    uint64_t active_tab = 0;

    bool operator==(const WorkspaceSave&) const = default;
};

// A node of the bookmark tree: a folder exactly when url is absent. Links keep an empty
// children list as a rule, but the tree allows children under links too.
struct Bookmark {
    uint64_t id = 0;
    std::string title;
    std::optional<std::string> url;
    std::vector<Bookmark> children;

    bool operator==(const Bookmark&) const = default;
};

struct Dial {
    std::string title;
    std::string url;

    bool operator==(const Dial&) const = default;
};

struct AppState {
    std::vector<WorkspaceSave> workspaces;
    uint64_t active_workspace = 0;
    Settings settings;
    std::vector<Bookmark> bookmarks;
    // Absent: the user never saved a dial, and the new-tab page shows the default dial built
    // from the bookmarks. A present empty list is an empty dial.
    std::optional<std::vector<Dial>> speed_dial;
    // Every id of a tab, workspace, bookmark or popup is ++next_id, so ids never repeat.
    uint64_t next_id = 0;

    bool operator==(const AppState&) const = default;
};

// The settings of a fresh profile.
Settings default_settings();

// The icon of a saved workspace whose file entry has none: U+1F3E0.
std::string default_workspace_icon();

// The state of a fresh profile: the workspaces "Allgemein", "Arbeit" and "Gaming" (ids 1 to 3),
// default settings, no bookmarks, no speed dial of the user's own, next_id 100.
AppState default_app_state();

}  // namespace tirvo
