#pragma once

// The engine-free half of chrome.contextMenus: one extension's items, Chrome's calls on them,
// the items a context menu shows for what was clicked, and the info onClicked passes.

#include "util/json.h"
#include "util/result.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tirvo::exthost {

// What the menu was opened on.
struct MenuContext {
    bool link = false, image = false, video = false, audio = false, editable = false,
         selection = false;
    std::string page_url, link_url, src_url, frame_url;
};

// One shown item, with its children (for a submenu).
struct MenuNode {
    std::string id;
    std::string title;
    std::string type;  // "normal", "checkbox", "radio", "separator"
    bool checked = false;
    bool enabled = true;
    std::vector<MenuNode> children;
};

class MenuRegistry {
  public:
    // method: "create" ({ properties }), "update" ({ id, properties }), "remove" ({ id }),
    // "removeAll". The answer is the call's value (create: the item's id) or Chrome's error.
    Result<Json> call(std::string_view method, const Json& args);

    // The items to show for the context, as a tree; the selection's text fills "%s" in titles.
    std::vector<MenuNode> shown(const MenuContext& context, const std::string& selection) const;

    // The user chose the item: onClicked's info (menuItemId, parentMenuItemId, pageUrl, linkUrl,
    // srcUrl, frameUrl, selectionText, editable, mediaType, wasChecked, checked). A checkbox
    // turns over, a radio item becomes the checked one of its group. None for an unknown item.
    std::optional<Json> click(const std::string& id, const MenuContext& context,
                              const std::string& selection);

  private:
    struct Item {
        std::string id;
        std::string parent;
        std::string title;
        std::string type = "normal";
        std::vector<std::string> contexts{"page"};
        bool checked = false;
        bool enabled = true;
        bool visible = true;
        bool numeric = false;  // the id is a number for the extension (Chrome's own ids are)
    };
    Result<void> apply(Item& item, const Json& properties, bool creating);
    const Item* find(const std::string& id) const;
    std::vector<Item> items_;
    uint64_t next_ = 0;
};

}  // namespace tirvo::exthost
