// chrome.contextMenus without the engine: Chrome's calls, which items a menu shows for what
// was clicked, and the info onClicked passes.

#include "extension_host/contextmenus_api.h"

#include <gtest/gtest.h>

namespace tirvo::exthost {
namespace {

// Folds both outcomes into one Json, so a single EXPECT_EQ can check either: a result passes
// through unchanged, an error becomes a string starting with "FEHLER ".
Json call(MenuRegistry& r, const char* method, const Json& args) {
    auto v = r.call(method, args);
    return v ? *v : Json("FEHLER " + v.error());
}

// Flattens the menu tree depth first, with children in brackets after their parent, as in
// "selection,all,Eltern[Kind wort]". Each level starts with its own empty string, so no comma
// follows an opening bracket.
std::string titles(const std::vector<MenuNode>& nodes) {
    std::string out;
    for (const auto& n : nodes) {
        out += (out.empty() ? "" : ",") + n.title;
        if (!n.children.empty()) out += "[" + titles(n.children) + "]";
    }
    return out;
}

TEST(ContextMenusApi, ItemsByContextTable) {
    MenuRegistry r;
    for (const char* c : {"page", "selection", "link", "image", "all"}) {
        // Id, title and only context are the same word, so the titles expected below tell directly
        // which contexts matched.
        ASSERT_EQ(call(r, "create", {{"properties", {{"id", c}, {"title", c}, {"contexts", {c}}}}}), c);
    }
    // Created without contexts: the table below expects it on a plain page and, with its child,
    // over a selection, but not on a link or image.
    EXPECT_EQ(call(r, "create", {{"properties", {{"id", "eltern"}, {"title", "Eltern"}}}}), "eltern");
    // A numeric id comes back as the number 7, not as text. The %s in the title is filled when the
    // menu is shown: with "wort" it reads "Kind wort".
    EXPECT_EQ(call(r, "create", {{"properties", {{"id", 7}, {"title", "Kind %s"}, {"parentId", "eltern"},
                                                 {"contexts", {"selection"}}}}}),
              7);
    // Chrome's errors.
    EXPECT_EQ(call(r, "create", {{"properties", {{"title", "x"}, {"parentId", 999}}}}),
              "FEHLER Cannot find menu item with id 999");
    // No title expected below is "x", so a refused create must leave no item behind.
    EXPECT_EQ(call(r, "create", {{"properties", {{"id", "page"}, {"title", "x"}}}}),
              "FEHLER Cannot create item with duplicate id page");
    EXPECT_EQ(call(r, "create", {{"properties", {{"id", "leer"}}}}),
              "FEHLER Menu items must have a title.");
    EXPECT_EQ(call(r, "create", {{"properties", {{"title", "x"}, {"contexts", {"nirgends"}}}}}),
              "FEHLER Ungültiger Kontext „nirgends“.");
    struct Case {
        MenuContext context;
        std::string shown;
    };
    // With no flag set, a context stands for a click on the plain page.
    MenuContext page, link, selection, image;
    link.link = true;
    selection.selection = true;
    image.image = true;
    const Case cases[] = {
        {page, "page,all,Eltern"},
        {link, "link,all"},
        {selection, "selection,all,Eltern[Kind wort]"},
        {image, "image,all"},
    };
    for (const auto& c : cases) EXPECT_EQ(titles(r.shown(c.context, "wort")), c.shown) << c.shown;

    // Removing the parent removes its children; update changes what shows.
    EXPECT_EQ(call(r, "update", {{"id", "all"}, {"properties", {{"title", "Überall"}, {"visible", true}}}}),
              nullptr);
    EXPECT_EQ(call(r, "remove", {{"id", "eltern"}}), nullptr);
    // The update named no contexts, yet the item still matches a selection: what an update leaves
    // out keeps its value.
    EXPECT_EQ(titles(r.shown(selection, "")), "selection,Überall");
    // Item 7 went with its parent, so its id is unknown now, not merely hidden.
    EXPECT_EQ(call(r, "remove", {{"id", 7}}), "FEHLER Cannot find menu item with id 7");
    EXPECT_EQ(call(r, "update", {{"id", "all"}, {"properties", {{"visible", false}}}}), nullptr);
    EXPECT_EQ(titles(r.shown(page, "")), "page");
    EXPECT_EQ(call(r, "removeAll", Json::object()), nullptr);
    EXPECT_TRUE(r.shown(page, "").empty());
}

TEST(ContextMenusApi, ClickInfoAndCheckedStates) {
    MenuRegistry r;
    call(r, "create", {{"properties", {{"id", "k"}, {"title", "K"}, {"type", "checkbox"}, {"contexts", {"all"}}}}});
    call(r, "create", {{"properties", {{"id", "a"}, {"title", "A"}, {"type", "radio"}, {"checked", true}}}});
    call(r, "create", {{"properties", {{"id", "b"}, {"title", "B"}, {"type", "radio"}}}});
    call(r, "create", {{"properties", {{"id", 3}, {"title", "Drei"}, {"contexts", {"link", "image"}}}}});
    MenuContext c;
    c.link = true;
    c.image = true;
    c.selection = true;
    c.page_url = "http://127.0.0.1/seite.html";
    c.link_url = "http://127.0.0.1/ziel.html";
    c.src_url = "http://127.0.0.1/bild.png";
    // The click names the item by text, "3", while the info must carry the id as the number it was
    // created with.
    const auto info = r.click("3", c, "Auswahl");
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, Json::parse(R"({"menuItemId": 3, "editable": false,
        "pageUrl": "http://127.0.0.1/seite.html", "linkUrl": "http://127.0.0.1/ziel.html",
        "srcUrl": "http://127.0.0.1/bild.png", "mediaType": "image", "selectionText": "Auswahl"})"));
    // Each click changes the stored state: the first turns the unchecked box on, so the second
    // reports wasChecked true.
    EXPECT_EQ((*r.click("k", c, ""))["checked"], true);
    EXPECT_EQ((*r.click("k", c, ""))["wasChecked"], true);
    // The result is kept because a second click would no longer find b unchecked.
    const auto b = r.click("b", c, "");
    EXPECT_EQ((*b)["wasChecked"], false);
    EXPECT_EQ((*b)["checked"], true);
    MenuContext page;
    // Choosing b must also have cleared a, which started checked.
    for (const auto& n : r.shown(page, "")) {
        if (n.id == "a") {
            EXPECT_FALSE(n.checked);
        }
        if (n.id == "b") {
            EXPECT_TRUE(n.checked);
        }
    }
    EXPECT_FALSE(r.click("fehlt", c, ""));
}

}  // namespace
}  // namespace tirvo::exthost
