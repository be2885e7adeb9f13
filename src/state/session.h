#pragma once

// The session: saved tabs turned into the tabs of a new run, and the run's workspaces saved back.

#include "state/app_state.h"
#include "util/result.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tirvo {

// A tab made from a saved one at start-up. The shell turns it into its runtime tab (no web view
// yet, not loading); the state library knows nothing of web views.
struct RestoredTab {
    uint64_t id = 0;
    std::string url;
    std::string title;

    bool operator==(const RestoredTab&) const = default;
};

// One restored tab per saved tab, in order, each with the id ++state.next_id. Start-up calls it
// once per saved workspace, in workspace order.
std::vector<RestoredTab> restore_tabs(const std::vector<SavedTab>& tabs, AppState& state);

// Stores the shell's runtime workspaces into the state and saves it.
//   active_workspace  the index of the active runtime workspace;
//   workspaces        one entry per runtime workspace in sidebar order: its id, name and icon,
//                     its tabs (url and title of every tab in strip order, new-tab tabs
//                     included) and the index of its active tab;
//   keep              false drops the tabs: every workspace is saved with no tabs and
//                     active_tab 0 (quitting with "discard").
// Every other field of the state (settings, bookmarks, speed dial, next_id) is saved as it is.
// Gives write_state's result.
Result<void> save_session(AppState& state, const std::filesystem::path& data_dir, uint64_t active_workspace,
                  std::vector<WorkspaceSave> workspaces, bool keep);

// What save_session stores into the state, without writing it: the shell then hands a copy of
// the state to its writer thread.
void store_session(AppState& state, uint64_t active_workspace, std::vector<WorkspaceSave> workspaces,
                   bool keep);

}  // namespace tirvo
