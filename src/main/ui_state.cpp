#include "main/ui_state.h"

#include "main/extension_commands.h"
#include "main/mod_commands.h"
#include "main/downloads.h"
#include "main/page_calls.h"
#include "main/webviews.h"
#include "state/bookmarks.h"
#include "state/settings_json.h"
#include "util/text.h"
#include "util/url.h"

#include <algorithm>
#include <cmath>

namespace tirvo {

namespace {

Json finite_or_null(double v) {
    return std::isfinite(v) ? Json(v) : Json(nullptr);
}

const Tab* active_tab(const BrowserModel& app) {
    if (app.active_workspace >= app.workspaces.size()) return nullptr;
    const Workspace& ws = app.workspaces[app.active_workspace];
    if (ws.active >= ws.tabs.size()) return nullptr;
    return &ws.tabs[ws.active];
}

}  // namespace

Json ui_workspace_list(const std::vector<Workspace>& workspaces) {
    Json list = Json::array();
    for (const Workspace& ws : workspaces) {
        list.push_back(
            Json{{"id", ws.id}, {"name", ws.name}, {"icon", ws.icon}, {"count", ws.tabs.size()}});
    }
    return list;
}

namespace {

// The title a tab shows: its own, else "Neuer Tab" for a new-tab tab, else its URL.
std::string shown_title(const Tab& tab, bool newtab) {
    if (!tab.title.empty()) return tab.title;
    return newtab ? "Neuer Tab" : tab.url;
}

// One node of the bookmark bar or of a folder's menu: its children are left out (an empty list),
// the page asks for a folder's contents when the user opens it.
Json shallow_bookmark(const Bookmark& b) {
    Json node = Json{{"id", b.id}, {"title", b.title}, {"children", Json::array()}};
    node["url"] = b.url ? Json(*b.url) : Json(nullptr);
    return node;
}

}  // namespace

Json ui_tab_list(const Workspace& workspace) {
    Json list = Json::array();
    for (size_t i = 0; i < workspace.tabs.size(); ++i) {
        const Tab& tab = workspace.tabs[i];
        const bool newtab = is_newtab_url(tab.url);
        list.push_back(Json{{"id", tab.id},
                            {"title", shown_title(tab, newtab)},
                            {"url", newtab ? std::string() : tab.url},
                            {"loading", tab.loading},
                            {"active", i == workspace.active}});
    }
    return list;
}

namespace {

struct ActiveAddress {
    std::string address;
    bool bookmarked = false;
};

ActiveAddress active_address(const BrowserModel& app) {
    ActiveAddress a;
    if (const Tab* tab = active_tab(app)) {
        if (!is_newtab_url(tab->url)) a.address = tab->url;
        a.bookmarked = find_bookmark_by_url(app.app_state.bookmarks, tab->url).has_value();
    }
    return a;
}

}  // namespace

Json tabstate_json(const BrowserModel& app) {
    Json tabs = Json::array();
    if (app.active_workspace < app.workspaces.size())
        tabs = ui_tab_list(app.workspaces[app.active_workspace]);
    ActiveAddress a = active_address(app);
    return Json{
        {"tabs", std::move(tabs)}, {"address", std::move(a.address)}, {"bookmarked", a.bookmarked}};
}

namespace {

// One tab as the page gets it, its active flag written as given.
void append_tab_text(std::string& out, const Tab& tab, bool active) {
    const bool newtab = is_newtab_url(tab.url);
    out += active ? "{\"active\":true,\"id\":" : "{\"active\":false,\"id\":";
    out += std::to_string(tab.id);
    out += tab.loading ? ",\"loading\":true,\"title\":" : ",\"loading\":false,\"title\":";
    out += json_quote(shown_title(tab, newtab));
    out += ",\"url\":";
    out += json_quote(newtab ? std::string_view() : std::string_view(tab.url));
    out += '}';
}

// The page's copy of the tab strip as it is now: every tab's text (without the active flag,
// which the page sets from the active index), the active index, the address and the star.
UiPushCache::PushedTabs current_tabs(const BrowserModel& app) {
    UiPushCache::PushedTabs now;
    now.valid = true;
    const ActiveAddress a = active_address(app);
    now.address = a.address;
    now.bookmarked = a.bookmarked;
    if (app.active_workspace < app.workspaces.size()) {
        const Workspace& ws = app.workspaces[app.active_workspace];
        now.workspace_id = ws.id;
        now.active = ws.active;
        now.tabs.reserve(ws.tabs.size());
        for (const Tab& tab : ws.tabs) {
            std::string text;
            append_tab_text(text, tab, false);
            now.tabs.push_back(std::move(text));
        }
    }
    return now;
}

// The text of the tab with the active flag of its place.
std::string with_active(const std::string& text, bool active) {
    static constexpr std::string_view kInactive = "{\"active\":false";
    if (!active) return text;
    return "{\"active\":true" + text.substr(kInactive.size());
}

}  // namespace

std::string tabs_patch_text(const UiPushCache::PushedTabs& before,
                            const UiPushCache::PushedTabs& now) {
    const size_t old_n = before.tabs.size(), new_n = now.tabs.size();
    size_t prefix = 0;
    while (prefix < old_n && prefix < new_n && before.tabs[prefix] == now.tabs[prefix]) ++prefix;
    size_t suffix = 0;
    while (suffix < old_n - prefix && suffix < new_n - prefix &&
           before.tabs[old_n - 1 - suffix] == now.tabs[new_n - 1 - suffix]) {
        ++suffix;
    }
    const size_t removed = old_n - prefix - suffix;
    const size_t inserted = new_n - prefix - suffix;
    if (removed == 0 && inserted == 0 && before.active == now.active &&
        before.address == now.address && before.bookmarked == now.bookmarked) {
        return "";
    }
    std::string out = "{\"active\":" + std::to_string(now.active) +
                      ",\"address\":" + json_quote(now.address) +
                      (now.bookmarked ? ",\"bookmarked\":true" : ",\"bookmarked\":false") +
                      ",\"insert\":[";
    for (size_t i = 0; i < inserted; ++i) {
        if (i) out += ',';
        out += with_active(now.tabs[prefix + i], prefix + i == now.active);
    }
    out += "],\"remove\":" + std::to_string(removed) + ",\"at\":" + std::to_string(prefix) + "}";
    return out;
}

std::string tabstate_text(const BrowserModel& app) {
    // Written directly rather than through a JSON value: a workspace may hold thousands of
    // tabs, and this text goes out with every title change and page load.
    const ActiveAddress a = active_address(app);
    std::string out = "{\"address\":";
    out += json_quote(a.address);
    out += a.bookmarked ? ",\"bookmarked\":true,\"tabs\":[" : ",\"bookmarked\":false,\"tabs\":[";
    if (app.active_workspace < app.workspaces.size()) {
        const Workspace& ws = app.workspaces[app.active_workspace];
        out.reserve(out.size() + ws.tabs.size() * 120);
        for (size_t i = 0; i < ws.tabs.size(); ++i) {
            if (i) out += ',';
            append_tab_text(out, ws.tabs[i], i == ws.active);
        }
    }
    out += "]}";
    return out;
}

Json ui_bookmark_bar(const std::vector<Bookmark>& bookmarks) {
    Json list = Json::array();
    const size_t n = std::min(bookmarks.size(), kBookmarkBarEntries);
    for (size_t i = 0; i < n; ++i) list.push_back(shallow_bookmark(bookmarks[i]));
    return list;
}

Json ui_bookmark_folder(const std::vector<Bookmark>& bookmarks, uint64_t id) {
    Json list = Json::array();
    walk_pre_order(
        bookmarks,
        [&](const Bookmark& b) {
            if (b.id != id || b.url) return true;
            for (const Bookmark& child : b.children) list.push_back(shallow_bookmark(child));
            return false;
        },
        [](const Bookmark&) { return true; });
    return list;
}

Json ui_state_json(const App& app) {
    Json state = ui_state_json_without_tabs(app);
    state["tabstate"] = tabstate_json(app);
    return state;
}

Json ui_state_json_without_tabs(const App& app) {
    return Json{
        {"workspaces", ui_workspace_list(app.workspaces)},
        {"active_ws", app.active_workspace},
        {"settings", settings_to_json(app.app_state.settings)},
        {"bookmarks", ui_bookmark_bar(app.app_state.bookmarks)},
        {"mods", mods::mod_list_json(app.mods)},
        {"mod", active_mod(app) ? mods::mod_info_to_json(*active_mod(app)) : Json(nullptr)},
        {"extensions", extension_list_json(app)},
        {"sources", import_source_list_json(app)},
        {"needs_restart", app.needs_restart},
        {"mcp", app.mcp_status},
        {"update", update_info_json(app.update_status)},
        {"downloads", downloads_to_json(app.downloads)},
        {"data_dir", to_valid_utf8_lossy(app.data_dir.string())},
    };
}

namespace {

// The engine reads a large object as a JSON text in a string about three times as fast as the
// same object written as a script literal, so the state goes as JSON.parse("…").
std::string json_parse_call(const std::string& json) {
    return "JSON.parse(" + js_json_text(json_quote(json)) + ")";
}

// Remembers the text as the page's copy of the key; false when the page has it already.
bool changed(App& app, std::string_view key, const std::string& text) {
    auto it = app.pushed.keys.find(key);
    if (it != app.pushed.keys.end() && it->second == text) return false;
    if (it == app.pushed.keys.end())
        app.pushed.keys.emplace(std::string(key), text);
    else
        it->second = text;
    return true;
}

}  // namespace

void send_bookmark_tree(App& app) {
    // The panel asks after every push: comparing with the tree it got costs a walk, where
    // writing a tree of 100,000 bookmarks costs a fifth of a second.
    if (app.pushed.bookmark_tree && *app.pushed.bookmark_tree == app.app_state.bookmarks) return;
    Json tree = Json::array();
    for (const Bookmark& b : app.app_state.bookmarks) tree.push_back(bookmark_to_json(b));
    app.pushed.bookmark_tree = app.app_state.bookmarks;
    eval_ui(app, page_call("setBookmarkTree", json_parse_call(to_compact_json(tree))));
}

namespace {

// What the page needs of the tab strip: none when it has it already; the tabs that changed
// (patch) when it has this workspace's list; else the whole tab state (full).
struct TabsPush {
    std::string full;
    std::string patch;
};

TabsPush tabs_push(App& app) {
    UiPushCache::PushedTabs now = current_tabs(app);
    TabsPush push;
    if (app.pushed.tabs.valid && app.pushed.tabs.workspace_id == now.workspace_id) {
        push.patch = tabs_patch_text(app.pushed.tabs, now);
    } else {
        push.full = tabstate_text(app);
    }
    app.pushed.tabs = std::move(now);
    return push;
}

}  // namespace

std::string ui_state_push_script(App& app) {
    // The keys in byte order, as a JSON value writes them, so that a full push is the same text
    // as the whole state. The tab state is written as text; its place holds null meanwhile.
    // A page that has the shown workspace's tabs gets only the tabs that changed, before the
    // other keys.
    Json state = ui_state_json_without_tabs(app);
    state["tabstate"] = nullptr;
    const TabsPush tabs = tabs_push(app);
    std::string body;
    for (auto it = state.begin(); it != state.end(); ++it) {
        const bool is_tabs = it.key() == "tabstate";
        if (is_tabs && tabs.full.empty()) continue;
        const std::string text = is_tabs ? tabs.full : to_compact_json(it.value());
        // The whole tab state goes whenever tabs_push asks for it: the page's copy may have
        // been patched since the text last sent.
        if (!changed(app, it.key(), text) && !is_tabs) continue;
        body += body.empty() ? "{" : ",";
        body += json_quote(it.key());
        body += ':';
        body += text;
    }
    body += body.empty() ? "{}" : "}";
    std::string script;
    if (!tabs.patch.empty()) script = page_call("patchTabs", json_parse_call(tabs.patch)) + ";";
    return script + page_call("setState", json_parse_call(body));
}

void push_state(App& app) {
    eval_ui(app, ui_state_push_script(app));
    update_newtab_info(app);
}

void push_tabs(App& app) {
    const TabsPush tabs = tabs_push(app);
    if (!tabs.patch.empty()) {
        eval_ui(app, page_call("patchTabs", json_parse_call(tabs.patch)));
    } else if (!tabs.full.empty()) {
        changed(app, "tabstate", tabs.full);
        eval_ui(app, page_call("setTabs", json_parse_call(tabs.full)));
    }
}

void forget_pushed_state(App& app) {
    app.pushed.keys.clear();
    app.pushed.tabs = {};
    app.pushed.bookmark_tree.reset();
}

Json layout_json(const App& app) {
    const platform::Size client = logical_client_size(app);
    const platform::Rect& r = app.content_rect;
    return Json{{"x", finite_or_null(r.x)},       {"y", finite_or_null(r.y)},
                {"w", finite_or_null(r.w)},       {"h", finite_or_null(r.h)},
                {"ww", finite_or_null(client.w)}, {"wh", finite_or_null(client.h)}};
}

Json dials_to_json(const std::vector<Dial>& dials) {
    Json list = Json::array();
    for (const Dial& d : dials) list.push_back(Json{{"title", d.title}, {"url", d.url}});
    return list;
}

Json newtab_info_json(const App& app) {
    Json dial = Json::array();
    if (app.app_state.speed_dial) {
        dial = dials_to_json(*app.app_state.speed_dial);
    } else {
        default_speed_dial(app.app_state.bookmarks, dial);
    }
    // Without an active mod, or with one that has no wallpaper, the built-in one is shown.
    const mods::ModInfo* mod = active_mod(app);
    Json wallpaper{{"url", internal_base(InternalHost::App) + "/default-wallpaper.jpg"},
                   {"video", false}};
    if (mod && mod->wallpaper) wallpaper = mods::mod_wallpaper_to_json(*mod->wallpaper);
    const auto colour = [](const std::optional<std::string>& c) {
        return c ? Json(*c) : Json(nullptr);
    };
    return Json{{"wallpaper", std::move(wallpaper)},
                {"accent", mod ? colour(mod->accent) : Json(nullptr)},
                {"secondary", mod ? colour(mod->secondary) : Json(nullptr)},
                {"dim", finite_or_null(app.app_state.settings.wallpaper_dim)},
                {"search", app.app_state.settings.search_engine},
                {"dial", std::move(dial)},
                {"align", layout_json(app)}};
}

void update_newtab_info(App& app) {
    std::string text = to_compact_json(newtab_info_json(app));
    if (app.shared) app.shared->set_newtab_json(std::move(text));
}

}  // namespace tirvo
