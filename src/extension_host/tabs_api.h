#pragma once

// The engine-free half of chrome.tabs and of the action badges: Chrome's tab objects, its tab
// queries, the tab events between two lists of the browser's tabs, the addresses an extension
// may open, what each call of an extension page asks of the browser (checked against its tabs),
// and the badge colours the browser shows.

#include "extension_host/extension_tab.h"
#include "util/json.h"
#include "util/result.h"

#include <optional>
#include <string>
#include <string_view>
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

// The shown tab's id; 0 when no tab is shown.
uint64_t active_tab_id(const std::vector<ExtensionTab>& tabs);
// The tab with the id as Chrome's Tab object; null when there is none.
Json tab_json_of(const std::vector<ExtensionTab>& tabs, uint64_t id);
// The error for a tab id that names no tab (none given: "?").
std::string no_tab_error(std::optional<uint64_t> id);

// What a chrome.tabs call of an extension page asks for, from the call's arguments and the
// browser's tabs now: an answer that is known at once, or what the shell is to do (the backend
// carries it out and answers when the shell is done).
struct TabsRequest {
    enum class Kind {
        Answer,       // answer: the value or the error, nothing to do
        SendMessage,  // to the content scripts of the tab with tab_id (none: no receiver)
        Create,       // a tab with url (empty: the new-tab page), shown when active
        Update,       // tab_id (the shown tab without one) loads url when given, shown when active
        Reload,       // tab_id loads its address url again
        Remove,       // ids
        Move,         // ids to index (−1: the end); one: the call named one tab, not a list
    } kind = Kind::Answer;
    Result<Json> answer = Json();
    std::optional<uint64_t> tab_id;
    std::optional<std::string> url;
    bool active = false;
    std::vector<uint64_t> ids;
    int64_t index = 0;
    bool one = false;
};
// op: "tabs.query", "tabs.get", "tabs.sendMessage", "tabs.create", "tabs.update", "tabs.reload",
// "tabs.remove", "tabs.move"; args: the call's message ({ tabId, query, properties, tabIds,
// message }). shell_linked: the shell's side is there to carry out what changes tabs; without
// it those calls are refused. Addresses an extension may not open are refused, as are tab ids
// that are no unsigned numbers; move gets Chrome's own errors for its arguments.
TabsRequest tabs_request(std::string_view op, const Json& args,
                         const std::vector<ExtensionTab>& tabs,
                         const std::string& extension_id, bool shell_linked);
// The tabs.onMoved event of a tab that moved in one step of a move.
Json tab_moved_event(uint64_t tab_id, size_t from, size_t to);

// The colour of setBadgeBackgroundColor as the browser shows it: "#rrggbb" or "#rrggbbaa" from
// an array of four numbers 0–255 or from a hexadecimal text, or a colour name of letters only.
// None for anything else.
std::optional<std::string> badge_color(const Json& color);

}  // namespace tirvo::exthost
