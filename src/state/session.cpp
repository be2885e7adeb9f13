/*
 * Gives saved tabs new ids for this run and puts the run's workspaces back into the caller's
 * state, which only save_session goes on to write out.
 */
#include "state/session.h"

#include "state/state_file.h"

namespace tirvo {

std::vector<RestoredTab> restore_tabs(const std::vector<SavedTab>& tabs, AppState& state) {
    std::vector<RestoredTab> restored;
    restored.reserve(tabs.size());
    for (const SavedTab& tab : tabs) {
        // Raised before use: from next_id 7, two tabs get 8 and 9, and next_id stays 9.
        restored.push_back(RestoredTab{++state.next_id, tab.url, tab.title});
    }
    return restored;
}

void store_session(AppState& state, uint64_t active_workspace, std::vector<WorkspaceSave> workspaces,
                   bool keep) {
    if (!keep) {
        for (WorkspaceSave& w : workspaces) {
            w.tabs.clear();
            w.active_tab = 0;
        }
    }
    state.active_workspace = active_workspace;
    state.workspaces = std::move(workspaces);
}

Result<void> save_session(AppState& state, const std::filesystem::path& data_dir, uint64_t active_workspace,
                  std::vector<WorkspaceSave> workspaces, bool keep) {
    // Nothing is rolled back: the state keeps the new workspaces even when the write fails.
    store_session(state, active_workspace, std::move(workspaces), keep);
    return write_state(state, data_dir);
}

}  // namespace tirvo
