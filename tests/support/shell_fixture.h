#pragma once

// Starts the shell on the fake platform with a temporary data directory.

#include "main/app.h"
#include "main/startup.h"
#include "state/app_state.h"
#include "state/state_file.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

#include <memory>

namespace tirvo::test {

struct ShellFixture {
    TempDir dir;
    FakePlatform platform;
    std::unique_ptr<App> app;

    ShellFixture() { platform.fake_system().environment["TIRVO_DATA_DIR"] = dir.path().string(); }

    // Writes the state file the next start-up loads.
    void save(const AppState& state) { save_state(state, dir.path()); }

    // Runs start-up and keeps the App; fails the test when start-up fails.
    App& start();
};

}  // namespace tirvo::test
