#pragma once

// The bookmark tree (walking, finding, removing, its JSON form) and the speed dial's entries.

#include "state/app_state.h"
#include "util/json.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tirvo {

// Calls visit(node) for every node in pre-order; visit returns false to stop the walk, and
// descend(node) says whether its children are visited. Iterative, so a deep imported tree costs
// no stack.
template <class Visit, class Descend>
void walk_pre_order(const std::vector<Bookmark>& bookmarks, Visit visit, Descend descend) {
    std::vector<std::pair<const std::vector<Bookmark>*, size_t>> stack{{&bookmarks, 0}};
    while (!stack.empty()) {
        auto& [nodes, next] = stack.back();
        if (next == nodes->size()) {
            stack.pop_back();
            continue;
        }
        const Bookmark& b = (*nodes)[next++];
        if (!visit(b)) return;
        if (descend(b) && !b.children.empty()) stack.emplace_back(&b.children, 0);
    }
}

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
