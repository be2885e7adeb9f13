#pragma once

// Where downloads land and what a failed one is called: the name a download gets in the download
// folder (made safe from what the server suggested, then the first free one of "name",
// "name (1)" … "name (9999)", reserved as an empty file of our own), and the German text of each
// way a download fails. The backend only asks and carries out.

#include "platform/platform.h"
#include "platform/web_view.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tirvo {

// Longest file name handed out, in bytes: below the 255 of common file systems, with room for
// " (9999)".
inline constexpr size_t kMaxDownloadNameBytes = 200;

// A file name a server suggested, made safe to use inside the download folder: no folder part,
// no NUL, no empty or dot-only name, at most kMaxDownloadNameBytes (a short extension kept, the
// stem cut on a character boundary).
std::string safe_file_name(std::string_view suggested);

// Reserves a free name for a download in folder, as an empty file of our own: name itself, else
// "stem (1).ext" and on up to 9999. A name counts as taken when anything stands there (a file, a
// folder, a link, which is never followed, a pipe, which is never opened) or when any of the
// engine's partial files for it ("{name}{suffix}") exist. None when no name is free or the folder
// cannot be written.
std::optional<std::filesystem::path> reserve_download_path(
    const std::filesystem::path& folder, const std::string& name,
    const std::vector<std::string>& partial_suffixes);

// The chooser for the views of the browser: the folder is the system's download folder, asked
// for each download and made when missing. The system must outlive every download.
platform::DownloadPathChooser download_path_chooser(const platform::System& system);

// What the list of downloads says about a failed download.
std::string download_failure_text(platform::DownloadSnapshot::Failure failure);

}  // namespace tirvo
