#pragma once

// The bounds of every queue between an extension's pages, its background and its content
// scripts. A context that stops listening (a removed frame, a page stuck in a loop) or an
// extension that sends without waiting must not make the browser hold more and more: what does
// not fit is refused, and the sender learns it through runtime.lastError.

#include "util/json.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace tirvo::exthost {

// Events kept for one context while it has no pending "listen" call.
inline constexpr size_t kMaxQueuedEvents = 512;
inline constexpr size_t kMaxQueuedEventBytes = size_t{8} << 20;
// The most one answer to a "listen" call carries; the rest waits for the next call, so that a
// long queue is handed over in steps the loop can take without stalling.
inline constexpr size_t kMaxEventAnswerBytes = size_t{1} << 20;
// runtime.sendMessage and tabs.sendMessage calls of one extension waiting for an answer, and
// messages kept for a background that has not listened yet.
inline constexpr size_t kMaxPendingMessages = 512;
inline constexpr size_t kMaxDeferredBytes = size_t{8} << 20;

// Calls of one extension's contexts received and not yet handled. The engine hands the host a
// whole batch of calls at once; they wait here and are handled in short slices, so that a flood
// of calls never holds the loop for long.
inline constexpr size_t kMaxQueuedCalls = 2048;
inline constexpr size_t kMaxQueuedCallBytes = size_t{32} << 20;
// One call: room for Chrome's 30,000 dynamic network rules in one updateDynamicRules.
inline constexpr size_t kMaxCallBytes = size_t{16} << 20;
inline constexpr const char* kCallTooLarge = "Der Aufruf ist zu groß (höchstens 16 MB).";
// The longest slice of calls handled in one go.
inline constexpr auto kCallSlice = std::chrono::milliseconds(8);

// The error the sender gets for a message that no queue had room for.
inline constexpr const char* kQueueFull =
    "Die Nachricht wurde verworfen: Der Empfänger nimmt keine weiteren Nachrichten an.";
inline constexpr const char* kTooManyCalls =
    "Zu viele Aufrufe auf einmal; der Aufruf wurde verworfen.";
inline constexpr const char* kTooManyPending =
    "Zu viele Nachrichten warten auf eine Antwort; die Nachricht wurde nicht gesendet.";

// A bounded list of events, by number and by the size of their JSON text.
class BoundedEvents {
  public:
    BoundedEvents(size_t max_items = kMaxQueuedEvents, size_t max_bytes = kMaxQueuedEventBytes)
        : max_items_(max_items), max_bytes_(max_bytes) {}

    // Queues the event; false, and nothing queued, when it does not fit.
    bool push(Json item);
    // The oldest queued events as a JSON array, in order, as many as fit into max_bytes (but
    // at least one); they leave the queue.
    Json take(size_t max_bytes = kMaxEventAnswerBytes);
    bool empty() const { return items_.empty(); }
    size_t size() const { return items_.size(); }
    size_t bytes() const { return bytes_; }

  private:
    size_t max_items_, max_bytes_;
    std::deque<std::pair<Json, size_t>> items_;  // each event with its size
    size_t bytes_ = 0;
};

// Counts what each key (an extension's id) holds of a bounded kind.
class PerKeyLimit {
  public:
    explicit PerKeyLimit(size_t max) : max_(max) {}
    // Takes one for the key; false, and nothing taken, when the key holds the most already.
    bool take(const std::string& key);
    void give_back(const std::string& key);
    size_t held(const std::string& key) const;

  private:
    size_t max_;
    std::map<std::string, size_t, std::less<>> held_;
};

// The uncaught errors of one extension's pages told to the error stream: at most 50 in a minute,
// the 50th saying that the minute's others are not shown, so that a page throwing in a loop does
// not flood the stream.
class ErrorFlood {
  public:
    // The line to tell for an error in the given minute (a count of minutes), or nothing when the
    // minute has had its 50; a text is cut to 4000 bytes.
    std::optional<std::string> told(int64_t minute, const std::string& text);

  private:
    int64_t minute_ = 0;
    int told_ = 0;
};

// The size the JSON text of a value takes, as the queues count it.
size_t json_text_size(const Json& value);

}  // namespace tirvo::exthost
