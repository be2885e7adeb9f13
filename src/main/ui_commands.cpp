#include "main/ui_commands.h"

#include "main/close.h"
#include "main/extension_commands.h"
#include "main/mod_commands.h"
#include "main/downloads.h"
#include "main/menu.h"
#include "main/page_calls.h"
#include "main/popup.h"
#include "main/session.h"
#include "main/tab_messages.h"
#include "main/tabs.h"
#include "main/ui_state.h"
#include "main/updates.h"
#include "main/webviews.h"
#include "state/bookmarks.h"
#include "state/settings_json.h"
#include "util/url.h"

#include <array>
#include <cmath>

namespace tirvo {

std::string json_str(const Json& message, std::string_view key) {
    return json_string(message, key).value_or("");
}

uint64_t json_uint(const Json& message, std::string_view key) {
    return json_unsigned(message, key).value_or(0);
}

int64_t json_int(const Json& message, std::string_view key, int64_t fallback) {
    return json_signed(message, key).value_or(fallback);
}

double json_num(const Json& message, std::string_view key, double fallback) {
    return json_number(message, key).value_or(fallback);
}

bool json_flag(const Json& message, std::string_view key, bool fallback) {
    return json_bool(message, key).value_or(fallback);
}

Json json_any(const Json& message, std::string_view key) {
    const Json* v = json_member(message, key);
    return v ? *v : Json(nullptr);
}

namespace {

// Commands that leave an open extension popup open: layout, the window's own drags and the
// menu, which may be opened over the popup; and an extension's shortcut, which toggles it.
bool keeps_popup(std::string_view cmd) {
    static constexpr std::array<std::string_view, 12> keep = {
        "rect",       "ready",    "overlay",  "winDrag",  "winResize",      "menuUpdate",
        "extPopup",   "menuShow", "menuHide", "bookmarkFolder", "bookmarkTree", "extKey"};
    for (auto k : keep) {
        if (cmd == k) return true;
    }
    return false;
}

platform::ResizeEdge resize_edge(const std::string& dir) {
    using platform::ResizeEdge;
    if (dir == "e") return ResizeEdge::East;
    if (dir == "n") return ResizeEdge::North;
    if (dir == "ne") return ResizeEdge::NorthEast;
    if (dir == "nw") return ResizeEdge::NorthWest;
    if (dir == "s") return ResizeEdge::South;
    if (dir == "se") return ResizeEdge::SouthEast;
    if (dir == "w") return ResizeEdge::West;
    return ResizeEdge::SouthWest;  // "sw" and anything else
}

platform::WebView* active_view(App& app) {
    Tab* tab = active_tab(app);
    return tab ? app.views.of(tab->id) : nullptr;
}

void toggle_bookmark(App& app) {
    Tab* tab = active_tab(app);
    if (!tab || is_newtab_url(tab->url)) return;
    auto& bookmarks = app.app_state.bookmarks;
    if (auto existing = find_bookmark_by_url(bookmarks, tab->url)) {
        remove_bookmark(bookmarks, *existing);
    } else {
        Bookmark b;
        b.id = take_id(app);
        b.title = tab->title.empty() ? tab->url : tab->title;
        b.url = tab->url;
        bookmarks.push_back(std::move(b));
    }
    push_state(app);
    save_session(app, true);
    reload_newtabs(app);
}

void set_setting(App& app, const std::string& key, const Json& value) {
    apply_setting(app.app_state.settings, key, value);
    note_update_setting(app);
    // The mod list is rebuilt for the new variant or active mod; the new-tab pages show the
    // new wallpaper and dim after a reload.
    if (key == "active_mod" || key == "wallpaper_variant") reload_mods(app);
    if (key == "active_mod" || key == "wallpaper_variant" || key == "wallpaper_dim") {
        reload_newtabs(app);
    }
    push_state(app);
    save_session(app, true);
}

}  // namespace

void on_ui_command(App& app, std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed) return;
    const Json& m = *parsed;
    const std::string cmd = json_str(m, "cmd");
    const uint64_t id = json_uint(m, "id");

    if (!keeps_popup(cmd)) close_popup(app);

