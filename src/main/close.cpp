#include "main/close.h"

#include "main/menu.h"
#include "main/page_calls.h"
#include "main/session.h"
#include "main/updates.h"
#include "main/webviews.h"
#include "updater/update_check.h"

namespace tirvo {

void on_close_request(App& app) {
    hide_menu(app, true);
    const std::string& mode = app.app_state.settings.session_mode;
    if (mode == "restore") return quit_app(app, true);
    if (mode == "discard") return quit_app(app, false);
    close_popup(app);
    app.close_asked = true;
    show_close_question(app);
}

void show_close_question(App& app) {
    // A window closed while its UI page still loads is asked once the page is ready.
    if (!app.close_asked || !app.ui_ready) return;
    app.overlay_shown = true;
    sync_webviews(app);
    eval_ui(app, page_call("askClose"));
    if (app.chrome.ui_view) app.chrome.ui_view->focus();
}

void quit_app(App& app, bool keep) {
    save_session(app, keep);
    // The process ends after this event: the last state is on the disk before it does.
    (void)finish_saves(app);
    // A check still under way ends at once; nothing waits for its transfer.
    stop_update_transfers();
    // A downloaded update is installed now, silently; the browser does not wait for it.
    if (auto setup = ready_installer(app))
        launch_installer(app.platform->system(), *setup, app.update_status.setup_sha256, false);
    app.quit_requested = true;
}

void close_answer(App& app, bool keep, bool remember) {
    // Set before quit_app, so that its save comes after the change.
    if (remember) app.app_state.settings.session_mode = keep ? "restore" : "discard";
    quit_app(app, keep);
}

void close_cancel(App& app) {
    app.close_asked = false;
    app.overlay_shown = false;
    sync_webviews(app);
}

}  // namespace tirvo
