/*
 * Keeps an area's values together with the length of their JSON text. load measures every entry
 * once; set and remove then adjust the total by the entries they touch, and clear works through
 * remove. values_ and entry_bytes_ must hold the same keys, and bytes_ is two braces, the entry
 * sizes and one comma between neighbours.
 */
#include "extension_host/storage_area.h"

namespace tirvo::exthost {

std::string entry_text(const std::string& key, const Json& value) {
    return json_quote(key) + ":" + to_compact_json(value);
}

std::string area_text(const std::map<std::string, std::string>& entries) {
    // Two braces and one comma per entry, one more than is used, so the text grows without a new
    // allocation.
    size_t total = 2;
    for (const auto& [key, text] : entries) total += text.size() + 1;
    std::string out;
    out.reserve(total);
    out += '{';
    bool first = true;
    for (const auto& [key, text] : entries) {
        if (!first) out += ',';
        first = false;
        out += text;
    }
    out += '}';
    return out;
}

// The quota is not checked here, so a stored object larger than it still loads.
void StorageArea::load(Json stored) {
    values_ = stored.is_object() ? std::move(stored) : Json::object();
    entry_bytes_.clear();
    bytes_ = 2;
    for (auto kv = values_.begin(); kv != values_.end(); ++kv) {
        const size_t size = entry_text(kv.key(), kv.value()).size();
        entry_bytes_[kv.key()] = size;
        bytes_ += size;
    }
    if (entry_bytes_.size() > 1) bytes_ += entry_bytes_.size() - 1;
}

std::map<std::string, std::string> StorageArea::entries() const {
    std::map<std::string, std::string> out;
    for (auto kv = values_.begin(); kv != values_.end(); ++kv)
        out.emplace(kv.key(), entry_text(kv.key(), kv.value()));
    return out;
}

Result<AreaChange> StorageArea::set(const Json& items) {
    AreaChange change;
    if (!items.is_object()) return change;
    // The area's size afterwards: each entry's text, and one comma between two entries.
    size_t entries_after = entry_bytes_.size();
    // Takes braces and commas off to leave the entries alone. For {"a":1,"b":22} that is 14 - 2 -
    // 1 = 11; setting b to 3 gives 11 - 6 + 5 = 10, and with braces and comma 13.
    size_t text_after = bytes_ - 2 - (entry_bytes_.empty() ? 0 : entry_bytes_.size() - 1);
    std::vector<size_t> sizes;
    sizes.reserve(items.size());
    for (auto kv = items.begin(); kv != items.end(); ++kv) {
        std::string text = entry_text(kv.key(), kv.value());
        sizes.push_back(text.size());
        auto old = entry_bytes_.find(kv.key());
        if (old == entry_bytes_.end()) {
            ++entries_after;
        } else {
            text_after -= old->second;
        }
        text_after += text.size();
        change.entries.emplace_back(kv.key(), std::move(text));
    }
    const size_t after = 2 + text_after + (entries_after > 0 ? entries_after - 1 : 0);
    // Nothing of the area has been touched up to here, which is what leaves it unchanged on
    // failure. A size equal to the quota passes.
    if (after > quota_) return make_error(kQuotaExceeded);

    size_t i = 0;
    // Walks items in the same order as the first loop, so sizes[i] belongs to this key.
    for (auto kv = items.begin(); kv != items.end(); ++kv, ++i) {
        Json one = {{"newValue", kv.value()}};
        // The old value has to be copied before the next line overwrites it.
        if (auto old = values_.find(kv.key()); old != values_.end()) one["oldValue"] = *old;
        values_[kv.key()] = kv.value();
        entry_bytes_[kv.key()] = sizes[i];
        change.changes[kv.key()] = std::move(one);
    }
    bytes_ = after;
    return change;
}

AreaChange StorageArea::remove(const std::vector<std::string>& names) {
    AreaChange change;
    for (const std::string& name : names) {
        auto it = values_.find(name);
        // Also covers a name given twice: the second time it is already gone.
        if (it == values_.end()) continue;
        change.changes[name] = {{"oldValue", std::move(*it)}};
        values_.erase(it);
        auto size = entry_bytes_.find(name);
        // Counted before the erase: a comma goes too unless this is the last entry. Removing a
        // from {"a":1,"b":22} gives 14 - 6 = 8, then removing b gives 2.
        bytes_ -= size->second + (entry_bytes_.size() > 1 ? 1 : 0);
        entry_bytes_.erase(size);
        change.entries.emplace_back(name, std::nullopt);
    }
    return change;
}

AreaChange StorageArea::clear() {
    // The names are copied first because remove erases from entry_bytes_ as it goes.
    std::vector<std::string> names;
    names.reserve(entry_bytes_.size());
    for (const auto& [key, size] : entry_bytes_) names.push_back(key);
    return remove(names);
}

}  // namespace tirvo::exthost
