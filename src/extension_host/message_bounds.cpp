/*
 * Keeps queues, per-key counts and error reports within fixed limits. Events are measured by their
 * compact JSON text, and that size is stored beside each item so that removal subtracts exactly
 * what was added.
 */
#include "extension_host/message_bounds.h"

#include <utility>

namespace tirvo::exthost {

size_t json_text_size(const Json& value) {
    return to_compact_json(value).size();
}

bool BoundedEvents::push(Json item) {
    const size_t size = json_text_size(item);
    // Subtracting avoids an overflowing sum and relies on bytes_ staying within max_bytes_.
    if (items_.size() >= max_items_ || size > max_bytes_ - bytes_) return false;
    bytes_ += size;
    items_.emplace_back(std::move(item), size);
    return true;
}

Json BoundedEvents::take(size_t max_bytes) {
    Json out = Json::array();
    size_t taken = 0;
    while (!items_.empty()) {
        const size_t size = items_.front().second;
        // The first item goes out even if it is too large, or it would block the queue. With a
        // limit of 100, sizes 60, 30 and 20 give the first two.
        if (!out.empty() && (taken >= max_bytes || size > max_bytes - taken)) break;
        taken += size;
        bytes_ -= size;
        out.push_back(std::move(items_.front().first));
        items_.pop_front();
    }
    return out;
}

bool PerKeyLimit::take(const std::string& key) {
    size_t& n = held_[key];
    if (n >= max_) return false;
    ++n;
    return true;
}

void PerKeyLimit::give_back(const std::string& key) {
    auto it = held_.find(key);
    if (it == held_.end()) return;
    if (--it->second == 0) held_.erase(it);
}

size_t PerKeyLimit::held(const std::string& key) const {
    auto it = held_.find(key);
    return it == held_.end() ? 0 : it->second;
}

std::optional<std::string> ErrorFlood::told(int64_t minute, const std::string& text) {
    if (minute != minute_) {
        minute_ = minute;
        told_ = 0;
    }
    // Per minute, 49 texts pass, the 50th becomes the notice and later ones give none.
    if (++told_ > 50) return std::nullopt;
    return told_ == 50 ? "(weitere Fehler in dieser Minute werden nicht gezeigt)"
                       : text.substr(0, 4000);
}

}  // namespace tirvo::exthost
