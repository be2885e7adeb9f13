#include "main/extension_tabs.h"

#include "main/page_calls.h"
#include "main/session.h"
#include "main/tabs.h"
#include "main/ui_state.h"
#include "main/webviews.h"
#include "util/url.h"

#include <utility>

namespace tirvo {

namespace {

std::string no_tab(uint64_t id) {
    return "Es gibt keinen Tab mit der Id " + std::to_string(id) + ".";
}

Result<platform::ExtensionTab> tab_answer(const App& app, uint64_t id) {
    for (const auto& t : extension_tab_list(app)) {
        if (t.id == id) return t;
    }
    return make_error(no_tab(id));
}

void open_tab(App& app, const std::string& url, bool active,
              const platform::ExtensionBrowser::TabDone& done) {
    const Tab* shown = active_tab(app);
    const uint64_t before = shown ? shown->id : 0;
    new_tab(app, url.empty() ? newtab_url() : url, false);
    // The new tab is the shown one now.
    const Tab* created = active_tab(app);
    if (!created) return done(make_error("Der Tab konnte nicht geöffnet werden."));
    const uint64_t id = created->id;
    if (!active && before) select_tab(app, before);
    done(tab_answer(app, id));
}

void change_tab(App& app, uint64_t id, const std::optional<std::string>& url, bool active,
                const platform::ExtensionBrowser::TabDone& done) {
    auto pos = find_tab(app, id);
    if (!pos) return done(make_error(no_tab(id)));
    if (url) {
        Tab& tab = app.workspaces[pos->first].tabs[pos->second];
        tab.url = *url;
        tab.loading = true;
        if (auto* view = app.views.of(tab.id)) {
            if (tab.process == TabProcessState::Unresponsive) view->end_web_process();
            view->load_url(*url);
        }
        sync_webviews(app);
        push_tabs(app);
        save_session(app, true);
    }
    if (active) select_tab(app, id);
    done(tab_answer(app, id));
}

}  // namespace

ShellExtensionBrowser::ShellExtensionBrowser(EventProxy proxy, platform::ExtensionProfile* profile)
    : proxy_(std::move(proxy)), profile_(profile) {
    if (profile_) profile_->set_browser(this);
}

ShellExtensionBrowser::~ShellExtensionBrowser() {
    if (profile_) profile_->set_browser(nullptr);
}

// Each call runs as an event of its own: the engine calls in from its own callbacks, where the
// views of the tabs must not be built or destroyed. A call whose event the ended loop refuses
// is dropped with its callback, which the profile takes as no answer.
void ShellExtensionBrowser::create_tab(const std::string& url, bool active, TabDone done) {
    proxy_.post(AgentStep{
        [url, active, done = std::move(done)](App& app) { open_tab(app, url, active, done); }});
}

void ShellExtensionBrowser::update_tab(uint64_t id, const std::optional<std::string>& url,
                                       bool active, TabDone done) {
    proxy_.post(AgentStep{[id, url, active, done = std::move(done)](App& app) {
        change_tab(app, id, url, active, done);
    }});
}

void ShellExtensionBrowser::remove_tabs(const std::vector<uint64_t>& ids, RemoveDone done) {
    proxy_.post(AgentStep{[ids, done = std::move(done)](App& app) {
        for (uint64_t id : ids) {
            if (!find_tab(app, id)) return done(make_error(no_tab(id)));
        }
        for (uint64_t id : ids) close_tab(app, id);
        done(Result<void>());
    }});
}

void ShellExtensionBrowser::badge_changed(const std::string& engine_id,
                                          const platform::ExtensionBadge& badge) {
    proxy_.post(AgentStep{[engine_id, badge](App& app) {
        if (!app.extension_browser) return;
        app.extension_browser->set_badge(engine_id, badge);
        push_state(app);
    }});
}

// A storage write of an extension that failed is tried again by the host; the user hears of it
// as of every failed save, never as a log line alone.
void ShellExtensionBrowser::storage_failed(const std::string& area, const std::string& reason) {
    proxy_.post(AgentStep{[area, reason](App& app) {
        report_save_failure(app, "extension-storage " + area, reason);
    }});
}

void ShellExtensionBrowser::storage_saved(const std::string& area) {
    proxy_.post(AgentStep{
        [area](App& app) { report_save_success(app, "extension-storage " + area); }});
}

void ShellExtensionBrowser::set_badge(const std::string& engine_id,
                                      const platform::ExtensionBadge& badge) {
    badges_[engine_id] = badge;
}

void ShellExtensionBrowser::tell(const std::vector<platform::ExtensionTab>& tabs) {
    if (!profile_ || (told_once_ && tabs == told_)) return;
    told_ = tabs;
    told_once_ = true;
    profile_->tabs_changed(told_);
}

void ShellExtensionBrowser::move_tabs(const std::vector<uint64_t>& ids, int64_t index,
                                      MoveDone done) {
    proxy_.post(AgentStep{[ids, index, done = std::move(done)](App& app) {
        for (uint64_t id : ids) {
            if (!find_tab(app, id)) return done(make_error(no_tab(id)));
        }
        const std::vector<TabMove> moves = move_tabs_in_window(app, ids, index);
        const auto list = extension_tab_list(app);
        std::vector<MovedTab> out;
        for (const TabMove& m : moves) {
            for (const auto& t : list) {
                if (t.id == m.id) out.push_back({t, m.from, m.to});
            }
        }
        done(std::move(out));
    }});
}

std::vector<platform::ExtensionTab> extension_tab_list(const App& app) {
    std::vector<platform::ExtensionTab> out;
    for (size_t w = 0; w < app.workspaces.size(); ++w) {
        const Workspace& ws = app.workspaces[w];
        for (size_t t = 0; t < ws.tabs.size(); ++t) {
            const Tab& tab = ws.tabs[t];
            platform::ExtensionTab e;
            e.id = tab.id;
            e.index = out.size();
            e.active = w == app.active_workspace && t == ws.active;
            e.loading = tab.loading;
            e.url = tab.url;
            e.title = tab.title;
            e.view = app.views.of(tab.id);
            out.push_back(std::move(e));
        }
    }
    return out;
}

void update_extension_tabs(App& app) {
    if (!app.extension_browser) {
        platform::WebView* view = app.views.first_in(app);
        if (!view) return;
        auto profile = view->extension_profile();
        app.extension_browser = std::make_shared<ShellExtensionBrowser>(
            app.proxy.clone(), profile ? *profile : nullptr);
    }
    app.extension_browser->tell(extension_tab_list(app));
}

Json extension_badge_json(const App& app, const std::string& engine_id) {
    if (!app.extension_browser) return nullptr;
    const auto& badges = app.extension_browser->badges();
    auto it = badges.find(engine_id);
    if (it == badges.end() || it->second.text.empty()) return nullptr;
    return {{"text", it->second.text},
            {"color", it->second.color},
            {"textColor", it->second.text_color}};
}

Json extension_action_json(const App& app, const std::string& engine_id) {
    if (!app.extension_browser) return nullptr;
    const auto& badges = app.extension_browser->badges();
    auto it = badges.find(engine_id);
    if (it == badges.end()) return nullptr;
    return {{"title", it->second.title},
            {"icon", it->second.icon},
            {"enabled", it->second.enabled}};
}

}  // namespace tirvo
