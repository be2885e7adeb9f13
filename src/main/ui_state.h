#pragma once

// The state the main UI page draws (UiState, TabState) and the data the new-tab page fetches
// (NewtabInfo with its PageLayout).

#include "main/app.h"
#include "util/json.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tirvo {

// One object per runtime workspace: id, name, icon, count.
Json ui_workspace_list(const std::vector<Workspace>& workspaces);
// One object per tab: id, title (with the new-tab title rule), url ("" for a new-tab tab),
// loading, active.
Json ui_tab_list(const Workspace& workspace);
// tabs, address and bookmarked of the active workspace.
Json tabstate_json(const BrowserModel& app);
// The same as compact JSON text, written without building the value (byte for byte the text
// of tabstate_json).
std::string tabstate_text(const BrowserModel& app);

// The most top-level bookmarks the bar gets: more than any screen's width can show.
inline constexpr size_t kBookmarkBarEntries = 200;
// The bookmark bar: the first top-level nodes, each without its children (an empty list).
Json ui_bookmark_bar(const std::vector<Bookmark>& bookmarks);
// The direct children of the folder with the id, each without its children; empty when there
// is no such folder.
Json ui_bookmark_folder(const std::vector<Bookmark>& bookmarks, uint64_t id);

// The whole bookmark tree, for the bookmarks panel. The state's bookmark list carries the bar's
// top level only, so the panel asks for the tree while it is open; it goes to the page
// (tirvo.setBookmarkTree) only when it differs from the tree the page got last.
void send_bookmark_tree(App& app);

// The fourteen keys of the main UI page's state.
Json ui_state_json(const App& app);
// The same without tabstate.
Json ui_state_json_without_tabs(const App& app);

// The script of the next state push: only the keys whose text differs from what the page got
// last, each recorded as the page's copy.
std::string ui_state_push_script(App& app);
// Sends the state keys that changed to the main UI page, then republishes the new-tab data.
void push_state(App& app);
// Sends the tab strip and address bar of the active workspace, when they changed: the tabs that
// changed when the page has this workspace's list, else the whole tab state.
void push_tabs(App& app);
// The change from the page's copy of the tab strip to the new one, as the argument of
// tirvo.patchTabs: {"active", "address", "bookmarked", "insert", "remove", "at"} (remove tabs at
// index at, insert these there, then the tab at index active is the active one); "" when
// nothing changed.
std::string tabs_patch_text(const UiPushCache::PushedTabs& before,
                            const UiPushCache::PushedTabs& now);
// The page lost its copy of the state (it loaded afresh): the next push sends every key.
void forget_pushed_state(App& app);

// The content rectangle and the client size; a non-finite number becomes null.
Json layout_json(const App& app);
Json dials_to_json(const std::vector<Dial>& dials);
// wallpaper, accent, secondary, dim, search, dial and align for the new-tab page.
Json newtab_info_json(const App& app);
// Builds the new-tab data and swaps it into the shared content for the content server.
void update_newtab_info(App& app);

}  // namespace tirvo
