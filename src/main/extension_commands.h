#pragma once

// The shell's side of the installed extensions and of the import from other browsers: the
// commands of the main UI page (the table extension_commands() in commands.h), the extension
// sync when the page is ready, and what the engine reports back.

#include "main/app.h"
#include "util/json.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tirvo {

// The id the engine uses for the installed extension with this folder name; none before the
// first load report and for an id that names nothing.
std::optional<std::string> engine_extension_id(const App& app, std::string_view id);

// Takes the extension off the removal list and, when remove is set, puts it back on once.
void mark_extension_removal(App& app, std::string_view id, bool remove);

// The extensions as the UI state lists them, with loaded, checked, error and badge (the text and
// colour an extension put on its button, or null).
Json extension_list_json(const App& app);
Json import_source_list_json(const App& app);

// The scan of other browsers' profiles for import sources, to run off the loop (it reads every
// profile's extension manifests), and the loop's taking in of its result.
std::function<std::vector<extensions::ImportSource>()> import_source_scan(const App& app);
void take_import_sources(App& app, std::vector<extensions::ImportSource> sources);

// Reads the removal list and loads every enabled extension folder into the profile of the
// first tab that has a view; nothing when no tab has one.
void start_extension_sync(App& app);

// The engine's answers of one synchronisation: the load report, the failures, the engine's
// ids; the removal list goes once its removals have been carried out.
void on_extensions_loaded(App& app, ExtensionsLoaded& event);

// The toast of a command whose extension id could name anything but one folder of ours.
inline constexpr std::string_view kInvalidExtensionId =
    "Ungültige Erweiterungs-ID – nichts wurde geändert.";

// Whether a command may act on the extension id a page sent (extensions::is_plain_folder_name);
// otherwise the user is told with kInvalidExtensionId and nothing is touched.
bool accept_extension_id(App& app, std::string_view ext_id);

}  // namespace tirvo
