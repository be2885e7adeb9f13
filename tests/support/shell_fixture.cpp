/*
 * Runs the shell without its event loop. start() makes the App that the views, commands and event
 * handling work on, so it comes first. Posted events stay in the queue until handle_posted()
 * drains it, and waits for work on other threads fail the test after a minute. The views are cast
 * without a check, which holds because the fake platform made them.
 */
#include "support/shell_fixture.h"

#include "main/background_work.h"
#include "main/handler.h"
#include "main/ui_commands.h"

#include <gtest/gtest.h>

namespace tirvo::test {

// A failure is both recorded and thrown, since there is no App to return a reference to. A second
// call starts the new App before the old one is destroyed.
App& ShellFixture::start() {
    auto started = start_up(platform);
    if (auto* failure = std::get_if<StartupFailure>(&started)) {
        ADD_FAILURE() << "start-up failed: " << failure->message;
        throw std::runtime_error(failure->message);
    }
    app = std::move(std::get<std::unique_ptr<App>>(started));
    return *app;
}

FakeWebView& ShellFixture::ui() const {
    return static_cast<FakeWebView&>(*app->chrome.ui_view);
}

// An index out of range throws, through at().
FakeWebView* ShellFixture::tab_view(size_t workspace, size_t tab) const {
    return view_of(app->workspaces.at(workspace).tabs.at(tab).id);
}

FakeWebView* ShellFixture::view_of(uint64_t tab_id) const {
    return static_cast<FakeWebView*>(app->views.of(tab_id));
}

FakeWebView* ShellFixture::popup_view() const {
    return app->views.popup ? static_cast<FakeWebView*>(app->views.popup->view.get()) : nullptr;
}

FakeWebView* ShellFixture::spare_view() const {
    return app->views.spare ? static_cast<FakeWebView*>(app->views.spare->view.get()) : nullptr;
}

std::vector<std::string> ShellFixture::take_ui_scripts() {
    return std::exchange(ui().scripts, {});
}

// Waiting first keeps this from reading a file older than the newest state. Before start() there
// is no writer, and the file is read as save() left it.
std::optional<AppState> ShellFixture::saved() const {
    finish_state_writes();
    return read_state_file(dir / "state.json");
}

bool ShellFixture::finish_state_writes() const {
    if (!app || !app->state_writer) return true;
    if (app->state_writer->finish(std::chrono::seconds(60))) return true;
    ADD_FAILURE() << "the state writer did not finish";
    return false;
}

void ShellFixture::handle_posted() {
    // An event handled here may save, and the write's outcome is posted in turn: the round ends
    // when the writer is done and nothing more was posted.
    bool handled = true;
    // If an event saves, the first round handles it, the second waits for the write and takes its
    // outcome, and the third finds nothing and ends. A failed wait also ends the loop.
    while (handled && finish_state_writes()) {
        handled = false;
        while (auto event = app->queue->take()) {
            handled = true;
            // Not looked at afterwards, so the remaining events are handled whatever the handler
            // sets here.
            ControlFlow flow;
            handle_event(*app, std::move(*event), flow);
        }
    }
}

void ShellFixture::command(const std::string& json) {
    // The total of jobs started is compared, not whether one is running: a short job may have
    // ended before the check.
    const uint64_t before = app->background_jobs->started_total();
    on_ui_command(*app, json);
    // A command whose work runs off the loop ends when its result has been taken in, as it
    // would a moment later in the real loop.
    if (app->background_jobs->started_total() != before) finish_background();
}

void ShellFixture::finish_background() {
    // The wait comes before the queue is drained so that results posted by the jobs are in it.
    if (!app->background_jobs->wait_idle(std::chrono::seconds(60)))
        ADD_FAILURE() << "background work did not end";
    handle_posted();
}

FakeWebView* ShellFixture::open_fake_popup(const std::string& ext_id) {
    platform::WebViewOptions options;
    options.url = "chrome-extension://" + ext_id + "/popup.html";
    auto view =
        platform.create_web_view(*app->chrome.tab_context, *app->chrome.main_window, options, {});
    // Taken before the view is moved into the App; the move changes the owner, not the object, so
    // the pointer stays valid while this popup is open.
    auto* fake = static_cast<FakeWebView*>(view.value().get());
    app->views.popup = OpenPopup{ext_id, std::move(view).value()};
    return fake;
}

}  // namespace tirvo::test
