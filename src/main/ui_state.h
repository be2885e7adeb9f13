#pragma once

// The state the main UI page draws (UiState, TabState) and the data the new-tab page fetches
// (NewtabInfo with its PageLayout).

#include "main/app.h"
#include "util/json.h"

namespace tirvo {

// One object per runtime workspace: id, name, icon, count.
Json ui_workspace_list(const std::vector<Workspace>& workspaces);
// One object per tab: id, title (with the new-tab title rule), url ("" for a new-tab tab),
// loading, active.
Json ui_tab_list(const Workspace& workspace);
// tabs, address and bookmarked of the active workspace.
Json tabstate_json(const App& app);
// The fourteen keys of the main UI page's state.
Json ui_state_json(const App& app);

// Sends the whole state to the main UI page, then republishes the new-tab data.
void push_state(App& app);
// Sends only the tab strip and address bar of the active workspace.
void push_tabs(App& app);

// The content rectangle and the client size; a non-finite number becomes null.
Json layout_json(const App& app);
Json dials_to_json(const std::vector<Dial>& dials);
// wallpaper, accent, secondary, dim, search, dial and align for the new-tab page.
Json newtab_info_json(const App& app);
// Builds the new-tab data and swaps it into the shared content for the content server.
void update_newtab_info(App& app);

}  // namespace tirvo
