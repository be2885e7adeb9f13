#pragma once

#include <filesystem>
#include <string>

namespace tirvo::exthost {

// The id of an unpacked extension, derived from the absolute path of its folder as Chromium
// derives it: the first 16 bytes of the SHA-256 of the path's bytes, each half-byte written as
// one of the letters a–p. The same folder gives the same id in every run.
std::string unpacked_extension_id(const std::filesystem::path& absolute_folder);

// Whether a text has the form of such an id: 32 letters a–p.
bool is_extension_id(std::string_view text);

}  // namespace tirvo::exthost
