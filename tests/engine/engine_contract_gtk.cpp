// The engine contract against the GTK backend, in a real X display (Xvfb with openbox).

#include "engine/contract_cases.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/gtk_platform.h"
#include "support/gtk_keys.h"
#include "util/json.h"

#include <glib.h>
#include <gtk/gtk.h>

#include <cstdlib>

namespace tirvo::test::contract {
namespace {

std::string js(const std::string& text) {
    return Json(text).dump();
}

// The page side of each action, as a script run in the page.
std::string page_script(PageAction action, const std::string& arg) {
    const std::string a = js(arg);
    const std::string post_answer =
        "window.ipc.postMessage(status + '|' + (type || '') + '|' + (mark || '') + '|' + body);";
    switch (action) {
        case PageAction::PostMessage:
            return "window.ipc.postMessage(" + a + ")";
        case PageAction::SetTitle:
            return "document.title = " + a;
        case PageAction::ClickBlankLink:
            return "(() => { const l = document.createElement('a'); l.href = " + a +
                   "; l.target = '_blank'; document.body.appendChild(l); l.click(); })()";
        case PageAction::WindowOpen:
            return "window.open(" + a + "), 0";
        case PageAction::RequestFullscreen:
            return "document.documentElement.requestFullscreen(), 0";
        case PageAction::ExitFullscreen:
            return "document.exitFullscreen(), 0";
        case PageAction::ClickDownloadLink:
            return "(() => { const l = document.createElement('a'); l.href = " + a +
                   "; document.body.appendChild(l); l.click(); })()";
        case PageAction::Navigate:
            return "location.href = " + a;
        case PageAction::Fetch:
            return "(async () => { try { const r = await fetch(" + a +
                   "); const b = new Uint8Array(await r.arrayBuffer()); let body;"
                   " if (b.length > 64) { let s = 0; for (const x of b) s = (s + x) % 1000000007;"
                   " body = '#' + b.length + ':' + s; } else body = new TextDecoder().decode(b);"
                   " const status = r.status, type = r.headers.get('content-type'),"
                   " mark = r.headers.get('x-tirvo-test'); " +
                   post_answer + " } catch (e) { window.ipc.postMessage('failed'); } })(), 0";
        case PageAction::SyncXhr:
            return "(() => { try { const x = new XMLHttpRequest(); x.open('GET', " + a +
                   ", false); x.send(); if (!x.status) throw 0; const status = x.status,"
                   " type = x.getResponseHeader('content-type'),"
                   " mark = x.getResponseHeader('x-tirvo-test'), body = x.responseText; " +
                   post_answer + " } catch (e) { window.ipc.postMessage('failed'); } })(), 0";
        case PageAction::Iframe:
            return "(() => { const f = document.createElement('iframe'); let done = false;"
                   " const finish = m => { if (!done) { done = true; window.ipc.postMessage(m); } "
                   "};"
                   " f.onload = () => { try { finish('read:' + f.contentDocument.body.textContent);"
                   " } catch (e) { finish('failed'); } };"
                   " setTimeout(() => finish('failed'), 2000); f.src = " +
                   a + "; document.body.appendChild(f); })(), 0";
        case PageAction::ProbeInitHandler:
            return "window.ipc.postMessage(window.webkit.messageHandlers.tirvoInit ? 'yes' : 'no')";
        case PageAction::DispatchShortcut:
            return "(() => { const init = {key: 'w', code: 'KeyW', ctrlKey: true, bubbles: true,"
                   " cancelable: true}; window.dispatchEvent(new KeyboardEvent('keydown', init));"
                   " document.body.dispatchEvent(new KeyboardEvent('keydown', init)); })(), 0";
        case PageAction::UserShortcut:
            return "";  // a real key press, see page()
        case PageAction::PostInLoop:
            return "(() => { const tick = () => { for (let i = 0; i < 20; i++)"
                   " window.ipc.postMessage(" +
                   a + "); setTimeout(tick, 0); }; tick(); })(), 0";
        case PageAction::PostMany:
            return "(() => { const [n, size] = " + a +
                   ".split(' ').map(Number); const s = 'x'.repeat(size);"
                   " for (let i = 0; i < n; i++) window.ipc.postMessage(s); })(), 0";
        case PageAction::ReplaceHistory:
            return "history.back = history.forward = window.stop ="
                   " () => window.ipc.postMessage('hijacked'), 0";
    }
    return "";
}

class GtkDriver : public Driver {
  public:
    explicit GtkDriver(platform::SchemeHandler handler) : handler_(std::move(handler)) {
        platform_ = platform::make_gtk_platform();
        platform::WindowOptions o;
        o.title = "Vertrag";
        o.initial_size = {800, 600};
        o.minimum_size = {200, 100};
        auto window = platform_->create_main_window(o);
        if (!window.ok()) {
            std::fprintf(stderr, "Fenster konnte nicht erstellt werden: %s\n",
                         window.error().c_str());
            std::exit(1);
        }
        window_ = std::move(window).value();
        window_->show();
        wait_until([] { return false; }, 300ms);
    }

