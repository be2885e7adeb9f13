#pragma once

// What the updater reports, as the UI sees it, and the threads that run the checks.

#include "util/json.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tirvo {

struct UpdateStatus {
    std::string state = "idle";  // idle, disabled, checking, latest, downloading, ready, error
    std::string current;         // the running program's version
    std::string latest;
    std::string message;
    std::optional<std::filesystem::path> setup;  // the downloaded setup, with "ready" only
    std::string setup_sha256;  // its verified SHA-256 (lower-case hex), with the setup
    double progress = 0;
};

// Where a check's reports go; called on the checking thread, in the order of its steps.
using UpdateStatusSink = std::function<void(UpdateStatus)>;

// TIRVO_UPDATE_URL when it is set, valid UTF-8 and not empty; read anew on every call.
std::optional<std::string> update_url_override();

// Whether an executable at exe counts as installed: it lies under the per-user programs folder,
// data_home/programs/, where data_home is $XDG_DATA_HOME when that is an absolute path, else
// home/.local/share. Paths are compared exactly (Linux paths keep their case); without a
// usable data folder nothing counts as installed.
bool is_installed_at(const std::filesystem::path& exe, const std::optional<std::string>& data_home,
                     const std::optional<std::string>& home);

// Whether the running program counts as installed (is_installed_at with the environment, its
// folders resolved like the executable's path, and the path of the running executable); false
// when that path cannot be had.
bool is_installed();

// The path of the running executable; none when it cannot be had.
std::optional<std::filesystem::path> running_executable();

bool updates_possible();

// The status at program start: "idle" when updates are possible, else "disabled".
UpdateStatus initial_update_status();

// current, latest, message, progress and state; the setup path is left out.
Json update_status_json(const UpdateStatus& status);

// enabled, installed and status, as the UI page's update panel reads them.
Json update_info_json(const UpdateStatus& status);

// The periodic check: waits 8 seconds, then every 4 hours checks when auto_update says the
// setting is on at that moment. Runs until the process ends. auto_update is called on the
// check's thread.
using AutoUpdateSetting = std::function<bool()>;
void update_check_loop(std::filesystem::path updates_dir, AutoUpdateSetting auto_update,
                       UpdateStatusSink report);
// One check, then the thread ends.
void update_check_once(std::filesystem::path updates_dir, UpdateStatusSink report);

// Starts the periodic check, or one check, on a thread of its own that nothing waits for.
// False when no thread could be started.
bool spawn_update_check_loop(std::filesystem::path updates_dir, AutoUpdateSetting auto_update,
                             UpdateStatusSink report);
bool spawn_update_check_once(std::filesystem::path updates_dir, UpdateStatusSink report);

}  // namespace tirvo
