#include "main/tabs.h"

#include "main/agent_tools.h"
#include "main/page_calls.h"
#include "main/session.h"
#include "main/ui_state.h"
#include "main/webviews.h"
#include "util/url.h"

#include <utility>

namespace tirvo {

void select_tab(App& app, uint64_t id) {
    if (!model::select_tab(app, id)) return;
    close_popup(app);
    sync_webviews(app);
    push_state(app);
    if (auto* view = app.views.of(id)) view->focus();
}

void cycle_tab(App& app, int64_t delta) {
    auto target = model::cycle_target(app, delta);
    if (!target) return;
    select_tab(app, *target);
    play_sound(app, "SWITCH_TOGGLE");
}

void select_workspace(App& app, uint64_t index) {
    if (index >= app.workspaces.size()) return;
    // Set before new_tab can run below, because new_tab inserts into the active workspace.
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
    model::insert_tab(app, std::move(tab));
    close_popup(app);
    sync_webviews(app);
    push_state(app);
    save_session(app, true);
    if (focus) {
        focus_address(app);
    } else if (auto* view = app.views.of(id)) {
        view->focus();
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
    auto removed = model::remove_tab(app, id);
    if (!removed) return;
    // The view goes with its tab, before the agent's waiters hear of the close.
    app.views.release(id);
    // Agent calls waiting for this tab's page load would otherwise wait out their time.
    on_tab_closed(app, id);
    if (removed->was_fullscreen) set_tab_fullscreen(app, false, id);
    if (!removed->active_workspace_emptied) {
        sync_webviews(app);
        push_state(app);
        save_session(app, true);
    } else {
        new_tab(app, newtab_url(), true);
    }
}

void new_workspace(App& app, const std::string& name, const std::string& icon) {
    select_workspace(app, model::add_workspace(app, name, icon));
}

void edit_workspace(App& app, uint64_t index, const std::string& name, const std::string& icon) {
    model::edit_workspace(app, index, name, icon);
    push_state(app);
    save_session(app, true);
}

void delete_workspace(App& app, uint64_t index) {
    auto removed = model::remove_workspace(app, index);
    if (!removed) {
        show_toast(app, "Die letzte Arbeitsfläche kann nicht gelöscht werden.");
        return;
    }
    for (uint64_t id : removed->tab_ids) app.views.release(id);
    for (uint64_t id : removed->tab_ids) on_tab_closed(app, id);
    if (removed->dropped_fullscreen) set_tab_fullscreen(app, false, *removed->dropped_fullscreen);
    select_workspace(app, removed->next_active);
}

void move_tab(App& app, uint64_t id, uint64_t target) {
    auto moved = model::move_tab(app, id, target);
    if (!moved) return;
    // The tab keeps its view, out of sight while its new workspace is not shown.
    if (auto* view = app.views.of(id)) view->set_visible(false);
    if (moved->source_active_emptied) new_tab(app, newtab_url(), true);
    sync_webviews(app);
    push_state(app);
    save_session(app, true);
}

std::vector<TabMove> move_tabs_in_window(App& app, const std::vector<uint64_t>& ids,
                                         int64_t index) {
    auto out = model::move_tabs_in_window(app, ids, index);
    if (out.changed) {
        sync_webviews(app);
        push_state(app);
        save_session(app, true);
    }
    return std::move(out.moves);
}

}  // namespace tirvo
