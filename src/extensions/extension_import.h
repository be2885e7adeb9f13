#pragma once

// Extensions installed in another Chromium-family browser's profile, under
// Extensions/<id>/<version>/, and their copy into our "extensions" folder.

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

// Copies each importable extension of the profile into data_dir/extensions/<id>, replacing an
// installed copy (enabled or disabled); the count of copies, or the error of creating the
// extensions folder.
struct ImportSource;
Result<size_t> import_extensions(const ImportSource& source,
                                 const std::filesystem::path& data_dir);

}  // namespace tirvo::extensions
