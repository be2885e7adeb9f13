#pragma once

// Copies the bookmarks of another browser's profile (its Chromium "Bookmarks" file) into ours:
// the bar's content at the end of the top level, the "other" and "synced" roots gathered in a
// folder "Weitere ({label})". Links already bookmarked, or met before in the same file, are
// skipped, and folders left empty are dropped.

#include "state/app_state.h"
#include "util/json.h"
#include "util/result.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tirvo::extensions {

struct ImportSource;

// The number of links added, or the error text. A failure changes nothing.
Result<size_t> import_bookmarks(const ImportSource& source, AppState& state);

// One node of the file; none for what is not a folder with kept children or a new link. Ids are
// taken from state.next_id in post-order.
std::optional<Bookmark> convert_bookmark_node(const Json& node, AppState& state,
                                              std::set<std::string>& known);

size_t count_bookmark_links(const std::vector<Bookmark>& list);

// The profile folder's Bookmarks file holds at least one link that an import would add to an
// empty bookmark list. A file with empty roots only, as a fresh profile keeps it, holds none; a
// regular file that cannot be read or parsed counts, so that the import reports its error.
bool has_importable_bookmarks(const std::filesystem::path& profile);

}  // namespace tirvo::extensions
