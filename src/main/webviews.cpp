#include "main/webviews.h"

#include "main/downloads.h"
#include "main/fault_pages.h"
#include "main/menu.h"
#include "main/tab_messages.h"
#include "main/zoom_levels.h"
#include "util/url.h"

#include <algorithm>
#include <cstdio>

namespace tirvo {

namespace {
constexpr const char* kFallbackMajor = "131";

std::string ua_template(const std::string& major) {
    return "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/" +
           major + ".0.0.0 Safari/537.36";
}

// Where the spare waits: the content rectangle's size, left of the window, where nothing of it
// shows and the engine still lays out and draws its page.
platform::IntRect spare_bounds(const App& app) {
    const platform::Rect rect{app.content_rect.x, app.content_rect.y,
                              std::max(app.content_rect.w, 1.0), std::max(app.content_rect.h, 1.0)};
    platform::IntRect bounds = platform::whole_pixels(rect);
    bounds.x = -bounds.w - 1000;
    return bounds;
}

// After a hand-over the next spare waits a little, so that building it (a new web process)
// does not compete with the tab that has just been shown.
constexpr std::chrono::milliseconds kSpareAfterHandOver{400};
}  // namespace

std::string user_agent_for_version(const std::optional<std::string>& runtime_version) {
    std::string major = kFallbackMajor;
    if (runtime_version && !runtime_version->empty()) {
        const std::string prefix = runtime_version->substr(0, runtime_version->find('.'));
        if (!prefix.empty() && std::all_of(prefix.begin(), prefix.end(),
                                           [](char c) { return c >= '0' && c <= '9'; })) {
            major = prefix;
        }
    }
    return ua_template(major);
}

const std::string& webview_user_agent(const platform::Platform& platform) {
    static const std::string agent = user_agent_for_version(platform.runtime_version());
    return agent;
}

platform::Size logical_client_size(const App& app) {
    if (!app.chrome.main_window) return {};
    return app.chrome.main_window->client_size();
}

std::unique_ptr<platform::WebView> build_webview(App& app, uint64_t tab_id, const std::string& url,
                                                 const platform::Rect& bounds, bool visible,
                                                 bool framed) {
    platform::WebViewOptions options;
    options.framed = framed;
    options.url = url;
    options.bounds = platform::whole_pixels(bounds);
    options.visible = visible;
    options.layer = platform::ViewLayer::Content;
    options.developer_tools = true;
    options.zoom_keys = true;
    options.zoom_step = next_zoom_level;
    options.browser_keys = true;
    // A compositor in software costs each tab's process tens of megabytes; the CPU painter
    // draws the same pages (video, canvas, CSS animations and transforms).
    options.accelerated_compositing = !app.platform->software_gl();
    options.user_agent = webview_user_agent(*app.platform);
    options.init_script = tab_init_script();
    // Only the new-tab page's messages mean anything on a tab's main channel; a web page's are
    // dropped in the backend, before they cost the loop anything.
    options.message_url_prefixes = {internal_base(InternalHost::App) + "/"};
    options.fault_page = fault_page_html;

    // The callbacks only post: they run inside engine callbacks and must not touch the App.
    platform::WebViewCallbacks callbacks;
    const EventProxy proxy = app.proxy.clone();
    callbacks.on_message = [proxy, tab_id](std::string body, std::string page_url) {
        proxy.post(TabIpc{std::move(body), std::move(page_url), tab_id, false});
    };
    callbacks.on_init_message = [proxy, tab_id](std::string body, std::string page_url) {
        proxy.post(TabIpc{std::move(body), std::move(page_url), tab_id, true});
    };
    callbacks.on_title_changed = [proxy, tab_id](std::string title) {
        proxy.post(TitleChanged{std::move(title), tab_id});
    };
    callbacks.on_load = [proxy, tab_id](bool loading, std::string page_url, uint64_t load_id) {
        proxy.post(PageLoad{std::move(page_url), tab_id, loading, load_id});
    };
    callbacks.on_same_document = [proxy, tab_id](std::string page_url) {
        proxy.post(SameDocument{std::move(page_url), tab_id});
    };
    callbacks.on_dialog = [proxy, tab_id](bool open, std::string message) {
        proxy.post(PageDialog{std::move(message), tab_id, open});
    };
    callbacks.on_web_process = [proxy, tab_id](platform::WebProcessState state) {
        proxy.post(TabProcess{tab_id, state});
    };
    callbacks.on_new_window = [proxy, tab_id](std::string target) {
        proxy.post(OpenInNewTab{std::move(target), tab_id});
    };
    callbacks.on_fullscreen = [proxy, tab_id](bool on) { proxy.post(Fullscreen{tab_id, on}); };
    callbacks.on_focus_changed = [proxy, tab_id](bool focused) {
        if (!focused) proxy.post(ViewFocusLost{tab_id});
    };
    callbacks.on_developer_tools_requested = [proxy, tab_id] {
        proxy.post(DevToolsRequested{tab_id});
    };
    // Every download of a tab or popup view is ours: listed, shown and saved under a free name.
    install_download_handler(callbacks, proxy, app.download_operations, app.platform->system());

    auto built = app.platform->create_web_view(*app.chrome.tab_context, *app.chrome.main_window,
                                               options, std::move(callbacks));
    if (!built) {
        std::fprintf(stderr, "Webview konnte nicht erstellt werden: %s\n", built.error().c_str());
        return nullptr;
    }
    return std::move(built).value();
}

void sync_webviews(App& app) {
    const platform::Rect rect{app.content_rect.x, app.content_rect.y,
                              std::max(app.content_rect.w, 1.0), std::max(app.content_rect.h, 1.0)};
    const platform::Size client = logical_client_size(app);
    const platform::Rect full{0, 0, std::max(client.w, 1.0), std::max(client.h, 1.0)};

    if (app.active_workspace < app.workspaces.size()) {
        Workspace& ws = app.workspaces[app.active_workspace];
        if (ws.active < ws.tabs.size() && !app.views.of(ws.tabs[ws.active].id)) {
            Tab& tab = ws.tabs[ws.active];
            app.views.put(tab.id, build_webview(app, tab.id, tab.url, rect, false));
        }
    }

    // The spare follows the content rectangle's size, so that it is ready at the right size.
    if (app.views.spare && app.views.spare->view)
        app.views.spare->view->set_bounds(spare_bounds(app));

    for (size_t w = 0; w < app.workspaces.size(); ++w) {
        Workspace& ws = app.workspaces[w];
        for (size_t t = 0; t < ws.tabs.size(); ++t) {
            const uint64_t id = ws.tabs[t].id;
            platform::WebView* view = app.views.of(id);
            if (!view) continue;
            if (app.fullscreen_tab == id) {
                view->set_bounds(platform::whole_pixels(full));
                view->set_visible(true);
            } else if (w == app.active_workspace && t == ws.active) {
                view->set_bounds(platform::whole_pixels(rect));
                view->set_visible(!app.overlay_shown && !app.fullscreen_tab);
            } else {
                view->set_visible(false);
            }
        }
    }
}

namespace {
bool spare_missing(const App& app) {
    return !app.views.spare || (app.views.address_spare_wanted && !app.views.address_spare);
}

std::unique_ptr<platform::WebView> build_spare(App& app, uint64_t id, const std::string& url) {
    const platform::IntRect b = spare_bounds(app);
    return build_webview(app, id, url,
                         {static_cast<double>(b.x), static_cast<double>(b.y),
                          static_cast<double>(b.w), static_cast<double>(b.h)},
                         true);
}
}  // namespace

void schedule_spare_tab(App& app, std::chrono::milliseconds delay) {
    if (!app.views.spare_enabled || !spare_missing(app) || app.views.spare_scheduled ||
        !app.platform)
        return;
    app.views.spare_scheduled = true;
    // The task only posts: it may run inside a nested loop (a modal file dialog) while a handler
    // is busy, and the handler never nests.
    app.platform->loop().run_when_idle(
        delay, [proxy = app.proxy.clone()] { proxy.post(PrepareSpareTab{}); });
}

void prepare_spare_tab(App& app) {
    app.views.spare_scheduled = false;
    if (!app.views.spare_enabled || !app.chrome.tab_context || !app.chrome.main_window) return;
    // A failed build writes its error line; the next tab then takes the usual path.
    if (!app.views.spare) {
        const uint64_t id = take_id(app);
        if (auto view = build_spare(app, id, newtab_url())) {
            app.views.spare = SpareTab{id, std::move(view)};
        }
    }
    if (app.views.address_spare_wanted && !app.views.address_spare) {
        // No page: its first load is the tab's own, so the tab's history begins with it. The
        // engine starts a view's web process with its first load or script, so a script that
        // does nothing starts it now.
        const uint64_t id = take_id(app);
        if (auto view = build_spare(app, id, "")) {
            view->run_script("0");
            app.views.address_spare = SpareTab{id, std::move(view)};
        }
    }
}

bool take_spare_tab(App& app, Tab& tab) {
    if (!app.views.spare || !app.views.spare->view) return false;
    SpareTab spare = std::move(*app.views.spare);
    app.views.spare.reset();
    tab.id = spare.id;
    tab.url = newtab_url();
    tab.title = spare.view->title();
    tab.loading = spare.view->is_loading();
    // Its page may have loaded already: the agent's wait for it is then over at once.
    if (!tab.loading) tab.finished_load = spare.view->load_id();
    app.views.put(tab.id, std::move(spare.view));
    schedule_spare_tab(app, kSpareAfterHandOver);
    return true;
}

bool take_address_spare(App& app, Tab& tab, const std::string& url) {
    if (!app.views.address_spare || !app.views.address_spare->view) return false;
    SpareTab spare = std::move(*app.views.address_spare);
    app.views.address_spare.reset();
    tab.id = spare.id;
    tab.url = url;
    tab.loading = true;
    spare.view->load_url(url);
    app.views.put(tab.id, std::move(spare.view));
    schedule_spare_tab(app, kSpareAfterHandOver);
    return true;
}

void want_address_spare(App& app) {
    app.views.address_spare_wanted = true;
    schedule_spare_tab(app, kSpareAfterHandOver);
}

void set_tab_fullscreen(App& app, bool on, uint64_t tab_id) {
    if (on) {
        app.fullscreen_tab = tab_id;
    } else {
        app.fullscreen_tab.reset();
    }
    // The window compares with the state last asked for: its reported state lags behind, so
    // an "off" right after an "on" must reach it.
    if (app.chrome.main_window) app.chrome.main_window->set_fullscreen(on);
    sync_webviews(app);
}

void show_overlay(App& app) {
    hide_menu(app, true);
    app.overlay_shown = true;
    sync_webviews(app);
}

}  // namespace tirvo
