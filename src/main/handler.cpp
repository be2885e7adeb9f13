#include "main/handler.h"

#include "main/session.h"
#include "main/webviews.h"

#include <algorithm>

namespace tirvo {

namespace {

struct TabPosition {
    size_t workspace;
    size_t tab;
};

// The first tab with the id, scanning workspaces in order and the tabs of each in order.
std::optional<TabPosition> locate_tab(const App& app, uint64_t id) {
    for (size_t w = 0; w < app.workspaces.size(); ++w) {
        const auto& tabs = app.workspaces[w].tabs;
        for (size_t t = 0; t < tabs.size(); ++t) {
            if (tabs[t].id == id) return TabPosition{w, t};
        }
    }
    return std::nullopt;
}

void on_window_event(App& app, WindowEvent event) {
    switch (event) {
        case WindowEvent::Resized: {
            const platform::Size size = logical_client_size(app);
            if (app.ui_view) {
                app.ui_view->set_bounds(platform::scale_rect(
                    {0, 0, std::max(size.w, 1.0), std::max(size.h, 1.0)}, 1.0));
            }
            sync_webviews(app);
            break;
        }
        case WindowEvent::Moved:
        case WindowEvent::CloseRequested:
        case WindowEvent::StateChanged:
            break;
    }
}

void on_title_changed(App& app, TitleChanged& event) {
    auto pos = locate_tab(app, event.tab_id);
    if (!pos) return;
    Tab& tab = app.workspaces[pos->workspace].tabs[pos->tab];
    tab.title = std::move(event.title);
    if (tab.view) {
        if (auto url = tab.view->current_url()) tab.url = *url;
    }
}

void on_page_load(App& app, PageLoad& event) {
    auto pos = locate_tab(app, event.tab_id);
    if (!pos) return;
    Tab& tab = app.workspaces[pos->workspace].tabs[pos->tab];
    tab.loading = event.loading;
    tab.url = std::move(event.url);
    if (!event.loading) save_session(app, true);
}

struct UserEventVisitor {
    App& app;
    void operator()(UiIpc&) {}
    void operator()(TabIpc&) {}
    void operator()(TitleChanged& e) { on_title_changed(app, e); }
    void operator()(PageLoad& e) { on_page_load(app, e); }
    void operator()(OpenInNewTab&) {}
    void operator()(Fullscreen& e) { set_tab_fullscreen(app, e.on, e.tab_id); }
    void operator()(MenuIpc&) {}
    void operator()(FocusTick&) {}
};

}  // namespace

void handle_event(App& app, LoopEvent event, ControlFlow& flow) {
    flow.exit_code.reset();
    if (auto* window_event = std::get_if<WindowEvent>(&event)) {
        on_window_event(app, *window_event);
    } else {
        std::visit(UserEventVisitor{app}, std::get<UserEvent>(event));
    }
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
    a.main_window->set_callbacks(std::move(callbacks));
    // Events posted before the loop took over are waiting already.
    a.platform->loop().wake();
}

EventDispatcher::~EventDispatcher() {
    if (app_) {
        app_->platform->loop().set_wake_handler({});
        if (app_->main_window) app_->main_window->set_callbacks({});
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
