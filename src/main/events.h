#pragma once

// What the event loop receives: the main window's events and the user events that web-view
// callbacks and other threads post through the proxy.

#include "extensions/engine_sync.h"
#include "main/download_record.h"
#include "mcp/mcp_call.h"
#include "platform/web_view.h"
#include "updater/update_status.h"
#include "util/result.h"

#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tirvo {

namespace platform {
class EventLoop;
}

// A message of the main UI page.
struct UiIpc {
    std::string body;
};

// A message of a tab or popup page. from_init_script is true when it came over the init
// script's own channel, which the page's scripts cannot reach.
struct TabIpc {
    std::string body;
    std::string page_url;
    uint64_t tab_id = 0;
    bool from_init_script = false;
};

struct TitleChanged {
    std::string title;
    uint64_t tab_id = 0;
};

// A page load started (loading true) or finished (false) at url; load_id is the view's number
// of that load.
struct PageLoad {
    std::string url;
    uint64_t tab_id = 0;
    bool loading = false;
    uint64_t load_id = 0;
};

// A tab's URL changed within its document (a fragment, history.pushState).
struct SameDocument {
    std::string url;
    uint64_t tab_id = 0;
};

// A JavaScript dialog of a tab's page opened (with its message) or closed.
struct PageDialog {
    std::string message;
    uint64_t tab_id = 0;
    bool open = false;
};

// A tab's web process ended or stopped or resumed answering.
struct TabProcess {
    uint64_t tab_id = 0;
    platform::WebProcessState state = platform::WebProcessState::Ended;
};

// The web process of the main UI page (menu false) or of the menu ended. Both views share one
// process, so each reports its own end.
struct ChromeProcessEnded {
    bool menu = false;
};

struct App;
// A step to run later on the loop's thread, like every other event: an agent tool's next step (a
// page script's completion, the end of a waiting time), or a tab call of an extension, which
// must not build or destroy views inside the engine's handler that asked for it, or the retry of
// a failed save.
struct AgentStep {
    std::function<void(App&)> run;
};

// A page asked for a new window.
struct OpenInNewTab {
    std::string url;
    uint64_t tab_id = 0;  // the view that asked: a tab, or the extension popup
};

struct Fullscreen {
    uint64_t tab_id = 0;
    bool on = false;
};

// A tab's or popup's view lost the keyboard focus to another view.
struct ViewFocusLost {
    uint64_t tab_id = 0;
};

// The menu view's preparation: shown unseen (done false), then hidden again (done true).
struct PrepareMenu {
    bool done = false;
};

// The loop is idle: time to build the spare tab view.
struct PrepareSpareTab {};

// The user asked for the developer tools with a browser key inside a tab's page.
struct DevToolsRequested {
    uint64_t tab_id = 0;
};

// The answers of one extension sync, in the order the engine gave them; removals_done is false
// when the profile's listing brought no list, so nothing marked for removal was removed.
struct ExtensionsLoaded {
    std::vector<extensions::ExtensionLoadResult> results;
    bool removals_done = false;
};

// A message of the menu page.
struct MenuIpc {
    std::string body;
};

// The menu view's keyboard focus or the main window's activation changed, or the grace after a
// menu appeared is over: time to apply the menu's focus rule.
struct MenuFocusCheck {};

// The wait after a page title changed is over: the session is saved with the new titles.
struct TitleSaveDue {};

// The outcome of one save of the program's data, posted by the writer that ran it. what names
// the save ("state", a file of the data folder, an extension's storage area); the writer tells
// who tries a failed save again.
struct SaveOutcome {
    enum class Writer {
        State,             // the state file: the shell saves the whole state again
        File,              // a small file (main/file_saves.h): the shell hands it over again
        ExtensionStorage,  // an extension's storage: its writer retries by itself
    };
    Writer writer = Writer::State;
    std::string what;
    Result<void> result;
};

// A report of an update check thread.
struct UpdateStatusEvent {
    UpdateStatus status;
};

// An agent tool call (McpCall, from the agent server's thread) carries its reply channel, so
// user events move but never copy.
using UserEvent = std::variant<UiIpc, TabIpc, TitleChanged, PageLoad, OpenInNewTab, Fullscreen,
                               McpCall, MenuIpc, MenuFocusCheck, SameDocument, PageDialog,
                               TabProcess,
                               ChromeProcessEnded, AgentStep, DevToolsRequested, PrepareSpareTab,
                               UpdateStatusEvent, ExtensionsLoaded,
                               DownloadUpdate, DownloadsPushDue, DownloadRefused, TitleSaveDue,
                               ViewFocusLost, PrepareMenu, SaveOutcome>;

// Events of the main window, reported by the backend on the loop's thread.
enum class WindowEvent { Resized, Moved, CloseRequested, StateChanged };

using LoopEvent = std::variant<WindowEvent, UserEvent>;

// The queue between the posters and the loop. Events are handed out in posting order; once the
// loop has ended the queue is closed and every post fails.
class EventQueue {
  public:
    explicit EventQueue(platform::EventLoop& loop) : loop_(&loop) {}

    // Queues the event and wakes the loop. On failure (the loop has ended) the event is handed
    // back.
    std::optional<LoopEvent> post(LoopEvent event);
    std::optional<LoopEvent> take();
    // Refuses every later post and returns once no post is still waking the loop, so that the
    // loop may be destroyed afterwards.
    void close();

  private:
    mutable std::mutex mutex_;
    std::condition_variable woken_;
    std::deque<LoopEvent> events_;
    bool open_ = true;
    size_t waking_ = 0;  // posts between queueing their event and the end of their wake
    platform::EventLoop* loop_;
};

// A cloneable handle that posts user events to the loop from any thread.
class EventProxy {
  public:
    EventProxy() = default;
    explicit EventProxy(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}

    // Queues the event; when the loop has ended the event is handed back.
    std::optional<UserEvent> post(UserEvent event) const;
    EventProxy clone() const { return *this; }

  private:
    std::shared_ptr<EventQueue> queue_;
};

}  // namespace tirvo
