#include "main/events.h"

#include "platform/event_loop.h"

namespace tirvo {

std::optional<LoopEvent> EventQueue::post(LoopEvent event) {
    {
        std::lock_guard lock(mutex_);
        if (!open_) return event;
        events_.push_back(std::move(event));
    }
    // Wake outside the lock: the loop's wake may run the handler at once on this thread.
    loop_->wake();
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
    std::lock_guard lock(mutex_);
    open_ = false;
    events_.clear();
}

std::optional<UserEvent> EventProxy::post(UserEvent event) const {
    if (!queue_) return event;
    auto back = queue_->post(LoopEvent(std::move(event)));
    if (!back) return std::nullopt;
    return std::get<UserEvent>(std::move(*back));
}

}  // namespace tirvo
