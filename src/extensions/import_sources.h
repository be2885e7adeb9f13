#pragma once

// The profiles of other Chromium-family browsers installed for this user, offered as sources of
// bookmarks and extensions.

#include "util/json.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tirvo::platform {
class System;
}

namespace tirvo::extensions {

struct ImportSource {
    std::string key;    // the source's number in its scan, as decimal text
    std::string label;  // "{browser} – {profile}", or the browser alone
    bool has_bookmarks = false;
    size_t extensions = 0;  // importable extensions
    std::filesystem::path path;  // the profile folder; not shown to the page
};

// A browser's user-data folder (holding Local State and the profile folders).
struct BrowserRoot {
    std::string label;
    std::filesystem::path user_data;
};

// Where the browsers keep their user data on this system, in scan order: under the user's
// configuration folder ($XDG_CONFIG_HOME, else ~/.config) for the Linux builds, and in the Wine
// prefix ($WINEPREFIX, else ~/.wine) for Opera GX, which has no Linux build. A root whose base
// is unknown is left out.
std::vector<BrowserRoot> browser_roots(const platform::System& system);

// The Wine prefix's folder of this user, drive_c/users/<user>; none when the prefix or the
// user's name is unknown. Opera GX keeps its roaming data under AppData/Roaming there and its
// mods under AppData/Local.
std::optional<std::filesystem::path> wine_user_dir(const platform::System& system);

// Scans the roots in order. Keys run on across browsers.
std::vector<ImportSource> find_import_sources(const std::vector<BrowserRoot>& roots);

// key, label, has_bookmarks, extensions.
Json import_source_to_json(const ImportSource& source);

}  // namespace tirvo::extensions
