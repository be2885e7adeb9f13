/*
 * Turns the user's removal marks and the extension folders on disk into calls on a browser
 * profile, and the profile's answers into a report, a failure map and a list of engine ids. The
 * list helpers work on plain values: the JSON list is read, edited in memory and turned back into
 * text, while writing the file is left to the caller. A load runs asynchronously: the profile is
 * listed, marked extensions are removed, then the folders are added. A shared state object
 * collects the answers and calls the sink when there are as many results as folders.
 */
#include "extensions/engine_sync.h"

#include "util/file_io.h"
#include "util/text.h"

#include <unistd.h>

#include <memory>
#include <system_error>

namespace tirvo::extensions {

namespace fs = std::filesystem;

fs::path ext_remove_path(const fs::path& data_dir) {
    return data_dir / "ext_remove.json";
}

// Gives an empty list for every kind of failure, so a caller cannot tell a missing file from one
// that is unreadable or malformed.
std::vector<std::string> read_ext_remove(const fs::path& data_dir) {
    std::vector<std::string> list;
    // Never blocks on a pipe left in place of the file.
    const int fd = file_io::open_regular_for_read(ext_remove_path(data_dir), true);
    if (fd < 0) return list;
    std::optional<std::string> text = file_io::read_whole_fd(fd);
    ::close(fd);
    if (!text) return list;
    std::optional<Json> value = parse_json(*text);
    if (!value || !value->is_array()) return list;
    for (const Json& entry : *value) {
        // One entry of another type discards the whole list, including what was already collected:
        // ["a", 1] gives an empty list, not "a".
        if (!entry.is_string()) return {};
        list.push_back(entry.get<std::string>());
    }
    return list;
}

namespace {

// The pointer refers into the caller's vector and is valid only while that vector is unchanged;
// null when no id matches.
const ExtensionInfo* find_installed(const std::vector<ExtensionInfo>& installed,
                                    std::string_view id) {
    for (const ExtensionInfo& info : installed) {
        if (info.id == id) return &info;
    }
    return nullptr;
}

}  // namespace

std::optional<std::string> engine_extension_id(
    const std::optional<std::vector<EngineExtension>>& engine_extensions,
    const std::vector<ExtensionInfo>& installed, std::string_view id) {
    if (!engine_extensions) return std::nullopt;
    // The exact id is tried over the whole list first, so an extension that merely shares a name
    // can never win over one with the id itself.
    for (const EngineExtension& e : *engine_extensions) {
        if (e.id == id) return e.id;
    }
    const ExtensionInfo* info = find_installed(installed, id);
    if (!info) return std::nullopt;
    const std::string name = to_lower_unicode(info->name);
    // Names are compared because the engine may have given an unpacked extension an id unlike its
    // folder's. When two reported extensions share the name, the first one is taken.
    for (const EngineExtension& e : *engine_extensions) {
        if (to_lower_unicode(e.name) == name) return e.id;
    }
    return std::nullopt;
}

// Several texts are needed because the engine may know the extension under its own id or only by
// name; remove_marked accepts either. The id is present even when nothing is installed or reported
// under it.
std::vector<std::string> removal_candidates(
    const std::optional<std::vector<EngineExtension>>& engine_extensions,
    const std::vector<ExtensionInfo>& installed, std::string_view id) {
    std::vector<std::string> candidates{std::string(id)};
    if (const ExtensionInfo* info = find_installed(installed, id))
        candidates.push_back(to_lower_unicode(info->name));
    if (auto engine_id = engine_extension_id(engine_extensions, installed, id))
        candidates.push_back(std::move(*engine_id));
    return candidates;
}

// Erasing before appending keeps repeated marking from growing the list: with [a, b] and the
// candidates [b, foo], marking gives [a, b, foo] however often it is done. With remove unset the
// same call gives [a], which takes back the mark under every candidate text.
void update_ext_remove(std::vector<std::string>& list, const std::vector<std::string>& candidates,
                       bool remove) {
    std::erase_if(list, [&](const std::string& entry) {
        for (const std::string& c : candidates) {
            if (entry == c) return true;
        }
        return false;
    });
    if (remove) list.insert(list.end(), candidates.begin(), candidates.end());
}

// The counterpart of read_ext_remove: the order and duplicates of the list are kept, and an empty
// list becomes an empty array.
std::string ext_remove_text(const std::vector<std::string>& list) {
    Json array = Json::array();
    for (const std::string& entry : list) array.push_back(entry);
    return to_compact_json(array);
}

bool has_manifest_file(const fs::path& folder) {
    std::error_code ec;
    return fs::is_regular_file(folder / "manifest.json", ec);
}

// A missing extensions folder gives an empty list, and a listing that fails midway keeps the
// folders found so far. The name may have had bytes replaced, so files must be reached through the
// path, never through a path rebuilt from the name.
std::vector<ExtensionFolder> extension_folders(const fs::path& data_dir) {
    std::vector<ExtensionFolder> folders;
    std::error_code ec;
    fs::directory_iterator it(extensions_dir(data_dir), ec);
    if (ec) return folders;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (!has_manifest_file(it->path())) continue;
        folders.push_back({to_valid_utf8_lossy(it->path().filename().string()), it->path()});
    }
    return folders;
}

namespace {

// One synchronisation, shared by the completions of its calls. Everything runs on the loop's
// thread, one completion after the other.
struct Sync {
    // Not owned. It must stay valid until the listing has been answered, since the removals and
    // additions are sent from that completion.
    platform::ExtensionProfile* profile = nullptr;
    std::vector<ExtensionFolder> folders;
    std::set<std::string> removal_set;
    ExtensionsLoadedSink sink;
    std::vector<ExtensionLoadResult> results;
    // Tells the sink whether the profile gave a list at all, not whether any removal succeeded.
    bool removals_done = false;
    bool sent = false;

