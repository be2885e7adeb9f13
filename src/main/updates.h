#pragma once

// The shell's side of the updater: the update status as the event loop stores and shows it, the
// check threads, and running a downloaded setup at quit or restart.

#include "main/app.h"
#include "updater/update_status.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace tirvo {

// The status callback of the check threads: posts each status to the loop; a status that
// cannot be posted any more (the loop has ended) is dropped.
UpdateStatusSink post_update_status(const EventProxy& proxy);

// A status from a check thread: stored, shown on the UI page, and the toast when a setup has
// just become ready.
void on_update_status(App& app, UpdateStatus status);

// Start-up's periodic check, when updates are possible at all.
void start_update_thread(App& app);

// The UI's updateCheck: one check on a thread of its own, unless a check is under way; a copy
// that cannot update says so.
void update_check_command(App& app);
void start_update_check(App& app);

// The downloaded setup when the stored status is ready and the file is there.
std::optional<std::filesystem::path> ready_installer(const App& app);

// Starts the setup program with its silent switches (and /RELAUNCH when the browser is to come
// back afterwards). Only a file named *.run is started, and only when it is a regular file (not
// a link) whose bytes have the SHA-256 the check verified: the file is opened once, that
// descriptor is hashed, and exactly the bytes behind it run. True when it was started.
bool launch_installer(platform::System& system, const std::filesystem::path& setup,
                      std::string_view sha256, bool relaunch);

// The automatic-update setting as the periodic check reads it from its own thread: the value
// the settings have at the moment of the call.
AutoUpdateSetting auto_update_setting(const App& app);
// Tells the periodic check what the settings now say; called whenever a setting changes.
void note_update_setting(App& app);

// The UI's updateNow and restart: saves, then leaves through the ready setup with /RELAUNCH, or
// else starts the program again; the browser ends after the current event.
void restart_app(App& app);

}  // namespace tirvo
