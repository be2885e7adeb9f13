#pragma once

// The shell's side of mods: the runtime mod list, the active mod and the UI commands of the
// mods panel (the table mod_commands() in commands.h).

#include "main/app.h"
#include "main/background_work.h"
#include "mods/mod_list.h"

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

namespace tirvo {

// Takes a mod list built for the current wallpaper variant and clears active_mod when no listed
// mod has that id.
void set_mod_list(App& app, std::vector<mods::ModInfo> listed);

// Rebuilds the mod list for the setting wallpaper_variant and clears active_mod when no listed
// mod has that id. Neither saves nor calls the pages.
void reload_mods(App& app);

// The mod list of start-up, built on a worker while the windows and views are made: every mod's
// manifest is read, and a mod can be large. take_mod_listing waits for it at most for the bound
// and takes it; when the bound passes, start-up goes on without mods (the active mod stays set)
// and the list is taken when it comes, with the new-tab pages reloaded and the state pushed.
using ModListing = EarlyResult<std::vector<mods::ModInfo>>;
std::shared_ptr<ModListing> start_mod_listing(App& app);
void take_mod_listing(App& app, ModListing& listing, std::chrono::milliseconds bound);

// The first listed mod whose id is the setting active_mod; none when unset or not installed.
const mods::ModInfo* active_mod(const App& app);

// The Opera GX search bases of the Wine prefix that the platform's environment names.
std::vector<std::filesystem::path> opera_gx_bases(const platform::System& system);

}  // namespace tirvo
