#pragma once

// The removal list, the loading of the enabled extension folders into the tab profile, and
// what the engine reported back (the load report, the failures, the engine's ids).
//
// The engine keeps its own record of a profile's extensions across runs and gives an unpacked
// extension an id of its own, so each start of the main UI page synchronises that record with
// our folders: extensions marked for removal go, then every enabled folder is added.

#include "extensions/installed.h"
#include "platform/extension_profile.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tirvo::extensions {

// The outcome of adding one extension folder to the profile.
struct ExtensionLoadResult {
    struct Loaded {
        std::string id;    // the engine's id
        std::string name;  // the engine's name
    };
    std::string folder;
    std::variant<Loaded, std::string> outcome;  // the engine's answer, or the failure's text

    bool loaded() const { return outcome.index() == 0; }
};

// An extension as the engine reported it loaded: its engine id and name.
using platform::EngineExtension;

// One enabled extension folder to load: its name (U+FFFD for what is not UTF-8) and path.
struct ExtensionFolder {
    std::string name;
    std::filesystem::path path;
};

std::filesystem::path ext_remove_path(const std::filesystem::path& data_dir);

// The entries of ext_remove.json; empty when the file is missing or not an array of strings.
std::vector<std::string> read_ext_remove(const std::filesystem::path& data_dir);

// The id the engine uses for the extension: the id itself when the engine reported it, else
// the id of the first reported extension whose lower-cased name equals the installed one's.
// None before the first load report and for an id that names nothing.
std::optional<std::string> engine_extension_id(
    const std::optional<std::vector<EngineExtension>>& engine_extensions,
    const std::vector<ExtensionInfo>& installed, std::string_view id);

// The texts that stand for the extension in the removal list, in this order: the id, the
// installed extension's lower-cased name, the engine's id (duplicates kept).
std::vector<std::string> removal_candidates(
    const std::optional<std::vector<EngineExtension>>& engine_extensions,
    const std::vector<ExtensionInfo>& installed, std::string_view id);

// Takes the candidates off the removal list and, when remove is set, puts them at its end once.
void update_ext_remove(std::vector<std::string>& list, const std::vector<std::string>& candidates,
                       bool remove);
// The text of ext_remove.json for the list: a JSON array of its entries.
std::string ext_remove_text(const std::vector<std::string>& list);

// folder/manifest.json exists and is a file (a link followed to its target).
bool has_manifest_file(const std::filesystem::path& folder);

// The folders under "extensions" that hold a manifest, in listing order.
std::vector<ExtensionFolder> extension_folders(const std::filesystem::path& data_dir);

// What one synchronisation hands back, exactly once: the results in the order the engine
// answered, and whether the profile's listing brought a list (so the removals were carried
// out). Without a list the removal list must stay for the next synchronisation.
using ExtensionsLoadedSink =
    std::function<void(std::vector<ExtensionLoadResult> results, bool removals_done)>;

// Removes the profile's extensions named in the removal set, then adds every folder. The sink
// is called once when every folder has answered; also at once, with a failure for each folder,
// when the profile is not available. When the listing itself is refused nothing happens and the
// sink is never called.
void load_extensions_into_profile(const Result<platform::ExtensionProfile*>& profile,
                                  std::vector<ExtensionFolder> folders,
                                  std::set<std::string> removal_set, ExtensionsLoadedSink sink);

// One failure "Profil nicht verfügbar: {}" per folder.
std::vector<ExtensionLoadResult> profile_unavailable_results(
    const std::vector<ExtensionFolder>& folders, std::string_view error);

// The text of extensions-loaded.txt: "OK\t{folder}\t{id}\t{name}\n" or
// "FEHLER\t{folder}\t{message}\n" per result.
std::string extension_load_report(const std::vector<ExtensionLoadResult>& results);
std::map<std::string, std::string> failed_extension_map(
    const std::vector<ExtensionLoadResult>& results);
std::vector<EngineExtension> loaded_extension_ids(const std::vector<ExtensionLoadResult>& results);

}  // namespace tirvo::extensions
