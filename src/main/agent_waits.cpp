// The agent's calls that wait on tabs: the loads they wait for, the page scripts and captures
// they run, and the tab events (loads, titles, dialogs, process ends, closes) that answer them.

#include "main/agent_waits.h"

#include "main/agent_tools.h"
#include "main/downloads.h"
#include "main/page_calls.h"
#include "main/popup.h"
#include "main/tabs.h"
#include "main/ui_commands.h"
#include "main/webviews.h"
#include "mcp/capture.h"
#include "mcp/page_scripts.h"
#include "util/text.h"
#include "util/url.h"
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tirvo {

namespace {

std::string shown_url(const std::string& url) {
    return is_newtab_url(url) ? "" : url;
}

constexpr const char* kCrashed =
    "Die Seite ist abgestürzt – mit browser_navigate oder neu laden erneut öffnen";
constexpr const char* kUnresponsive =
    "Die Seite reagiert nicht – mit browser_navigate oder neu laden neu starten";
// How long a click or a submit waits for the load it began to finish; after that it answers
// that the page still loads.
constexpr std::chrono::milliseconds kActionLoadWait{10000};
// How long a navigation that the engine decided on may take to begin its load; one in a frame
// begins none of the page's.
constexpr std::chrono::milliseconds kActionStartWait{1000};
constexpr const char* kStillLoadingText =
    "Die Seite lädt nach 10 s noch – mit browser_get_text später prüfen.";
// A tool's own script or a capture that has not answered in this time meets a page whose process
// is stuck in a script: the engine itself only notices that on the user's input.
constexpr std::chrono::milliseconds kPageAnswerLimit{15000};
// How long browser_run_js awaits the Promise that the agent's code gives (or code that runs that
// long); the catalogue tells the agent so.
constexpr std::chrono::milliseconds kPromiseWait{10000};
constexpr const char* kPromiseWaitText =
    "Zeitüberschreitung (10 s) – das Promise hat sich nicht erfüllt oder das Skript läuft noch.";
// How long a finished load's answer waits for a title that the engine reports after the finish.
// The answer comes as soon as the title does; only a page without any title waits this long. A
// busy machine was seen to deliver the title more than 250 ms after the finish.
constexpr std::chrono::milliseconds kTitleWait{1000};

// How much of a dialog's message an answer repeats: the page chooses the message, and it may be
// any length.
constexpr size_t kDialogMessageBytes = 300;

// How long the note before an answer may grow with the dialogs it names.
constexpr size_t kNoteBytes = 4 * kDialogMessageBytes;

std::string dialog_text(const std::string& message) {
    return "Die Seite zeigt einen Dialog: „" + message + "“";
}

std::string cut_message(const std::string& message) {
    const std::string valid = to_valid_utf8_lossy(message);
    if (valid.size() <= kDialogMessageBytes) return valid;
    size_t end = kDialogMessageBytes;
    // Never inside a character: back to the start of the one that is cut.
    while (end > 0 && (static_cast<unsigned char>(valid[end]) & 0xC0) == 0x80) --end;
    return valid.substr(0, end) + "…";
}

}  // namespace

Tab* tab_with_id(App& app, uint64_t id) {
    auto pos = find_tab(app, id);
    return pos ? &app.workspaces[pos->first].tabs[pos->second] : nullptr;
}

// A tool that leaves or closes the page first closes the dialog that holds it, as the user
// would; its answer begins with what it closed. Without, the page would stay blocked, and with
// it the tab, until someone answers the dialog by hand.
std::string dismiss_dialog(App& app, Tab* tab) {
    if (!tab || !tab->dialog) return {};
    std::string note = "Dialog „" + *tab->dialog + "“ geschlossen. ";
    if (auto* view = app.views.of(tab->id)) view->dismiss_dialog();
    tab->dialog.reset();
    return note;
}

namespace {

// Why nothing can be done in the tab's page now; none when it can.
std::optional<std::string> tab_blocked(const Tab& tab) {
    if (tab.dialog) return dialog_text(*tab.dialog);
    switch (tab.process) {
        case TabProcessState::Ended:
            return kCrashed;
        case TabProcessState::Unresponsive:
            return kUnresponsive;
        case TabProcessState::Running:
            break;
    }
    return std::nullopt;
}

}  // namespace

// Registers a waiter for the load the tool has just asked the tab's view for: the load with
// the view's newest number, or a later one.
void wait_for_tab_load(App& app, const Tab& tab, LoadWaiter waiter) {
    waiter.tab_id = tab.id;
    platform::WebView* view = app.views.of(tab.id);
    const uint64_t asked = view ? view->load_id() : 0;
    waiter.after_load = asked > 0 ? asked - 1 : 0;
    app.agent.load_waiters.push_back(std::move(waiter));
    // A view that arrived with its page loaded (the spare new-tab view) has nothing to wait for.
    if (view && !tab.loading && asked > 0 && tab.finished_load >= asked) {
        on_tab_loaded(app, tab.id, tab.finished_load);
    }
}

void wait_for_load(App& app, ToolReplySender reply, const char* no_tab_text, std::string note) {
    if (Tab* tab = active_tab(app)) {
        LoadWaiter waiter;
        waiter.reply = std::move(reply);
        waiter.note = std::move(note);
        waiter.leaves_page = true;
        waiter.same_document = true;
        wait_for_tab_load(app, *tab, std::move(waiter));
    } else {
        reply.send(ToolReply::failure(no_tab_text));
    }
}

namespace {

// Keeps a handle of a running page script's or capture's reply, for a dialog or a crash that
// must answer it before its completion comes.
void track_reply(App& app, uint64_t tab_id, const std::shared_ptr<PendingReply>& pending) {
    std::erase_if(app.agent.tab_replies, [](const auto& entry) { return entry.second.expired(); });
    app.agent.tab_replies.emplace_back(tab_id, pending);
}

void fail_tab_calls(App& app, uint64_t tab_id, const std::string& text);

// Watches a tool's own script or capture by a token that its completion holds: while the token
// lives after the time limit, the page has not answered, and the tab counts as unresponsive
// (every call on it is answered) until its page answers again.
std::shared_ptr<char> watch_page_answer(App& app, uint64_t tab_id) {
    auto token = std::make_shared<char>(0);
    std::weak_ptr<char> weak = token;
    app.platform->loop().call_later(kPageAnswerLimit, [proxy = app.proxy.clone(), tab_id, weak] {
        proxy.post(AgentStep{[tab_id, weak](App& a) {
            if (weak.expired()) return;
            Tab* tab = tab_with_id(a, tab_id);
            if (!tab || tab->process != TabProcessState::Running) return;
            tab->process = TabProcessState::Unresponsive;
            tab->marked_unresponsive = true;
            fail_tab_calls(a, tab_id, kUnresponsive);
        }});
    });
    return token;
}

// A page answered after all: a tab marked unresponsive for want of an answer runs again.
void page_answered(const EventProxy& proxy, uint64_t tab_id) {
    proxy.post(AgentStep{[tab_id](App& a) {
        Tab* tab = tab_with_id(a, tab_id);
        if (tab && tab->marked_unresponsive && tab->process == TabProcessState::Unresponsive) {
            tab->process = TabProcessState::Running;
        }
        if (tab) tab->marked_unresponsive = false;
    }});
}

// Answers every call that waits on the tab, or whose script or capture runs in it, with a
// failure.
void fail_tab_replies(App& app, uint64_t tab_id, const std::string& text);

void fail_tab_calls(App& app, uint64_t tab_id, const std::string& text) {
    auto [mine, others] = split_load_waiters(std::move(app.agent.load_waiters), tab_id);
    app.agent.load_waiters = std::move(others);
    for (LoadWaiter& w : mine) w.reply.send(ToolReply::failure(text));
    fail_tab_replies(app, tab_id, text);
}

// Answers every call whose script or capture runs in the tab with a failure.
void fail_tab_replies(App& app, uint64_t tab_id, const std::string& text) {
    std::vector<std::pair<uint64_t, std::weak_ptr<PendingReply>>> kept;
    for (auto& [id, weak] : app.agent.tab_replies) {
        auto pending = weak.lock();
        if (!pending) continue;
        if (id == tab_id) {
            pending->send(ToolReply::failure(text));
        } else {
            kept.emplace_back(id, std::move(weak));
        }
    }
    app.agent.tab_replies = std::move(kept);
}

// What the view had begun when an action's script started: its newest load and the number of
// navigations the engine had decided on.
struct ActionStart {
    uint64_t load = 0;
    uint64_t navigations = 0;
};

// The answer of an action whose load still runs when the wait for it ends: the agent learns
// that the click happened and that the page is not there yet.
std::string still_loading(const std::string& text) {
    std::optional<Json> v = parse_json(text);
    if (v && v->is_object()) {
        (*v)["loading"] = kStillLoadingText;
        return to_compact_json(*v);
    }
    return text + " – " + kStillLoadingText;
}

// Ends the wait of an action for its load, when it still waits: with the still-loading
// answer when a load runs, else with the action's own answer (the navigation that the engine
// decided on never began a load of the page: one in a frame, or one that was dropped).
void end_action_wait(App& app, uint64_t tab_id, uint64_t serial, bool only_unstarted) {
    auto it = std::find_if(app.agent.load_waiters.begin(), app.agent.load_waiters.end(),
                           [&](const LoadWaiter& w) { return w.serial == serial; });
    if (it == app.agent.load_waiters.end()) return;
    platform::WebView* view = tab_with_id(app, tab_id) ? app.views.of(tab_id) : nullptr;
    const bool started = view && view->load_id() > it->after_load;
    if (only_unstarted && started) return;
    LoadWaiter waiter = std::move(*it);
    app.agent.load_waiters.erase(it);
    waiter.reply.send(ToolReply::text(started ? still_loading(waiter.text) : waiter.text));
}

// After a click or a submit, on the script's answer. When the engine decided on a navigation
// or began a load since the script started, the answer waits for that load to finish (at most
// kActionLoadWait), so that the agent's next call reads the new page. When it did neither, the
// page first runs the tasks it had scheduled (a form's submission, a location change in a
// handler), whose navigations the engine then has decided on; after that the answer comes at
// once.
void answer_after_action(App& app, uint64_t tab_id, ActionStart before,
                         const std::shared_ptr<PendingReply>& pending, const ToolReply& answer,
                         bool last_look) {
    Tab* tab = tab_with_id(app, tab_id);
    if (!answer.ok() || !tab || !app.views.of(tab->id) || tab_blocked(*tab)) {
        pending->send(answer);
        return;
    }
    platform::WebView& view = *app.views.of(tab->id);
    const uint64_t newest = view.load_id();
    const bool decided = view.navigations_started() > before.navigations;
    if (newest > before.load && tab->finished_load >= newest) {
        pending->send(answer);
        return;
    }
    if (newest > before.load || decided) {
        LoadWaiter waiter;
        waiter.tab_id = tab_id;
        waiter.reply = pending->take();
        waiter.after_load = std::max(before.load, tab->finished_load);
        // A link to a place in the same document changes only the URL.
        waiter.same_document = true;
        waiter.text = answer.items().empty() ? "" : answer.items()[0].value("text", "");
        waiter.serial = ++app.agent.last_waiter_serial;
        if (!waiter.reply) return;
        const uint64_t serial = waiter.serial;
        app.agent.load_waiters.push_back(std::move(waiter));
        auto& loop = app.platform->loop();
        loop.call_later(kActionLoadWait, [proxy = app.proxy.clone(), tab_id, serial] {
            proxy.post(AgentStep{[=](App& a) { end_action_wait(a, tab_id, serial, false); }});
        });
        if (newest == before.load) {
            loop.call_later(kActionStartWait, [proxy = app.proxy.clone(), tab_id, serial] {
                proxy.post(AgentStep{[=](App& a) { end_action_wait(a, tab_id, serial, true); }});
            });
        }
        return;
    }
    if (last_look) {
        pending->send(answer);
        return;
    }
    view.after_page_tasks([proxy = app.proxy.clone(), tab_id, before, pending, answer] {
        proxy.post(AgentStep{
            [=](App& a) { answer_after_action(a, tab_id, before, pending, answer, true); }});
    });
    // A page that the click set busy (a handler that loops) answers late or never; the click
    // has happened, and says so. Once answered, this sends nothing.
    app.platform->loop().call_later(kActionStartWait, [proxy = app.proxy.clone(), pending, answer] {
        proxy.post(AgentStep{[=](App&) { pending->send(answer); }});
    });
}

}  // namespace

void run_tool_script(App& app, std::optional<uint64_t> target, const std::string& script,
                     ToolReplySender reply, ScriptMode mode, ScriptKind kind) {
    if (!target) {
        reply.send(ToolReply::failure("Kein Tab offen"));
        return;
    }
    Tab* tab = tab_with_id(app, *target);
    if (!tab || !app.views.of(tab->id)) {
        reply.send(ToolReply::failure("Tab " + std::to_string(*target) +
                                      " gibt es nicht oder er ist noch nicht geladen – erst "
                                      "browser_select_tab aufrufen."));
        return;
    }
    if (auto blocked = tab_blocked(*tab)) {
        reply.send(ToolReply::failure(*blocked));
        return;
    }
    platform::WebView& view = *app.views.of(tab->id);
    // The view's completion may never run (the tab is closed meanwhile); the agent then hears
    // that at once.
    auto pending = std::make_shared<PendingReply>(
        std::move(reply), "Skript abgebrochen – der Tab wurde geschlossen oder neu geladen.");
    track_reply(app, tab->id, pending);
    switch (kind) {
        // The tools' own scripts run apart from the page's scripts, so that a page cannot
        // replace what they call and forge their results. Only the agent's own code runs among
        // the page's scripts: reaching them is its purpose.
        case ScriptKind::BuiltIn: {
            view.evaluate_isolated_script(
                script, [pending, mode, tab_id = tab->id, proxy = app.proxy.clone(),
                         token = watch_page_answer(app, tab->id)](Result<std::string> result) {
                    pending->send(shape_script_result(mode, result));
                    page_answered(proxy, tab_id);
                });
            break;
        }
        case ScriptKind::AgentCode: {
            view.evaluate_user_script(script, [pending, mode](Result<std::string> result) {
                pending->send(shape_script_result(mode, result));
            });
            // A Promise is awaited only so long; the first of the two answers counts. The
            // timer holds the reply only weakly, so that an answered call leaves nothing behind.
            std::weak_ptr<PendingReply> weak = pending;
            app.platform->loop().call_later(kPromiseWait, [proxy = app.proxy.clone(), weak] {
                proxy.post(AgentStep{[weak](App&) {
                    if (auto open = weak.lock()) open->send(ToolReply::failure(kPromiseWaitText));
                }});
            });
            break;
        }
        case ScriptKind::Action: {
            const uint64_t tab_id = tab->id;
            const ActionStart before{view.load_id(), view.navigations_started()};
            // The completion comes from inside the engine; what follows it needs the App, so
            // it goes through the loop.
            view.evaluate_isolated_script(
                script, [pending, mode, tab_id, before, proxy = app.proxy.clone(),
                         token = watch_page_answer(app, tab_id)](Result<std::string> result) {
                    ToolReply answer = shape_script_result(mode, result);
                    page_answered(proxy, tab_id);
                    proxy.post(AgentStep{[=](App& a) {
                        answer_after_action(a, tab_id, before, pending, answer, false);
                    }});
                });
            break;
        }
    }
}

void capture_tab(App& app, Tab& tab, ToolReplySender reply) {
    if (auto blocked = tab_blocked(tab)) {
        reply.send(ToolReply::failure(*blocked));
        return;
    }
    auto pending = std::make_shared<PendingReply>(
        std::move(reply), "Aufnahme abgebrochen – der Tab wurde geschlossen.");
    track_reply(app, tab.id, pending);
    app.views.of(tab.id)->capture_png(
        [pending, tab_id = tab.id, proxy = app.proxy.clone(),
         token = watch_page_answer(app, tab.id)](Result<std::vector<uint8_t>> png) {
            pending->send(shape_capture(png));
            page_answered(proxy, tab_id);
        });
}

Json agent_tab_list(const App& app, size_t index, const Workspace& workspace) {
    Json tabs = Json::array();
    for (size_t i = 0; i < workspace.tabs.size(); ++i) {
        const Tab& tab = workspace.tabs[i];
        Json t = Json::object();
        t["active"] = index == app.active_workspace && i == workspace.active;
        // A tab whose process has ended shows no page until it loads again.
        t["loaded"] = app.views.of(tab.id) != nullptr && tab.process != TabProcessState::Ended;
        t["tab_id"] = tab.id;
        t["title"] = tab.title;
        t["url"] = shown_url(tab.url);
        tabs.push_back(std::move(t));
    }
    return tabs;
}

Json agent_workspace_list(const App& app) {
    Json list = Json::array();
    for (size_t i = 0; i < app.workspaces.size(); ++i) {
        Json w = Json::object();
        w["active"] = i == app.active_workspace;
        w["name"] = app.workspaces[i].name;
        w["tabs"] = agent_tab_list(app, i, app.workspaces[i]);
        w["workspace"] = i;
        list.push_back(std::move(w));
    }
    return list;
}

std::pair<std::vector<LoadWaiter>, std::vector<LoadWaiter>> split_load_waiters(
    std::vector<LoadWaiter> waiters, uint64_t tab_id) {
    std::vector<LoadWaiter> mine, others;
    for (LoadWaiter& w : waiters) (w.tab_id == tab_id ? mine : others).push_back(std::move(w));
    return {std::move(mine), std::move(others)};
}

namespace {

// Answers the waiters of the tab that the event satisfies; the others wait on. The title is the
// engine's unless the page's own document named it.
void answer_waiters(App& app, uint64_t tab_id, const std::function<bool(const LoadWaiter&)>& done,
                    const std::optional<std::string>& page_title = std::nullopt) {
    std::vector<LoadWaiter> answered, waiting;
    for (LoadWaiter& w : app.agent.load_waiters) {
        (w.tab_id == tab_id && done(w) ? answered : waiting).push_back(std::move(w));
    }
    app.agent.load_waiters = std::move(waiting);
    if (answered.empty()) return;
    std::string loaded = "Geladen";
    if (Tab* tab = tab_with_id(app, tab_id)) {
        // The title event of the page may still be on its way: the engine knows it already.
        platform::WebView* view = app.views.of(tab->id);
        std::string title = view ? view->title() : tab->title;
        if (title.empty() && page_title) title = *page_title;
        loaded =
            "Geladen (Tab " + std::to_string(tab_id) + "): " + title + " – " + shown_url(tab->url);
    }
    for (LoadWaiter& w : answered) {
        if (w.then) {
            w.then(std::move(w.reply));
        } else {
            w.reply.send(ToolReply::text(w.note + (w.text.empty() ? loaded : w.text)));
        }
    }
}

}  // namespace

void on_tab_loaded(App& app, uint64_t tab_id, uint64_t load_id) {
    // The engine may report a page's title only after the load's finish. An answer that would
    // name the page waits for it, briefly.
    Tab* tab = tab_with_id(app, tab_id);
    platform::WebView* view = tab ? app.views.of(tab->id) : nullptr;
    if (view && view->title().empty()) {
        bool deferred = false;
        for (LoadWaiter& w : app.agent.load_waiters) {
            if (w.tab_id != tab_id || load_id <= w.after_load || w.awaiting_title) continue;
            if (!w.text.empty() || w.then) continue;
            w.awaiting_title = true;
            deferred = true;
        }
        if (deferred) {
            // The engine reports a title often only after the finish, and later still on a busy
            // machine; the document has it already. The wait ends with whichever comes first.
            // The title answers only waiters of this load: a later load's waiter may wait by then.
            view->evaluate_isolated_script(
                "document.title",
                [proxy = app.proxy.clone(), tab_id, load_id](Result<std::string> r) {
                    auto value = r ? parse_json(*r) : std::nullopt;
                    if (!value || !value->is_string()) return;
                    proxy.post(AgentStep{[=, title = value->get<std::string>()](App& a) {
                        answer_waiters(
                            a, tab_id,
                            [load_id](const LoadWaiter& w) {
                                return w.awaiting_title && load_id > w.after_load;
                            },
                            title);
                    }});
                });
            // The end of the wait answers only this load's waiters too: by then a later load's
            // waiter may wait for its own title, which the engine has not reported yet.
            app.platform->loop().call_later(
                kTitleWait, [proxy = app.proxy.clone(), tab_id, load_id] {
                    proxy.post(AgentStep{[tab_id, load_id](App& a) {
                        answer_waiters(a, tab_id, [load_id](const LoadWaiter& w) {
                            return w.awaiting_title && load_id > w.after_load;
                        });
                    }});
                });
        }
    }
    answer_waiters(app, tab_id, [load_id](const LoadWaiter& w) {
        return load_id > w.after_load && !w.awaiting_title;
    });
}

void on_tab_title(App& app, uint64_t tab_id) {
    answer_waiters(app, tab_id, [](const LoadWaiter& w) { return w.awaiting_title; });
}

void on_tab_same_document(App& app, uint64_t tab_id) {
    answer_waiters(app, tab_id, [](const LoadWaiter& w) { return w.same_document; });
}

void on_tab_dialog(App& app, uint64_t tab_id, bool open, const std::string& message) {
    Tab* tab = tab_with_id(app, tab_id);
    if (!tab) return;
    if (!open) {
        tab->dialog.reset();
        return;
    }
    tab->dialog = cut_message(message);
    // A navigation of the agent's that waits is what the page must give way to: the question
    // whether to leave, or a dialog of the page being left or of the page arriving, would hold
    // it until its time runs out. The dialog is closed, and the answer says so.
    bool leaving = false;
    for (LoadWaiter& w : app.agent.load_waiters) {
        if (w.tab_id != tab_id || !w.leaves_page) continue;
        leaving = true;
        // A page may raise one dialog after the other: the answer names the first few.
        if (w.note.size() < kNoteBytes) w.note += "Dialog „" + *tab->dialog + "“ geschlossen. ";
    }
    if (leaving) {
        const std::string text = dialog_text(*tab->dialog);
        std::vector<LoadWaiter> rest;
        for (LoadWaiter& w : app.agent.load_waiters) {
            if (w.tab_id == tab_id && !w.leaves_page) {
                w.reply.send(ToolReply::failure(text));
            } else {
                rest.push_back(std::move(w));
            }
        }
        app.agent.load_waiters = std::move(rest);
        // Scripts and captures that ran in the page were held by the dialog all the same.
        fail_tab_replies(app, tab_id, text);
        dismiss_dialog(app, tab);
        return;
    }
    fail_tab_calls(app, tab_id, dialog_text(*tab->dialog));
}

void on_tab_process(App& app, uint64_t tab_id, platform::WebProcessState state) {
    Tab* tab = tab_with_id(app, tab_id);
    if (!tab) return;
    switch (state) {
        case platform::WebProcessState::Ended:
            tab->process = TabProcessState::Ended;
            tab->loading = false;
            tab->dialog.reset();
            fail_tab_calls(app, tab_id, kCrashed);
            break;
        case platform::WebProcessState::Unresponsive:
            if (tab->process != TabProcessState::Running) break;
            tab->process = TabProcessState::Unresponsive;
            fail_tab_calls(app, tab_id, kUnresponsive);
            break;
        case platform::WebProcessState::Responsive:
            if (tab->process == TabProcessState::Unresponsive) {
                tab->process = TabProcessState::Running;
            }
            break;
    }
}

void on_tab_closed(App& app, uint64_t tab_id) {
    auto [mine, others] = split_load_waiters(std::move(app.agent.load_waiters), tab_id);
    app.agent.load_waiters = std::move(others);
    for (LoadWaiter& w : mine) {
        w.reply.send(ToolReply::failure("Tab " + std::to_string(tab_id) +
                                        " wurde geschlossen, bevor er fertig geladen war"));
    }
}

}  // namespace tirvo
