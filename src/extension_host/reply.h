#pragma once

// The answer to one call of an extension's context: whoever holds it answers exactly once, and
// a call that is dropped unanswered (its holder goes, the page goes, the host ends) still gets
// an answer, the text the reply was made with. The engine's side gives each reply its sink;
// everything else in the host works on replies only.

#include "util/json.h"

#include <functional>
#include <string>
#include <utility>

namespace tirvo::exthost {

// The answers the host gives to calls it never answered otherwise.
inline constexpr const char* kNotAnswered = "Der Browser hat den Aufruf nicht beantwortet.";
inline constexpr const char* kPortClosed =
    "The message port closed before a response was received.";
inline constexpr const char* kNoReceiver =
    "Could not establish connection. Receiving end does not exist.";

// An error as the chrome.* shim turns it into runtime.lastError or a rejection.
inline Json error_answer(const std::string& message) {
    return {{"error", message}};
}

class Reply {
  public:
    // Takes the answer's compact JSON text; called at most once.
    using Sink = std::function<void(const std::string& text)>;

    // A reply that has nobody to answer (as one already answered).
    Reply() = default;
    Reply(Sink sink, std::string dropped) : sink_(std::move(sink)), dropped_(std::move(dropped)) {}
    ~Reply() { drop(); }
    Reply(Reply&& other) noexcept
        : sink_(std::exchange(other.sink_, nullptr)), dropped_(std::move(other.dropped_)) {}
    // The reply held before is dropped, and so answered with its own text.
    Reply& operator=(Reply&& other) noexcept {
        if (this != &other) {
            drop();
            sink_ = std::exchange(other.sink_, nullptr);
            dropped_ = std::move(other.dropped_);
        }
        return *this;
    }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    // Whether the call still waits for its answer.
    bool pending() const { return static_cast<bool>(sink_); }
    void send(const Json& answer) {
        if (sink_) send_text(to_compact_json(answer));
    }
    // The answer as its JSON text, made elsewhere.
    void send_text(const std::string& text) {
        if (!sink_) return;
        Sink sink = std::exchange(sink_, nullptr);
        sink(text);
    }
    void value(const Json& v) { send({{"value", v}}); }
    void error(const std::string& message) { send(error_answer(message)); }
    // Answers with the text the reply was made with, unless it is answered already.
    void drop() {
        if (sink_) error(dropped_);
    }

  private:
    Sink sink_;
    std::string dropped_;
};

}  // namespace tirvo::exthost
