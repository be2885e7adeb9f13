#pragma once

// A small host for the program's own pages in the real engine: one main window and one web
// view over it, a context whose scheme handler is the real content server over a temporary
// data directory, and the real media bridge for the mod host. Every message a page posts is
// recorded; the tests call the page's functions with scripts and read the DOM back.
//
// The media bridge is reached through a recording relay, so that a test can see the status the
// bridge gave each request of a media element (the page uses the URLs it is given).

#include "platform/platform.h"
#include "protocol/media_bridge.h"
#include "protocol/shared_content.h"
#include "support/temp_dir.h"
#include "util/json.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <optional>
#include <vector>

namespace tirvo::test::pages {

using namespace std::chrono_literals;

// One request that went through the relay to the media bridge, and the bridge's answer.
struct MediaRequest {
    std::string path;   // without the key: "/mod/…"
    std::string range;  // the Range header, "" when none
    int status = 0;
};

class PageHost {
  public:
    // The one host of the test binary, built on first use.
    static PageHost& get();

    // Loads tirvo://app/<page> afresh and waits until it has loaded (the main UI page: until it
    // sent ready and rect). Recorded messages are cleared first.
    void open(const std::string& page);
    // The same in a view of the given size at the window's top left, as a tab's view lies over
    // the chrome (the next open() goes back to a view over the whole window).
    void open_sized(const std::string& page, int width, int height);

    // Runs the loop until the condition holds or the time is up; the condition's last value.
    bool spin_until(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = 5000ms);
    // Runs the loop for a while.
    void spin_for(std::chrono::milliseconds time);

    // Evaluates a script in the page and returns its value. A script that throws is a test
    // failure (null is returned).
    Json eval(const std::string& script);
    // The same, but a script that fails or does not answer is no test failure: none then.
    std::optional<Json> try_eval(const std::string& script);
    // Calls a page function with JSON arguments: call("tirvo.setState", {state}).
    Json call(const std::string& function, const std::vector<Json>& args = {});

    // Presses a key as the user does, through GTK and the engine, so that the page gets a
    // trusted event (the page's own listeners take no other). code names the key as
    // KeyboardEvent.code does: "KeyW", "Digit2", "Tab", "F5", "Escape", "Enter", "Backspace",
    // "Space", "ArrowLeft". The key goes to the element that the focus script (run first)
    // leaves focused. Waits until the page has seen the keydown; true when it suppressed the
    // default action. A key not released is a repeat when it is pressed again.
    bool press_key(const std::string& code, bool ctrl, bool shift = false,
                   const std::string& focus_script = "document.activeElement.blur()",
                   bool release = true);

    // Messages the page posted since the last clear, parsed (text that is not JSON is kept as a
    // string value).
    const std::vector<Json>& messages() const { return messages_; }
    std::vector<Json> sent(const std::string& cmd) const;
    void clear_messages() { messages_.clear(); }

    // The new-tab data served as api/newtab.json.
    void set_newtab_json(const std::string& text) { shared_->set_newtab_json(text); }
    // The constants served as api/constants.js, from the next load on; the host serves the
    // program's own (page_constants()) until a test gives others.
    void set_page_constants(const Json& constants);
    // The view's current URL.
    std::string url() const;

    // "http://127.0.0.1:PORT/KEY/mod" through the relay; files under
    // tests/fixtures/pages/mod are served as <base>/fixture/<name>.
    const std::string& mod_base() const { return mod_base_; }
    // The data directory the content server and the media bridge serve from.
    const std::filesystem::path& data_dir() const { return data_dir_.path(); }
    std::string mod_url(const std::string& file) const { return mod_base_ + "/fixture/" + file; }
    std::vector<MediaRequest> media_requests() const;
    void clear_media_requests();

    // Gives the keyboard focus to the page's view and waits until the document has it (false
    // when it never came).
    bool focus_page();
    // Moves the keyboard focus to a second view in the same window, as a tab's view takes it
    // in the browser, and waits until the page's document has lost it.
    bool focus_other_view();

    // Whether the view's web process has ended (crashed, or was ended by the engine) since the
    // page was last opened. The engine then answers every script with an "unsupported result"
    // until the view loads again: evaluations fail at once with the reason instead, and waits
    // stop. The next open() builds a fresh view.
    bool page_ended() const { return !ended_.empty(); }
    // Runs one case of a test on the page; when the engine's web process ends during it, the
    // failures it caused are set aside, the ending is told on stderr, the page is opened afresh
    // and the case runs once more, whose failures count (and a second ending is one too).
    void once_more_if_the_engine_ends(const std::string& page, const std::function<void()>& body);

    // A PNG of the view.
    std::vector<uint8_t> capture();

    platform::Window& window() { return *window_; }
    platform::WebView& view() { return *view_; }

    ~PageHost();

  private:
    Result<Json> run_eval(const std::string& script);
    PageHost();
    void start_relay();

    TempDir data_dir_;
    std::shared_ptr<SharedContent> shared_;
    std::unique_ptr<platform::Platform> platform_;
    std::unique_ptr<platform::Window> window_;
    std::unique_ptr<platform::WebContext> context_;
    std::unique_ptr<platform::WebView> view_;
    std::unique_ptr<platform::WebView> other_view_;
    std::unique_ptr<MediaBridge> bridge_;
    struct Relay;
    std::unique_ptr<Relay> relay_;
    std::string mod_base_;
    std::vector<Json> messages_;
    bool loaded_ = false;
    std::string ended_;  // why the view's web process ended; empty while it runs
    int ends_ = 0;       // how often a view's web process ended
    platform::IntRect view_bounds_{0, 0, 1200, 760};
};

// The UiState of an ordinary session: two workspaces, three tabs, bookmarks, one extension.
Json sample_state();

// Escapes a text for a JavaScript string literal (JSON string syntax).
std::string js_string(const std::string& text);

}  // namespace tirvo::test::pages
