// The extension host's tabs, windows, action and commands: the shell's tab list and the calls
// on it, the button's state and clicks, and the extensions' pressed shortcuts.

#include "platform/gtk/extension_host/extension_host_internal.h"

#include "extension_host/action_api.h"
#include "extension_host/commands_api.h"
#include "extension_host/message_bounds.h"
#include "extension_host/tabs_api.h"
#include "extension_host/windows_api.h"

#include <unordered_set>

namespace tirvo::platform::gtk {

// Answers the extensions' calls on tabs, windows, commands and the action button, and brings them
// the shell's tab changes, button clicks and pressed shortcuts. tabs_ is the list last given to
// tabs_changed, and lookups are answered from it; calls that change tabs go to browser_ and leave
// tabs_ alone. Such calls end later, so their callbacks share a PendingAnswer. The button's state
// reaches the browser through show_action, which has to follow a change of the action or of the
// active tab.
void GtkExtensionHost::handle_action(Call& c) {
    auto value = exthost::action_call(*c.ext.action, std::string_view(c.op).substr(7), c.args);
    if (!value) return c.answer(error_answer(value.error()));
    show_action(c.ext);
    c.answer({{"value", *value}});
}

void GtkExtensionHost::handle_windows(Call& c) {
    // Drops the eight characters of "windows."; the answer is worked out from tabs_ without asking
    // the browser.
    auto value = exthost::windows_call(std::string_view(c.op).substr(8), c.args, tabs_);
    c.answer(value ? Json{{"value", *value}} : error_answer(value.error()));
}

void GtkExtensionHost::handle_commands(Call& c) {
    c.answer({{"value", exthost::commands_json(c.ext.commands)}});
}

void GtkExtensionHost::tabs_changed(const std::vector<ExtensionTab>& tabs) {
    // Every change of a tab comes here with the whole list (thousands of tabs for some users):
    // with no extension loaded there is nobody to tell, and the closed tabs are found in one pass.
    if (extensions_.empty()) {
        // Still kept, since the calls of an extension loaded later are answered from this list.
        tabs_ = tabs;
        return;
    }
    // Compares the old list with the new one, so it has to run before tabs_ is replaced.
    const std::vector<Json> events = exthost::tab_events(tabs_, tabs);
    std::unordered_set<uint64_t> kept;
    kept.reserve(tabs.size());
    for (const auto& t : tabs) kept.insert(t.id);
    for (const auto& before : tabs_) {
        // With tabs 1, 2 and 3 before and 1 and 3 now, only 2 gets past this line, and each
        // extension drops what its action held for it.
        if (kept.count(before.id)) continue;
        for (auto& [id, ext] : extensions_) ext->action->forget_tab(before.id);
    }
    // Replaced before the broadcasts and show_action, which finds the active tab through tabs_.
    tabs_ = tabs;
    // Tab events reach extension pages and backgrounds, never content scripts.
    for (const Json& item : events) {
        for (const auto& [id, ext] : extensions_) broadcast(*ext, item, false);
    }
    // The buttons show the values of the tab that is shown now.
    for (auto& [id, ext] : extensions_) show_action(*ext);
}

uint64_t GtkExtensionHost::active_tab_id() const {
    return exthost::active_tab_id(tabs_);
}

// Works out the button for the active tab and tells the browser only if it differs from what was
// last recorded in ext.shown, so calling it often is cheap for the shell.
void GtkExtensionHost::show_action(Extension& ext) {
    const exthost::ActionShown now = ext.action->shown(active_tab_id());
    if (ext.shown == now) return;
    ext.shown = now;
    if (!browser_) return;
    browser_->badge_changed(ext.id, {now.text, now.color, now.text_color, now.title, now.icon,
                                     now.enabled});
}

// Decides what a click on the button does and leaves the opening of a popup to the caller. An
// engine_id that is not loaded gives the default result.
ExtensionProfile::ActionClick GtkExtensionHost::action_clicked(const std::string& engine_id,
                                                              uint64_t tab_id) {
    auto it = extensions_.find(engine_id);
    if (it == extensions_.end()) return {};
    Extension& ext = *it->second;
    using Kind = exthost::ActionClickOutcome::Kind;
    // Uses the values of the clicked tab, which need not be the active one.
    exthost::ActionClickOutcome click = exthost::action_click(ext.action->shown(tab_id), tab_id, tabs_);
    if (click.kind == Kind::Disabled) return {ActionClick::Kind::Disabled, ""};
    // The grant is recorded before the popup is returned or the event sent, so the extension
    // already has it when it reacts.
    if (click.grant) ext.granted_tabs.insert(tab_id);
    if (click.kind == Kind::Popup) return {ActionClick::Kind::Popup, click.popup};
    broadcast(ext, click.event, false);
    return {ActionClick::Kind::Handled, ""};
}

ExtensionProfile::CommandPress GtkExtensionHost::command_pressed(const std::string& key,
                                                                 uint64_t tab_id) {
    const auto shortcut = exthost::extension_shortcut(key);
    // A key that is no extension shortcut gives the same default result as a shortcut that no
    // extension has.
    if (!shortcut) return {};
    // The first extension that has the shortcut gets it, as in Chrome, where a later one
    // cannot take an assigned shortcut.
    for (auto& [id, ext] : extensions_) {
        const exthost::Command* c = exthost::command_for(ext->commands, *shortcut);
        if (!c) continue;
        // This command sends no event: the caller gets the extension's id and runs its action. For
        // other commands the id is empty, because the event has already been sent.
        if (c->name == "_execute_action") return {true, id};
        broadcast(*ext, exthost::command_event(*c, exthost::tab_json_of(tabs_, tab_id)), false);
        return {true, ""};
    }
    return {};
}

// Finds the tab by its wrapper's address; null for a view without a wrapper or one that is not in
// the list. The result points into tabs_ and is valid only until tabs_changed replaces the list.
const ExtensionTab* GtkExtensionHost::tab_of_view(WebKitWebView* view) const {
    const WebView* wrapper = GtkWebView::from(view);
    if (!wrapper) return nullptr;
    for (const auto& t : tabs_) {
        if (t.view == wrapper) return &t;
    }
    return nullptr;
}

// The reverse of tab_of_view, which it calls for each view, so its cost grows with views times
// tabs. A tab that has no view in views_ gives null.
WebKitWebView* GtkExtensionHost::view_of_tab(uint64_t id) const {
    for (const auto& [view, manager] : views_) {
        const ExtensionTab* tab = tab_of_view(view);
        if (tab && tab->id == id) return view;
    }
    return nullptr;
}

void GtkExtensionHost::handle_tabs(Call& c) {
    Extension& ext = c.ext;
    const Json& args = c.args;
    WebKitScriptMessageReply* reply = c.reply;
    JSCContext* js = c.js;
    auto answer = [&](const Json& a) { reply_with(reply, js, a); };
    using Kind = exthost::TabsRequest::Kind;
    // The request is told whether there is a browser, because the kinds further down use browser_
    // without a check of their own.
    exthost::TabsRequest request = exthost::tabs_request(c.op, args, tabs_, ext.id, browser_ != nullptr);
    if (request.kind == Kind::Answer) {
        return answer(request.answer ? Json{{"value", *request.answer}}
                                     : error_answer(request.answer.error()));
    }
    if (request.kind == Kind::SendMessage) {
        WebKitWebView* view = request.tab_id ? view_of_tab(*request.tab_id) : nullptr;
        if (!view) return answer(error_answer(kNoReceiver));
        std::vector<Listener*> targets;
        for (auto& l : runtime_->listeners()) {
            // Only this extension's content listeners in the tab's own view are addressed, and
            // only those that have a context.
            if (l->ext_id == ext.id && l->content && l->view == view && !l->context.empty())
                targets.push_back(l.get());
        }
        // A call without a message is delivered with null in its place.
        const Json* payload = json_member(args, "message");
        const Json item = {{"type", "message"},
                           {"mid", ++runtime_->serial()},
                           {"message", payload ? *payload : Json()},
                           {"sender", {{"id", ext.id}, {"origin", origin_of(ext.id)}}}};
        return start_exchange(ext, item, reply, js, targets, true);
    }
    if (request.kind == Kind::Move) return move_tabs(request, reply, js);
    auto pending = std::make_shared<PendingAnswer>(reply, js);
    auto tab_done = [pending](Result<ExtensionTab> tab) {
        if (!tab) return pending->send(error_answer(tab.error()));
        pending->send({{"value", exthost::tab_json(*tab)}});
    };
    // For calls whose success has no value to return: the extension gets null.
    auto done = [pending](Result<void> r) {
        pending->send(r ? Json{{"value", nullptr}} : error_answer(r.error()));
    };
    switch (request.kind) {
        case Kind::Reload:
            // A reload is an update that does not ask to activate the tab. The tab it returns is
            // dropped, so that the answer is null and not a tab.
            return browser_->update_tab(*request.tab_id, request.url, false,
                                        [done](Result<ExtensionTab> tab) {
                                            done(tab ? Result<void>() : make_error(tab.error()));
                                        });
        case Kind::Create:
            return browser_->create_tab(*request.url, request.active, std::move(tab_done));
        case Kind::Update:
            return browser_->update_tab(*request.tab_id, request.url, request.active,
                                        std::move(tab_done));
        default:
            // Whatever has no case above ends as a removal, so a new kind needs its own case.
            return browser_->remove_tabs(request.ids, std::move(done));
    }
}

// Answers the caller first and then tells all extensions about the moves.
void GtkExtensionHost::move_tabs(const exthost::TabsRequest& request,
                                 WebKitScriptMessageReply* reply, JSCContext* js) {
    auto pending = std::make_shared<PendingAnswer>(reply, js);
    browser_->move_tabs(
        request.ids, request.index,
        [this, alive = std::weak_ptr<bool>(alive_), pending,
         one = request.one](Result<std::vector<ExtensionBrowser::MovedTab>> moved) {
            if (!moved) return pending->send(error_answer(moved.error()));
            Json tabs = Json::array();
            for (const auto& m : *moved) tabs.push_back(exthost::tab_json(m.tab));
            // A call for one tab gets the tab itself, one for several gets an array. If nothing
            // was moved, both get an empty array.
            pending->send({{"value", one && !tabs.empty() ? tabs[0] : tabs}});
            // The answer above does not need the host, but the broadcasts below read extensions_,
            // so they stop here if it is gone.
            if (auto a = alive.lock(); !a || !*a) return;
            // Each tab that changed its place, in the order of the moves.
            for (const auto& m : *moved) {
                // A tab moved from 2 to 2 is part of the answer but causes no event.
                if (m.from == m.to) continue;
                const Json item = exthost::tab_moved_event(m.tab.id, m.from, m.to);
                for (const auto& [id, e] : extensions_) broadcast(*e, item, false);
            }
        });
}

}  // namespace tirvo::platform::gtk
