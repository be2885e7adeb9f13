#pragma once

// The unpacked extensions kept in the data directory: "extensions" holds the enabled ones,
// "extensions_disabled" the disabled ones, one folder per extension. The folder's name is the
// extension's id everywhere in the program (UI commands, icon URLs, load report, removal list).

#include "util/json.h"
#include "util/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tirvo::extensions {

// An installed extension as the UI sees it.
struct ExtensionInfo {
    std::string id;       // the folder's name
    std::string name;     // the manifest's name after localisation, or the id
    std::string version;  // the manifest's version, or ""
    std::optional<std::string> icon;   // icon URL on the ext host
    std::optional<std::string> popup;  // toolbar popup page, relative to the folder
    bool enabled = false;              // under "extensions" rather than "extensions_disabled"
};

std::filesystem::path extensions_dir(const std::filesystem::path& data_dir);
std::filesystem::path disabled_extensions_dir(const std::filesystem::path& data_dir);

// An id that a page sends and that becomes a folder name must name exactly one folder inside
// ours: folders::is_plain_name (not empty, not dots alone, no slash, backslash, colon, NUL or
// other control character).
bool is_plain_folder_name(std::string_view id);

// Both folders, enabled ones first, sorted by name (stable) with name_less_ci.
std::vector<ExtensionInfo> list_extensions(const std::filesystem::path& data_dir);

// The icon path of a manifest's icon object: the member with the largest size of at most 128.
std::optional<std::string> pick_extension_icon(const Json& icons);

// Names compared without regard to case: full Unicode lower-case mapping, then UTF-8 bytes.
bool name_less_ci(std::string_view a, std::string_view b);

// Moves the extension's folder between the two folders. An id that is not a plain folder name
// moves nothing and succeeds.
Result<void> set_extension_enabled(const std::filesystem::path& data_dir, std::string_view id,
                                   bool enable);

// Deletes the extension from both folders, each through the data directory's trash, so that a
// kill never leaves half of it installed; failures are ignored.
void uninstall_extension(const std::filesystem::path& data_dir, std::string_view id);

// The manifest's options page: options_page, else options_ui.page.
std::optional<std::string> extension_options_page(const Json& manifest);

// id, name, version, icon, popup, enabled.
Json extension_info_to_json(const ExtensionInfo& info);

}  // namespace tirvo::extensions
