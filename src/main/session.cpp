/*
 * Copies the runtime workspaces into save records and passes them to the state layer's overload.
 * Only a tab's url and title are copied, so tab ids and views do not outlive the run.
 */
#include "main/session.h"

#include "state/session.h"

namespace tirvo {

void save_session(App& app, bool keep) {
    std::vector<WorkspaceSave> saved;
    saved.reserve(app.workspaces.size());
    for (const Workspace& ws : app.workspaces) {
        WorkspaceSave s;
        s.id = ws.id;
        s.name = ws.name;
        s.icon = ws.icon;
        s.active_tab = ws.active;
        s.tabs.reserve(ws.tabs.size());
        for (const Tab& tab : ws.tabs) s.tabs.push_back(SavedTab{tab.url, tab.title});
        saved.push_back(std::move(s));
    }
    save_session(app.app_state, app.data_dir, app.active_workspace, std::move(saved), keep);
}

}  // namespace tirvo
