#pragma once

// The tab and workspace operations of the shell: each runs its model half (main/tab_model.h),
// then the effects on the views, the UI page, the saved session and the agent's waiters. Together
// they keep the active workspace from being left without a tab.

#include "main/app.h"
#include "main/tab_model.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tirvo {

using model::active_tab;
using model::cycled_index;
using model::find_tab;
using model::TabMove;

void select_tab(App& app, uint64_t id);
void cycle_tab(App& app, int64_t delta);
void select_workspace(App& app, uint64_t index);
void new_tab(App& app, const std::string& url, bool focus);
void navigate_active_tab(App& app, const std::string& text);
// Reloads the tab's page; a web process that no longer answers is ended first, so that the
// reload starts in a fresh one.
void reload_tab(App& app, const Tab& tab);
void close_tab(App& app, uint64_t id);

void new_workspace(App& app, const std::string& name, const std::string& icon);
void edit_workspace(App& app, uint64_t index, const std::string& name, const std::string& icon);
void delete_workspace(App& app, uint64_t index);
void move_tab(App& app, uint64_t id, uint64_t workspace);

// Moves the tabs to a position as an extension's tabs.move does in the one window that holds
// all workspaces one after the other: the first to index (−1 or past the last tab: the end),
// each further one behind the position asked for the one before. A tab never leaves its own
// workspace this way; an index outside it puts the tab at its workspace's start or end, so
// that no extension sorts tabs into workspaces the user did not choose. Unknown ids are passed
// over. The shown tab of each workspace stays its shown one. One push and one save for all.
std::vector<TabMove> move_tabs_in_window(App& app, const std::vector<uint64_t>& ids,
                                         int64_t index);

}  // namespace tirvo
