#pragma once

#include "platform/extension_profile.h"
#include "platform/geometry.h"
#include "protocol/protocol_types.h"
#include "util/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tirvo::platform {

class Window;

// Answers every request of the internal scheme "tirvo" made by the views of one context.
using SchemeHandler = std::function<ProtocolResponse(const ProtocolRequest&)>;

// A web-view profile: its own data and cache folders, cookies kept across runs.
struct ContextOptions {
    std::filesystem::path data_dir;   // website data (cookies, local storage, ...)
    std::filesystem::path cache_dir;  // disk cache
    SchemeHandler scheme_handler;     // serves "tirvo://…"
    // The tab profile: the extension host reaches into its web processes (redirect rules,
    // scripts in frames). Never set for the browser's own pages.
    bool extensions = false;
};

class WebContext {
  public:
    virtual ~WebContext() = default;
};

// A download that a page of a view started, saved to the file its view's chooser gave.
struct DownloadSnapshot {
    std::string url;
    std::string path;      // "" until the engine has chosen the destination
    int64_t received = 0;  // bytes so far
    int64_t total = -1;    // -1 when the size is unknown
    enum class State { Progress, Done, Failed } state = State::Progress;
    // Why a failed download failed; None otherwise. The browser words it for the user.
    enum class Failure {
        None,
        Cancelled,            // by the user (Download::cancel)
        Destination,          // the file could not be written
        Network,              // the connection failed
        NetworkProcessEnded,  // the engine's network process went away while it ran
        Other,
    } failure = Failure::None;
};

// Chooses the file a download of a view is saved to, from the name the server suggested; the
// engine writes it there and may replace it while it writes. The engine also writes files next
// to it, named after it with each of these suffixes, and may replace or delete them: a name is
// free only when those are free too. None: the download is cancelled before anything is saved.
// It runs inside the engine's signal, possibly after the view is gone, so it must hold values
// only, nothing of the browser's model.
using DownloadPathChooser = std::function<std::optional<std::filesystem::path>(
    const std::string& suggested, const std::vector<std::string>& engine_partial_suffixes)>;

// What started a download: the number of the view's load (WebView::load_id) whose page started
// it, and whether the user's own click or key press led to it rather than a script or a frame
// of the page alone.
struct DownloadOrigin {
    uint64_t load_id = 0;
    bool user_gesture = false;
};

class Download {
  public:
    virtual ~Download() = default;
    virtual DownloadSnapshot snapshot() const = 0;
    virtual DownloadOrigin origin() const = 0;
    // Stops the download; it then reports the Failed state through its change callback.
    virtual void cancel() = 0;
    // Called on the loop's thread whenever the received bytes or the state change.
    virtual void set_on_changed(std::function<void()> on_changed) = 0;
};

// Where a view sits among the children of the main window, from bottom to top.
enum class ViewLayer {
    Base,     // the main UI view, filling the window
    Content,  // tab and popup views, at their rectangles
    Top,      // the menu view, above everything
};

// The largest message a page may post on the main channel, in bytes of UTF-8. Our own pages
// send a few kilobytes at most (the whole speed dial, a menu's markup); anything longer is
// dropped by the backend before it reaches the loop.
constexpr size_t kMaxPageMessageBytes = size_t{1} << 20;
// The largest message on the init script's channel; its shortcut and key messages are a few
// dozen bytes.
constexpr size_t kMaxInitMessageBytes = 4096;

// A page that a view shows in place of the engine's own: a load that failed, a server redirect
// that the engine refused, an address the engine blocks (a port of another service), or the
// view's web process ended. url is the address asked for (for a crash, the page that was
// shown); engine_reason the engine's own text for a failed load, "" otherwise. Both come from
// the web and may hold anything, also bytes that are not UTF-8.
struct PageFault {
    enum class Kind { LoadFailed, RefusedRedirect, BlockedPort, Crashed };
    Kind kind = Kind::LoadFailed;
    std::string url;
    std::string engine_reason;
};

// Makes the HTML shown for a fault. An empty text: the view shows no page of its own for that
// fault; a failed load then ends at an empty page at the address asked for, a crash leaves the
// view as it is.
using FaultPageMaker = std::function<std::string(const PageFault&)>;

