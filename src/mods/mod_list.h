#pragma once

// The installed mods as the pages use them: every file a mod names becomes a URL of the mod
// host, which the media bridge answers from the same folder.

#include "util/json.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tirvo::mods {

struct ModWallpaper {
    std::string url;
    bool video = false;
    std::optional<std::string> first_frame;
    std::optional<std::string> text_color;
};

struct ModInfo {
    std::string id;
    std::string name;
    std::string author;
    std::string version;
    std::optional<std::string> icon;
    std::optional<ModWallpaper> wallpaper;
    std::map<std::string, std::vector<std::string>> browser_sounds;  // upper-case names
    std::map<std::string, std::vector<std::string>> keyboard_sounds;
    std::vector<std::string> music;
    std::optional<std::string> accent;     // "hsl(h s% l%)"
    std::optional<std::string> secondary;
    // Payload members the browser does not apply ("shaders", "page_styles"), in that order.
    std::vector<std::string> not_applied;
};

// Every mod under data directory/mods for the wallpaper variant ("dark", "light"), sorted by
// name without regard to case (equal names keep their listing order). Folders without a mod
// manifest are left out; nothing here fails.
std::vector<ModInfo> list_mods(const std::filesystem::path& data_dir, std::string_view variant);

// The mod host's URL of a file of the mod: base/<id>/<path>, both URL-encoded.
std::string mod_file_url(std::string_view mod_id, std::string_view relative_path);
// The URLs of those paths that name a regular file in the mod folder, in order.
std::vector<std::string> mod_file_urls(const std::filesystem::path& folder,
                                       std::string_view mod_id,
                                       const std::vector<std::string>& paths);
// A sound set of the manifest: upper-case sound name → URLs of its existing files. A name whose
// list is empty or holds only "" stays with an empty list: that sound is silent.
std::map<std::string, std::vector<std::string>> mod_sound_map(const std::filesystem::path& folder,
                                                              std::string_view mod_id,
                                                              const Json* value);
// "hsl(h s% l%)" of an object with numbers h, s and l; none otherwise.
std::optional<std::string> hsl_color(const Json* value);

// Whether the browser shows or plays anything of the mod (wallpaper, colours, sounds, music).
bool applies_anything(const ModInfo& mod);

Json mod_wallpaper_to_json(const ModWallpaper& wallpaper);
Json mod_info_to_json(const ModInfo& mod);
// The short list of the mods panel: id, name, author, icon, version, not_applied.
Json mod_list_json(const std::vector<ModInfo>& mods);

}  // namespace tirvo::mods
