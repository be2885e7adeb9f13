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

std::string pretty(const Json& v) {
    return v.dump(2, ' ', false, Json::error_handler_t::replace);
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

}  // namespace

namespace {

void list_tabs_tool(App& app, McpCall& call, std::optional<uint64_t>) {
    call.reply.send(ToolReply::text(pretty(agent_workspace_list(app))));
}

void open_tab_tool(App& app, McpCall& call, std::optional<uint64_t>) {
    const Json& args = call.arguments;
    if (auto ws = arg_uint(args, "workspace")) select_workspace(app, *ws);
    new_tab(app,
            normalize_input(arg_text(args, "url").value_or(""),
                            app.app_state.settings.search_engine),
            false);
    // An agent that opens one tab opens more: from now on a view in a running web process
    // waits for the next one.
    want_address_spare(app);
    wait_for_load(app, std::move(call.reply), "Tab konnte nicht geöffnet werden");
}

void navigate_tool(App& app, McpCall& call, std::optional<uint64_t>) {
    const Json& args = call.arguments;
    if (auto id = arg_uint(args, "tab_id")) {
        if (!find_tab(app, *id)) {
            call.reply.send(ToolReply::failure("Tab " + std::to_string(*id) + " gibt es nicht"));
            return;
        }
        select_tab(app, *id);
    }
    std::string note = dismiss_dialog(app, active_tab(app));
    navigate_active_tab(app, arg_text(args, "url").value_or(""));
    wait_for_load(app, std::move(call.reply), "Kein Tab", std::move(note));
}

// browser_select_tab, and browser_close_tab when close is set.
void select_or_close_tab(App& app, McpCall& call, bool close) {
    const auto id = arg_uint(call.arguments, "tab_id");
    if (!id || !find_tab(app, *id)) {
        call.reply.send(ToolReply::failure("Unbekannte tab_id – browser_list_tabs aufrufen"));
        return;
    }
    std::string note;
    if (!close) {
        select_tab(app, *id);
    } else {
        note = dismiss_dialog(app, tab_with_id(app, *id));
        close_tab(app, *id);
        on_tab_closed(app, *id);
    }
    call.reply.send(ToolReply::text(note + "OK"));
}

void history_tool(App& app, McpCall& call, std::optional<uint64_t>) {
    const Json& args = call.arguments;
    if (auto id = arg_uint(args, "tab_id")) select_tab(app, *id);
    const std::string note = dismiss_dialog(app, active_tab(app));
    const std::string given = arg_text(args, "action").value_or("");
    const std::string action = given == "back" || given == "forward" ? given : "reload";
    // As the toolbar's buttons do, the step closes an open extension popup first.
    close_popup(app);
    if (action == "back") {
        go_back(app);
    } else if (action == "forward") {
        go_forward(app);
    } else {
        reload_active(app);
    }
    call.reply.send(
        ToolReply::text(note + action + " ausgeführt – mit browser_get_text das Ergebnis prüfen"));
}

void switch_workspace_tool(App& app, McpCall& call, std::optional<uint64_t>) {
    const uint64_t i = arg_uint(call.arguments, "index").value_or(0);
    if (i < app.workspaces.size()) {
        select_workspace(app, i);
        call.reply.send(ToolReply::text("Arbeitsfläche „" + app.workspaces[i].name + "“ aktiv"));
    } else {
        call.reply.send(ToolReply::failure("Es gibt nur " + std::to_string(app.workspaces.size()) +
                                           " Arbeitsflächen"));
    }
}

void get_text_tool(App& app, McpCall& call, std::optional<uint64_t> target) {
    run_tool_script(app, target, text_script(text_limit(arg_uint(call.arguments, "max_chars"))),
                    std::move(call.reply), ScriptMode::Text);
}

void get_links_tool(App& app, McpCall& call, std::optional<uint64_t> target) {
    run_tool_script(app, target, links_script(), std::move(call.reply), ScriptMode::Links);
}

void click_tool(App& app, McpCall& call, std::optional<uint64_t> target) {
    const auto selector = arg_text(call.arguments, "selector");
    const auto text = arg_text(call.arguments, "text");
    if (!selector && !text) {
        call.reply.send(ToolReply::failure("selector oder text angeben"));
        return;
    }
    run_tool_script(app, target, click_script(selector, text), std::move(call.reply),
                    ScriptMode::Json, ScriptKind::Action);
}

void type_tool(App& app, McpCall& call, std::optional<uint64_t> target) {
    const Json& args = call.arguments;
    const Json* submit_arg = json_member(args, "submit");
    const bool submit = submit_arg && submit_arg->is_boolean() && submit_arg->get<bool>();
    run_tool_script(app, target,
                    type_script(arg_text(args, "selector").value_or(""),
                                arg_text(args, "text").value_or(""), submit),
                    std::move(call.reply), ScriptMode::Json,
                    submit ? ScriptKind::Action : ScriptKind::BuiltIn);
}

void run_js_tool(App& app, McpCall& call, std::optional<uint64_t> target) {
    run_tool_script(app, target, arg_text(call.arguments, "code").value_or(""),
                    std::move(call.reply), ScriptMode::Raw, ScriptKind::AgentCode);
}

void screenshot_tool(App& app, McpCall& call, std::optional<uint64_t>) {
    bool had_view = true;
    if (auto id = arg_uint(call.arguments, "tab_id")) {
        Tab* active = active_tab(app);
        if (!active || active->id != *id) {
            if (Tab* chosen = tab_with_id(app, *id))
                had_view = app.views.of(chosen->id) != nullptr;
            select_tab(app, *id);
        }
    }
    Tab* tab = active_tab(app);
    if (!tab || !app.views.of(tab->id)) {
        call.reply.send(ToolReply::failure("Kein geladener Tab"));
        return;
    }
    if (!had_view && tab->finished_load < app.views.of(tab->id)->load_id()) {
        // A tab shown for the first time has no page yet: its first frame comes with its
        // first load.
        LoadWaiter waiter;
        waiter.reply = std::move(call.reply);
        waiter.then = [proxy = app.proxy.clone(), id = tab->id](ToolReplySender sender) {
            auto shared = std::make_shared<ToolReplySender>(std::move(sender));
            proxy.post(AgentStep{[id, shared](App& a) {
                if (Tab* t = tab_with_id(a, id); t && a.views.of(t->id)) {
                    capture_tab(a, *t, std::move(*shared));
                } else {
                    shared->send(ToolReply::failure("Kein geladener Tab"));
                }
            }});
        };
        wait_for_tab_load(app, *tab, std::move(waiter));
        return;
    }
    capture_tab(app, *tab, std::move(call.reply));
}

void downloads_tool(App& app, McpCall& call, std::optional<uint64_t>) {
    call.reply.send(ToolReply::text(downloads_agent_text(app.downloads)));
}

struct AgentTool {
    std::string_view name;
    // The tool acts in the page of the tab it targets, so its call takes its turn in that tab's
    // line. Selecting and closing act on the tab list only, and a close must be able to end a
    // page that never finishes, so they take no turn.
    bool page_line;
    // The call's answer is sent from here or from what it starts; target is the tab the call
    // acts on (tool_target).
    void (*run)(App& app, McpCall& call, std::optional<uint64_t> target);
};

constexpr AgentTool kAgentTools[] = {
    {"browser_list_tabs", false, list_tabs_tool},
    {"browser_open_tab", false, open_tab_tool},
    {"browser_navigate", true, navigate_tool},
    {"browser_select_tab", false,
     [](App& app, McpCall& call, std::optional<uint64_t>) {
         select_or_close_tab(app, call, false);
     }},
    {"browser_close_tab", false,
     [](App& app, McpCall& call, std::optional<uint64_t>) {
         select_or_close_tab(app, call, true);
     }},
    {"browser_history", true, history_tool},
    {"browser_switch_workspace", false, switch_workspace_tool},
    {"browser_get_text", true, get_text_tool},
    {"browser_get_links", true, get_links_tool},
    {"browser_click", true, click_tool},
    {"browser_type", true, type_tool},
    {"browser_run_js", true, run_js_tool},
    {"browser_screenshot", true, screenshot_tool},
    {"browser_downloads", false, downloads_tool},
};

const AgentTool* find_agent_tool(std::string_view name) {
    for (const AgentTool& tool : kAgentTools) {
        if (tool.name == name) return &tool;
    }
    return nullptr;
}

void execute_tool(App& app, McpCall call) {
    const std::optional<uint64_t> target = tool_target(app, call.arguments);
    if (const AgentTool* tool = find_agent_tool(call.tool)) {
        tool->run(app, call, target);
    } else {
        call.reply.send(ToolReply::failure("Unbekanntes Werkzeug: " + call.tool));
    }
}

// The tab whose line a call takes its turn in; none for a tool that takes no turn.
std::optional<uint64_t> line_of(const App& app, const std::string& name, const Json& args) {
    const AgentTool* tool = find_agent_tool(name);
    if (tool && tool->page_line) return tool_target(app, args);
    return std::nullopt;
}

void start_on_line(App& app, uint64_t tab_id, McpCall call);

// The call of a tab's line has its answer, or its client stopped waiting: the next call of
// the line runs.
void line_call_done(App& app, uint64_t tab_id, uint64_t number) {
    auto it = app.agent.tab_lines.find(tab_id);
    if (it == app.agent.tab_lines.end() || !it->second.busy || it->second.running != number) {
        return;
    }
    AgentTabLine& line = it->second;
    line.busy = false;
    while (!line.waiting.empty()) {
        McpCall next = std::move(line.waiting.front());
        line.waiting.pop_front();
        // A client that stopped waiting (the server's time limit) has had its answer.
        if (!next.reply.is_open()) continue;
        start_on_line(app, tab_id, std::move(next));
        return;
    }
    app.agent.tab_lines.erase(it);
}

// Between a call of a line and its client: passes the answer on as soon as it is sent, and
// lets the line go on once it is, or once the client stopped waiting.
struct LineRelay {
    std::mutex mutex;
    ToolReplySender client;
    OneShotReceiver<ToolReply> answer;
    bool done = false;

