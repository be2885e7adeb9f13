#include "main/updates.h"

#include "main/page_calls.h"
#include "main/session.h"
#include "updater/update_check.h"
#include "util/file_io.h"

#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

namespace tirvo {

namespace {

std::filesystem::path updates_dir(const App& app) {
    return app.data_dir / "updates";
}

}  // namespace

UpdateStatusSink post_update_status(const EventProxy& proxy) {
    return [proxy = proxy.clone()](UpdateStatus status) {
        proxy.post(UpdateStatusEvent{std::move(status)});
    };
}

void on_update_status(App& app, UpdateStatus status) {
    const bool ready_now = status.state == "ready" && app.update_status.state != "ready";
    app.update_status = std::move(status);
    eval_ui(app, page_call("setUpdate", js_value(update_info_json(app.update_status))));
    if (ready_now) {
        show_toast(app, "Update " + app.update_status.latest +
                            " geladen – wird beim Schließen installiert");
    }
}

void start_update_thread(App& app) {
    if (!updates_possible()) return;
    // Without a thread the browser simply does not check; nothing else depends on it.
    note_update_setting(app);
    (void)spawn_update_check_loop(updates_dir(app), auto_update_setting(app),
                                  post_update_status(app.proxy));
}

void start_update_check(App& app) {
    if (!updates_possible()) return;
    const std::string& state = app.update_status.state;
    if (state == "checking" || state == "downloading") return;
    (void)spawn_update_check_once(updates_dir(app), post_update_status(app.proxy));
}

void update_check_command(App& app) {
    if (updates_possible()) {
        start_update_check(app);
    } else {
        show_toast(app, "Automatische Updates gibt es nur in der installierten Version.");
    }
}

std::optional<std::filesystem::path> ready_installer(const App& app) {
    if (app.update_status.state != "ready" || !app.update_status.setup) return std::nullopt;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*app.update_status.setup, ec)) return std::nullopt;
    return app.update_status.setup;
}

AutoUpdateSetting auto_update_setting(const App& app) {
    return [flag = app.auto_update_flag] { return flag->load(); };
}

void note_update_setting(App& app) {
    app.auto_update_flag->store(app.app_state.settings.auto_update);
}

bool launch_installer(platform::System& system, const std::filesystem::path& setup,
                      std::string_view sha256, bool relaunch) {
    // The setup file is our own installer; no other kind of file is ever started from here.
    if (setup.extension() != ".run" || sha256.size() != 64) return false;
    // Opened once, without following a link and without waiting on a pipe; the bytes that are
    // hashed are the bytes that run, even when the path is swapped meanwhile.
    const int fd = file_io::open_regular_for_read(setup, /*follow_links=*/false);
    if (fd < 0) return false;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (fd_sha256(fd) != sha256) return false;
    std::vector<std::string> args = {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/SP-",
                                     "/CLOSEAPPLICATIONS"};
    if (relaunch) args.push_back("/RELAUNCH");
    return system.spawn_fd(fd, args).ok();
}

void restart_app(App& app) {
    save_session(app, true);
    // The new instance reads the state this one leaves.
    (void)finish_saves(app);
    // The browser ends after this event; a check still under way is not waited for.
    stop_update_transfers();
    auto setup = ready_installer(app);
    if (!(setup &&
          launch_installer(app.platform->system(), *setup, app.update_status.setup_sha256, true))) {
        // The new instance waits for this one to let go of the data directory.
        if (auto exe = running_executable()) (void)app.platform->system().spawn(*exe, {});
    }
    app.quit_requested = true;
}

}  // namespace tirvo
