/*
 * Runs the program's own pages in a WebKit view inside a GTK window and lets a test drive them
 * from the thread that turns the GLib loop. The constructor brings up the fixture data, the shared
 * content, the media bridge, the relay in front of it, the window and the web context; open()
 * makes or reuses the view. Messages, load changes and script answers arrive as callbacks while
 * spin_until() turns the loop, so the members they write need no lock. The relay answers on
 * threads of its own, and its request log is therefore guarded by a mutex.
 */
#include "pages/page_host.h"

#include "main/page_constants.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/gtk_platform.h"
#include "protocol/content_server.h"
#include "support/gtk_keys.h"
#include "util/url.h"

#include <glib.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <thread>

namespace tirvo::test::pages {

namespace {

const std::filesystem::path kFixtures =
    std::filesystem::path(TIRVO_SOURCE_DIR) / "tests" / "fixtures" / "pages";

// Because this never returns, callers may dereference a Result right after the check, as the
// constructor does with the window.
[[noreturn]] void fatal(const std::string& what) {
    // Without its window or view no page test can run; say why once and stop.
    fprintf(stderr, "page host: %s\n", what.c_str());
    // Google Test ends with status 1 when tests fail, so 2 tells a broken setup apart from failed
    // tests.
    std::exit(2);
}

}  // namespace

// Forwards every request to the media bridge unchanged (with its Range header) and notes the
// bridge's status. The bodies are small fixture files, so each answer is read whole.
struct PageHost::Relay {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    uint16_t bridge_port = 0;
    std::string key;
    // Guards requests, which the server's worker threads append to while the test thread copies or
    // clears it. The bridge port and the key are set before listening starts and only read
    // afterwards.
    mutable std::mutex mutex;
    std::vector<MediaRequest> requests;

