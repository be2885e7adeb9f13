/*
 * Checks the bookmark tree functions on small trees built by hand: JSON output, the default speed
 * dial, URL collection, lookup, removal and the parsing of dial entries. link() and folder()
 * derive the title from the id, so an expected title follows from the id alone. ids_pre_order()
 * flattens a tree so that one comparison shows what a removal left and in which order. The tests
 * share no state; each one builds its own input.
 */
#include "state/bookmarks.h"

#include "util/url.h"

#include <gtest/gtest.h>

namespace tirvo {
namespace {

// A link may be given children too, which the dial and URL tests need to tell their two walks
// apart.
Bookmark link(uint64_t id, std::string url, std::vector<Bookmark> children = {}) {
    return Bookmark{id, "T" + std::to_string(id), std::move(url), std::move(children)};
}
Bookmark folder(uint64_t id, std::vector<Bookmark> children) {
    // The missing URL is what makes this node a folder; an empty string would still be a URL.
    return Bookmark{id, "F" + std::to_string(id), std::nullopt, std::move(children)};
}

// Puts a node before its children, so folder 1 holding 9, followed by link 2, gives 1, 9, 2. The
// nesting is lost in this list, which is why the removal tests also look at a child directly.
std::vector<uint64_t> ids_pre_order(const std::vector<Bookmark>& nodes) {
    std::vector<uint64_t> ids;
    for (const Bookmark& b : nodes) {
        ids.push_back(b.id);
        for (uint64_t id : ids_pre_order(b.children)) ids.push_back(id);
    }
    return ids;
}

TEST(Bookmarks, ToJson) {
    Bookmark f = folder(1, {link(2, "https://a.test/")});
    // A folder keeps its url key with null, and a link without children keeps an empty array, so
    // both keys are present for either kind.
    EXPECT_EQ(bookmark_to_json(f), Json::parse(R"({"id":1,"title":"F1","url":null,"children":[
        {"id":2,"title":"T2","url":"https://a.test/","children":[]}]})"));
}

TEST(Bookmarks, FolderThenLinkGivesDialAndUrls) {
    std::vector<Bookmark> tree = {
        folder(1, {link(2, "https://a.test/"), link(3, "https://b.test/")}),
        link(4, "https://c.test/")};
    Json dial = Json::array();
    default_speed_dial(tree, dial);
    // The dial is flat: folder 1 gives no entry of its own, and its links 2 and 3 come before link
    // 4 as in the tree.
    EXPECT_EQ(dial, Json::parse(R"([{"title":"T2","url":"https://a.test/"},
        {"title":"T3","url":"https://b.test/"},{"title":"T4","url":"https://c.test/"}])"));
    std::set<std::string> urls = {"https://old.test/"};
    collect_bookmark_urls(tree, urls);
    // The URL that was in the set before the call is still there: collecting adds to the set.
    EXPECT_EQ(urls, (std::set<std::string>{"https://a.test/", "https://b.test/", "https://c.test/",
                                           "https://old.test/"}));
}

TEST(Bookmarks, DefaultDialStopsAtEighteen) {
    std::vector<Bookmark> tree;
    // The number in the URL equals the id, so index 0 must hold 1 and index 17 must hold 18 when
    // the first eighteen are taken in order.
    for (uint64_t i = 1; i <= 30; ++i)
        tree.push_back(link(i, "https://x.test/" + std::to_string(i)));
    Json dial = Json::array();
    default_speed_dial(tree, dial);
    ASSERT_EQ(dial.size(), 18u);
    EXPECT_EQ(dial[0]["url"], "https://x.test/1");
    EXPECT_EQ(dial[17]["url"], "https://x.test/18");

    // Entries already in the list count; a link's children are not visited, a folder's are.
    dial = Json::array({Json::object(), Json::object()});
    std::vector<Bookmark> nested = {link(1, "u1", {link(2, "u2")}), folder(3, {link(4, "u4")})};
    default_speed_dial(nested, dial);
    // Two placeholders plus u1 and u4 make four, so the new entries begin at index 2.
    ASSERT_EQ(dial.size(), 4u);
    EXPECT_EQ(dial[2]["url"], "u1");
    EXPECT_EQ(dial[3]["url"], "u4");
    // The links' children still count for the URL set.
    std::set<std::string> urls;
    collect_bookmark_urls(nested, urls);
    EXPECT_EQ(urls, (std::set<std::string>{"u1", "u2", "u4"}));
}

TEST(Bookmarks, FindByUrl) {
    std::vector<Bookmark> tree = {folder(1, {link(2, "https://a.test/x")}),
                                  link(3, "https://a.test/x"), link(4, "https://B.test/")};
    EXPECT_EQ(find_bookmark_by_url(tree, "https://a.test/x"), 2u);  // first in pre-order
    EXPECT_EQ(find_bookmark_by_url(tree, "https://B.test/"), 4u);
    // URLs are compared as exact text: one more slash or another case in the host means no match.
    EXPECT_FALSE(find_bookmark_by_url(tree, "https://a.test/x/"));
    EXPECT_FALSE(find_bookmark_by_url(tree, "https://A.test/x"));
    EXPECT_FALSE(find_bookmark_by_url(tree, "https://b.test/"));
    EXPECT_FALSE(find_bookmark_by_url({}, ""));
}

TEST(Bookmarks, RemoveOrder) {
    // The given list wins over a folder listed before it.
    std::vector<Bookmark> tree = {folder(1, {link(9, "inner")}), link(9, "top"), link(2, "z")};
    // Two nodes carry id 9, and one call removes just one of them, here the one at the top level.
    EXPECT_TRUE(remove_bookmark(tree, 9));
    EXPECT_EQ(ids_pre_order(tree), (std::vector<uint64_t>{1, 9, 2}));
    EXPECT_EQ(tree[0].children[0].url, "inner");

    // The first subtree is searched to its full depth before the second.
    tree = {folder(1, {folder(2, {link(9, "deep")})}), folder(3, {link(9, "shallow")})};
    // A search level by level would have taken the 9 in folder 3, which lies one level higher than
    // the one in folder 2.
    EXPECT_TRUE(remove_bookmark(tree, 9));
    EXPECT_EQ(ids_pre_order(tree), (std::vector<uint64_t>{1, 2, 3, 9}));
    EXPECT_EQ(tree[1].children[0].url, "shallow");

    // A removed folder takes its subtree along; others keep their order.
    tree = {link(5, "a"), folder(6, {link(7, "b")}), link(8, "c")};
    EXPECT_TRUE(remove_bookmark(tree, 6));
    EXPECT_EQ(ids_pre_order(tree), (std::vector<uint64_t>{5, 8}));
    // Bookmark 7 went with folder 6, so nothing is found: the call returns false and leaves the
    // list unchanged.
    EXPECT_FALSE(remove_bookmark(tree, 7));
    EXPECT_EQ(ids_pre_order(tree), (std::vector<uint64_t>{5, 8}));
}

TEST(Bookmarks, ParseDialEntry) {
    const std::string search = "https://www.startpage.com/search?q=%s";
    struct Case {
        const char* name;
        Json entry;
        // No value means the entry is refused: it is not an object, or its url is missing, not a
        // string or blank after trimming. A title of the wrong type only becomes empty.
        std::optional<Dial> dial;
    } cases[] = {
        {"dotted host with spaces", Json{{"url", "  shop.test \t"}},
         Dial{"", normalize_input("shop.test", search)}},
        {"title trimmed", Json{{"url", "https://a.test/"}, {"title", "\u3000 Start \n"}},
         Dial{"Start", "https://a.test/"}},
        {"title not a string", Json{{"url", "https://a.test/"}, {"title", 5}},
         Dial{"", "https://a.test/"}},
        {"words are searched", Json{{"url", "wetter morgen"}, {"extra", true}},
         Dial{"", normalize_input("wetter morgen", search)}},
        {"url only spaces", Json{{"url", "  \u00a0 "}}, std::nullopt},
        {"url a number", Json{{"url", 5}}, std::nullopt},
        {"no url", Json{{"title", "x"}}, std::nullopt},
        {"not an object", Json::array({"https://a.test/"}), std::nullopt},
        {"null", Json(nullptr), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_dial_entry(search, c.entry), c.dial) << c.name;
    }
    // Two rows take their expected URL from normalize_input itself; this literal pins one of those
    // values independently of the table.
    EXPECT_EQ(normalize_input("shop.test", search), "https://shop.test");
}

}  // namespace
}  // namespace tirvo
