#include "main/events.h"

#include "platform/event_loop.h"

namespace tirvo {

std::optional<LoopEvent> EventQueue::post(LoopEvent event) {
    {
        std::lock_guard lock(mutex_);
        if (!open_) return event;
        events_.push_back(std::move(event));
        ++waking_;
    }
    // Wake outside the lock, so that the queue's lock never waits for the loop's. close() waits
    // for this wake to end: the loop may be gone as soon as the queue has closed.
    loop_->wake();
    {
        std::lock_guard lock(mutex_);
        if (--waking_ == 0) woken_.notify_all();
    }
    return std::nullopt;
}

std::optional<LoopEvent> EventQueue::take() {
    std::lock_guard lock(mutex_);
    if (events_.empty()) return std::nullopt;
    LoopEvent event = std::move(events_.front());
    events_.pop_front();
    return event;
}

void EventQueue::close() {
    std::unique_lock lock(mutex_);
    open_ = false;
    events_.clear();
    woken_.wait(lock, [this] { return waking_ == 0; });
}

std::optional<UserEvent> EventProxy::post(UserEvent event) const {
    if (!queue_) return event;
    auto back = queue_->post(LoopEvent(std::move(event)));
    if (!back) return std::nullopt;
    return std::get<UserEvent>(std::move(*back));
}

}  // namespace tirvo
