#pragma once

// The seam's entry point: the platform a backend gives the shell (loop, windows, contexts,
// dialogs and the system's services).

#include "platform/event_loop.h"
#include "platform/web_view.h"
#include "platform/window.h"
#include "util/result.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tirvo::platform {

// Native file and folder pickers. Each call is modal: it returns when the user has chosen or
// cancelled, and the loop keeps serving the web views meanwhile.
class Dialogs {
  public:
    virtual ~Dialogs() = default;
    struct Filter {
        std::string name;                   // "Mod-Archive"
        std::vector<std::string> patterns;  // "*.zip"
    };
    virtual std::optional<std::filesystem::path> pick_file(const std::string& title,
                                                           const std::vector<Filter>& filters) = 0;
    virtual std::optional<std::filesystem::path> pick_folder(const std::string& title) = 0;
    // Tells the user of an error in a dialog of its own and returns once it is dismissed; used
    // before there is a window. False, with nothing shown, when there is no display.
    virtual bool show_error(const std::string& title, const std::string& message) = 0;
};

// The desktop around the program.
class System {
  public:
    virtual ~System() = default;
    // The value of an environment variable; none when it is unset.
    virtual std::optional<std::string> env(const std::string& name) const = 0;
    // The user's data folder ($XDG_DATA_HOME, else ~/.local/share); none when unknown.
    virtual std::optional<std::filesystem::path> user_data_dir() const = 0;
    // The user's configuration folder ($XDG_CONFIG_HOME, else ~/.config).
    virtual std::optional<std::filesystem::path> user_config_dir() const = 0;
    // The user's download folder.
    virtual std::optional<std::filesystem::path> downloads_dir() const = 0;
    // Opens a file or folder with the desktop's default program, without waiting.
    virtual Result<void> open_path(const std::filesystem::path& path) = 0;
    // Shows a file selected in the file manager, or opens its folder where that is not offered.
    // Nothing waits for the file manager; a failure to start one is not reported.
    virtual Result<void> reveal_file(const std::filesystem::path& path) = 0;
    // Starts a program with arguments (no shell), without waiting for it.
    virtual Result<void> spawn(const std::filesystem::path& program,
                               const std::vector<std::string>& args) = 0;
    // Starts the program held by the open file program_fd, with arguments, without waiting for
    // it: exactly the bytes behind that descriptor run, whatever the file's path names by then.
    // The program gets the file as its descriptor 3 and /proc/self/fd/3 as its name, so a
    // script with a "#!" line runs too. The descriptor stays the caller's.
    virtual Result<void> spawn_fd(int program_fd, const std::vector<std::string>& args) = 0;
    // Whether the desktop would start a file of this name and these first bytes as a program
    // when it is opened: its content type, guessed from the name and from the bytes alone, is a
    // native program or library, a script, a desktop entry, a Windows program, installer, batch
    // file or link, or a Java archive or launch file. Reads nothing itself.
    virtual bool starts_as_program(const std::string& file_name, std::string_view head) const = 0;
    // The name under which the engine's audio streams appear in the desktop's mixer. Set once
    // before the first web view is built.
    virtual void set_audio_client_name(const std::string& name) = 0;
};

// One backend: the loop, the windows, the web views and the desktop services.
class Platform {
  public:
    virtual ~Platform() = default;

    virtual EventLoop& loop() = 0;
    virtual Dialogs& dialogs() = 0;
    virtual System& system() = 0;

    virtual Result<std::unique_ptr<Window>> create_main_window(const WindowOptions& options) = 0;
    // The context is created at once; the engine's processes start with its first view.
    virtual Result<std::unique_ptr<WebContext>> create_context(const ContextOptions& options) = 0;
    // Builds a view as a child of the main window.
    virtual Result<std::unique_ptr<WebView>> create_web_view(WebContext& context, Window& window,
                                                             const WebViewOptions& options,
                                                             WebViewCallbacks callbacks) = 0;
    // The version of the installed Chromium-compatible runtime ("131.0.2903.86"), from which
    // the tab views' user agent takes its major version; none on engines that have none.
    virtual std::optional<std::string> runtime_version() const = 0;
    // The GL renderer the engine would composite pages with draws in software (Mesa's
    // llvmpipe, softpipe or swrast, or software forced), or there is no GL at all. Such a
    // compositor costs each web process tens of megabytes for nothing a CPU painter cannot do.
    virtual bool software_gl() const = 0;
};

}  // namespace tirvo::platform
