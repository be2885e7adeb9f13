#pragma once

// The agent's calls that wait on tabs: the loads they wait for, the page scripts and captures
// they run, and the tab events that answer them. The shell tells every tab event here; the
// tools (main/agent_tools.h) start the waits.

#include "main/app.h"
#include "mcp/mcp_call.h"
#include "mcp/page_scripts.h"
#include "util/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tirvo {

// A tab's page load, the view's load number load_id, has finished: answers every call waiting
// for that load or an earlier one.
void on_tab_loaded(App& app, uint64_t tab_id, uint64_t load_id);
// A tab's title changed (or the wait for it ended): answers the loads that waited for it.
void on_tab_title(App& app, uint64_t tab_id);
// A tab's URL changed within its document: answers the navigations waiting for it.
void on_tab_same_document(App& app, uint64_t tab_id);
// A JavaScript dialog of the tab opened or closed. While one shows, the page's scripts stand
// still: every call waiting on the tab is answered at once with a failure naming it.
void on_tab_dialog(App& app, uint64_t tab_id, bool open, const std::string& message);
// The tab's web process ended, or stopped or resumed answering: waiting calls are answered at
// once, and later calls too until the tab loads again.
void on_tab_process(App& app, uint64_t tab_id, platform::WebProcessState state);
// A tab has been closed: the calls waiting for its load are answered at once with an error,
// since no load of it will ever finish.
void on_tab_closed(App& app, uint64_t tab_id);

// (the waiters of that tab, the others), each group in its order.
std::pair<std::vector<LoadWaiter>, std::vector<LoadWaiter>> split_load_waiters(
    std::vector<LoadWaiter> waiters, uint64_t tab_id);

// The JSON of browser_list_tabs.
Json agent_workspace_list(const App& app);
Json agent_tab_list(const App& app, size_t index, const Workspace& workspace);


// The tab with this id, or none.
Tab* tab_with_id(App& app, uint64_t id);
// Closes the dialog that holds the tab's page, as the user would, and says so in the text it
// returns (empty when none showed).
std::string dismiss_dialog(App& app, Tab* tab);
// Waits for the load the tool has just asked the tab's view for (or a later one).
void wait_for_tab_load(App& app, const Tab& tab, LoadWaiter waiter);
// The same for the active tab; without one, answers no_tab_text at once.
void wait_for_load(App& app, ToolReplySender reply, const char* no_tab_text,
                   std::string note = {});

// Which page script runs, and what follows its answer.
enum class ScriptKind {
    BuiltIn,    // a tool's own script
    Action,     // a tool's own script that may start a navigation (a click, a submit)
    AgentCode,  // the agent's own code, in the page's world
};
// Runs a page script in the target tab and answers with its result in the given mode; bounded
// as every page answer is, and answered at once when the tab is blocked or gone.
void run_tool_script(App& app, std::optional<uint64_t> target, const std::string& script,
                     ToolReplySender reply, ScriptMode mode,
                     ScriptKind kind = ScriptKind::BuiltIn);
// Captures the tab's view as PNG and answers with the picture.
void capture_tab(App& app, Tab& tab, ToolReplySender reply);

}  // namespace tirvo
