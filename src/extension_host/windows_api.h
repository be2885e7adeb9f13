#pragma once

// The engine-free half of chrome.windows: the browser's one window as Chrome describes a
// window, so that extensions written for several windows work in one.

#include "extension_host/extension_tab.h"
#include "util/json.h"
#include "util/result.h"

#include <string_view>
#include <vector>

namespace tirvo::exthost {

// chrome.windows.WINDOW_ID_CURRENT and WINDOW_ID_NONE.
inline constexpr int kWindowIdCurrent = -2;
inline constexpr int kWindowIdNone = -1;

// The window as Chrome's Window object; with its tabs when populate is set.
Json window_json(const std::vector<ExtensionTab>& tabs, bool populate);

// One call: "get" ({ windowId, queryOptions }), "getCurrent", "getLastFocused" ({ queryOptions }),
// "getAll" ({ queryOptions }), "update" ({ windowId, updateInfo }: the one window is always
// focused and stays as the user placed it, so the answer is the window). The answer is the
// call's value or Chrome's error.
Result<Json> windows_call(std::string_view method, const Json& args,
                          const std::vector<ExtensionTab>& tabs);

}  // namespace tirvo::exthost
