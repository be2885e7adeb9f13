#pragma once

// Program start-up: the data directory, the saved state, the main window with the UI and menu
// views, the two web-view profiles, the runtime workspaces and the first tab view.

#include "main/app.h"
#include "platform/platform.h"
#include "util/result.h"

#include <filesystem>
#include <memory>

namespace tirvo {

// The chrome's background (the body of ui/app.css): the window and the UI view show it from the
// first frame on, before the UI page has drawn.
inline constexpr platform::Color kChromeBackground{0x08, 0x08, 0x0d, 0xff};

// A colour whose relative luminance (sRGB weights, without the gamma curve) is below one half.
constexpr bool is_dark(const platform::Color& c) {
    return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b < 127.5;
}

// The data directory: TIRVO_DATA_DIR when it is set, valid UTF-8 and not empty; otherwise
// "TirvoBrowser" in the user's data folder, or in the current folder when that is unknown.
std::filesystem::path choose_data_dir(const platform::System& system);
// Whether that is a folder the user named with TIRVO_DATA_DIR.
bool data_dir_named_by_user(const platform::System& system);

// Makes whole what a killed run left in the data directory, before anything reads it: an
// extension import or mod install cut short is finished or undone, so no installed copy is lost
// and none is half there, and the scratch folders and partial downloads of the updater are
// removed. Start-up runs it once it holds the directory's lock.
void repair_data_dir(const std::filesystem::path& data_dir);

// How start-up ended when it did not produce an App.
struct StartupFailure {
    int exit_code;        // 101: a window could not be created; 1: a start-up view failed, or
                          // another instance holds the data directory
    std::string message;  // the line written to the standard error stream
};

// Every start-up step that builds the App: windows, views, workspaces and the first tab view.
std::variant<std::unique_ptr<App>, StartupFailure> start_up(platform::Platform& platform);

// The last step before the loop: the agent server's token, and the server itself when the
// setting mcp_enabled is on; its status goes into the App for the UI.
void start_agent_server(App& app);

// Hands the App to the loop and runs it; returns the exit code when the loop has ended.
int run_event_loop(std::unique_ptr<App> app);

// start_up, start_agent_server and run_event_loop; failures are written to the standard error
// stream.
int program_main(platform::Platform& platform);

}  // namespace tirvo
