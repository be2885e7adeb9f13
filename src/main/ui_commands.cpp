/*
 * Turns the JSON messages of the main UI page into calls on the browser. A message is parsed, its
 * name looked up in a map built from all command tables, the popup rule of the entry applied and
 * then its handler run. Handlers read their fields through the json_ readers, which put a fallback
 * in place of a missing value, so a handler needs no error path for an incomplete message.
 * Handlers that change bookmarks or settings edit app.app_state first, then push the state to the
 * page and save the session. The toolbar functions at the end work on the active tab and do
 * nothing when there is none.
 */
#include "main/ui_commands.h"

#include "main/close.h"
#include "main/commands.h"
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

#include <cmath>
#include <unordered_map>

namespace tirvo {

std::string json_str(const Json& message, std::string_view key) {
    return json_string(message, key).value_or("");
}

// The caller cannot tell an absent field from a 0, so {"cmd":"selectWorkspace"} acts like the same
// message with "idx":0.
uint64_t json_uint(const Json& message, std::string_view key) {
    return json_unsigned(message, key).value_or(0);
}

int64_t json_int(const Json& message, std::string_view key, int64_t fallback) {
    return json_signed(message, key).value_or(fallback);
}

// The fallback covers a missing number, not an unsuitable one: range and finiteness are left to
// the caller, as the zoom command shows.
double json_num(const Json& message, std::string_view key, double fallback) {
    return json_number(message, key).value_or(fallback);
}

bool json_flag(const Json& message, std::string_view key, bool fallback) {
    return json_bool(message, key).value_or(fallback);
}

// Returns a copy, so the result does not depend on the message staying alive. A missing key and an
// explicit null look the same.
Json json_any(const Json& message, std::string_view key) {
    const Json* v = json_member(message, key);
    return v ? *v : Json(nullptr);
}

namespace {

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

// Null when no tab is active or the active tab has no view, so callers test the result before
// using it.
platform::WebView* active_view(App& app) {
    Tab* tab = active_tab(app);
    return tab ? app.views.of(tab->id) : nullptr;
}

void set_setting(App& app, const std::string& key, const Json& value) {
    apply_setting(app.app_state.settings, key, value);
    // The update loop reads the setting through a shared atomic flag, not from app_state, so the
    // flag must follow the settings. It is stored whatever the key was; for other keys this writes
    // the value it already had.
    note_update_setting(app);
    // The mod list is rebuilt for the new variant or active mod; the new-tab pages show the
    // new wallpaper and dim after a reload.
    if (key == "active_mod" || key == "wallpaper_variant") reload_mods(app);
    // The dim value is read straight from the settings when the new-tab data is built, so it needs
    // the page reload but not the mod reload above.
    if (key == "active_mod" || key == "wallpaper_variant" || key == "wallpaper_dim") {
        reload_newtabs(app);
    }
    // The push compares the text of each state key with the page's copy, so a changed setting
    // sends the "settings" key without resending, say, an unchanged "extensions" list.
    push_state(app);
    save_session(app, true);
}

// The page itself, the window around it and the question asked when it closes.
constexpr UiCommand kWindowCommands[] = {
    {"rect", PopupRule::Keep,
     [](App& app, const Json& m) {
         // Stored before the calls below, because update_newtab_info writes this rectangle into
         // the "align" part of the new-tab data. A missing field counts as 0.
         app.content_rect = {json_num(m, "x", 0), json_num(m, "y", 0), json_num(m, "w", 0),
                             json_num(m, "h", 0)};
         update_newtab_info(app);
         align_newtabs(app);
         sync_webviews(app);
     }},
    {"ready", PopupRule::Keep,
     [](App& app, const Json&) {
         // A page that (re)loaded has no copy of the state: it gets every key.
         forget_pushed_state(app);
         app.ui_ready = true;
         // Must follow the clearing of the cache: with no valid tab copy left, tabs_push sends the
         // whole tab state instead of a patch against a list the page no longer holds.
         push_state(app);
         push_window_state(app);
         start_extension_sync(app);
         show_close_question(app);
         schedule_menu_preparation(app);
     }},
    {"overlay", PopupRule::Keep,
     [](App& app, const Json& m) {
         if (json_flag(m, "on", false)) {
             show_overlay(app);
         } else {
             app.overlay_shown = false;
             sync_webviews(app);
         }
     }},
    {"winDrag", PopupRule::Keep,
     [](App& app, const Json&) { app.chrome.main_window->begin_move_drag(); }},
    {"winResize", PopupRule::Keep,
     [](App& app, const Json& m) {
         if (!app.chrome.main_window->is_maximized())
             app.chrome.main_window->begin_resize_drag(resize_edge(json_str(m, "dir")));
     }},
    {"winMin", PopupRule::Close,
     [](App& app, const Json&) { app.chrome.main_window->minimize(); }},
    {"winMax", PopupRule::Close,
     [](App& app, const Json&) {
         // The direction is decided from the window's present state, not from the message, so a
         // page with an outdated button still toggles correctly.
         if (app.chrome.main_window->is_maximized()) {
             app.chrome.main_window->unmaximize();
         } else {
             app.chrome.main_window->maximize();
         }
         push_window_state(app);
     }},
    {"winClose", PopupRule::Close, [](App& app, const Json&) { on_close_request(app); }},
    {"closeAnswer", PopupRule::Close,
     [](App& app, const Json& m) {
         // An answer without its fields counts as keep = true and remember = false.
         close_answer(app, json_flag(m, "keep", true), json_flag(m, "remember", false));
     }},
    {"closeCancel", PopupRule::Close, [](App& app, const Json&) { close_cancel(app); }},
    {"menuShow", PopupRule::Keep, [](App& app, const Json& m) { menu_show(app, m); }},
    {"menuUpdate", PopupRule::Keep, [](App& app, const Json& m) { menu_update(app, m); }},
    {"menuHide", PopupRule::Keep, [](App& app, const Json&) { menu_hide(app); }},
};

// The tabs and what the toolbar does in the shown one.
constexpr UiCommand kTabCommands[] = {
    {"newTab", PopupRule::Close, [](App& app, const Json&) { new_tab(app, newtab_url(), true); }},
    {"open", PopupRule::Close,
     [](App& app, const Json& m) {
         const std::string url = json_str(m, "url");
         if (json_flag(m, "newTab", false)) {
             new_tab(app, url, false);
         } else {
             navigate_active_tab(app, url);
         }
     }},
    {"navigate", PopupRule::Close,
     [](App& app, const Json& m) { navigate_active_tab(app, json_str(m, "url")); }},
    {"back", PopupRule::Close, [](App& app, const Json&) { go_back(app); }},
    {"forward", PopupRule::Close, [](App& app, const Json&) { go_forward(app); }},
    {"stop", PopupRule::Close, [](App& app, const Json&) { stop_active(app); }},
    {"reload", PopupRule::Close, [](App& app, const Json&) { reload_active(app); }},
    {"zoom", PopupRule::Close,
     [](App& app, const Json& m) {
         // Without a value the factor is 1, the unzoomed page. A value of 0 or -1.5 leaves the
         // zoom as it is.
         const double value = json_num(m, "value", 1);
         // A zoom factor must be a finite number above 0; anything else would break the page.
         if (auto* view = active_view(app); view && std::isfinite(value) && value > 0)
             view->set_zoom(value);
     }},
    {"devtools", PopupRule::Close,
     [](App& app, const Json&) {
         if (auto* view = active_view(app)) view->show_developer_tools();
     }},
    {"closeTab", PopupRule::Close,
     [](App& app, const Json& m) { close_tab(app, json_uint(m, "id")); }},
    {"selectTab", PopupRule::Close,
     [](App& app, const Json& m) { select_tab(app, json_uint(m, "id")); }},
    {"cycleTab", PopupRule::Close,
     [](App& app, const Json& m) { cycle_tab(app, json_int(m, "dir", 1)); }},
    {"moveTab", PopupRule::Close,
     [](App& app, const Json& m) { move_tab(app, json_uint(m, "id"), json_uint(m, "ws")); }},
    // A key press of the main page that is no browser shortcut, as tab pages report theirs.
    {"extKey", PopupRule::Keep,
     [](App& app, const Json& m) { on_extension_shortcut(app, json_str(m, "k")); }},
    {"extPopup", PopupRule::Keep,
     [](App& app, const Json& m) {
         // The Keep rule leaves an open popup for toggle_ext_popup to deal with; with Close it
         // would be shut before the toggle ran.
         toggle_ext_popup(app, json_str(m, "extId"), json_flag(m, "closing", false));
     }},
};

constexpr UiCommand kWorkspaceCommands[] = {
    {"newWorkspace", PopupRule::Close,
     [](App& app, const Json& m) {
         new_workspace(app, json_str(m, "name"), json_str(m, "icon"));
     }},
    {"editWorkspace", PopupRule::Close,
     [](App& app, const Json& m) {
         edit_workspace(app, json_uint(m, "idx"), json_str(m, "name"), json_str(m, "icon"));
     }},
    {"selectWorkspace", PopupRule::Close,
     [](App& app, const Json& m) { select_workspace(app, json_uint(m, "idx")); }},
    {"deleteWorkspace", PopupRule::Close,
     [](App& app, const Json& m) { delete_workspace(app, json_uint(m, "idx")); }},
};

// The bookmarks and the settings.
constexpr UiCommand kBookmarkCommands[] = {
    {"toggleBookmark", PopupRule::Close, [](App& app, const Json&) { toggle_bookmark(app); }},
    // The bar carries no folder contents; the page asks when the user opens a folder.
    {"bookmarkFolder", PopupRule::Keep,
     [](App& app, const Json& m) {
         // The id goes back with the list, so the page can match the answer to the folder it asked
         // for: id 7 gives setFolder(7,[...]). An unknown id, or the id of a bookmark with a URL,
         // still gets an answer, with an empty list.
         const uint64_t id = json_uint(m, "id");
         eval_ui(app, page_call("setFolder",
                                std::to_string(id) + "," +
                                    js_value(ui_bookmark_folder(app.app_state.bookmarks, id))));
     }},
    {"removeBookmark", PopupRule::Close,
     [](App& app, const Json& m) {
         remove_bookmark(app.app_state.bookmarks, json_uint(m, "id"));
         push_state(app);
         save_session(app, true);
         // Without a speed dial of the user's own, the new-tab dial is derived from the bookmarks.
         // The reload comes after push_state, which has republished that data by then.
         reload_newtabs(app);
     }},
    {"bookmarkTree", PopupRule::Keep, [](App& app, const Json&) { send_bookmark_tree(app); }},
    {"setSetting", PopupRule::Close,
     [](App& app, const Json& m) { set_setting(app, json_str(m, "key"), json_any(m, "value")); }},
};

// The program's own: its updates, its restart and its data folder.
constexpr UiCommand kProgramCommands[] = {
    {"updateCheck", PopupRule::Close, [](App& app, const Json&) { update_check_command(app); }},
    {"updateNow", PopupRule::Close, [](App& app, const Json&) { restart_app(app); }},
    {"restart", PopupRule::Close, [](App& app, const Json&) { restart_app(app); }},
    // Nothing waits for the file manager, and a desktop without one is no error to show.
    {"openFolder", PopupRule::Close,
     [](App& app, const Json&) { (void)app.platform->system().open_path(app.data_dir); }},
};

}  // namespace

void go_back(App& app) {
    // The engine's own calls: a page can replace history.back() and window.stop(), and would
    // then decide where the Back button leads.
    if (auto* view = active_view(app)) view->go_back();
}

void go_forward(App& app) {
    if (auto* view = active_view(app)) view->go_forward();
}

void stop_active(App& app) {
    if (auto* view = active_view(app)) view->stop_loading();
}

void reload_active(App& app) {
    // Takes the tab rather than its view, so a tab that has no view reaches reload_tab too.
    if (Tab* tab = active_tab(app)) reload_tab(app, *tab);
}

void toggle_bookmark(App& app) {
    Tab* tab = active_tab(app);
    if (!tab || is_newtab_url(tab->url)) return;
    auto& bookmarks = app.app_state.bookmarks;
    // The match may sit in a folder, while a new bookmark goes to the end of the top level with a
    // new id. Toggling twice therefore does not restore the old place, title or id.
    if (auto existing = find_bookmark_by_url(bookmarks, tab->url)) {
        remove_bookmark(bookmarks, *existing);
    } else {
        Bookmark b;
        b.id = take_id(app);
        // A page that has not reported a title yet is listed under its address, so the entry is
        // not blank.
        b.title = tab->title.empty() ? tab->url : tab->title;
        b.url = tab->url;
        bookmarks.push_back(std::move(b));
    }
    push_state(app);
    save_session(app, true);
    reload_newtabs(app);
}

std::span<const UiCommandTable> ui_command_tables() {
    // Static because the returned span refers to this array. It is filled on the first call, which
    // is when the three table functions run.
    static const UiCommandTable tables[] = {kWindowCommands,     kTabCommands,
                                            kWorkspaceCommands,  kBookmarkCommands,
                                            kProgramCommands,    download_commands(),
                                            mod_commands(),      extension_commands()};
    return tables;
}

const UiCommand* find_ui_command(std::string_view name) {
    // Made once; a name is found in one step whatever the number of tables.
    static const auto by_name = [] {
        std::unordered_map<std::string_view, const UiCommand*> map;
        for (const UiCommandTable& table : ui_command_tables()) {
            // The map holds pointers into the tables and views of their names, so both must live
            // as long as the program; hence the reference in the loop. emplace keeps the first
            // entry of a name: if a later table also had "open", the one in kTabCommands would
            // still run.
            for (const UiCommand& command : table) map.emplace(command.name, &command);
        }
        return map;
    }();
    const auto it = by_name.find(name);
    return it == by_name.end() ? nullptr : it->second;
}

void run_ui_command(App& app, const UiCommand& command, const Json& message) {
    // Closing comes before the handler, so a popup that the handler itself opens stays open.
    if (command.popup == PopupRule::Close) close_popup(app);
    command.run(app, message);
}

void on_ui_command(App& app, std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed) return;
    const Json& m = *parsed;
    // The name is a temporary string that is gone after the lookup; the pointer stays valid
    // because it leads into the tables. For {"cmd":"zoom","value":1.5} the entry has the Close
    // rule, so the popup closes and then the active view gets the factor 1.5.
    if (const UiCommand* command = find_ui_command(json_str(m, "cmd"))) {
        run_ui_command(app, *command, m);
    } else {
        // A name no table knows still closes an open popup, as any command not meant to keep it.
        close_popup(app);
    }
}

}  // namespace tirvo
