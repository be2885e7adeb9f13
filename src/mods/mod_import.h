#pragma once

// Installing mods into the folder mods of the data directory: from a packed file, from an
// unpacked folder, and by taking over the mods of an Opera GX that runs under Wine.

#include "util/folder_swap.h"
#include "util/result.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tirvo::mods {

// data directory / "mods".
std::filesystem::path mods_dir(const std::filesystem::path& data_dir);
// The scratch names of a mod install in the data directory: tmp-install (the new copy),
// tmp-replaced (an old copy moved aside) and tmp-install.ready (the marker of a complete copy).
folders::StagingPlace mod_staging_place(const std::filesystem::path& data_dir);

// At start-up, before the mod list is read: finishes or undoes a mod install that a kill
// interrupted (see folders::repair_staged_swap), and removes the scratch folder tmp-import of
// an interrupted file import.
void repair_mod_folders(const std::filesystem::path& data_dir);

// The same, created when missing. A link or anything else in its place is refused: installs
// and removals must stay inside the data directory.
Result<std::filesystem::path> real_mods_dir(const std::filesystem::path& data_dir);

// Unpacks a CRX or ZIP file into the scratch folder tmp-import of the data directory and
// installs the mod found there. Gives the new mod's id, or the German error text. tmp-import is
// gone afterwards, whatever the outcome.
Result<std::string> import_mod_file(const std::filesystem::path& data_dir,
                                    const std::filesystem::path& file);

// Installs the mod whose manifest.json lies in the chosen folder or in one of its direct
// sub-folders as mods/<id>, replacing a mod of the same id. The copy is made in a new folder
// beside mods first, flushed, and swapped in whole (folders::swap_in_staged), so a failed copy
// or a kill leaves the old mod as it was, and a chosen folder inside the old mod is never
// deleted before it has been copied.
Result<std::string> install_mod_folder(const std::filesystem::path& data_dir,
                                       const std::filesystem::path& chosen);

// What the file and folder pickers hand on.
Result<std::string> import_picked_mod_file(const std::filesystem::path& data_dir,
                                           std::filesystem::path picked);
Result<std::string> import_picked_mod_folder(const std::filesystem::path& data_dir,
                                             std::filesystem::path picked);

// A mod id that a page sends: a plain name (folders::is_plain_name) without any dot.
bool is_plain_mod_id(std::string_view id);

// Deletes mods/<mod_id> with everything in it, never following a link: not out of mods, and
// not when mods itself is a link. It goes through the data directory's trash, so that a kill
// never leaves half a mod installed. The id must pass is_plain_mod_id; false when nothing was
// deleted.
bool remove_mod(const std::filesystem::path& data_dir, const std::string& mod_id);

}  // namespace tirvo::mods
