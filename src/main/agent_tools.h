#pragma once

// The agent tools, run on the loop's thread against the App. Each call is answered exactly
// once: at once, or later from the tab's next finished load, a page script's completion or a
// capture's completion. The waits and the tab events that answer them are in main/agent_waits.h,
// which callers of the tools get with this header.

#include "main/agent_waits.h"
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

}  // namespace tirvo
