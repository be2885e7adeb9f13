#pragma once

// The agent's view of the browser's tools: names, German descriptions and input schemas.

#include "util/json.h"

#include <string>
#include <vector>

namespace tirvo {

// {"properties": properties, "required": [...], "type": "object"}
Json object_schema(Json properties, const std::vector<std::string>& required);

// The fourteen tool definitions, in the order tools/list shows them.
Json mcp_tool_definitions();

}  // namespace tirvo