    platform::Platform& platform() override { return *platform_; }
    platform::Window& window() override { return *window_; }

    platform::WebContext& context() override {
        if (!context_) {
            auto c = platform_->create_context({dir_ / "data", dir_ / "cache", handler_});
            context_ = std::move(c).value();
        }
        return *context_;
    }

    Result<std::unique_ptr<platform::WebView>> make_view(const platform::WebViewOptions& o,
                                                         Recorder& recorder) override {
        return platform_->create_web_view(context(), *window_, o, recorder.callbacks());
    }

    bool wait_until(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit) override {
        const gint64 deadline = g_get_monotonic_time() + limit.count() * 1000;
        // A ticking source keeps the blocking iteration from sleeping past the deadline.
        const guint tick = g_timeout_add(
            10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
        bool met = condition();
        while (!met && g_get_monotonic_time() < deadline) {
            g_main_context_iteration(nullptr, TRUE);
            met = condition();
        }
        g_source_remove(tick);
        return met;
    }

    void after_load_url(platform::WebView&, const std::string&) override {}

    void page(platform::WebView& view, PageAction action, const std::string& arg) override {
        if (action == PageAction::UserShortcut) {
            auto& gtk_view = static_cast<platform::gtk::GtkWebView&>(view);
            press_key_in(GTK_WIDGET(gtk_view.view()), GDK_KEY_w, GDK_CONTROL_MASK);
            return;
        }
        view.run_script(page_script(action, arg));
    }

  private:
    platform::SchemeHandler handler_;
    TempDir dir_;
    std::unique_ptr<platform::Platform> platform_;
    std::unique_ptr<platform::Window> window_;
    std::unique_ptr<platform::WebContext> context_;
};

}  // namespace
}  // namespace tirvo::test::contract

std::unique_ptr<tirvo::test::contract::Driver> make_contract_driver(
    tirvo::platform::SchemeHandler scheme_handler) {
    return std::make_unique<tirvo::test::contract::GtkDriver>(std::move(scheme_handler));
}

namespace tirvo::test::contract {
namespace {

// Behaviours of this backend that the fake does not model.
class GtkEngine : public EngineContract {};

TEST_F(GtkEngine, ASecondDownloadOfTheSameFileGetsAFreeName) {
    std::vector<std::string> paths;
    for (int i = 0; i < 2; ++i) {
        Recorder r;
        auto view = open(r, server().url("/page.html"));
        ASSERT_TRUE(view);
        driver().page(*view, PageAction::ClickDownloadLink, server().url("/file.bin"));
        ASSERT_TRUE(wait([&] {
            return !r.download_changes.empty() && r.download_changes[0].back().state !=
                                                      platform::DownloadSnapshot::State::Progress;
        }));
        EXPECT_EQ(r.download_changes[0].back().state, platform::DownloadSnapshot::State::Done);
        paths.push_back(r.download_changes[0].back().path);
    }
    EXPECT_EQ(std::filesystem::path(paths[0]).filename(), "file.bin");
    EXPECT_EQ(std::filesystem::path(paths[1]).filename(), "file (1).bin");
    EXPECT_EQ(read_whole_file(paths[1]), file_bytes(kFileSize, 'a'));
    for (const auto& p : paths) std::filesystem::remove(p);
}

TEST_F(GtkEngine, AViewGoneBeforeItsAnswersDropsThem) {
    Recorder r;
    auto view = open(r, server().url("/page.html"));
    ASSERT_TRUE(view);
    bool answered = false, captured = false;
    view->evaluate_script("const t = Date.now(); while (Date.now() - t < 200) {} 1",
                          [&](Result<std::string>) { answered = true; });
    view->capture_png([&](Result<std::vector<uint8_t>>) { captured = true; });
    view.reset();
    wait([&] { return answered || captured; }, 800ms);
    EXPECT_FALSE(answered);
    EXPECT_FALSE(captured);
}

TEST_F(GtkEngine, WakesRunOnTheLoopAndCoalesce) {
    platform::EventLoop& loop = driver().platform().loop();
    int calls = 0;
    loop.set_wake_handler([&] { ++calls; });
    std::thread other([&] {
        for (int i = 0; i < 100; ++i) loop.wake();
    });
    other.join();
    ASSERT_TRUE(wait([&] { return calls > 0; }, 2s));
    wait([] { return false; }, 100ms);
    EXPECT_EQ(calls, 1);
    loop.set_wake_handler({});
}

}  // namespace
}  // namespace tirvo::test::contract

int main(int argc, char** argv) {
    // Downloads land in the XDG download folder: point it, and every other per-user folder the
    // engine might touch, at a private home for this run.
    static tirvo::test::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    std::filesystem::create_directories(home / ".config");
    tirvo::test::write_whole_file(home / ".config/user-dirs.dirs",
                                  "XDG_DOWNLOAD_DIR=\"$HOME/Heruntergeladen\"\n");
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "engine_contract_gtk needs an X display (scripts/with-display.sh)\n");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

namespace tirvo::test::contract {
namespace {

// WebKit still uses a view for a moment after it left fullscreen; a tab closed then must not
// take the process down with the next view.
TEST_F(GtkEngine, AViewClosedRightAfterLeavingFullscreenIsSafe) {
    for (bool leave : {false, true}) {
        SCOPED_TRACE(leave);
        {
            Recorder r;
            auto view = open(r, server().url("/page.html"));
            ASSERT_TRUE(view);
            driver().page(*view, PageAction::RequestFullscreen, "");
            ASSERT_TRUE(wait([&] { return r.fullscreen.size() == 1; }));
            if (leave) {
                driver().page(*view, PageAction::ExitFullscreen, "");
                ASSERT_TRUE(wait([&] { return r.fullscreen.size() == 2; }));
            }
        }
        Recorder next;
        auto view = open(next, server().url("/other.html"));
        ASSERT_TRUE(view);
        EXPECT_EQ(evaluate(*view, "6 * 7").value(), "42");
    }
    // The closed view is destroyed only once the engine is done leaving fullscreen; that happens
    // here, so that the next case does not start while it is still in the window.
    wait([] { return false; }, 2500ms);
}

}  // namespace
}  // namespace tirvo::test::contract

namespace tirvo::test::contract {
namespace {

GtkWindow* toplevel_titled(const char* title) {
    GList* all = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* l = all; l; l = l->next) {
        if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), title) == 0) {
            found = GTK_WINDOW(l->data);
        }
    }
    g_list_free(all);
    return found;
}

