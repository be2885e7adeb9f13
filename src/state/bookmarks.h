#pragma once

#include "state/app_state.h"
#include "util/json.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tirvo {

// The most entries the default speed dial shows.
inline constexpr size_t kDefaultDialSize = 18;

// The node as the pages see it: id, title, url (null for a folder) and children, recursively.
Json bookmark_to_json(const Bookmark& bookmark);

// Adds the address of every link of the tree (pre-order, links' children included).
void collect_bookmark_urls(const std::vector<Bookmark>& bookmarks, std::set<std::string>& urls);

// The id of the first link in pre-order whose address is exactly `url` (byte for byte).
std::optional<uint64_t> find_bookmark_by_url(const std::vector<Bookmark>& bookmarks,
                                             std::string_view url);

// Removes the node with the id together with its subtree. The given list itself is searched
// first; only when it holds no such node are the children lists searched, one subtree after the
// other, each by the same rule. Returns whether a node was removed.
bool remove_bookmark(std::vector<Bookmark>& bookmarks, uint64_t id);

// Appends {title, url} objects for the links of the tree in pre-order, folders flattened and
// links' children not visited, until `list` holds kDefaultDialSize entries.
void default_speed_dial(const std::vector<Bookmark>& bookmarks, Json& list);

// Reads one speed-dial entry sent by the new-tab page: its url (trimmed, turned into an address
// as address-bar input would be) and its title (trimmed, empty when missing). Nothing when the
// entry has no usable url.
std::optional<Dial> parse_dial_entry(std::string_view search_template, const Json& entry);

}  // namespace tirvo
