#pragma once

// The shell's side of mods: the runtime mod list, the active mod and the UI commands of the
// mods panel.

#include "main/app.h"
#include "mods/mod_list.h"

#include <string_view>

namespace tirvo {

// Rebuilds the mod list for the setting wallpaper_variant and clears active_mod when no listed
// mod has that id. Neither saves nor calls the pages.
void reload_mods(App& app);

// The first listed mod whose id is the setting active_mod; none when unset or not installed.
const mods::ModInfo* active_mod(const App& app);

// The Opera GX search bases of the Wine prefix that the platform's environment names.
std::vector<std::filesystem::path> opera_gx_bases(const platform::System& system);

// importModFile, importModFolder, importOperaMods and removeMod; false for any other command.
bool on_mod_command(App& app, std::string_view cmd, const Json& message);

}  // namespace tirvo