    // Runs on a worker thread of the server, possibly several at once, so it works on locals and
    // touches shared data only for the final append.
    void handle(const httplib::Request& req, httplib::Response& res) {
        // The bridge already answered the range; the relay must not cut the body again.
        const_cast<httplib::Request&>(req).ranges.clear();
        httplib::Client client("127.0.0.1", bridge_port);
        httplib::Headers headers;
        const std::string range = req.get_header_value("Range");
        if (!range.empty()) headers.emplace("Range", range);
        // httplib passes HEAD requests to Get handlers too, so the method is looked at here to
        // forward a HEAD as a HEAD. The target is used instead of the path because it still has
        // its escapes and query.
        auto answer = req.method == "HEAD" ? client.Head(req.target, headers)
                                           : client.Get(req.target, headers);
        MediaRequest seen;
        // Cuts the slash and the key: with key "abc", "/abc/mod/x" loses four characters and
        // becomes "/mod/x". The min keeps substr from throwing when the path is shorter than that.
        seen.path = req.path.substr(std::min(req.path.size(), key.size() + 1));
        seen.range = range;
        // No answer at all from the bridge is logged and passed on as 502, so the test still finds
        // an entry for the request.
        if (!answer) {
            seen.status = 502;
            res.status = 502;
        } else {
            seen.status = answer->status;
            res.status = answer->status;
            for (const char* name : {"Content-Range", "Accept-Ranges", "Cache-Control"}) {
                if (answer->has_header(name)) res.set_header(name, answer->get_header_value(name));
            }
            // The content type goes in with the body, and the server works out the length itself,
            // so neither is in the header list above.
            res.set_content(answer->body, answer->get_header_value("Content-Type"));
        }
        // Locked only after the exchange with the bridge, so a slow answer holds up nobody. The
        // entry is added before the handler returns, hence before the page gets the answer: a test
        // that waits for the page's reaction finds it logged.
        std::lock_guard lock(mutex);
        requests.push_back(std::move(seen));
    }
};

// The object is never deleted, so the detached relay thread and the callbacks that hold a pointer
// to the host stay valid. Tests in one binary share it, and what one test sets, such as the page
// constants, lasts until another call changes it.
PageHost& PageHost::get() {
    static PageHost* host = new PageHost();  // lives until the process ends, like the engine
    return *host;
}

// The order matters: the relay needs the bridge's port and key, and open() later needs both the
// window and the context. No view is made here.
PageHost::PageHost() {
    // The fixture mod lives in the data directory's mods folder, as an installed mod would.
    std::filesystem::create_directories(data_dir_ / "mods" / "fixture");
    // The iterator does not descend and copy_file takes no directories, so the fixture mod has to
    // be a flat folder.
    for (const auto& entry : std::filesystem::directory_iterator(kFixtures / "mod")) {
        std::filesystem::copy_file(entry.path(),
                                   data_dir_ / "mods" / "fixture" / entry.path().filename());
    }
    shared_ = std::make_shared<SharedContent>(data_dir_.path());
    shared_->set_page_constants(page_constants_script(page_constants()));

    auto bridge = start_media_bridge(shared_);
    if (!bridge) fatal("media bridge: " + bridge.error());
    bridge_ = std::make_unique<MediaBridge>(std::move(*bridge));
    start_relay();

    platform_ = platform::make_gtk_platform();
    platform::WindowOptions window_options;
    window_options.title = "Seitentest";
    // The same size as the default of view_bounds_ and the one open() and open_sized() compare
    // with or return to; change them together.
    window_options.initial_size = {1200, 760};
    auto window = platform_->create_main_window(window_options);
    if (!window) fatal(window.error());
    window_ = std::move(*window);
    window_->show();

    platform::ContextOptions context_options;
    // Engine data and cache lie in the temporary directory too, so a run starts without those of
    // an earlier one.
    context_options.data_dir = data_dir_ / "webview-ui";
    context_options.cache_dir = data_dir_ / "webview-ui" / "cache";
    // The handler holds its own shared pointer, so the content lives as long as the context may
    // ask for it.
    std::shared_ptr<SharedContent> shared = shared_;
    context_options.scheme_handler = [shared](const ProtocolRequest& request) {
        return handle_protocol_request(*shared, request);
    };
    auto context = platform_->create_context(context_options);
    if (!context) fatal(context.error());
    context_ = std::move(*context);
}

// Defaulted here and not in the header, because destroying the unique_ptr needs the complete Relay
// type.
PageHost::~PageHost() = default;

void PageHost::start_relay() {
    relay_ = std::make_unique<Relay>();
    relay_->bridge_port = bridge_->port();
    relay_->key = bridge_->key();
    // The Relay sits on the heap, so this address stays the same for the handler and the thread.
    Relay* relay = relay_.get();
    relay->server.Get(".*", [relay](const httplib::Request& req, httplib::Response& res) {
        relay->handle(req, res);
    });
    // Binding happens before the thread starts, so the port is known here for mod_base_ without
    // any waiting.
    relay->port = relay->server.bind_to_any_port("127.0.0.1");
    if (relay->port <= 0) fatal("relay: no port");
    relay->thread = std::thread([relay] { relay->server.listen_after_bind(); });
    // Nothing stops the server, so the thread could not be joined; detached, it runs until the
    // process ends.
    relay->thread.detach();
    // The key is part of the address because the relay forwards the target as it is and the bridge
    // expects it there.
    mod_base_ = "http://127.0.0.1:" + std::to_string(relay->port) + "/" + bridge_->key() + "/mod";
}

// The size reaches open() through view_bounds_. For 400 by 300 the present view is dropped and a
// new one is made with those bounds.
void PageHost::open_sized(const std::string& page, int width, int height) {
    if (view_ && (view_bounds_.w != width || view_bounds_.h != height)) view_.reset();
    view_bounds_ = {0, 0, width, height};
    open(page);
    // A failed ASSERT inside open() leaves only open(), so the default comes back in that case as
    // well. The next open() then sees that the small view's bounds differ and replaces it.
    view_bounds_ = {0, 0, 1200, 760};
}

// Reuses the view when its bounds fit, its process runs and it still shows an internal page;
// otherwise makes a new one. ASSERT needs a void function, so a caller goes on after a failed load
// unless it checks for itself.
void PageHost::open(const std::string& page) {
    if (view_ && view_->bounds() != view_bounds_) view_.reset();
    // A view whose web process ended starts again from a fresh one.
    if (view_ && page_ended()) view_.reset();
    // Cleared after the check above has read it and before the waits below, which would give up at
    // once while it is set.
    ended_.clear();
    // The wait for the main page looks for ready and rect in this list, so those of an earlier
    // load must not be left in it.
    messages_.clear();
    const std::string url = internal_base(InternalHost::App) + "/" + page;
    // After the page navigated to a web site the engine does not load the internal scheme into
    // that view again; a fresh view starts from a clean page as the browser's new tabs do.
    if (view_ && this->url().rfind(internal_base(InternalHost::App), 0) != 0) view_.reset();
    if (!view_) {
        platform::WebViewOptions options;
        options.url = url;
        options.bounds = view_bounds_;
        options.visible = true;
        // Only the whole-window size counts as the base layer; a view of 400 by 300 goes on the
        // content layer.
        options.layer = view_bounds_ == platform::IntRect{0, 0, 1200, 760}
                            ? platform::ViewLayer::Base
                            : platform::ViewLayer::Content;
        platform::WebViewCallbacks callbacks;
        callbacks.on_message = [this](std::string body, std::string) {
            auto parsed = parse_json(body);
            messages_.push_back(parsed ? std::move(*parsed) : Json(body));
        };
        callbacks.on_load = [this](bool loading, std::string, uint64_t) { loaded_ = !loading; };
        auto view = platform_->create_web_view(*context_, *window_, options, std::move(callbacks));
        if (!view) fatal(view.error());
        view_ = std::move(*view);
        // Why the process ended, which the backend does not say.
        g_signal_connect(
            static_cast<platform::gtk::GtkWebView&>(*view_).view(), "web-process-terminated",
            G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
                // GLib takes a plain function pointer, so the lambda captures nothing and the host
                // comes in as user data.
                auto* self = static_cast<PageHost*>(data);
                // The text must never be empty, since page_ended() tells a dead process from a
                // live one by it.
                self->ended_ = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                               : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                   ? "exceeded its memory limit"
                                   : "was ended";
                // open() does not reset this count, so once_more_if_the_engine_ends() notices an
                // ending even if the case has opened a page since.
                ++self->ends_;
            }),
            this);
    } else {
        // Reset before the load starts, or the finish of the document now shown would pass for
        // that of the new one.
        loaded_ = false;
        view_->load_url(url);
    }
    // The main page counts as open only when its own scripts have reported; for other pages the
    // finished load is enough.
    const bool main_page = page == "index.html";
    const bool ok = spin_until(
        [&] {
            // A finish of the previous document may still arrive; only this page counts.
            if (!loaded_ || this->url() != url) return false;
            return !main_page || (!sent("ready").empty() && !sent("rect").empty());
        },
        10000ms);
    ASSERT_TRUE(ok) << "page did not load: " << url;
    // try_eval() makes an unanswered script just another round of the loop, where eval() would
    // report a test failure.
    ASSERT_TRUE(spin_until([&] {
        // A script sent while the previous document is still shown is answered when it goes.
        return try_eval("location.href + ' ' + document.readyState") == Json(url + " complete");
    })) << "page did not settle: "
        << url;
}

