#pragma once

// The ids of extensions: derived from an unpacked folder's path or from a manifest's key, as
// Chromium derives them, and the check of an id's form.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tirvo::exthost {

// The id of an unpacked extension, derived from the absolute path of its folder as Chromium
// derives it: the first 16 bytes of the SHA-256 of the path's bytes, each half-byte written as
// one of the letters a–p. The same folder gives the same id in every run.
std::string unpacked_extension_id(const std::filesystem::path& absolute_folder);

// The id Chrome gives an extension whose manifest carries a "key": the same letters over the
// first 16 bytes of the SHA-256 of the decoded public key. The key is the base64 text of the
// key's bytes; PEM framing lines and white space are allowed around and inside it, as Chrome
// allows them. None for a key that is not base64 or decodes to nothing.
std::optional<std::string> extension_id_from_key(std::string_view key);

// Whether a text has the form of such an id: 32 letters a–p.
bool is_extension_id(std::string_view text);

}  // namespace tirvo::exthost
