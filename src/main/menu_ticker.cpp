#include "main/menu_ticker.h"

#include <system_error>

namespace tirvo {

MenuTicker::MenuTicker() : shared_(std::make_shared<Shared>()) {}

MenuTicker::~MenuTicker() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->changed.notify_all();
    for (std::thread& t : threads_) {
        if (t.joinable()) t.join();
    }
}

uint64_t MenuTicker::advance() {
    uint64_t value;
    {
        // Under the lock, so that a ticker between its check and its wait cannot miss it.
        std::lock_guard lock(shared_->mutex);
        value = shared_->generation.fetch_add(1) + 1;
    }
    shared_->changed.notify_all();
    return value;
}

uint64_t MenuTicker::generation() const {
    return shared_->generation.load();
}

int MenuTicker::running() const {
    return shared_->running.load();
}

void MenuTicker::start(EventProxy proxy, uint64_t g, std::chrono::milliseconds period) {
    // Tickers of older generations were woken by advance() and are ending (or have ended), so
    // joining them here waits for nothing but their last few instructions.
    for (std::thread& t : threads_) {
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    }
    threads_.clear();
    std::shared_ptr<Shared> shared = shared_;
    shared->running.fetch_add(1);
    try {
        threads_.emplace_back([shared, proxy = std::move(proxy), g, period] {
            for (;;) {
                {
                    std::unique_lock lock(shared->mutex);
                    const bool over = shared->changed.wait_for(lock, period, [&] {
                        return shared->stopping || shared->generation.load() != g;
                    });
                    if (over) break;
                }
                if (proxy.post(FocusTick{})) break;  // the loop has ended
            }
            shared->running.fetch_sub(1);
        });
    } catch (const std::system_error&) {
        shared->running.fetch_sub(1);
    }
}

}  // namespace tirvo
