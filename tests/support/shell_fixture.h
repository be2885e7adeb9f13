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

    // The views of the main UI page and of a tab.
    FakeWebView& ui() const;
    FakeWebView* tab_view(size_t workspace, size_t tab) const;
    FakeWebView* view_of(uint64_t tab_id) const;
    // The open extension popup's view and the spare new-tab view; none when there is none.
    FakeWebView* popup_view() const;
    FakeWebView* spare_view() const;
    // The scripts run on the main UI page since the last call, and forgets them.
    std::vector<std::string> take_ui_scripts();
    // The saved state as the next start would read it; none when nothing was saved.
    std::optional<AppState> saved() const;
    // Waits for the state writer to write the newest state handed to it; fails the test when it
    // takes a minute.
    bool finish_state_writes() const;
    // Handles every event posted so far, in order, as the loop would, and the outcomes of the
    // state writes they lead to.
    void handle_posted();
    // Sends a command of the main UI page; work it starts off the loop is waited for and its
    // result handled.
    void command(const std::string& json);
    // Waits for the background work started so far and handles every posted event.
    void finish_background();
    // Places an open extension popup in the App, as opening one would.
    FakeWebView* open_fake_popup(const std::string& ext_id);
};

}  // namespace tirvo::test