// How a view is built. The backend gives every view that has a message callback the script
// "window.ipc.postMessage(text)" at the start of every document.
struct WebViewOptions {
    std::string url;
    IntRect bounds;  // logical pixels in the main window's client area
    bool visible = false;
    ViewLayer layer = ViewLayer::Content;
    bool developer_tools = false;
    bool zoom_keys = false;    // Ctrl with +, −, 0 and the wheel change the zoom (zoom_step)
    bool transparent = false;  // background alpha 0
    // A thin edge and a drop shadow around the view, drawn outside its rectangle over the views
    // below; the shadow takes no input, clicks on it reach the views below.
    bool framed = false;
    // What the view shows before its page has drawn and where the page draws no background of
    // its own; none: the engine's white. Ignored when transparent.
    std::optional<Color> background;
    // The browser keys act in the view: F5 and Ctrl+R reload, Ctrl+F5 and Ctrl+Shift+R reload
    // past the cache, Alt+Left and Alt+Right and the mouse's back and forward buttons go back
    // and forward, Esc stops a load, F12 and Ctrl+Shift+I ask for the developer tools
    // (on_developer_tools_requested). Only real input counts: a page cannot send these.
    bool browser_keys = false;
    // Off: the page is drawn without a GL compositor. The browser's own pages are flat 2D and
    // need none; each compositor costs its web process tens of megabytes.
    bool accelerated_compositing = true;
    std::optional<std::string> user_agent;  // none: the engine's own
    // Every navigation of the view must start with one of these prefixes; others are refused.
    // Empty: no restriction.
    std::vector<std::string> allowed_url_prefixes;
    // Only a document whose URL starts with one of these may post on the main channel
    // (on_message); the messages of every other document are dropped unread. Empty: any
    // document may post.
    std::vector<std::string> message_url_prefixes;
    // A script run at the start of every top-level document in a script world of its own, with
    // its own message channel that the page's scripts cannot see. Inside that world
    // window.ipc.postMessage(text) posts on that channel (on_init_message). Empty: none.
    std::string init_script;
    // Built related to this view so that both share one web process. Must live in the same
    // context.
    class WebView* related_to = nullptr;
    // The pages shown in place of the engine's when a load fails or the web process ends. Called
    // on the loop's thread while the backend handles the engine's signal; none: no page of its
    // own (as for an empty text, see FaultPageMaker).
    FaultPageMaker fault_page;
    // The zoom after a zoom key: one step up (direction 1) or down (−1) from current, or back to
    // the start (0). None: the zoom keys leave the zoom as it is.
    std::function<double(double current, int direction)> zoom_step;
};

// What became of a view's web process. A process that the host ends itself is not reported.
enum class WebProcessState {
    Ended,         // crashed or killed: the page is gone until the view loads again
    Unresponsive,  // busy for seconds (a script in an endless loop): calls into it hang
    Responsive,    // answering again
};

// What a view reports. Every callback runs on the loop's thread and only queues an event.
struct WebViewCallbacks {
    // A text the page posted with window.ipc.postMessage, and the URL of the document that sent
    // it: the URL of the last committed load, never the one a navigation is heading to. Only
    // strings of at most kMaxPageMessageBytes from documents the options allow arrive.
    std::function<void(std::string body, std::string page_url)> on_message;
    // A text the init script posted on its own channel, and the URL of its document, as above;
    // at most kMaxInitMessageBytes.
    std::function<void(std::string body, std::string page_url)> on_init_message;
    std::function<void(std::string title)> on_title_changed;
    // A page load started (loading true) or finished (false), with the view's current URL and
    // the number of that load (see WebView::load_id). The start is reported when the engine
    // begins the load, before any content arrives; a load replaced by a later one still reports
    // its finish, under its own number.
    std::function<void(bool loading, std::string url, uint64_t load_id)> on_load;
    // The URL changed without a new load: a fragment, history.pushState or replaceState.
    std::function<void(std::string url)> on_same_document;
    // A JavaScript dialog (alert, confirm, prompt, the leave-page question) opened with its
    // message, or closed. It blocks the page's scripts until the user answers it.
    std::function<void(bool open, std::string message)> on_dialog;
    // The view's web process ended on its own, or stopped or resumed answering.
    std::function<void(WebProcessState state)> on_web_process;
    // A page asked for a new window (a link with a new-window target, window.open); the
    // request itself is always refused.
    std::function<void(std::string url)> on_new_window;
    // The page entered or left fullscreen; the host sizes the view itself.
    std::function<void(bool on)> on_fullscreen;
    // A download of the view's page, once its file is chosen. Without it, or without a
    // chooser, or when the chooser gives none, the download is cancelled before the engine
    // saves anything.
    std::function<void(std::shared_ptr<Download>)> on_download;
    DownloadPathChooser choose_download_path;
    std::function<void(bool focused)> on_focus_changed;
    // The user pressed F12 or Ctrl+Shift+I in a view with browser keys on.
    std::function<void()> on_developer_tools_requested;
};

// The error of a script call whose document was replaced before it answered.
inline constexpr const char* kScriptDocumentReplaced =
    "Die Seite wurde verlassen, bevor das Skript fertig war";

