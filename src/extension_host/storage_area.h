#pragma once

// One storage area of an extension (chrome.storage.local, .sync or .session) as the host keeps
// it: the values, the quota on the size of the area's JSON text, and the text of every entry
// for the writer. A change costs what it changes, never the whole area: the size is kept per
// entry, so a flood of small writes into a full area stays cheap.

#include "util/json.h"
#include "util/result.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tirvo::exthost {

// Chrome's error text for a write past the quota; extensions compare it.
inline constexpr const char* kQuotaExceeded = "QUOTA_BYTES quota exceeded";

// What one change did to the area's entries, for the writer: the new entry text ("key":value)
// of each set key, none for a removed one.
using EntryChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct AreaChange {
    Json changes = Json::object();  // storage.onChanged's argument: {key: {oldValue, newValue}}
    EntryChanges entries;
};

class StorageArea {
  public:
    explicit StorageArea(size_t quota) : quota_(quota) {}

    // Replaces the values with a stored object; anything else empties the area.
    void load(Json stored);
    const Json& values() const { return values_; }
    // The length of the compact JSON text of values().
    size_t bytes() const { return bytes_; }
    // Every entry's text, in key order: what the writer writes as the area's file.
    std::map<std::string, std::string> entries() const;

    // Sets every member of items; an area that would then pass its quota stays as it was and
    // the call fails with kQuotaExceeded. items must be an object.
    Result<AreaChange> set(const Json& items);
    AreaChange remove(const std::vector<std::string>& names);
    AreaChange clear();

  private:
    size_t quota_;
    Json values_ = Json::object();
    std::map<std::string, size_t, std::less<>> entry_bytes_;
    size_t bytes_ = 2;
};

// "key":value, as the area's text holds it.
std::string entry_text(const std::string& key, const Json& value);

// The text of an area from its entries: {entry,entry,…} in key order, the same text as the
// area's values written compactly.
std::string area_text(const std::map<std::string, std::string>& entries);

}  // namespace tirvo::exthost
