#include "main/ui_state.h"

#include "main/page_calls.h"
#include "main/webviews.h"
#include "state/bookmarks.h"
#include "state/settings_json.h"
#include "util/text.h"
#include "util/url.h"

#include <cmath>

namespace tirvo {

namespace {

Json finite_or_null(double v) {
    return std::isfinite(v) ? Json(v) : Json(nullptr);
}

const Tab* active_tab(const App& app) {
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

Json ui_tab_list(const Workspace& workspace) {
    Json list = Json::array();
    for (size_t i = 0; i < workspace.tabs.size(); ++i) {
        const Tab& tab = workspace.tabs[i];
        const bool newtab = is_newtab_url(tab.url);
        std::string title = tab.title;
        if (title.empty()) title = newtab ? "Neuer Tab" : tab.url;
        list.push_back(Json{{"id", tab.id},
                            {"title", title},
                            {"url", newtab ? std::string() : tab.url},
                            {"loading", tab.loading},
                            {"active", i == workspace.active}});
    }
    return list;
}

Json tabstate_json(const App& app) {
    Json tabs = Json::array();
    if (app.active_workspace < app.workspaces.size())
        tabs = ui_tab_list(app.workspaces[app.active_workspace]);
    std::string address;
    bool bookmarked = false;
    if (const Tab* tab = active_tab(app)) {
        if (!is_newtab_url(tab->url)) address = tab->url;
        bookmarked = find_bookmark_by_url(app.app_state.bookmarks, tab->url).has_value();
    }
    return Json{{"tabs", std::move(tabs)}, {"address", address}, {"bookmarked", bookmarked}};
}

Json ui_state_json(const App& app) {
    Json bookmarks = Json::array();
    for (const Bookmark& b : app.app_state.bookmarks) bookmarks.push_back(bookmark_to_json(b));
    return Json{
        {"workspaces", ui_workspace_list(app.workspaces)},
        {"active_ws", app.active_workspace},
        {"settings", settings_to_json(app.app_state.settings)},
        {"bookmarks", std::move(bookmarks)},
        // Mods, extensions, import sources and downloads are listed once their subsystems
        // fill the App; until then the lists are empty and no mod is active.
        {"mods", Json::array()},
        {"mod", nullptr},
        {"extensions", Json::array()},
        {"sources", Json::array()},
        {"needs_restart", app.needs_restart},
        {"mcp", app.mcp_status},
        {"update", update_info_json(app.update_status)},
        {"downloads", Json::array()},
        {"data_dir", to_valid_utf8_lossy(app.data_dir.string())},
        {"tabstate", tabstate_json(app)},
    };
}

void push_state(App& app) {
    eval_ui(app, page_call("setState", js_value(ui_state_json(app))));
    update_newtab_info(app);
}

void push_tabs(App& app) {
    eval_ui(app, page_call("setTabs", js_value(tabstate_json(app))));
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
    // Without an installed mod list there is no active mod: the built-in wallpaper is shown.
    Json wallpaper{{"url", internal_base(InternalHost::App) + "/default-wallpaper.jpg"},
                   {"video", false}};
    return Json{{"wallpaper", std::move(wallpaper)},
                {"accent", nullptr},
                {"secondary", nullptr},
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