class WebView {
  public:
    virtual ~WebView() = default;

    // Each load_url and reload takes the next load number for the load it asks for; a load the
    // page starts by itself takes one when it begins.
    virtual void load_url(const std::string& url) = 0;
    virtual void reload() = 0;
    // The number of the newest load asked for or begun; 0 before the first.
    virtual uint64_t load_id() const = 0;
    // How many navigations the engine has decided to go ahead with in this view: a link
    // followed, a form submitted, a location change by a script, a load asked for; also one
    // within the document or in a frame. It counts at the decision, before any load begins, so
    // that a caller learns that its action navigates before the load's own start is reported.
    virtual uint64_t navigations_started() const = 0;
    // Ends the view's web process (one that no longer answers); the next load starts a new one.
    virtual void end_web_process() = 0;
    // Reloads without taking anything from the cache.
    virtual void reload_bypass_cache() = 0;
    // The engine's own history and stop calls, which no script of the page can replace. Going
    // back or forward with no entry there does nothing.
    virtual void go_back() = 0;
    virtual void go_forward() = 0;
    virtual void stop_loading() = 0;
    // A load is under way.
    virtual bool is_loading() const = 0;
    // The view's current URL; none when it has none.
    virtual std::optional<std::string> current_url() const = 0;
    virtual std::string title() const = 0;

    virtual void set_bounds(const IntRect& bounds) = 0;
    virtual IntRect bounds() const = 0;
    virtual void set_visible(bool visible) = 0;
    virtual bool is_visible() const = 0;
    // An unseen view, once shown, is laid out, drawn and kept up to date as any shown view, but
    // none of it reaches the screen and the pointer passes through it to the views below. It
    // lets the engine set up its drawing of a view before the user first sees it: a view placed
    // outside the window is never drawn at all. Off for a new view.
    virtual void set_unseen(bool unseen) = 0;
    virtual void focus() = 0;
    virtual bool has_focus() const = 0;
    virtual void set_zoom(double factor) = 0;
    virtual double zoom() const = 0;
    virtual void show_developer_tools() = 0;

    // Closes the JavaScript dialog that the page shows, as a user would who declines it: an
    // alert is closed, a confirm or a prompt cancelled, and the question whether to leave the
    // page answered with leaving (the caller is about to leave or close the page). The close
    // is reported through on_dialog. Nothing happens when no dialog shows.
    virtual void dismiss_dialog() = 0;

    // Runs a script in the page's top document; its result is not read.
    virtual void run_script(const std::string& script) = 0;
    // Each script call below is answered exactly once, on the loop's thread, unless the view goes
    // first. A call still unanswered half a second after the next document committed is
    // answered with the error kScriptDocumentReplaced: the document it ran in is gone, and with
    // it its answer.
    //
    // Runs a script and hands back its value as JSON text ("null" for undefined). A script that
    // throws, or whose value cannot be converted, is an error carrying the engine's message.
    virtual void evaluate_script(const std::string& script,
                                 std::function<void(Result<std::string>)> done) = 0;
    // Runs code given by an agent in the page's own world and hands back what JSON.stringify
    // makes of its value: a Promise is awaited first; undefined and functions give "null". A
    // script that throws, or a Promise that rejects, is an error carrying the message only.
    virtual void evaluate_user_script(const std::string& code,
                                      std::function<void(Result<std::string>)> done) = 0;
    // Runs a script as evaluate_script does, but in a script world of the program's own, apart
    // from the page's scripts: it sees the page's document, but none of the page's globals or
    // replaced built-ins (JSON, Array.prototype, ...), so a page can neither forge nor break what
    // the script returns.
    virtual void evaluate_isolated_script(const std::string& script,
                                          std::function<void(Result<std::string>)> done) = 0;
    // Calls done once the page has run the tasks it had scheduled when this was called: a form's
    // submission, a navigation that a handler asked for, a timer without delay. Done runs on the
    // loop's thread, also when the document went meanwhile, and never when the view goes first.
    // It waits on a timer of a script world of the program's own, which the page cannot replace;
    // a page busy in a script answers only once that script ends.
    virtual void after_page_tasks(std::function<void()> done) = 0;
    // A PNG of the visible part of the page, once the page has drawn at the view's size.
    virtual void capture_png(std::function<void(Result<std::vector<uint8_t>>)> done) = 0;

    // The browser extensions of the profile (context) the view belongs to; it lives as long as
    // that context. An error carries the engine's text when the profile cannot load extensions.
    virtual Result<ExtensionProfile*> extension_profile() = 0;
};

}  // namespace tirvo::platform
