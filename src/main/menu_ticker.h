#pragma once

// The menu's focus ticker: while the menu is shown, a thread wakes the event loop every 100 ms
// (FocusTick) so that the loop can close the menu once the focus has gone elsewhere. Each show
// and each hide of the menu moves the generation counter on; a ticker whose generation is no
// longer current ends.

#include "main/events.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tirvo {

class MenuTicker {
  public:
    static constexpr std::chrono::milliseconds kPeriod{100};

    MenuTicker();
    ~MenuTicker();
    MenuTicker(const MenuTicker&) = delete;
    MenuTicker& operator=(const MenuTicker&) = delete;

    // Moves the generation on by one and returns the new value. A ticker of an older
    // generation ends at once instead of waiting for its next tick.
    uint64_t advance();
    uint64_t generation() const;

    // Starts a ticker that posts FocusTick through the proxy every period while the generation
    // is still g, and ends when it changes or a post fails (the loop has ended). Tickers that
    // already ended are reaped here. When no thread can be started there is no ticker: the
    // menu then closes by its other ways (Escape, a pick, a resize) but not by the focus.
    void start(EventProxy proxy, uint64_t g, std::chrono::milliseconds period = kPeriod);

    // Ticker threads that have not ended yet.
    int running() const;

  private:
    // Shared with the threads, which may outlive a generation but not the ticker: the
    // destructor ends them all and waits for them.
    struct Shared {
        std::atomic<uint64_t> generation{0};
        std::atomic<int> running{0};
        std::mutex mutex;
        std::condition_variable changed;
        bool stopping = false;
    };
    std::shared_ptr<Shared> shared_;
    std::vector<std::thread> threads_;
};

}  // namespace tirvo
