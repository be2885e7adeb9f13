#pragma once

// The event loop's handler: one event at a time, in posting order, never nested.

#include "main/app.h"
#include "main/events.h"

#include <chrono>
#include <memory>
#include <optional>

namespace tirvo {

// What the loop does after an event: keep waiting, or end with an exit code.
struct ControlFlow {
    std::optional<int> exit_code;
};

// How long a changed page title waits for its save; titles changed meanwhile share it.
inline constexpr std::chrono::milliseconds kTitleSaveDelay{1000};

// Handles one event of any kind against the App.
void handle_event(App& app, LoopEvent event, ControlFlow& flow);

// Owns the App while the loop runs. It takes the loop's wake-ups and the main window's events,
// and hands the queued events to handle_event one after the other. A wake-up that arrives while
// an event is being handled (a modal dialog runs a loop of its own) is deferred: the running
// drain picks those events up after the current handler has returned.
class EventDispatcher {
  public:
    explicit EventDispatcher(std::unique_ptr<App> app);
    ~EventDispatcher();
    EventDispatcher(const EventDispatcher&) = delete;
    EventDispatcher& operator=(const EventDispatcher&) = delete;

    // Handles every queued event; called by the loop on its thread.
    void drain();
    App& app() { return *app_; }
    bool finished() const { return finished_; }

  private:
    std::unique_ptr<App> app_;
    bool dispatching_ = false;
    bool finished_ = false;
};

}  // namespace tirvo
