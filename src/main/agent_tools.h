#pragma once

// The agent tools, run on the loop's thread against the App. Each call is answered exactly
// once: at once, or later from the tab's next finished load, a page script's completion or a
// capture's completion.

#include "main/app.h"
#include "mcp/mcp_call.h"
#include "util/json.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tirvo {

// Runs one call. A call that acts in a tab's page waits its turn behind the calls on that tab
// that came before it (until they are answered or their clients stop waiting); other calls run
// at once.
void run_agent_tool(App& app, McpCall call);

// The names of the tools that have a handler, in the order of the handlers' table.
std::vector<std::string_view> agent_tool_names();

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

}  // namespace tirvo
