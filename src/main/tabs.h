#pragma once

// Operations on the runtime workspaces and tabs. They keep these invariants: the active
// workspace index is valid, a workspace with tabs has its active index below its tab count, the
// active workspace is never left without a tab, and no tab id occurs twice.

#include "main/app.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tirvo {

// (workspace index, tab index) of the first tab with the id.
std::optional<std::pair<size_t, size_t>> find_tab(const App& app, uint64_t id);

// The active tab of the active workspace; none when the workspace has no tabs.
Tab* active_tab(App& app);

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

// One tab moved by move_tabs_in_window: its position among all tabs of all workspaces, in the
// order of the workspaces, before and after.
struct TabMove {
    uint64_t id = 0;
    size_t from = 0, to = 0;
};
// Moves the tabs to a position as an extension's tabs.move does in the one window that holds
// all workspaces one after the other: the first to index (−1 or past the last tab: the end),
// each further one behind the position asked for the one before. A tab never leaves its own
// workspace this way; an index outside it puts the tab at its workspace's start or end, so
// that no extension sorts tabs into workspaces the user did not choose. Unknown ids are passed
// over. The shown tab of each workspace stays its shown one. One push and one save for all.
std::vector<TabMove> move_tabs_in_window(App& app, const std::vector<uint64_t>& ids,
                                         int64_t index);

// The index (active + delta) mod count, always in 0 … count − 1, for any 64-bit delta.
size_t cycled_index(size_t active, int64_t delta, size_t count);

}  // namespace tirvo