bool PageHost::focus_page() {
    window_->show();
    view_->focus();
    return spin_until([&] { return eval("document.hasFocus()") == true; });
}

// The second view is made once and kept. It covers the window's bottom right corner: 1100 + 100 is
// 1200 and 700 + 60 is 760.
bool PageHost::focus_other_view() {
    if (!other_view_) {
        platform::WebViewOptions options;
        options.url = "about:blank";
        options.bounds = {1100, 700, 100, 60};
        options.visible = true;
        options.layer = platform::ViewLayer::Content;
        auto view = platform_->create_web_view(*context_, *window_, options, {});
        if (!view) fatal(view.error());
        other_view_ = std::move(*view);
    }
    other_view_->focus();
    // Both sides are checked, because the page's document learns of the lost focus later than the
    // widget does.
    return spin_until(
        [&] { return other_view_->has_focus() && eval("document.hasFocus()") == false; });
}

// The condition is tested before the loop turns, so one that already holds costs nothing. The
// limit is looked at between two tests only: a condition that calls eval() spins the loop itself
// and can overrun it.
bool PageHost::spin_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // Nothing in the page changes any more once its process has ended.
        if (std::chrono::steady_clock::now() >= deadline || page_ended()) return condition();
        // The iteration does not block, so the deadline is noticed even when no event comes; the
        // short sleep keeps an idle wait from using a whole core.
        if (!g_main_context_iteration(nullptr, FALSE)) {
            std::this_thread::sleep_for(2ms);
        }
    }
    return true;
}

