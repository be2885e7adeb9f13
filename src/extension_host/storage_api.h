#pragma once

// chrome.storage as the host carries it out on an extension's areas: which areas a context may
// reach, reads with defaults and sizes, writes within the quota, and what a change gives the
// writer and the storage.onChanged listeners. The caller owns the areas, hands the changed
// entries to the writer and delivers the event.

#include "extension_host/storage_area.h"
#include "util/json.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tirvo::exthost {

// How much each storage area may hold, in bytes of its JSON text, as in Chrome.
inline constexpr size_t kLocalQuota = 10 * 1024 * 1024;
inline constexpr size_t kSyncQuota = 100 * 1024;

// The local, sync and session areas of one extension, empty.
std::map<std::string, StorageArea> new_storage_areas();

struct StorageOutcome {
    Json answer;  // {"value": …} or {"error": …}
    // The area whose file is to change and its changed entries; none for reads, for failed
    // writes and for the session area, which lives in memory only.
    std::optional<std::string> written;
    EntryChanges entries;
    // storage.onChanged's item when a value really changed, and whether content scripts hear
    // it (they do not hear the session area, which they cannot reach).
    std::optional<Json> event;
    bool to_content = false;
};

// One storage.* call (op in full: "storage.get") from a context; content tells a content
// script's call, which may not reach the session area.
StorageOutcome storage_call(std::string_view op, const Json& args, bool content,
                            std::map<std::string, StorageArea>& areas);

}  // namespace tirvo::exthost