// Where the window manager has the window: its position and size.
std::string placement(GtkWindow* window) {
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(window, &x, &y);
    gtk_window_get_size(window, &w, &h);
    return std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) + "x" +
           std::to_string(h);
}

// Fullscreen goes through the window manager (openbox here), which answers later; the window
// must come back where it was, also when "off" follows "on" before the manager answered.
void leave_fullscreen_and_check(Driver& driver, bool quick) {
    platform::Window& window = driver.window();
    auto wait = [&](const std::function<bool()>& c, std::chrono::milliseconds limit) {
        return driver.wait_until(c, limit);
    };
    GtkWindow* gtk_window = toplevel_titled("Vertrag");
    ASSERT_TRUE(gtk_window);
    gtk_window_move(gtk_window, 300, 200);
    const std::string windowed = "300,200 800x600";
    ASSERT_TRUE(wait([&] { return placement(gtk_window) == windowed; }, 5s))
        << placement(gtk_window);
    {
        window.set_fullscreen(true);
        if (!quick) {
            ASSERT_TRUE(wait([&] { return window.is_fullscreen(); }, 5s));
            EXPECT_NE(placement(gtk_window), windowed);
        }
        window.set_fullscreen(false);
        // The manager may still carry out the "on" before the "off": the window is judged once
        // it has stayed windowed in its place for a while.
        const auto windowed_in_place = [&] {
            return !window.is_fullscreen() && placement(gtk_window) == windowed;
        };
        gint64 since = 0;
        EXPECT_TRUE(wait(
            [&] {
                if (!windowed_in_place()) {
                    since = 0;
                    return false;
                }
                if (since == 0) since = g_get_monotonic_time();
                return g_get_monotonic_time() - since > 800 * 1000;
            },
            8s))
            << placement(gtk_window) << (window.is_fullscreen() ? " fullscreen" : "");
    }
}

TEST_F(GtkEngine, LeavingFullscreenGivesBackTheWindowedPlacement) {
    leave_fullscreen_and_check(driver(), false);
}

TEST_F(GtkEngine, FullscreenOffRightAfterOnEndsWindowedInPlace) {
    leave_fullscreen_and_check(driver(), true);
}

}  // namespace
}  // namespace tirvo::test::contract
