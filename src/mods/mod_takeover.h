#pragma once

// Taking over the mods of an Opera GX that runs under Wine: every mod of its profiles is copied
// into the mods folder of the data directory under its extension id.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace tirvo::mods {

// The paths that are folders (links followed), in their order.
std::vector<std::filesystem::path> keep_directories(const std::vector<std::filesystem::path>& paths);

struct TakeoverCounts {
    uint64_t found = 0;  // mods met, each occurrence counted
    uint64_t fresh = 0;  // occurrences whose target did not exist before
};

// Copies every mod of every Opera GX profile under the bases (Opera GX's roaming and local
// application-data folders, in that order) into mods/<extension id>.
TakeoverCounts take_over_opera_gx_mods(const std::filesystem::path& data_dir,
                                       const std::vector<std::filesystem::path>& bases);

}  // namespace tirvo::mods
