#pragma once

// The model halves of the tab and workspace operations: each changes the workspaces and tabs of
// a BrowserModel alone and says what happened, so that the shell half (main/tabs.h) knows which
// views to hide or release and what to push, save and answer. They keep these invariants: the
// active workspace index is valid, a workspace with tabs has its active index below its tab
// count, and no tab id occurs twice. Keeping the active workspace from being left without a tab
// is the shell's part: a model half that empties it says so, and the shell opens a new-tab tab.

#include "main/model.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tirvo::model {

// (workspace index, tab index) of the first tab with the id.
std::optional<std::pair<size_t, size_t>> find_tab(const BrowserModel& model, uint64_t id);

// The active tab of the active workspace; none when the workspace has no tabs.
Tab* active_tab(BrowserModel& model);

// The index (active + delta) mod count, always in 0 … count − 1, for any 64-bit delta.
size_t cycled_index(size_t active, int64_t delta, size_t count);

// Makes the tab and its workspace the active ones; false for an unknown id.
bool select_tab(BrowserModel& model, uint64_t id);

// The id of the tab delta places from the active one in the active workspace, wrapping round;
// none when that workspace has no tabs.
std::optional<uint64_t> cycle_target(const BrowserModel& model, int64_t delta);

// Puts the tab behind the active one of the active workspace (at the end when there is none)
// and makes it active; returns its index.
size_t insert_tab(BrowserModel& model, Tab tab);

struct RemovedTab {
    size_t workspace = 0;
    size_t index = 0;
    // The tab was the last of the active workspace: the shell opens a new-tab tab there.
    bool active_workspace_emptied = false;
    bool was_fullscreen = false;
};
// Removes the tab; the active index keeps pointing at the same tab, or at the one before the
// removed active tab. None for an unknown id.
std::optional<RemovedTab> remove_tab(BrowserModel& model, uint64_t id);

// Adds a workspace with a fresh id at the end: an empty name gives "Arbeitsfläche N" (N its
// position), an empty icon a star. Returns its index; it is not made active.
size_t add_workspace(BrowserModel& model, const std::string& name, const std::string& icon);

// Changes the name and icon that are not empty; false when there is no such workspace.
bool edit_workspace(BrowserModel& model, uint64_t index, const std::string& name,
                    const std::string& icon);

struct RemovedWorkspace {
    std::vector<uint64_t> tab_ids;               // the tabs that went with it
    size_t next_active = 0;                      // the workspace to show now
    std::optional<uint64_t> dropped_fullscreen;  // its tab in fullscreen, if any
};
// Removes the workspace; none when it is the last one or there is no such workspace. The shown
// workspace stays shown: one removed before it moves its index down by one; removing the shown
// one itself goes to the first. The active index is valid at once.
std::optional<RemovedWorkspace> remove_workspace(BrowserModel& model, uint64_t index);

struct MovedTab {
    // The tab was the last of the active workspace: the shell opens a new-tab tab there.
    bool source_active_emptied = false;
};
// Moves the tab to the end of another workspace; none for an unknown id, an unknown workspace
// or its own one.
std::optional<MovedTab> move_tab(BrowserModel& model, uint64_t id, uint64_t workspace);

// One tab moved by move_tabs_in_window: its position among all tabs of all workspaces, in the
// order of the workspaces, before and after.
struct TabMove {
    uint64_t id = 0;
    size_t from = 0, to = 0;
};
struct WindowMoves {
    std::vector<TabMove> moves;
    bool changed = false;  // some tab changed its place
};
// The model half of tirvo::move_tabs_in_window (main/tabs.h).
WindowMoves move_tabs_in_window(BrowserModel& model, const std::vector<uint64_t>& ids,
                                int64_t index);

}  // namespace tirvo::model
