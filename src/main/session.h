#pragma once

#include "main/app.h"

namespace tirvo {

// Stores the runtime workspaces and the active workspace into the App's saved state, with the
// tabs only when keep is set, and writes the state file.
void save_session(App& app, bool keep);

}  // namespace tirvo
