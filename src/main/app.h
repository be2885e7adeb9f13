#pragma once

// The runtime record of the browser: the browser's data (main/model.h) and beside it what the
// running shell needs, the engine's window, contexts and views (the tabs' views in a registry
// keyed by tab id, main/tab_views.h), the push caches, the agent's calls, the saves and the
// background work. It is built once at start-up, then owned by the event loop's handler and
// changed only on the loop's thread; nothing locks it.

#include "extensions/import_sources.h"
#include "extensions/installed.h"
#include "main/downloads.h"
#include "main/events.h"
#include "main/model.h"
#include "main/saves.h"
#include "main/tab_views.h"
#include "mcp/mcp_call.h"
#include "mods/mod_list.h"
#include "platform/geometry.h"
#include "platform/platform.h"
#include "protocol/media_bridge.h"
#include "protocol/shared_content.h"
#include "state/app_state.h"
#include "state/data_dir.h"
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

class ShellExtensionBrowser;
class BackgroundJobs;

// The engine objects of the browser's own window: the window, the engine contexts of the tabs
// and of the browser's own pages, and the views of the main UI page and of the menu.
struct ChromeViews {
    std::unique_ptr<platform::Window> main_window;
    std::unique_ptr<platform::WebContext> tab_context;
    std::unique_ptr<platform::WebContext> ui_context;
    std::unique_ptr<platform::WebView> ui_view;
    std::unique_ptr<platform::WebView> menu_view;
};

// What the main UI page and the bookmarks panel last got, so that a push sends only what changed.
struct UiPushCache {
    // Each key of the UI state as the main UI page last got it (compact JSON); emptied when the
    // page (re)loads and asks for everything.
    std::map<std::string, std::string, std::less<>> keys;
    // The tab strip as the main UI page last got it, so that a change sends only the tabs that
    // changed (tirvo.patchTabs); invalid until the page has a whole list.
    struct PushedTabs {
        bool valid = false;
        uint64_t workspace_id = 0;
        std::vector<std::string> tabs;  // each tab's text without its active flag
        size_t active = 0;
        std::string address;
        bool bookmarked = false;
    } tabs;
    // The whole bookmark tree as the bookmarks panel last got it; none until it asks.
    std::optional<std::vector<Bookmark>> bookmark_tree;
};

// The menu view's preparation (main/menu.h).
struct MenuState {
    // The menu view was prepared (or a menu shown) once: its compositor is set up.
    bool prepared = false;
    bool prepare_scheduled = false;
    bool preparing = false;  // shown for the preparation, not as a menu
};

// The agent's calls that wait or run (main/agent_waits.h, main/agent_tools.h).
struct AgentCalls {
    // Calls waiting for a tab's next finished page load, in the order they came.
    std::vector<LoadWaiter> load_waiters;
    uint64_t last_waiter_serial = 0;  // the last LoadWaiter::serial handed out
    // Calls whose page script or capture runs in a tab now. A dialog or the end of the tab's
    // process answers them at once, since their completion would come late or never.
    std::vector<std::pair<uint64_t, std::weak_ptr<PendingReply>>> tab_replies;
    // The calls on each tab that run or wait for their turn, by tab id.
    std::map<uint64_t, AgentTabLine> tab_lines;
};

struct App : BrowserModel {
    // Held for the life of the process so that no second instance uses the data directory.
    // Declared first so that it is released last, after everything that may still write there.
    DataDirLock data_dir_lock;
    platform::Platform* platform = nullptr;

    // Declared first so that they are released last, after every view built in them.
    ChromeViews chrome;

    EventProxy proxy;
    std::shared_ptr<EventQueue> queue;
    std::shared_ptr<SharedContent> shared;
    std::unique_ptr<MediaBridge> media_bridge;  // none when it could not start
    std::filesystem::path data_dir;
    // The writers of the program's data and how their saves fare (main/saves.h). Released
    // before the data directory lock, so that their last writes end while the directory is
    // still this process's.
    Saves saves;

    // The extensions were synchronised with the engine in this run: a main page that loads
    // again (a reload, a crashed page) does not load them once more. A synchronisation that
    // could not finish leaves it unset, so the next one tries again.
    bool extensions_synced = false;
    // The extensions' way to the tabs and toolbar buttons, linked to the tab profile once a tab
    // has a view; released before the tab context that holds the profile.
    std::shared_ptr<ShellExtensionBrowser> extension_browser;

    // The automatic-update setting as the periodic check's thread reads it, kept equal to
    // app_state.settings.auto_update.
    std::shared_ptr<std::atomic<bool>> auto_update_flag = std::make_shared<std::atomic<bool>>(true);
    AgentCalls agent;
    // The tabs' views by tab id, the spares and the open extension popup.
    TabViews views;

    UiPushCache pushed;

    // The running downloads' operations and the pacing of their pushes (main/downloads.h).
    DownloadRuntime download_runtime;

    // The menu (main/menu.h): the anchor of the menu asked for, none while closed; when its view
    // was last shown.
    std::optional<std::pair<double, double>> menu_anchor;
    std::chrono::steady_clock::time_point menu_shown_at;
    MenuState menu;

    platform::Rect content_rect;
    bool overlay_shown = false;
    // The main UI page has said it is ready: its functions can be called. A call before that
    // finds no page functions and is lost.
    bool ui_ready = false;
    // The close question was asked and not yet answered; a UI page that becomes ready shows it.
    bool close_asked = false;
    bool quit_requested = false;

    // Imports and other work that grows with outside input, run off the loop
    // (main/background_work.h). One import runs at a time; the counters tell a finished job
    // whether the user changed the extensions or mods meanwhile, so that the listing it made
    // is stale.
    std::shared_ptr<BackgroundJobs> background_jobs;
    bool import_running = false;
    uint64_t extension_edits = 0;
    uint64_t mod_edits = 0;

    // Tabs are destroyed before the contexts and the window they live in.
    ~App() {
        // Workers started before a failed start-up or still running at the end post no more:
        // the loop they would wake goes with the platform.
        if (queue) queue->close();
        // Running downloads stop reporting before the views and contexts go.
        download_runtime.operations->clear();
        views.release_all();
        chrome.menu_view.reset();
        chrome.ui_view.reset();
    }
};

}  // namespace tirvo
