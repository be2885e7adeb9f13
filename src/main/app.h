#pragma once

// The runtime record of the browser. It is built once at start-up, then owned by the event
// loop's handler and changed only on the loop's thread; nothing locks it.

#include "extensions/import_sources.h"
#include "extensions/installed.h"
#include "main/downloads.h"
#include "main/events.h"
#include "main/saves.h"
#include "mcp/mcp_call.h"
#include "mods/mod_list.h"
#include "platform/geometry.h"
#include "platform/platform.h"
#include "protocol/media_bridge.h"
#include "protocol/shared_content.h"
#include "state/app_state.h"
#include "state/data_dir.h"
#include "state/state_writer.h"
#include "updater/update_status.h"
#include "util/json.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tirvo {

// How a tab's web process fares.
enum class TabProcessState {
    Running,
    Unresponsive,  // the engine reports it busy: calls into the page would hang
    Ended,         // crashed or killed: the page is gone until the tab loads again
};

struct Tab {
    std::string url;
    std::string title;
    std::unique_ptr<platform::WebView> view;  // built the first time the tab is shown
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

// A tab view with the new-tab page loaded in a web process of its own, kept out of sight until
// the next new-tab tab takes it, so that the tab shows its page at once. Its id is taken from
// next_id when it is built and becomes the tab's id: until then the page's events carry an id
// that no tab has, and they are dropped.
struct SpareTab {
    uint64_t id = 0;
    std::unique_ptr<platform::WebView> view;
};

// The open extension popup.
struct OpenPopup {
    std::string ext_id;
    std::unique_ptr<platform::WebView> view;
    uint64_t view_id = 0;  // the id its page's messages and focus reports carry
};

class ShellExtensionBrowser;
class BackgroundJobs;

struct App {
    // Held for the life of the process so that no second instance uses the data directory.
    // Declared first so that it is released last, after everything that may still write there.
    DataDirLock data_dir_lock;
    platform::Platform* platform = nullptr;

    // Declared first so that they are released last, after every view built in them.
    std::unique_ptr<platform::Window> main_window;
    std::unique_ptr<platform::WebContext> tab_context;
    std::unique_ptr<platform::WebContext> ui_context;
    std::unique_ptr<platform::WebView> ui_view;
    std::unique_ptr<platform::WebView> menu_view;

    EventProxy proxy;
    std::shared_ptr<EventQueue> queue;
    std::shared_ptr<SharedContent> shared;
    std::unique_ptr<MediaBridge> media_bridge;  // none when it could not start
    std::filesystem::path data_dir;
    // Writes the state file off the loop (state/state_writer.h); made by the first save.
    // Released before the data directory lock, so that its last write ends while the directory
    // is still this process's.
    std::unique_ptr<StateWriterThread> state_writer;
    StateSnapshots state_snapshots;
    Saves saves;  // the other writers (main/saves.h), released before the lock as well

    // The loaded state: settings, bookmarks, speed dial and next_id are live; its workspace list
    // stays empty, the runtime workspaces below are the truth until the next save.
    AppState app_state;
    std::vector<Workspace> workspaces;
    size_t active_workspace = 0;

    // The installed mods for the current wallpaper variant; rebuilt whole by reload_mods.
    std::vector<mods::ModInfo> mods;
    // The extension folders as last listed, and the other browsers' profiles offered for import.
    std::vector<extensions::ExtensionInfo> installed_extensions;
    std::vector<extensions::ImportSource> import_sources;
    // What the tab profile reported at the last extension sync: the loaded extensions (none
    // before the first report of the run) and the failed folders with their messages.
    std::optional<std::vector<platform::EngineExtension>> engine_extensions;
    // The extensions were synchronised with the engine in this run: a main page that loads
    // again (a reload, a crashed page) does not load them once more. A synchronisation that
    // could not finish leaves it unset, so the next one tries again.
    bool extensions_synced = false;
    std::map<std::string, std::string> failed_extensions;
    // The extensions' way to the tabs and toolbar buttons, linked to the tab profile once a tab
    // has a view; released before the tab context that holds the profile.
    std::shared_ptr<ShellExtensionBrowser> extension_browser;

