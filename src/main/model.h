#pragma once

// The browser's data as the user knows it: the workspaces and their tabs, the loaded state
// with settings, bookmarks and speed dial, and the lists of mods, extensions, import sources and
// downloads. It holds no view and no engine object, so that the tab operations (main/tab_model.h)
// run and are tested on it alone; the views of its tabs live in main/tab_views.h, keyed by tab id.

#include "extensions/import_sources.h"
#include "extensions/installed.h"
#include "main/download_record.h"
#include "mods/mod_list.h"
#include "platform/extension_profile.h"
#include "state/app_state.h"
#include "updater/update_status.h"
#include "util/json.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tirvo {

// How a tab's web process fares.
enum class TabProcessState {
    Running,
    Unresponsive,  // the engine reports it busy: calls into the page would hang
    Ended,         // crashed or killed: the page is gone until the tab loads again
};

// A tab's page as the browser knows it. Its view, built the first time the tab is shown, is in
// the App's view registry under the tab's id.
struct Tab {
    std::string url;
    std::string title;
    uint64_t id = 0;
    bool loading = false;
    // The message of the JavaScript dialog the page shows now; none when it shows none.
    std::optional<std::string> dialog;
    TabProcessState process = TabProcessState::Running;
    // Unresponsive because a page script or capture went unanswered, not by the engine's word.
    bool marked_unresponsive = false;
    uint64_t finished_load = 0;  // the view's number of the last load that finished
};

struct Workspace {
    std::string name;
    std::string icon;
    std::vector<Tab> tabs;
    uint64_t id = 0;
    size_t active = 0;  // index of the active tab; 0 when there is none
};

struct BrowserModel {
    // The loaded state: settings, bookmarks, speed dial and next_id are live; its workspace list
    // stays empty, the runtime workspaces below are the truth until the next save.
    AppState app_state;
    std::vector<Workspace> workspaces;
    size_t active_workspace = 0;
    std::optional<uint64_t> fullscreen_tab;

    // The installed mods for the current wallpaper variant; rebuilt whole by reload_mods.
    std::vector<mods::ModInfo> mods;
    // The extension folders as last listed, and the other browsers' profiles offered for import.
    std::vector<extensions::ExtensionInfo> installed_extensions;
    std::vector<extensions::ImportSource> import_sources;
    // What the tab profile reported at the last extension sync: the loaded extensions (none
    // before the first report of the run) and the failed folders with their messages.
    std::optional<std::vector<platform::EngineExtension>> engine_extensions;
    std::map<std::string, std::string> failed_extensions;

    // The session's downloads, newest first, at most kMaxListedDownloads; not saved.
    std::vector<DownloadRecord> downloads;

    UpdateStatus update_status = initial_update_status();
    Json mcp_status = Json::object();
    bool needs_restart = false;
};

// Takes the next id from the one counter of the saved state (increment before use).
inline uint64_t take_id(BrowserModel& model) {
    return ++model.app_state.next_id;
}

}  // namespace tirvo