    if (cmd == "rect") {
        app.content_rect = {json_num(m, "x", 0), json_num(m, "y", 0), json_num(m, "w", 0),
                            json_num(m, "h", 0)};
        update_newtab_info(app);
        align_newtabs(app);
        sync_webviews(app);
    } else if (cmd == "ready") {
        // A page that (re)loaded has no copy of the state: it gets every key.
        forget_pushed_state(app);
        app.ui_ready = true;
        push_state(app);
        push_window_state(app);
        start_extension_sync(app);
        show_close_question(app);
        schedule_menu_preparation(app);
    } else if (cmd == "overlay") {
        if (json_flag(m, "on", false)) {
            show_overlay(app);
        } else {
            app.overlay_shown = false;
            sync_webviews(app);
        }
    } else if (cmd == "winDrag") {
        app.chrome.main_window->begin_move_drag();
    } else if (cmd == "winResize") {
        if (!app.chrome.main_window->is_maximized())
            app.chrome.main_window->begin_resize_drag(resize_edge(json_str(m, "dir")));
    } else if (cmd == "winMin") {
        app.chrome.main_window->minimize();
    } else if (cmd == "winMax") {
        if (app.chrome.main_window->is_maximized()) {
            app.chrome.main_window->unmaximize();
        } else {
            app.chrome.main_window->maximize();
        }
        push_window_state(app);
    } else if (cmd == "winClose") {
        on_close_request(app);
    } else if (cmd == "newTab") {
        new_tab(app, newtab_url(), true);
    } else if (cmd == "open") {
        const std::string url = json_str(m, "url");
        if (json_flag(m, "newTab", false)) {
            new_tab(app, url, false);
        } else {
            navigate_active_tab(app, url);
        }
    } else if (cmd == "navigate") {
        navigate_active_tab(app, json_str(m, "url"));
    } else if (cmd == "back" || cmd == "forward" || cmd == "stop") {
        // The engine's own calls: a page can replace history.back() and window.stop(), and
        // would then decide where the Back button leads.
        if (auto* view = active_view(app)) {
            if (cmd == "back") {
                view->go_back();
            } else if (cmd == "forward") {
                view->go_forward();
            } else {
                view->stop_loading();
            }
        }
    } else if (cmd == "reload") {
        if (Tab* tab = active_tab(app)) reload_tab(app, *tab);
    } else if (cmd == "zoom") {
        const double value = json_num(m, "value", 1);
        // A zoom factor must be a finite number above 0; anything else would break the page.
        if (auto* view = active_view(app); view && std::isfinite(value) && value > 0)
            view->set_zoom(value);
    } else if (cmd == "devtools") {
        if (auto* view = active_view(app)) view->show_developer_tools();
    } else if (cmd == "closeTab") {
        close_tab(app, id);
    } else if (cmd == "selectTab") {
        select_tab(app, id);
    } else if (cmd == "cycleTab") {
        cycle_tab(app, json_int(m, "dir", 1));
    } else if (cmd == "moveTab") {
        move_tab(app, id, json_uint(m, "ws"));
    } else if (cmd == "extKey") {
        // A key press of the main page that is no browser shortcut, as tab pages report theirs.
        on_extension_shortcut(app, json_str(m, "k"));
    } else if (cmd == "newWorkspace") {
        new_workspace(app, json_str(m, "name"), json_str(m, "icon"));
    } else if (cmd == "editWorkspace") {
        edit_workspace(app, json_uint(m, "idx"), json_str(m, "name"), json_str(m, "icon"));
    } else if (cmd == "selectWorkspace") {
        select_workspace(app, json_uint(m, "idx"));
    } else if (cmd == "deleteWorkspace") {
        delete_workspace(app, json_uint(m, "idx"));
    } else if (cmd == "toggleBookmark") {
        toggle_bookmark(app);
    } else if (cmd == "bookmarkFolder") {
        // The bar carries no folder contents; the page asks when the user opens a folder.
        eval_ui(app, page_call("setFolder",
                               std::to_string(id) + "," +
                                   js_value(ui_bookmark_folder(app.app_state.bookmarks, id))));
    } else if (cmd == "removeBookmark") {
        remove_bookmark(app.app_state.bookmarks, id);
        push_state(app);
        save_session(app, true);
        reload_newtabs(app);
    } else if (cmd == "bookmarkTree") {
        send_bookmark_tree(app);
    } else if (cmd == "setSetting") {
        set_setting(app, json_str(m, "key"), json_any(m, "value"));
    } else if (on_download_command(app, cmd, m)) {
        // dlOpen, dlFolder, dlRoot, dlCancel, dlClear
    } else if (cmd == "menuShow") {
        menu_show(app, m);
    } else if (cmd == "menuUpdate") {
        menu_update(app, m);
    } else if (cmd == "menuHide") {
        menu_hide(app);
    } else if (cmd == "updateCheck") {
        update_check_command(app);
    } else if (cmd == "updateNow" || cmd == "restart") {
        restart_app(app);
    } else if (cmd == "openFolder") {
        // Nothing waits for the file manager, and a desktop without one is no error to show.
        (void)app.platform->system().open_path(app.data_dir);
    } else if (cmd == "closeAnswer") {
        close_answer(app, json_flag(m, "keep", true), json_flag(m, "remember", false));
    } else if (cmd == "closeCancel") {
        close_cancel(app);
    } else if (cmd == "extPopup") {
        toggle_ext_popup(app, json_str(m, "extId"), json_flag(m, "closing", false));
    } else {
        if (!on_mod_command(app, cmd, m)) on_extension_command(app, cmd, m);
    }
}

}  // namespace tirvo