    UpdateStatus update_status = initial_update_status();
    // The automatic-update setting as the periodic check's thread reads it, kept equal to
    // app_state.settings.auto_update.
    std::shared_ptr<std::atomic<bool>> auto_update_flag = std::make_shared<std::atomic<bool>>(true);
    Json mcp_status = Json::object();
    // Agent calls waiting for a tab's next finished page load, in the order they came.
    std::vector<LoadWaiter> load_waiters;
    uint64_t last_waiter_serial = 0;  // the last LoadWaiter::serial handed out
    // Agent calls whose page script or capture runs in a tab now. A dialog or the end of the
    // tab's process answers them at once, since their completion would come late or never.
    std::vector<std::pair<uint64_t, std::weak_ptr<PendingReply>>> tab_replies;
    // The agent calls on each tab that runs or waits for its turn, by tab id.
    std::map<uint64_t, AgentTabLine> agent_tab_lines;
    std::optional<OpenPopup> open_popup;
    std::optional<SpareTab> spare_tab;
    // A view without a page, in a web process of its own, for the next tab opened at an address:
    // kept once the agent has opened a tab, since an agent opens tab after tab.
    std::optional<SpareTab> address_spare;
    bool address_spare_wanted = false;
    bool spare_tab_enabled = true;     // off with TIRVO_SPARE_TAB=0, to measure the path without
    bool spare_tab_scheduled = false;  // a PrepareSpareTab is on its way

    // Each key of the UI state as the main UI page last got it (compact JSON), so that a push
    // sends only what changed; emptied when the page (re)loads and asks for everything.
    std::map<std::string, std::string, std::less<>> ui_pushed;
    // The tab strip as the main UI page last got it, so that a change sends only the tabs that
    // changed (tirvo.patchTabs); invalid until the page has a whole list.
    struct PushedTabs {
        bool valid = false;
        uint64_t workspace_id = 0;
        std::vector<std::string> tabs;  // each tab's text without its active flag
        size_t active = 0;
        std::string address;
        bool bookmarked = false;
    } ui_pushed_tabs;
    // The whole bookmark tree as the bookmarks panel last got it; none until it asks.
    std::optional<std::vector<Bookmark>> ui_bookmark_tree;

    // The session's downloads, newest first, at most kMaxListedDownloads; not saved. The
    // operations of the running ones are shared with the views' download handlers.
    std::vector<DownloadRecord> downloads;
    std::shared_ptr<DownloadOperations> download_operations = std::make_shared<DownloadOperations>();
    DownloadsPush download_push;

    // The menu (main/menu.h): the anchor of the menu asked for, none while closed; when its view
    // was last shown.
    std::optional<std::pair<double, double>> menu_anchor;
    std::chrono::steady_clock::time_point menu_shown_at;
    // The menu view was prepared (or a menu shown) once: its compositor is set up.
    bool menu_prepared = false;
    bool menu_prepare_scheduled = false;
    bool menu_preparing = false;  // shown for the preparation, not as a menu

    // A save for a changed page title is on its way (TitleSaveDue): titles that follow within
    // the wait share it.
    bool title_save_pending = false;

    std::optional<uint64_t> fullscreen_tab;
    platform::Rect content_rect;
    bool overlay_shown = false;
    // The main UI page has said it is ready: its functions can be called. A call before that
    // finds no page functions and is lost.
    bool ui_ready = false;
    // The close question was asked and not yet answered; a UI page that becomes ready shows it.
    bool close_asked = false;
    bool needs_restart = false;
    bool quit_requested = false;

    // Imports and other work that grows with outside input, run off the loop
    // (main/background_work.h). One import runs at a time; the counters tell a finished job
    // whether the user changed the extensions or mods meanwhile, so that the listing it made
    // is stale.
    std::shared_ptr<BackgroundJobs> background_jobs;
    bool import_running = false;
    uint64_t extension_edits = 0;
    uint64_t mod_edits = 0;

    // The saves that failed and have not been written since ("state", an extension's storage),
    // and whether the user has been told of this episode (main/session.h). A retry of the state
    // file is on its way while save_retry_scheduled is set; it saves with the keep flag of the
    // last save.
    std::set<std::string, std::less<>> failing_saves;
    bool save_failure_told = false;
    bool save_retry_scheduled = false;
    bool last_save_keep = true;

    // Tabs are destroyed before the contexts and the window they live in.
    ~App() {
        // Workers started before a failed start-up or still running at the end post no more:
        // the loop they would wake goes with the platform.
        if (queue) queue->close();
        // Running downloads stop reporting before the views and contexts go.
        download_operations->clear();
        workspaces.clear();
        open_popup.reset();
        spare_tab.reset();
        address_spare.reset();
        menu_view.reset();
        ui_view.reset();
    }
};

// Takes the next id from the one counter of the saved state (increment before use).
inline uint64_t take_id(App& app) {
    return ++app.app_state.next_id;
}

}  // namespace tirvo
