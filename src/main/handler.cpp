#include "main/handler.h"

#include "main/agent_tools.h"
#include "main/close.h"
#include "main/extension_commands.h"
#include "main/downloads.h"
#include "main/extension_tabs.h"
#include "main/menu.h"
#include "main/page_calls.h"
#include "main/popup.h"
#include "main/session.h"
#include "main/tab_messages.h"
#include "main/tabs.h"
#include "main/ui_commands.h"
#include "main/ui_state.h"
#include "main/updates.h"
#include "main/webviews.h"
#include "util/text.h"
#include "util/url.h"

#include <algorithm>

namespace tirvo {

namespace {

void on_window_event(App& app, WindowEvent event) {
    switch (event) {
        case WindowEvent::Resized: {
            hide_menu(app, true);
            const platform::Size size = logical_client_size(app);
            if (app.chrome.ui_view) {
                app.chrome.ui_view->set_bounds(
                    platform::whole_pixels({0, 0, std::max(size.w, 1.0), std::max(size.h, 1.0)}));
            }
            sync_webviews(app);
            push_window_state(app);
            break;
        }
        case WindowEvent::CloseRequested:
            on_close_request(app);
            break;
        case WindowEvent::Moved:
            hide_menu(app, true);
            break;
        case WindowEvent::StateChanged:
            break;
    }
}

// A title often arrives after its load has finished and saved, so a changed title is saved on
// its own. A page may change its title many times a second; the titles that follow within the
// wait share one save.
void schedule_title_save(App& app) {
    if (app.title_save_pending || !app.platform) return;
    app.title_save_pending = true;
    app.platform->loop().call_later(kTitleSaveDelay,
                                    [proxy = app.proxy.clone()] { proxy.post(TitleSaveDue{}); });
}

void on_title_save_due(App& app) {
    app.title_save_pending = false;
    save_session(app, true);
}

void on_title_changed(App& app, TitleChanged& event) {
    auto pos = find_tab(app, event.tab_id);
    if (!pos) return;
    Tab& tab = app.workspaces[pos->first].tabs[pos->second];
    if (tab.title != event.title) schedule_title_save(app);
    tab.title = std::move(event.title);
    if (auto* view = app.views.of(tab.id)) {
        if (auto url = view->current_url()) tab.url = *url;
    }
    if (pos->first == app.active_workspace) push_tabs(app);
    if (!tab.title.empty()) on_tab_title(app, event.tab_id);
}

void on_page_load(App& app, PageLoad& event) {
    auto pos = find_tab(app, event.tab_id);
    if (!pos) return;
    Tab& tab = app.workspaces[pos->first].tabs[pos->second];
    tab.loading = event.loading;
    tab.url = std::move(event.url);
    // A new load runs in a web process that answers: the one of a crashed page is replaced.
    if (event.loading) {
        tab.process = TabProcessState::Running;
        tab.marked_unresponsive = false;
    }
    if (!event.loading) tab.finished_load = std::max(tab.finished_load, event.load_id);
    if (pos->first == app.active_workspace) push_tabs(app);
    if (!event.loading) {
        save_session(app, true);
        on_tab_loaded(app, event.tab_id, event.load_id);
    }
}

void on_same_document(App& app, SameDocument& event) {
    auto pos = find_tab(app, event.tab_id);
    if (!pos) return;
    Tab& tab = app.workspaces[pos->first].tabs[pos->second];
    tab.url = std::move(event.url);
    if (pos->first == app.active_workspace) push_tabs(app);
    save_session(app, true);
    on_tab_same_document(app, event.tab_id);
}

void on_tab_process_event(App& app, const TabProcess& event) {
    on_tab_process(app, event.tab_id, event.state);
    auto pos = find_tab(app, event.tab_id);
    if (pos && pos->first == app.active_workspace) push_tabs(app);
}

// When the web process of the main UI page or the menu ends, that page is built again; the UI
// page asks for the whole state once it is ready, so the chrome comes back.
void on_chrome_process_ended(App& app, bool menu) {
    if (menu) {
        // The UI page learns that its menu is gone, so that its next click opens a new one.
        hide_menu(app, true);
        if (app.chrome.menu_view) app.chrome.menu_view->reload();
        return;
    }
    // A dialog of the old page covered the tabs; the new page shows none, except the close
    // question, which it asks again once it is ready.
    app.overlay_shown = false;
    app.ui_ready = false;
    if (app.chrome.ui_view) app.chrome.ui_view->reload();
    sync_webviews(app);
}

// The origin of an address ("scheme://host[:port]"), empty for one without a host.
std::string origin_of_url(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return "";
    const size_t end = url.find_first_of("/?#", scheme + 3);
    return to_lower_unicode(url.substr(0, end));
}

// A page's request for a new window opens a tab for web and about: addresses; a page must not
// open local files, data or script URLs or the program's own pages in a tab of its own. As in
// Chrome, an extension's pages also open that extension's own pages, and a page opens a blob:
// address of its own origin.
bool may_open_from_page(const std::string& url, const std::string& opener) {
    if (is_openable_address(url)) return true;
    const std::string l = to_lower_unicode(url);
    const std::string from = origin_of_url(opener);
    if (starts_with(l, "chrome-extension://"))
        return !from.empty() && starts_with(from, "chrome-extension://") && origin_of_url(l) == from;
    if (starts_with(l, "blob:")) return !from.empty() && origin_of_url(l.substr(5)) == from;
    return false;
}

// The address of the view that asked for a new window: its tab's, or the open popup's.
std::string opener_url(App& app, uint64_t view_id) {
    if (auto pos = find_tab(app, view_id))
        return app.workspaces[pos->first].tabs[pos->second].url;
    if (app.views.popup && app.views.popup->view && app.views.popup->view_id == view_id)
        return app.views.popup->view->current_url().value_or("");
    return "";
}

void on_open_in_new_tab(App& app, const std::string& url, uint64_t view_id) {
    if (!may_open_from_page(url, opener_url(app, view_id))) return;
    new_tab(app, url, false);
    play_sound(app, "TAB_INSERT");
}

struct UserEventVisitor {
    App& app;
    void operator()(UiIpc& e) { on_ui_command(app, e.body); }
    void operator()(TabIpc& e) {
        on_tab_ipc(app, e.tab_id, e.body, e.page_url, e.from_init_script);
    }
    void operator()(TitleChanged& e) { on_title_changed(app, e); }
    void operator()(PageLoad& e) { on_page_load(app, e); }
    void operator()(OpenInNewTab& e) { on_open_in_new_tab(app, e.url, e.tab_id); }
    void operator()(Fullscreen& e) {
        // A closed tab left fullscreen when it was closed; a page that is no tab (the spare
        // view) must not turn the window fullscreen.
        if (find_tab(app, e.tab_id)) set_tab_fullscreen(app, e.on, e.tab_id);
    }
    void operator()(McpCall& e) { run_agent_tool(app, std::move(e)); }
    void operator()(MenuIpc& e) { on_menu_ipc(app, e.body); }
    void operator()(MenuFocusCheck&) { on_menu_focus_check(app); }
    void operator()(SameDocument& e) { on_same_document(app, e); }
    void operator()(PageDialog& e) { on_tab_dialog(app, e.tab_id, e.open, e.message); }
    void operator()(TabProcess& e) { on_tab_process_event(app, e); }
    void operator()(ChromeProcessEnded& e) { on_chrome_process_ended(app, e.menu); }
    void operator()(AgentStep& e) {
        if (e.run) e.run(app);
    }
    void operator()(PrepareSpareTab&) { prepare_spare_tab(app); }
    void operator()(DownloadUpdate& e) { on_download_update(app, std::move(e.record)); }
    void operator()(DownloadsPushDue& e) { on_downloads_push_due(app, e.generation); }
    void operator()(DownloadRefused& e) { on_download_refused(app, e.name); }
    void operator()(TitleSaveDue&) { on_title_save_due(app); }
    void operator()(ViewFocusLost& e) { on_view_focus_lost(app, e.tab_id); }
    void operator()(PrepareMenu& e) { prepare_menu_view(app, e.done); }
    void operator()(UpdateStatusEvent& e) { on_update_status(app, std::move(e.status)); }
    void operator()(ExtensionsLoaded& e) { on_extensions_loaded(app, e); }
    void operator()(DevToolsRequested& e) {
        // The tab may have been closed since the key was pressed.
        if (auto pos = find_tab(app, e.tab_id)) {
            Tab& tab = app.workspaces[pos->first].tabs[pos->second];
            if (auto* view = app.views.of(tab.id)) view->show_developer_tools();
        }
    }
};

}  // namespace

void handle_event(App& app, LoopEvent event, ControlFlow& flow) {
    flow.exit_code.reset();
    if (auto* window_event = std::get_if<WindowEvent>(&event)) {
        on_window_event(app, *window_event);
    } else {
        std::visit(UserEventVisitor{app}, std::get<UserEvent>(event));
    }
    update_extension_tabs(app);
    if (app.quit_requested) flow.exit_code = 0;
}

EventDispatcher::EventDispatcher(std::unique_ptr<App> app) : app_(std::move(app)) {
    App& a = *app_;
    a.platform->loop().set_wake_handler([this] { drain(); });
    // Window events take the same queue as user events, so that they are handled in order and
    // never inside another handler.
    auto queue = a.queue;
    platform::WindowCallbacks callbacks;
    callbacks.on_resized = [queue] { queue->post(WindowEvent::Resized); };
    callbacks.on_moved = [queue] { queue->post(WindowEvent::Moved); };
    callbacks.on_close_requested = [queue] { queue->post(WindowEvent::CloseRequested); };
    callbacks.on_state_changed = [queue] { queue->post(WindowEvent::StateChanged); };
    callbacks.on_active_changed = [queue](bool) { queue->post(UserEvent(MenuFocusCheck{})); };
    a.chrome.main_window->set_callbacks(std::move(callbacks));
    // Events posted before the loop took over are waiting already.
    a.platform->loop().wake();
}

EventDispatcher::~EventDispatcher() {
    if (app_) {
        app_->platform->loop().set_wake_handler({});
        if (app_->chrome.main_window) app_->chrome.main_window->set_callbacks({});
        app_->queue->close();
    }
}

void EventDispatcher::drain() {
    if (dispatching_ || finished_) return;
    dispatching_ = true;
    while (!finished_) {
        auto event = app_->queue->take();
        if (!event) break;
        ControlFlow flow;
        handle_event(*app_, std::move(*event), flow);
        if (flow.exit_code) {
            finished_ = true;
            app_->queue->close();
            app_->platform->loop().quit(*flow.exit_code);
        }
    }
    dispatching_ = false;
}

}  // namespace tirvo