    // Hands the results on once every folder has answered; a backend that answered a call
    // twice cannot make it send again.
    void append(ExtensionLoadResult result) {
        if (sent) return;
        results.push_back(std::move(result));
        if (results.size() == folders.size()) finish();
    }
    void finish() {
        // Set before the sink runs, so an answer that arrives during the sink call is already
        // ignored by append.
        sent = true;
        sink(results, removals_done);
    }
};

void remove_marked(Sync& sync, const std::vector<EngineExtension>& listed) {
    if (sync.removal_set.empty()) return;
    for (const EngineExtension& e : listed) {
        // An entry of the set may be an engine id or a lower-cased name, so both are looked up.
        // The reported name has to be lower-cased the same way as in removal_candidates, or the
        // two would not meet.
        if (sync.removal_set.count(e.id) || sync.removal_set.count(to_lower_unicode(e.name))) {
            // Neither a refusal nor the answer changes what follows.
            (void)sync.profile->remove_extension(e.id, [](Result<void>) {});
        }
    }
}

// Without a list the removals are skipped but the folders are still added; removals_done then
// stays false. The removals are sent before the additions, so that a marked extension is not taken
// out again after its folder was added.
void on_extensions_listed(const std::shared_ptr<Sync>& sync,
                          std::optional<std::vector<EngineExtension>> listed) {
    if (listed) {
        sync->removals_done = true;
        remove_marked(*sync, *listed);
    }
    // With no folders append would never run, so the sink has to be called from here.
    if (sync->folders.empty()) {
        sync->finish();
        return;
    }
    // All additions go out in this one pass, without waiting for each other's answers.
    for (const ExtensionFolder& folder : sync->folders) {
        auto accepted = sync->profile->add_extension_folder(
            folder.path,
            [sync, name = folder.name](Result<std::optional<EngineExtension>> answer) {
                // There are three answers: an error, a loaded extension, and success without an
                // extension, which is recorded as a failure too.
                if (!answer) {
                    sync->append({name, answer.error()});
                } else if (*answer) {
                    sync->append({name, ExtensionLoadResult::Loaded{(*answer)->id,
                                                                    (*answer)->name}});
                } else {
                    sync->append({name, std::string("keine Rückgabe")});
                }
            });
        // A refused call counts as this folder's answer. Without this result the number of results
        // could not reach the number of folders and the sink would never be called.
        if (!accepted) sync->append({folder.name, accepted.error()});
    }
}

}  // namespace

void load_extensions_into_profile(const Result<platform::ExtensionProfile*>& profile,
                                  std::vector<ExtensionFolder> folders,
                                  std::set<std::string> removal_set, ExtensionsLoadedSink sink) {
    // The profile can be missing in two ways, as an error or as a null pointer. Both call the sink
    // before this function returns, so the caller must be ready for a synchronous answer.
    if (!profile || !*profile) {
        const std::string error = profile ? std::string("kein Profil") : profile.error();
        sink(profile_unavailable_results(folders, error), false);
        return;
    }
    auto sync = std::make_shared<Sync>();
    sync->profile = *profile;
    sync->folders = std::move(folders);
    sync->removal_set = std::move(removal_set);
    sync->sink = std::move(sink);
    // A refused listing ends the synchronisation silently: nothing is removed or added, and the
    // removal list stays for the next one.
    (void)sync->profile->list_extensions(
        [sync](std::optional<std::vector<EngineExtension>> listed) {
            on_extensions_listed(sync, std::move(listed));
        });
}

std::vector<ExtensionLoadResult> profile_unavailable_results(
    const std::vector<ExtensionFolder>& folders, std::string_view error) {
    std::vector<ExtensionLoadResult> results;
    for (const ExtensionFolder& f : folders) {
        results.push_back({f.name, "Profil nicht verfügbar: " + std::string(error)});
    }
    return results;
}

std::string extension_load_report(const std::vector<ExtensionLoadResult>& results) {
    std::string text;
    for (const ExtensionLoadResult& r : results) {
        if (const auto* ok = std::get_if<ExtensionLoadResult::Loaded>(&r.outcome)) {
            text += "OK\t" + r.folder + "\t" + ok->id + "\t" + ok->name + "\n";
        } else {
            text += "FEHLER\t" + r.folder + "\t" + std::get<std::string>(r.outcome) + "\n";
        }
    }
    return text;
}

// Folders that loaded are left out. If a folder name occurs twice, the later message replaces the
// earlier one.
std::map<std::string, std::string> failed_extension_map(
    const std::vector<ExtensionLoadResult>& results) {
    std::map<std::string, std::string> failed;
    for (const ExtensionLoadResult& r : results) {
        if (const auto* message = std::get_if<std::string>(&r.outcome))
            failed[r.folder] = *message;
    }
    return failed;
}

// Gives the engine's ids and names, not our folder names, in the order of the results; this is the
// form engine_extension_id takes as its reported list.
std::vector<EngineExtension> loaded_extension_ids(
    const std::vector<ExtensionLoadResult>& results) {
    std::vector<EngineExtension> pairs;
    for (const ExtensionLoadResult& r : results) {
        if (const auto* ok = std::get_if<ExtensionLoadResult::Loaded>(&r.outcome))
            pairs.push_back({ok->id, ok->name});
    }
    return pairs;
}

}  // namespace tirvo::extensions
