#pragma once

// Extensions installed in another Chromium-family browser's profile, under
// Extensions/<id>/<version>/, and their copy into our "extensions" folder.

#include "util/folder_swap.h"
#include "util/json.h"
#include "util/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tirvo::extensions {

struct ImportableExtension {
    std::string id;                       // the folder under Extensions, 32 bytes
    std::filesystem::path version_folder;  // the newest one that holds a manifest.json
    Json manifest;
};

// The extensions of a profile folder that can be imported, in listing order: 32-byte ids other
// than the three that never are, with a version folder, no theme and no mod.
std::vector<ImportableExtension> importable_extensions(const std::filesystem::path& profile);

// How many records importable_extensions gives for the profile, found with less work: the
// manifests are checked while they are read, never built into values. The scan for import
// sources runs at start-up and only needs the number.
size_t count_importable_extensions(const std::filesystem::path& profile);

// The sub-folder with a manifest.json whose name has the greatest version key; among equal keys
// the one listed last.
std::optional<std::filesystem::path> newest_version_dir(const std::filesystem::path& folder);

// The folder name split at every "." and "_", each piece an unsigned 64-bit number (0 for a
// piece that is not one).
std::vector<uint64_t> version_key(const std::filesystem::path& path);
bool version_key_less(const std::filesystem::path& a, const std::filesystem::path& b);

// The scratch names of an extension import in the data directory: tmp-ext-install (the new
// copy), tmp-ext-replaced (an old copy moved aside) and tmp-ext-install.ready (the marker of a
// complete copy). They lie beside the extension folders, so a copy that is not complete is
// never listed or loaded as an extension.
folders::StagingPlace extension_staging_place(const std::filesystem::path& data_dir);

// Copies one extension into data_dir/extensions/<id>: into the staging folder first, flushed,
// then swapped in whole (folders::swap_in_staged); a disabled copy of the id is removed after
// that. A failed or killed copy leaves the installed extension exactly as it was.
Result<void> import_extension(const ImportableExtension& ext,
                              const std::filesystem::path& data_dir);

// Imports each importable extension of the profile with import_extension, replacing an
// installed copy (enabled or disabled); the count of copies. The error of creating the
// extensions folder, or when any copy failed, "{n} von {m} kopiert – " and the first failure's
// text (the copies counted in n are in place).
struct ImportSource;
Result<size_t> import_extensions(const ImportSource& source,
                                 const std::filesystem::path& data_dir);

// At start-up, before the extension folders are read: finishes or undoes an import that a kill
// interrupted (folders::repair_staged_swap), and removes the disabled copy of an id that the
// enabled folder holds as well, which only an interrupted import leaves.
void repair_extension_folders(const std::filesystem::path& data_dir);

}  // namespace tirvo::extensions
