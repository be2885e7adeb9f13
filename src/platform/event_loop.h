#pragma once

// The seam's main loop: running it, ending it, and waking it from other threads.

#include <chrono>
#include <functional>

namespace tirvo::platform {

// The main loop of the process. It runs on the thread that created the windows and web views;
// every callback of the seam arrives on that thread.
class EventLoop {
  public:
    virtual ~EventLoop() = default;

    // Runs the loop until quit() is called; returns the exit code given to quit().
    virtual int run() = 0;

    // Ends run() after the current callback returns. Only on the loop's thread.
    virtual void quit(int exit_code) = 0;

    // The function the loop calls, on its own thread, some time after wake(). Set once before
    // run().
    virtual void set_wake_handler(std::function<void()> handler) = 0;

    // Asks the loop to call the wake handler soon. Safe from any thread, also after the loop has
    // ended (the call is then simply never made). Several wakes may be coalesced into one call.
    virtual void wake() = 0;

    // Calls the function once, on the loop's thread, after at least the delay. Only on the
    // loop's thread. The function runs from the loop itself, so it may only post events; once
    // the loop has ended it is never called.
    virtual void call_later(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
    // Runs the task once on the loop's thread, no sooner than the delay and only when nothing
    // more urgent is waiting (input, drawing, the engine's messages). Only on the loop's thread;
    // a task still waiting when the loop ends never runs.
    virtual void run_when_idle(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

}  // namespace tirvo::platform
