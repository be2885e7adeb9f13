#pragma once

// What the updater reports, as the UI sees it.

#include "util/json.h"

#include <filesystem>
#include <optional>
#include <string>

namespace tirvo {

// The one version constant of the program.
inline constexpr const char* kProgramVersion = "1.0.2";

struct UpdateStatus {
    std::string state = "idle";  // idle, disabled, checking, latest, downloading, ready, error
    std::string current = kProgramVersion;
    std::string latest;
    std::string message;
    std::optional<std::filesystem::path> setup;  // the downloaded setup, with "ready" only
    double progress = 0;
};

// TIRVO_UPDATE_URL when it is set, valid UTF-8 and not empty; read anew on every call.
std::optional<std::string> update_url_override();

// Whether this copy of the program counts as installed. No installer places the program on
// Linux yet, so only a copy pointed at an update server with TIRVO_UPDATE_URL can update.
bool is_installed();

bool updates_possible();

// The status at program start: "idle" when updates are possible, else "disabled".
UpdateStatus initial_update_status();

// current, latest, message, progress and state; the setup path is left out.
Json update_status_json(const UpdateStatus& status);

// enabled, installed and status, as the UI page's update panel reads them.
Json update_info_json(const UpdateStatus& status);

}  // namespace tirvo
