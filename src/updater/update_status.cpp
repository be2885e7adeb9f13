#include "updater/update_status.h"

#include "updater/update_check.h"
#include "updater/update_config.h"
#include "util/text.h"

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace tirvo {

namespace {

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// Starts fn on a detached thread; false when the system gives no thread.
template <class Fn>
bool spawn_detached(Fn fn) {
    try {
        std::thread(std::move(fn)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace

std::optional<std::string> update_url_override() {
    auto value = env("TIRVO_UPDATE_URL");
    if (!value || value->empty() || !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

bool is_installed_at(const std::filesystem::path& exe, const std::optional<std::string>& data_home,
                     const std::optional<std::string>& home) {
    // The base directory rules of XDG: a relative $XDG_DATA_HOME is not to be used.
    std::string base;
    if (data_home && !data_home->empty() && (*data_home)[0] == '/') {
        base = *data_home;
    } else if (home && !home->empty() && (*home)[0] == '/') {
        base = *home + "/.local/share";
    } else {
        return false;
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base == "/") base.clear();
    return starts_with(exe.string(), base + "/programs/");
}

std::optional<std::filesystem::path> running_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
}

bool is_installed() {
    auto exe = running_executable();
    if (!exe) return false;
    // The running executable's path has every link resolved, so the folders it is compared with
    // are resolved too (a home folder that is a link to another disk, say).
    auto resolved = [](std::optional<std::string> dir) -> std::optional<std::string> {
        if (!dir || dir->empty() || (*dir)[0] != '/') return dir;
        std::error_code ec;
        auto canonical = std::filesystem::weakly_canonical(*dir, ec);
        return ec ? dir : std::optional<std::string>(canonical.string());
    };
    return is_installed_at(*exe, resolved(env("XDG_DATA_HOME")), resolved(env("HOME")));
}

bool updates_possible() {
    return is_installed() || update_url_override().has_value();
}

UpdateStatus initial_update_status() {
    UpdateStatus status;
    status.current = std::string(program_version());
    status.state = updates_possible() ? "idle" : "disabled";
    return status;
}

Json update_status_json(const UpdateStatus& status) {
    return Json{{"current", status.current},
                {"latest", status.latest},
                {"message", status.message},
                {"progress", status.progress},
                {"state", status.state}};
}

Json update_info_json(const UpdateStatus& status) {
    return Json{{"enabled", updates_possible()},
                {"installed", is_installed()},
                {"status", update_status_json(status)}};
}

void update_check_loop(std::filesystem::path updates_dir, AutoUpdateSetting auto_update,
                       UpdateStatusSink report) {
    std::this_thread::sleep_for(std::chrono::seconds(8));
    for (;;) {
        // The setting as it is now, so that turning it off stops the next check; a check that
        // another one is running skips its turn by itself.
        if (auto_update()) check_for_update(updates_dir, report);
        std::this_thread::sleep_for(std::chrono::hours(4));
    }
}

void update_check_once(std::filesystem::path updates_dir, UpdateStatusSink report) {
    check_for_update(updates_dir, report);
}

bool spawn_update_check_loop(std::filesystem::path updates_dir, AutoUpdateSetting auto_update,
                             UpdateStatusSink report) {
    return spawn_detached(
        [dir = std::move(updates_dir), auto_update = std::move(auto_update),
         report = std::move(report)] { update_check_loop(dir, auto_update, report); });
}

bool spawn_update_check_once(std::filesystem::path updates_dir, UpdateStatusSink report) {
    return spawn_detached([dir = std::move(updates_dir), report = std::move(report)] {
        update_check_once(dir, report);
    });
}

}  // namespace tirvo
