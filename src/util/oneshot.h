#pragma once

// A channel that carries exactly one value from one thread to another. The sending end is
// movable and sends once; when it is destroyed without sending, the receiver learns at once that
// no value will come. When the receiving end is gone, a send fails and the value is discarded.
// Waiting uses std::chrono::steady_clock, so changes of the wall clock neither shorten nor
// lengthen a wait.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tirvo {

namespace oneshot_detail {

template <class T>
struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    // Called once, outside the lock, when the value arrives or the sender is dropped.
    std::function<void()> on_ready;
    // Called once, outside the lock, when the receiver stops waiting.
    std::function<void()> on_receiver_gone;
};

}  // namespace oneshot_detail

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot();

template <class T>
class OneShotSender {
  public:
    OneShotSender() = default;
    OneShotSender(OneShotSender&& other) noexcept : state_(std::move(other.state_)) {}
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneShotSender(const OneShotSender&) = delete;
    OneShotSender& operator=(const OneShotSender&) = delete;
    ~OneShotSender() { drop(); }

    // Sends the value; false when it was already sent, the sender is empty or the receiver has
    // gone (the value is then discarded). Never blocks for longer than the hand-over itself.
    bool send(T value) {
        if (!state_) return false;
        auto state = std::move(state_);
        std::function<void()> ready;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->sender_gone = true;
            if (state->receiver_gone) return false;
            state->value.emplace(std::move(value));
            state->ready.notify_all();
            ready = std::move(state->on_ready);
        }
        if (ready) ready();
        return true;
    }

    // Runs fn once when the receiver stops waiting (at once when it has already), on the
    // thread that closes it. It runs outside the channel's lock and may use the channel.
    void on_receiver_gone(std::function<void()> fn) {
        if (!state_) return;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            if (!state_->receiver_gone) {
                state_->on_receiver_gone = std::move(fn);
                return;
            }
        }
        fn();
    }

    // Whether a send could still arrive: not sent yet and the receiver still waits.
    bool is_open() const {
        if (!state_) return false;
        std::lock_guard<std::mutex> lock(state_->mutex);
        return !state_->receiver_gone;
    }

    explicit operator bool() const { return state_ != nullptr; }

  private:
    template <class U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();

    explicit OneShotSender(std::shared_ptr<oneshot_detail::State<T>> state)
        : state_(std::move(state)) {}

    void drop() {
        if (!state_) return;
        auto state = std::move(state_);
        std::function<void()> ready;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->sender_gone = true;
            state->ready.notify_all();
            if (!state->receiver_gone) ready = std::move(state->on_ready);
            state->on_receiver_gone = nullptr;
        }
        if (ready) ready();
    }

    std::shared_ptr<oneshot_detail::State<T>> state_;
};

enum class OneShotStatus { Received, TimedOut, Dropped };

template <class T>
class OneShotReceiver {
  public:
    OneShotReceiver() = default;
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneShotReceiver(const OneShotReceiver&) = delete;
    OneShotReceiver& operator=(const OneShotReceiver&) = delete;
    ~OneShotReceiver() { close(); }

    struct Outcome {
        OneShotStatus status;
        std::optional<T> value;  // set only for Received
    };

    // Waits until the value arrives, the sender is dropped or the time has passed. A value that
    // arrived before the sender was dropped is still received.
    Outcome receive_for(std::chrono::steady_clock::duration timeout) {
        return receive_until(std::chrono::steady_clock::now() + timeout);
    }

    Outcome receive_until(std::chrono::steady_clock::time_point deadline) {
        if (!state_) return {OneShotStatus::Dropped, std::nullopt};
        std::unique_lock<std::mutex> lock(state_->mutex);
        const bool done = state_->ready.wait_until(
            lock, deadline, [&] { return state_->value.has_value() || state_->sender_gone; });
        if (state_->value) {
            Outcome out{OneShotStatus::Received, std::move(state_->value)};
            state_->value.reset();
            return out;
        }
        return {done ? OneShotStatus::Dropped : OneShotStatus::TimedOut, std::nullopt};
    }

    // Runs fn once when the value arrives or the sender is dropped (at once when that has
    // happened already), on the sending thread, outside the channel's lock: fn may receive.
    // Lets one thread wait for many channels without a thread per channel.
    void on_ready(std::function<void()> fn) {
        if (!state_) return;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            if (!state_->value && !state_->sender_gone) {
                state_->on_ready = std::move(fn);
                return;
            }
        }
        fn();
    }

    // Stops waiting for good: a later send fails and its value is discarded.
    void close() {
        if (!state_) return;
        auto state = std::move(state_);
        std::function<void()> gone;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->receiver_gone = true;
            state->value.reset();
            state->on_ready = nullptr;
            if (!state->sender_gone) gone = std::move(state->on_receiver_gone);
        }
        if (gone) gone();
    }

  private:
    template <class U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();

    explicit OneShotReceiver(std::shared_ptr<oneshot_detail::State<T>> state)
        : state_(std::move(state)) {}

    std::shared_ptr<oneshot_detail::State<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
    auto state = std::make_shared<oneshot_detail::State<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace tirvo
