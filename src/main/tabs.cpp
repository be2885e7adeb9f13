#include "main/tabs.h"

#include "main/agent_tools.h"
#include "main/page_calls.h"
#include "main/session.h"
#include "main/ui_state.h"
#include "main/webviews.h"
#include "util/url.h"

#include <algorithm>

namespace tirvo {

std::optional<std::pair<size_t, size_t>> find_tab(const App& app, uint64_t id) {
    for (size_t w = 0; w < app.workspaces.size(); ++w) {
        const auto& tabs = app.workspaces[w].tabs;
        for (size_t t = 0; t < tabs.size(); ++t) {
            if (tabs[t].id == id) return std::make_pair(w, t);
        }
    }
    return std::nullopt;
}

Tab* active_tab(App& app) {
    if (app.active_workspace >= app.workspaces.size()) return nullptr;
    Workspace& ws = app.workspaces[app.active_workspace];
    if (ws.active >= ws.tabs.size()) return nullptr;
    return &ws.tabs[ws.active];
}

void select_tab(App& app, uint64_t id) {
    auto pos = find_tab(app, id);
    if (!pos) return;
    app.active_workspace = pos->first;
    app.workspaces[pos->first].active = pos->second;
    close_popup(app);
    sync_webviews(app);
    push_state(app);
    Tab& tab = app.workspaces[pos->first].tabs[pos->second];
    if (auto* view = app.views.of(tab.id)) view->focus();
}

size_t cycled_index(size_t active, int64_t delta, size_t count) {
    // Euclidean remainder in unsigned arithmetic: no intermediate sum can overflow.
    const uint64_t n = count;
    const uint64_t a = active % n;
    uint64_t d;
    if (delta >= 0) {
        d = static_cast<uint64_t>(delta) % n;
    } else {
        // -(delta) as unsigned, also for INT64_MIN.
        const uint64_t magnitude = static_cast<uint64_t>(-(delta + 1)) + 1;
        d = (n - magnitude % n) % n;
    }
    return static_cast<size_t>((a + d) % n);  // a, d < n, so a + d < 2n fits
}

void cycle_tab(App& app, int64_t delta) {
    if (app.active_workspace >= app.workspaces.size()) return;
    Workspace& ws = app.workspaces[app.active_workspace];
    if (ws.tabs.empty()) return;
    const size_t i = cycled_index(ws.active, delta, ws.tabs.size());
    select_tab(app, ws.tabs[i].id);
    play_sound(app, "SWITCH_TOGGLE");
}

void select_workspace(App& app, uint64_t index) {
    if (index >= app.workspaces.size()) return;
    app.active_workspace = static_cast<size_t>(index);
    close_popup(app);
    if (!app.workspaces[app.active_workspace].tabs.empty()) {
        sync_webviews(app);
        push_state(app);
    } else {
        new_tab(app, newtab_url(), true);
    }
    save_session(app, true);
}

void new_tab(App& app, const std::string& url, bool focus) {
    Tab tab;
    // A new-tab tab takes the spare view, whose page is loaded and drawn already; a tab at an
    // address the address spare, whose web process runs already.
    const bool spare =
        url == newtab_url() ? take_spare_tab(app, tab) : take_address_spare(app, tab, url);
    if (!spare) {
        tab.url = url;
        tab.id = take_id(app);
        tab.loading = true;
    }
    const uint64_t id = tab.id;
    Workspace& ws = app.workspaces[app.active_workspace];
    const size_t at = std::min(ws.active + 1, ws.tabs.size());
    ws.tabs.insert(ws.tabs.begin() + static_cast<std::ptrdiff_t>(at), std::move(tab));
    ws.active = at;
    close_popup(app);
    sync_webviews(app);
    push_state(app);
    save_session(app, true);
    if (focus) {
        focus_address(app);
    } else if (auto pos = find_tab(app, id)) {
        Tab& t = app.workspaces[pos->first].tabs[pos->second];
        if (auto* view = app.views.of(t.id)) view->focus();
    }
}

void navigate_active_tab(App& app, const std::string& text) {
    const std::string url = normalize_input(text, app.app_state.settings.search_engine);
    Tab* tab = active_tab(app);
    if (!tab) {
        new_tab(app, url, false);
        return;
    }
    tab->url = url;
    tab->loading = true;
    if (auto* view = app.views.of(tab->id)) {
        // A process that no longer answers would never start the load: a fresh one does.
        if (tab->process == TabProcessState::Unresponsive) view->end_web_process();
        view->load_url(url);
        view->focus();
    }
    sync_webviews(app);
    push_tabs(app);
}

void reload_tab(App& app, const Tab& tab) {
    platform::WebView* view = app.views.of(tab.id);
    if (!view) return;
    if (tab.process == TabProcessState::Unresponsive) view->end_web_process();
    view->reload();
}

void close_tab(App& app, uint64_t id) {
    auto pos = find_tab(app, id);
    if (!pos) return;
    const auto [w, t] = *pos;
    Workspace& ws = app.workspaces[w];
    ws.tabs.erase(ws.tabs.begin() + static_cast<std::ptrdiff_t>(t));
    // The view goes with its tab, before the agent's waiters hear of the close.
    app.views.release(id);
    // Agent calls waiting for this tab's page load would otherwise wait out their time.
    on_tab_closed(app, id);
    const size_t n = ws.tabs.size();
    if ((t < ws.active || ws.active >= n) && ws.active > 0) --ws.active;
    if (app.fullscreen_tab == id) set_tab_fullscreen(app, false, id);
    if (!ws.tabs.empty() || w != app.active_workspace) {
        sync_webviews(app);
        push_state(app);
        save_session(app, true);
    } else {
        new_tab(app, newtab_url(), true);
    }
}

void new_workspace(App& app, const std::string& name, const std::string& icon) {
    const uint64_t id = take_id(app);
    Workspace ws;
    ws.name = name.empty() ? "Arbeitsfläche " + std::to_string(app.workspaces.size() + 1) : name;
    ws.icon = icon.empty() ? "\xE2\xAD\x90" : icon;  // U+2B50 WHITE MEDIUM STAR
    ws.id = id;
    app.workspaces.push_back(std::move(ws));
    select_workspace(app, app.workspaces.size() - 1);
}

void edit_workspace(App& app, uint64_t index, const std::string& name, const std::string& icon) {
    if (index < app.workspaces.size()) {
        Workspace& ws = app.workspaces[index];
        if (!name.empty()) ws.name = name;
        if (!icon.empty()) ws.icon = icon;
    }
    push_state(app);
    save_session(app, true);
}

void delete_workspace(App& app, uint64_t index) {
    if (app.workspaces.size() < 2 || index >= app.workspaces.size()) {
        show_toast(app, "Die letzte Arbeitsfläche kann nicht gelöscht werden.");
        return;
    }
    const size_t a = app.active_workspace;
    const uint64_t fullscreen = app.fullscreen_tab.value_or(0);
    bool dropped_fullscreen = false;
    std::vector<uint64_t> removed;
    for (const Tab& tab : app.workspaces[index].tabs) {
        if (app.fullscreen_tab && tab.id == fullscreen) dropped_fullscreen = true;
        removed.push_back(tab.id);
    }
    app.workspaces.erase(app.workspaces.begin() + static_cast<std::ptrdiff_t>(index));
    for (uint64_t id : removed) app.views.release(id);
    for (uint64_t id : removed) on_tab_closed(app, id);
    // The shown workspace stays shown: one deleted before it moves its index down by one, so
    // that index can never fall off the end. Only deleting the shown one itself goes to the first.
    size_t next;
    if (index == a) {
        next = 0;
    } else if (index < a) {
        next = a - 1;
    } else {
        next = a;
    }
    // The selection below works on a valid index even before it runs.
    app.active_workspace = std::min(app.active_workspace, app.workspaces.size() - 1);
    if (dropped_fullscreen) set_tab_fullscreen(app, false, fullscreen);
    select_workspace(app, next);
}

void move_tab(App& app, uint64_t id, uint64_t target) {
    auto pos = find_tab(app, id);
    if (!pos || pos->first == target || target >= app.workspaces.size()) return;
    const auto [w, t] = *pos;
    Workspace& source = app.workspaces[w];
    Tab tab = std::move(source.tabs[t]);
    source.tabs.erase(source.tabs.begin() + static_cast<std::ptrdiff_t>(t));
    if (auto* view = app.views.of(tab.id)) view->set_visible(false);
    if (source.active >= source.tabs.size())
        source.active = source.tabs.empty() ? 0 : source.tabs.size() - 1;
    app.workspaces[target].tabs.push_back(std::move(tab));
    if (app.workspaces[w].tabs.empty() && w == app.active_workspace)
        new_tab(app, newtab_url(), true);
    sync_webviews(app);
    push_state(app);
    save_session(app, true);
}

std::vector<TabMove> move_tabs_in_window(App& app, const std::vector<uint64_t>& ids,
                                         int64_t index) {
    std::vector<TabMove> out;
    size_t total = 0;
    for (const Workspace& ws : app.workspaces) total += ws.tabs.size();
    if (total == 0) return out;
    bool changed = false;
    int64_t want = index;
    for (uint64_t id : ids) {
        auto pos = find_tab(app, id);
        if (!pos) continue;
        size_t start = 0;
        for (size_t w = 0; w < pos->first; ++w) start += app.workspaces[w].tabs.size();
        Workspace& ws = app.workspaces[pos->first];
        const size_t target = want < 0 || static_cast<uint64_t>(want) >= total
                                  ? total - 1
                                  : static_cast<size_t>(want);
        const size_t local = target < start ? 0 : std::min(target - start, ws.tabs.size() - 1);
        const uint64_t shown = ws.tabs[ws.active < ws.tabs.size() ? ws.active : 0].id;
        if (local != pos->second) {
            Tab tab = std::move(ws.tabs[pos->second]);
            ws.tabs.erase(ws.tabs.begin() + static_cast<std::ptrdiff_t>(pos->second));
            ws.tabs.insert(ws.tabs.begin() + static_cast<std::ptrdiff_t>(local), std::move(tab));
            for (size_t t = 0; t < ws.tabs.size(); ++t) {
                if (ws.tabs[t].id == shown) ws.active = t;
            }
            changed = true;
        }
        out.push_back({id, start + pos->second, start + local});
        want = static_cast<int64_t>(target) + 1;
    }
    if (changed) {
        sync_webviews(app);
        push_state(app);
        save_session(app, true);
    }
    return out;
}

}  // namespace tirvo
