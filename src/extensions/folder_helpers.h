#pragma once

// Small helpers that the extension code and the mod code share: URL paths of files inside an
// unpacked folder, its manifest, its localised name, copying a folder tree, mod ids and the
// media entries of a mod manifest. They keep no state and run on the caller's thread.

#include "util/json.h"
#include "util/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tirvo::extensions {

// The path part of an internal URL for a file inside a folder, without a leading or trailing
// "/": either slash separates, empty, "." and ".." segments are dropped (never resolved), and
// every byte other than A–Z, a–z, 0–9 and "-._~" is percent-encoded.
std::string encode_url_path(std::string_view relative_path);

// The parsed manifest.json of a folder, after any number of leading U+FEFF; none when the file
// is missing, unreadable, not UTF-8 or not exactly one JSON value.
std::optional<Json> read_manifest(const std::filesystem::path& folder);

// Resolves "__MSG_key__" from the folder's _locales/<locale>/messages.json, trying "de", the
// manifest's default_locale (else "en"), "en" and "en_US"; the key itself when none has it. Any
// other text comes back unchanged.
std::string localize_message(const std::filesystem::path& folder, const Json& manifest,
                             std::string_view text);

// Copies the folder tree at source into target, creating target and its parents as needed and
// replacing files of the same name there. Symbolic links are followed only while they stay
// inside the source tree; a link leading out of it, a device, a named pipe and a socket are left
// out, and a folder met a second time (a link back to an ancestor) is not entered again. The
// first file-system error ends the copy; what was copied until then stays.
Result<void> copy_dir_recursive(const std::filesystem::path& source,
                                const std::filesystem::path& target);

// Maps each character of a mod name to one of a mod id: ASCII letters lower-cased, digits and
// "_" kept, everything else "-". Nothing is trimmed or collapsed.
std::string mod_slug(std::string_view name);

// The relative file paths a media entry of a mod manifest names, in order, as written.
std::vector<std::string> media_paths(const Json& value);

}  // namespace tirvo::extensions
