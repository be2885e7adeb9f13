#include "mods/mod_takeover.h"

#include "extensions/extension_import.h"
#include "extensions/folder_helpers.h"
#include "mods/mod_import.h"
#include "mods/mod_manifest.h"
#include "util/folder_swap.h"
#include "util/text.h"

#include <sys/stat.h>

namespace tirvo::mods {

namespace fs = std::filesystem;

namespace {

// The extension folders of an Opera GX under one base: the Default profile's, the root's, then
// each side profile's, in listing order.
std::vector<fs::path> extension_folders(const fs::path& base) {
    const fs::path root = base / "Opera Software" / "Opera GX Stable";
    std::vector<fs::path> candidates = {root / "Default" / "Extensions", root / "Extensions"};
    std::error_code ec;
    fs::directory_iterator it(root / "_side_profiles", ec);
    if (!ec) {
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            candidates.push_back(it->path() / "Extensions");
        }
    }
    return candidates;
}

}  // namespace

std::vector<fs::path> keep_directories(const std::vector<fs::path>& paths) {
    std::vector<fs::path> out;
    for (const fs::path& p : paths) {
        std::error_code ec;
        if (fs::is_directory(p, ec) && !ec) out.push_back(p);
    }
    return out;
}

TakeoverCounts take_over_opera_gx_mods(const fs::path& data_dir,
                                       const std::vector<fs::path>& bases) {
    std::vector<fs::path> candidates;
    for (const fs::path& base : bases) {
        for (fs::path& folder : extension_folders(base)) candidates.push_back(std::move(folder));
    }
    TakeoverCounts counts;
    if (!real_mods_dir(data_dir)) return counts;
    for (const fs::path& folder : keep_directories(candidates)) {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const auto version = extensions::newest_version_dir(it->path());
            if (!version) continue;
            const auto manifest = extensions::read_manifest(*version);
            if (!manifest || !mod_payload(*manifest)) continue;
            // The extension id becomes the folder name; anything that could lead out of the
            // mods folder is no id of an extension.
            const std::string id = to_valid_utf8_lossy(it->path().filename().string());
            if (!folders::is_plain_name(id)) continue;
            ++counts.found;
            const fs::path target = mods_dir(data_dir) / id;
            struct stat st {};
            const bool fresh = ::lstat(target.c_str(), &st) != 0;
            // The copy is staged and swapped in whole: a failed or killed copy leaves the mod
            // that was there, and never a part of Opera GX's.
            const folders::StagingPlace place = mod_staging_place(data_dir);
            folders::remove_tree(place.staging);
            if (!extensions::copy_dir_recursive(*version, place.staging)) {
                folders::remove_tree(place.staging);
                continue;
            }
            folders::remove_tree(place.staging / "_metadata");
            if (folders::swap_in_staged(place, mods_dir(data_dir), id) && fresh) ++counts.fresh;
        }
    }
    return counts;
}

}  // namespace tirvo::mods
