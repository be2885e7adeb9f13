/*
 * Searches, edits and converts the caller's bookmark tree and builds or reads speed-dial entries.
 * The read-only searches run on walk_pre_order, where one callback handles a node and can stop the
 * walk and the other decides about its children. bookmark_to_json and remove_bookmark recurse
 * instead, so their stack use grows with the depth of the tree.
 */
#include "state/bookmarks.h"

#include "util/text.h"
#include "util/url.h"

namespace tirvo {

Json bookmark_to_json(const Bookmark& bookmark) {
    // Starts as an array so that a node without children gives [] and not null.
    Json children = Json::array();
    for (const Bookmark& child : bookmark.children) children.push_back(bookmark_to_json(child));
    Json o = Json::object();
    o["id"] = bookmark.id;
    o["title"] = bookmark.title;
    o["url"] = bookmark.url ? Json(*bookmark.url) : Json(nullptr);
    o["children"] = std::move(children);
    return o;
}

void collect_bookmark_urls(const std::vector<Bookmark>& bookmarks, std::set<std::string>& urls) {
    walk_pre_order(
        bookmarks,
        [&](const Bookmark& b) {
            if (b.url) urls.insert(*b.url);
            return true;
        },
        [](const Bookmark&) { return true; });
}

std::optional<uint64_t> find_bookmark_by_url(const std::vector<Bookmark>& bookmarks,
                                             std::string_view url) {
    std::optional<uint64_t> found;
    walk_pre_order(
        bookmarks,
        [&](const Bookmark& b) {
            if (b.url && *b.url == url) found = b.id;
            // Tests whether something was found, not the id's value, so a match with id 0 stops
            // the walk too.
            return !found;
        },
        [](const Bookmark&) { return true; });
    return found;
}

bool remove_bookmark(std::vector<Bookmark>& bookmarks, uint64_t id) {
    // Given a folder holding id 7 and, after it, a sibling with id 7, the sibling goes, although
    // the nested node comes first in pre-order.
    for (auto it = bookmarks.begin(); it != bookmarks.end(); ++it) {
        if (it->id == id) {
            // Erasing invalidates the iterator, hence the immediate return.
            bookmarks.erase(it);
            return true;
        }
    }
    for (Bookmark& b : bookmarks) {
        if (remove_bookmark(b.children, id)) return true;
    }
    return false;
}

void default_speed_dial(const std::vector<Bookmark>& bookmarks, Json& list) {
    // A null list becomes an array; any other non-array is left untouched.
    if (list.is_null()) list = Json::array();
    if (!list.is_array()) return;
    walk_pre_order(
        bookmarks,
        [&](const Bookmark& b) {
            // Entries already in the list count too: with 17 present, one more link is added.
            if (list.size() >= kDefaultDialSize) return false;
            if (b.url) list.push_back(Json{{"title", b.title}, {"url", *b.url}});
            return true;
        },
        [](const Bookmark& b) { return !b.url; });
}

std::optional<Dial> parse_dial_entry(std::string_view search_template, const Json& entry) {
    const Json* url = json_member(entry, "url");
    if (!url || !url->is_string()) return std::nullopt;
    std::string trimmed = trim_unicode_white_space(url->get_ref<const std::string&>());
    // Checked after trimming, so a url of nothing but white space is refused as well.
    if (trimmed.empty()) return std::nullopt;
    Dial dial;
    dial.url = normalize_input(trimmed, search_template);
    if (std::optional<std::string> title = json_string(entry, "title")) {
        dial.title = trim_unicode_white_space(*title);
    }
    return dial;
}

}  // namespace tirvo
