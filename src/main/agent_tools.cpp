#include "main/agent_tools.h"

#include "main/page_calls.h"
#include "main/tabs.h"
#include "main/ui_commands.h"
#include "mcp/capture.h"
#include "mcp/page_scripts.h"
#include "util/url.h"

#include <memory>
#include <optional>
#include <string>

namespace tirvo {

namespace {

std::string pretty(const Json& v) {
    return v.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string shown_url(const std::string& url) {
    return is_newtab_url(url) ? "" : url;
}

std::optional<uint64_t> arg_uint(const Json& args, const char* key) {
    return json_unsigned(args, key);
}
std::optional<std::string> arg_text(const Json& args, const char* key) {
    return json_string(args, key);
}

// The tab the tools act on: tab_id when given, else the active tab of the active workspace.
std::optional<uint64_t> tool_target(const App& app, const Json& args) {
    if (auto id = arg_uint(args, "tab_id")) return id;
    if (app.active_workspace < app.workspaces.size()) {
        const Workspace& ws = app.workspaces[app.active_workspace];
        if (ws.active < ws.tabs.size()) return ws.tabs[ws.active].id;
    }
    return std::nullopt;
}

Tab* tab_with_id(App& app, uint64_t id) {
    auto pos = find_tab(app, id);
    return pos ? &app.workspaces[pos->first].tabs[pos->second] : nullptr;
}

void wait_for_load(App& app, ToolReplySender reply, const char* no_tab_text) {
    if (Tab* tab = active_tab(app)) {
        app.load_waiters.push_back(LoadWaiter{tab->id, std::move(reply)});
    } else {
        reply.send(ToolReply::failure(no_tab_text));
    }
}

void run_tool_script(App& app, std::optional<uint64_t> target, const std::string& script,
                     ToolReplySender reply, ScriptMode mode) {
    if (!target) {
        reply.send(ToolReply::failure("Kein Tab offen"));
        return;
    }
    Tab* tab = tab_with_id(app, *target);
    if (!tab || !tab->view) {
        reply.send(ToolReply::failure("Tab " + std::to_string(*target) +
                                      " gibt es nicht oder er ist noch nicht geladen – erst "
                                      "browser_select_tab aufrufen."));
        return;
    }
    // The view's completion may never run (the tab is closed meanwhile); the agent then hears
    // that at once.
    auto pending = std::make_shared<PendingReply>(
        std::move(reply), "Skript abgebrochen – der Tab wurde geschlossen oder neu geladen.");
    auto done = [pending, mode](Result<std::string> result) {
        pending->send(shape_script_result(mode, result));
    };
    // The tools' own scripts run apart from the page's scripts, so that a page cannot replace
    // what they call and forge their results. Only the agent's own code runs among the page's
    // scripts: reaching them is its purpose.
    if (mode == ScriptMode::Raw) {
        run_page_script(*tab->view, script, std::move(done));
    } else {
        tab->view->evaluate_isolated_script(script, std::move(done));
    }
}

}  // namespace

Json agent_tab_list(const App& app, size_t index, const Workspace& workspace) {
    Json tabs = Json::array();
    for (size_t i = 0; i < workspace.tabs.size(); ++i) {
        const Tab& tab = workspace.tabs[i];
        Json t = Json::object();
        t["active"] = index == app.active_workspace && i == workspace.active;
        t["loaded"] = tab.view != nullptr;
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

void on_tab_loaded(App& app, uint64_t tab_id) {
    auto [mine, others] = split_load_waiters(std::move(app.load_waiters), tab_id);
    app.load_waiters = std::move(others);
    if (mine.empty()) return;
    std::string text = "Geladen";
    if (Tab* tab = tab_with_id(app, tab_id)) {
        text = "Geladen (Tab " + std::to_string(tab_id) + "): " + tab->title + " – " +
               shown_url(tab->url);
    }
    for (LoadWaiter& w : mine) w.reply.send(ToolReply::text(text));
}

void on_tab_closed(App& app, uint64_t tab_id) {
    auto [mine, others] = split_load_waiters(std::move(app.load_waiters), tab_id);
    app.load_waiters = std::move(others);
    for (LoadWaiter& w : mine) {
        w.reply.send(ToolReply::failure("Tab " + std::to_string(tab_id) +
                                        " wurde geschlossen, bevor er fertig geladen war"));
    }
}

void run_agent_tool(App& app, McpCall call) {
    eval_ui(app, page_call("agent", js_string(call.tool)));
    const Json& args = call.arguments;
    const std::optional<uint64_t> target = tool_target(app, args);
    const std::string& name = call.tool;
    ToolReplySender& reply = call.reply;

    if (name == "browser_list_tabs") {
        reply.send(ToolReply::text(pretty(agent_workspace_list(app))));
    } else if (name == "browser_open_tab") {
        if (auto ws = arg_uint(args, "workspace")) select_workspace(app, *ws);
        new_tab(app,
                normalize_input(arg_text(args, "url").value_or(""),
                                app.app_state.settings.search_engine),
                false);
        wait_for_load(app, std::move(reply), "Tab konnte nicht geöffnet werden");
    } else if (name == "browser_navigate") {
        if (auto id = arg_uint(args, "tab_id")) {
            if (!find_tab(app, *id)) {
                reply.send(ToolReply::failure("Tab " + std::to_string(*id) + " gibt es nicht"));
                return;
            }
            select_tab(app, *id);
        }
        navigate_active_tab(app, arg_text(args, "url").value_or(""));
        wait_for_load(app, std::move(reply), "Kein Tab");
    } else if (name == "browser_select_tab" || name == "browser_close_tab") {
        const auto id = arg_uint(args, "tab_id");
        if (!id || !find_tab(app, *id)) {
            reply.send(ToolReply::failure("Unbekannte tab_id – browser_list_tabs aufrufen"));
            return;
        }
        if (name == "browser_select_tab") {
            select_tab(app, *id);
        } else {
            close_tab(app, *id);
            on_tab_closed(app, *id);
        }
        reply.send(ToolReply::text("OK"));
    } else if (name == "browser_history") {
        if (auto id = arg_uint(args, "tab_id")) select_tab(app, *id);
        const std::string given = arg_text(args, "action").value_or("");
        const std::string action = given == "back" || given == "forward" ? given : "reload";
        on_ui_command(app, to_compact_json(Json{{"cmd", action}}));
        reply.send(
            ToolReply::text(action + " ausgeführt – mit browser_get_text das Ergebnis prüfen"));
    } else if (name == "browser_switch_workspace") {
        const uint64_t i = arg_uint(args, "index").value_or(0);
        if (i < app.workspaces.size()) {
            select_workspace(app, i);
            reply.send(ToolReply::text("Arbeitsfläche „" + app.workspaces[i].name + "“ aktiv"));
        } else {
            reply.send(ToolReply::failure("Es gibt nur " + std::to_string(app.workspaces.size()) +
                                          " Arbeitsflächen"));
        }
    } else if (name == "browser_get_text") {
        run_tool_script(app, target, text_script(text_limit(arg_uint(args, "max_chars"))),
                        std::move(reply), ScriptMode::Text);
    } else if (name == "browser_get_links") {
        run_tool_script(app, target, links_script(), std::move(reply), ScriptMode::Links);
    } else if (name == "browser_click") {
        const auto selector = arg_text(args, "selector");
        const auto text = arg_text(args, "text");
        if (!selector && !text) {
            reply.send(ToolReply::failure("selector oder text angeben"));
            return;
        }
        run_tool_script(app, target, click_script(selector, text), std::move(reply),
                        ScriptMode::Json);
    } else if (name == "browser_type") {
        const Json* submit = json_member(args, "submit");
        run_tool_script(app, target,
                        type_script(arg_text(args, "selector").value_or(""),
                                    arg_text(args, "text").value_or(""),
                                    submit && submit->is_boolean() && submit->get<bool>()),
                        std::move(reply), ScriptMode::Json);
    } else if (name == "browser_run_js") {
        run_tool_script(app, target, arg_text(args, "code").value_or(""), std::move(reply),
                        ScriptMode::Raw);
    } else if (name == "browser_screenshot") {
        if (auto id = arg_uint(args, "tab_id")) {
            Tab* active = active_tab(app);
            if (!active || active->id != *id) select_tab(app, *id);
        }
        Tab* tab = active_tab(app);
        if (!tab || !tab->view) {
            reply.send(ToolReply::failure("Kein geladener Tab"));
            return;
        }
        auto pending = std::make_shared<PendingReply>(
            std::move(reply), "Aufnahme abgebrochen – der Tab wurde geschlossen.");
        tab->view->capture_png(
            [pending](Result<std::vector<uint8_t>> png) { pending->send(shape_capture(png)); });
    } else if (name == "browser_downloads") {
        // The session's downloads are not kept in the App yet; the list is empty until they are.
        reply.send(ToolReply::text(pretty(Json::array())));
    } else {
        reply.send(ToolReply::failure("Unbekanntes Werkzeug: " + name));
    }
}

}  // namespace tirvo