void PageHost::spin_for(std::chrono::milliseconds time) {
    const auto deadline = std::chrono::steady_clock::now() + time;
    // The limit lies a second behind the target time, so the condition ends the wait: for 50 ms it
    // holds after 50 ms, with the limit at 1050 ms. A process that ends cuts the wait short.
    spin_until([&] { return std::chrono::steady_clock::now() >= deadline; }, time + 1000ms);
}

// Turns the engine's callback into a plain return value by spinning the loop for up to five
// seconds. An ended process, a missing answer and a failed script each give an error of their own.
Result<Json> PageHost::run_eval(const std::string& script) {
    const auto ended = [&] { return make_error("not run: the page's web process " + ended_); };
    if (page_ended()) return ended();
    // Shared with the callback, which may come after this wait gave up.
    struct Answer {
        bool done = false;
        Result<std::string> result = make_error("keine Antwort");
    };
    auto answer = std::make_shared<Answer>();
    view_->evaluate_script(script, [answer](Result<std::string> r) {
        answer->result = std::move(r);
        answer->done = true;
    });
    spin_until([&] { return answer->done; }, 5000ms);
    // Checked before the answer, because the engine may have answered with an error that hides the
    // real reason.
    if (page_ended()) return ended();
    if (!answer->done) return make_error("did not answer");
    const Result<std::string>& result = answer->result;
    if (!result) return make_error("failed: " + result.error());
    auto parsed = parse_json(*result);
    // Text that parses becomes a JSON value, so "1 + 1" compares equal to 2; other text is
    // returned whole as a string.
    return parsed ? std::move(*parsed) : Json(*result);
}

Json PageHost::eval(const std::string& script) {
    auto result = run_eval(script);
    if (!result) {
        ADD_FAILURE() << "script " << result.error() << "\n  " << script.substr(0, 300);
        // Null compares unequal to the value a test expects, so the test goes on without touching
        // a missing result.
        return nullptr;
    }
    return std::move(*result);
}

// A script whose value is null gives an optional that holds null; an empty optional means that
// there was no value.
std::optional<Json> PageHost::try_eval(const std::string& script) {
    auto result = run_eval(script);
    if (!result) return std::nullopt;
    return std::move(*result);
}

