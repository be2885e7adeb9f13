#pragma once

// The files of ui/, compiled into the executable at build time. The bytes live in the
// executable's read-only data for the life of the process; views into them are never copied.

#include <optional>
#include <span>
#include <string_view>

namespace tirvo {

struct EmbeddedAsset {
    std::string_view name;   // file name inside ui/, such as "index.html"
    std::string_view bytes;  // the file's content as it was at build time
};

// Every embedded file, sorted by name.
std::span<const EmbeddedAsset> embedded_assets();

// The bytes of one embedded file, by exact (case-sensitive) name.
std::optional<std::string_view> find_embedded_asset(std::string_view name);

}  // namespace tirvo
