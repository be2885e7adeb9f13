#pragma once

// The engine-free half of chrome.tabs and of the action badges: Chrome's tab objects, its tab
// queries, the tab events between two lists of the browser's tabs, the addresses an extension
// may open, and the badge colours the browser shows.

#include "extension_host/extension_tab.h"
#include "util/json.h"

#include <optional>
#include <string>
#include <vector>

namespace tirvo::exthost {

// The one window every tab belongs to.
inline constexpr int kWindowId = 1;

// The tab as Chrome's Tab object.
Json tab_json(const ExtensionTab& tab);

// Whether the tab answers a chrome.tabs.query: active, highlighted, currentWindow,
// lastFocusedWindow, windowId, index, status, pinned, audible, muted, discarded, title (with
// "*"), url (a match pattern or a list of them). Other keys are ignored, as they hold for every
// tab here; false for a query that is no object.
bool tab_matches_query(const ExtensionTab& tab, const Json& query);

// The events extensions get when the browser's tabs go from before to after, in this order:
// { "type": "tabs", "event": "onRemoved" | "onCreated" | "onUpdated" | "onActivated",
// "args": [...] } with Chrome's listener arguments.
std::vector<Json> tab_events(const std::vector<ExtensionTab>& before,
                             const std::vector<ExtensionTab>& after);

// Whether an extension may open the address in a tab: web and about: addresses and its own
// pages; never local files, scripts, data or the browser's own pages.
bool extension_may_open(const std::string& url, const std::string& extension_id);

// The colour of setBadgeBackgroundColor as the browser shows it: "#rrggbb" or "#rrggbbaa" from
// an array of four numbers 0–255 or from a hexadecimal text, or a colour name of letters only.
// None for anything else.
std::optional<std::string> badge_color(const Json& color);

}  // namespace tirvo::exthost