void PageHost::once_more_if_the_engine_ends(const std::string& page,
                                            const std::function<void()>& body) {
    // The count is compared instead of page_ended(), because an open() inside the body clears the
    // latter.
    const int ends_before = ends_;
    ::testing::TestPartResultArray set_aside;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
            &set_aside);
        // The block ends the reporter's life with the body, so whatever is reported below counts
        // again.
        body();
    }
    if (ends_ == ends_before) {
        // It ran through: its failures are reported as they came.
        for (int i = 0; i < set_aside.size(); ++i) {
            const ::testing::TestPartResult& r = set_aside.GetTestPartResult(i);
            // Reported at the place in the case where it arose. A fatal failure returns as a
            // non-fatal one, which is enough since the body has already stopped.
            ADD_FAILURE_AT(r.file_name() ? r.file_name() : "?", r.line_number()) << r.message();
        }
        return;
    }
    fprintf(stderr, "page host: the page's web process %s during the case; it runs once more\n",
            ended_.c_str());
    ::testing::Test::RecordProperty("web_process_ended", ended_);
    // The ended process makes open() build a new view, so the second run starts from a clean
    // document.
    open(page);
    body();
    // With no ending before the case, the first run makes it 1; a 2 here means that the second run
    // lost its page as well.
    EXPECT_EQ(ends_, ends_before + 1) << "the page's web process " << ended_ << " again";
}

bool PageHost::press_key(const std::string& code, bool ctrl, bool shift,
                         const std::string& focus_script, bool release) {
    // Zero stands for "no key found" until one of the branches below sets a value.
    guint keyval = 0;
    if (code.rfind("Key", 0) == 0 && code.size() == 4) {
        // "KeyW" becomes the key value of 'w'; Shift travels in the modifier state and not in the
        // letter.
        keyval = gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(code[3])));
    } else if (code.rfind("Digit", 0) == 0 && code.size() == 6) {
        keyval = gdk_unicode_to_keyval(static_cast<guint32>(code[5]));
    } else {
        static const std::pair<const char*, guint> named[] = {
            {"Tab", GDK_KEY_Tab},
            {"F5", GDK_KEY_F5},
            {"Escape", GDK_KEY_Escape},
            {"Enter", GDK_KEY_Return},
            {"Space", GDK_KEY_space},
            {"ArrowLeft", GDK_KEY_Left},
            {"Backspace", GDK_KEY_BackSpace},
        };
        for (const auto& [name, value] : named) {
            if (code == name) keyval = value;
        }
    }
    if (keyval == 0) {
        ADD_FAILURE() << "no key for " << code;
        return false;
    }
    // A listener of the test's own, last in line, notes what the page's listeners did.
    const Json seen = eval(focus_script +
                           "; if (!window.__seenKeys) { window.__seenKeys = [];"
                           " window.addEventListener('keydown', (e) => window.__seenKeys.push("
                           "e.defaultPrevented)); } window.__seenKeys.length");
    if (!seen.is_number_unsigned()) return false;
    // The number of keydowns seen so far is also the index of the next one: after two, the new one
    // is entry 2.
    const size_t before = seen.get<size_t>();
    const auto state =
        static_cast<GdkModifierType>((ctrl ? GDK_CONTROL_MASK : 0) | (shift ? GDK_SHIFT_MASK : 0));
    press_key_in(GTK_WIDGET(static_cast<platform::gtk::GtkWebView&>(*view_).view()), keyval, state,
                 release);
    if (!spin_until([&] { return eval("window.__seenKeys.length") != Json(before); })) {
        ADD_FAILURE() << "the page saw no keydown for " << code;
        return false;
    }
    return eval("window.__seenKeys[" + std::to_string(before) + "]") == true;
}

Json PageHost::call(const std::string& function, const std::vector<Json>& args) {
    // call("tirvo.toast", {"Eins"}) builds the script tirvo.toast("Eins"); null, with the
    // arguments written as JSON.
    std::string script = function + "(";
    for (size_t i = 0; i < args.size(); ++i) {
        if (i) script += ",";
        script += to_compact_json(args[i]);
    }
    // The page functions return nothing; null keeps the result convertible.
    return eval(script + "); null");
}

std::vector<Json> PageHost::sent(const std::string& cmd) const {
    std::vector<Json> out;
    for (const auto& m : messages_) {
        // The type is checked first because value() throws on anything but an object, and bodies
        // that were not JSON are kept here as strings.
        if (m.is_object() && m.value("cmd", std::string()) == cmd) out.push_back(m);
    }
    return out;
}

