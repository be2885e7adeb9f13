/*
 * Turns one storage call into an outcome for the caller. storage_call first settles which area is
 * meant, then gathers the key names, then either answers a read from the stored values or hands
 * the write to StorageArea. The AreaChange that comes back is split in two: its entries go out for
 * the writer, its changes become the event.
 */
#include "extension_host/storage_api.h"

#include "extension_host/host_router.h"
#include "extension_host/reply.h"

#include <vector>

namespace tirvo::exthost {

// storage_call finds an area by these names, so a name missing here makes its calls fail as an
// unknown area.
std::map<std::string, StorageArea> new_storage_areas() {
    return {{"local", StorageArea(kLocalQuota)},
            {"sync", StorageArea(kSyncQuota)},
            {"session", StorageArea(kLocalQuota)}};
}

StorageOutcome storage_call(std::string_view op, const Json& args, bool content,
                            std::map<std::string, StorageArea>& areas) {
    StorageOutcome out;
    const std::string area = json_string(args, "area").value_or("");
    auto found_area = areas.find(area);
    // A content script asking for session gets the same error as a misspelt name. The lookup
    // result is tested too, since found_area is dereferenced below.
    if ((area != "local" && area != "sync" && (area != "session" || content)) ||
        found_area == areas.end()) {
        out.answer = error_answer("Unbekannter Speicherbereich.");
        return out;
    }
    StorageArea& store = found_area->second;
    const Json& values = store.values();
    const Json* keys = json_member(args, "keys");
    // Members that are not strings are skipped. Null or an object leaves names empty, so
    // storage.remove then removes nothing.
    std::vector<std::string> names;
    if (keys && keys->is_string()) names.push_back(keys->get<std::string>());
    if (keys && keys->is_array()) {
        for (const auto& k : *keys) {
            if (k.is_string()) names.push_back(k.get<std::string>());
        }
    }
    if (op == "storage.get" || op == "storage.bytes") {
        // The size of the whole area is already kept by the store, so nothing is turned into text
        // here.
        if (op == "storage.bytes" && (!keys || keys->is_null())) {
            out.answer = {{"value", store.bytes()}};
            return out;
        }
        // An object of keys gives each key's default for a value that is not stored.
        Json got = Json::object();
        if (!keys || keys->is_null()) {
            got = values;
        } else if (keys->is_object()) {
            for (auto kv = keys->begin(); kv != keys->end(); ++kv) {
                auto found = values.find(kv.key());
                got[kv.key()] = found != values.end() ? *found : kv.value();
            }
        } else {
            for (const auto& n : names) {
                if (auto found = values.find(n); found != values.end()) got[n] = *found;
            }
        }
        out.answer = op == "storage.bytes" ? Json{{"value", to_compact_json(got).size()}}
                                           : Json{{"value", std::move(got)}};
        return out;
    }
    AreaChange change;
    if (op == "storage.set") {
        const Json* items = json_member(args, "items");
        if (!items || !items->is_object()) {
            out.answer = error_answer("Ungültige Werte.");
            return out;
        }
        // A failed set returns before written, entries and event are filled, so the caller sees
        // only the error.
        auto set = store.set(*items);
        if (!set) {
            out.answer = error_answer(set.error());
            return out;
        }
        change = std::move(*set);
    } else if (op == "storage.remove") {
        change = store.remove(names);
    } else if (op == "storage.clear") {
        change = store.clear();
    } else {
        out.answer = error_answer(unsupported_text(std::string(op)));
        return out;
    }
    // A remove that matched nothing still names the area, with no entries; StorageWriter::change
    // returns at once for such a list.
    if (area != "session") {
        out.written = area;
        out.entries = std::move(change.entries);
    }
    out.answer = {{"value", nullptr}};
    if (!change.changes.empty()) {
        out.event =
            Json{{"type", "storage"}, {"area", area}, {"changes", std::move(change.changes)}};
        out.to_content = area != "session";
    }
    return out;
}

}  // namespace tirvo::exthost