    void pass_on() {
        std::lock_guard<std::mutex> lock(mutex);
        if (done) return;
        done = true;
        auto got = answer.receive_for(std::chrono::seconds(0));
        if (got.status == OneShotStatus::Received) client.send(std::move(*got.value));
        // Dropped unanswered: the client learns it from the dropped sender.
        client = ToolReplySender();
        answer.close();
    }
    void give_up() {
        std::lock_guard<std::mutex> lock(mutex);
        if (done) return;
        done = true;
        // A later answer of the tool fails quietly.
        answer.close();
    }
};

void start_on_line(App& app, uint64_t tab_id, McpCall call) {
    AgentTabLine& line = app.agent.tab_lines[tab_id];
    line.busy = true;
    line.running = ++line.last;
    const uint64_t number = line.running;
    auto [sender, receiver] = make_oneshot<ToolReply>();
    auto relay = std::make_shared<LineRelay>();
    relay->client = std::move(call.reply);
    relay->answer = std::move(receiver);
    // The line goes on through the loop: the answer may be sent from inside a handler that
    // is still working on the App.
    const auto next = [proxy = app.proxy.clone(), tab_id, number] {
        proxy.post(AgentStep{[tab_id, number](App& a) { line_call_done(a, tab_id, number); }});
    };
    relay->answer.on_ready([relay, next] {
        relay->pass_on();
        next();
    });
    relay->client.on_receiver_gone([relay, next] {
        relay->give_up();
        next();
    });
    call.reply = std::move(sender);
    execute_tool(app, std::move(call));
    // A call answered at once lets the next one run now, without the way through the loop.
    bool answered = false;
    {
        std::lock_guard<std::mutex> lock(relay->mutex);
        answered = relay->done;
    }
    if (answered) line_call_done(app, tab_id, number);
}

}  // namespace

std::vector<std::string_view> agent_tool_names() {
    std::vector<std::string_view> names;
    for (const AgentTool& tool : kAgentTools) names.push_back(tool.name);
    return names;
}

void run_agent_tool(App& app, McpCall call) {
    eval_ui(app, page_call("agent", js_string(call.tool)));
    const std::optional<uint64_t> tab_id = line_of(app, call.tool, call.arguments);
    if (!tab_id) {
        execute_tool(app, std::move(call));
        return;
    }
    AgentTabLine& line = app.agent.tab_lines[*tab_id];
    if (line.busy) {
        // It runs later, on the tab it was meant for even when another tab is active by then.
        if (!call.arguments.is_object()) call.arguments = Json::object();
        if (!json_unsigned(call.arguments, "tab_id")) call.arguments["tab_id"] = *tab_id;
        line.waiting.push_back(std::move(call));
        return;
    }
    start_on_line(app, *tab_id, std::move(call));
}

}  // namespace tirvo