std::string PageHost::url() const {
    // Without a view or a URL this is empty, which open() takes as not being on an internal page.
    return view_ ? view_->current_url().value_or("") : "";
}

std::vector<MediaRequest> PageHost::media_requests() const {
    // Returns a copy made under the lock, so the test can walk through it while further requests
    // come in.
    std::lock_guard lock(relay_->mutex);
    return relay_->requests;
}

void PageHost::clear_media_requests() {
    std::lock_guard lock(relay_->mutex);
    relay_->requests.clear();
}

// An empty vector means that the capture failed or did not come in time.
std::vector<uint8_t> PageHost::capture() {
    bool done = false;
    std::vector<uint8_t> png;
    view_->capture_png([&](Result<std::vector<uint8_t>> r) {
        if (r) png = std::move(*r);
        done = true;
    });
    spin_until([&] { return done; }, 5000ms);
    return png;
}

void PageHost::set_page_constants(const Json& constants) {
    shared_->set_page_constants(page_constants_script(constants));
}

// The result includes the quotes, so callers paste it into a script without adding their own.
std::string js_string(const std::string& text) {
    return to_compact_json(Json(text));
}

// Parsed anew for each call, so a test may change its copy freely. It holds edge cases on purpose:
// a bookmark without a title, a folder whose url is null, a workspace without tabs and an
// extension without a popup.
Json sample_state() {
    return Json::parse(R"json({
      "workspaces": [
        {"id": 101, "name": "Privat", "icon": "🏠", "count": 3},
        {"id": 102, "name": "Arbeit", "icon": "💼", "count": 0}
      ],
      "active_ws": 0,
      "settings": {
        "show_bookmarks_bar": true, "sounds_enabled": false, "keyboard_sounds": false,
        "music_enabled": false, "ui_volume": 0.6, "keyboard_volume": 0.5, "music_volume": 0.3,
        "wallpaper_dim": 0.25, "pinned_extensions": ["ext-a"], "active_mod": null,
        "session_mode": "ask", "search_engine": "https://www.google.com/search?q=%s",
        "wallpaper_variant": "dark", "auto_update": true, "mcp_enabled": true, "mcp_port": 8765
      },
      "bookmarks": [
        {"id": 201, "title": "Wikipedia", "url": "https://de.wikipedia.org/", "children": []},
        {"id": 202, "title": "", "url": "https://example.org/docs", "children": []},
        {"id": 203, "title": "Werkzeuge", "url": null, "children": [
          {"id": 204, "title": "Rechner", "url": "https://rechner.example/", "children": []}
        ]}
      ],
      "mods": [],
      "mod": null,
      "extensions": [
        {"id": "ext-a", "name": "Werbeblocker", "version": "1.2", "icon": null, "popup": "popup.html",
         "enabled": true, "loaded": true, "checked": true, "error": null},
        {"id": "ext-b", "name": "Notizen", "version": "0.9", "icon": null, "popup": null,
         "enabled": true, "loaded": true, "checked": true, "error": null}
      ],
      "sources": [],
      "needs_restart": false,
      "mcp": {"enabled": true, "running": true, "error": "", "url": "http://127.0.0.1:8765/mcp",
              "token": "", "port": 8765},
      "update": {"enabled": false, "installed": false,
                 "status": {"state": "idle", "current": "1.0.0", "latest": "", "message": "",
                            "progress": 0, "path": ""}},
      "downloads": [],
      "data_dir": "/home/nutzer/.local/share/TirvoBrowser",
      "tabstate": {
        "tabs": [
          {"id": 11, "title": "Wikipedia – Die freie Enzyklopädie", "url": "https://de.wikipedia.org/", "loading": false, "active": true},
          {"id": 12, "title": "Neuer Tab", "url": "", "loading": false, "active": false},
          {"id": 13, "title": "Lädt …", "url": "http://localhost:8080/", "loading": true, "active": false}
        ],
        "address": "https://de.wikipedia.org/",
        "bookmarked": true
      }
    })json");
}

}  // namespace tirvo::test::pages
