/*
 * Keeps an extension's menu items in one flat list, where each item names its parent by id and an
 * empty parent means the top level. call changes the list, with apply checking and setting the
 * fields for both create and update. shown turns the list into a tree for what was clicked, and
 * click builds the event's info for the chosen item. click also changes state: it switches the
 * checked mark of checkboxes and radio items, which the next shown then reports.
 */
#include "extension_host/contextmenus_api.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

namespace tirvo::exthost {

namespace {

constexpr size_t kMaxItems = 1000;
// Longer titles are cut to this length without an error, while a create beyond kMaxItems is
// refused.
constexpr size_t kMaxTitle = 300;

// Ids are kept as text, so the number 7 and the string "7" are the same id. Values that are
// neither string nor integer give an empty text, which create refuses and find never matches.
std::string id_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
    return "";
}

// "page" applies only where nothing more specific was clicked. A frame does not count as specific,
// so a click on the bare page inside a frame suits both "page" and "frame". Names such as "action"
// or "launcher" are valid in apply but match nothing here.
bool applies(const std::vector<std::string>& contexts, const MenuContext& c) {
    const bool specific = c.link || c.image || c.video || c.audio || c.editable || c.selection;
    for (const auto& name : contexts) {
        if (name == "all" || (name == "page" && !specific) || (name == "link" && c.link) ||
            (name == "image" && c.image) || (name == "video" && c.video) ||
            (name == "audio" && c.audio) || (name == "editable" && c.editable) ||
            (name == "selection" && c.selection) || (name == "frame" && !c.frame_url.empty()))
            return true;
    }
    return false;
}

std::string with_selection(std::string title, const std::string& selection) {
    for (size_t at = 0; (at = title.find("%s", at)) != std::string::npos;) {
        title.replace(at, 2, selection);
        // Goes on behind the inserted text, so a "%s" within the selection itself stays as it is.
        // Searching from the same place again would never end for a selection of "%s".
        at += selection.size();
    }
    return title;
}

}  // namespace

// The pointer leads into items_ and holds only until the list changes.
const MenuRegistry::Item* MenuRegistry::find(const std::string& id) const {
    for (const auto& i : items_) {
        if (i.id == id) return &i;
    }
    return nullptr;
}

// Sets the fields one after the other and stops at the first error, so the item may then be half
// changed: a valid type is already set when a bad context is found. Callers therefore pass an item
// that is not yet in the list, or a copy. Properties that are left out keep their values.
Result<void> MenuRegistry::apply(Item& item, const Json& p, bool creating) {
    static const std::set<std::string> types{"normal", "checkbox", "radio", "separator"};
    static const std::set<std::string> contexts{"all",   "page",  "frame", "selection",
                                                "link",  "editable", "image", "video",
                                                "audio", "launcher", "browser_action",
                                                "page_action", "action"};
    if (const auto type = json_string(p, "type")) {
        if (!types.count(*type)) return make_error("Ungültiger Menütyp „" + *type + "“.");
        item.type = *type;
    }
    if (const Json* t = json_member(p, "title"); t && t->is_string()) {
        item.title = t->get<std::string>().substr(0, kMaxTitle);
    }
    if (creating && item.title.empty() && item.type != "separator")
        return make_error("Menu items must have a title.");
    if (const Json* list = json_member(p, "contexts"); list && !list->is_null()) {
        std::vector<std::string> out;
        if (list->is_string()) out.push_back(list->get<std::string>());
        if (list->is_array()) {
            for (const auto& c : *list) {
                if (c.is_string()) out.push_back(c.get<std::string>());
            }
        }
        for (const auto& c : out) {
            if (!contexts.count(c)) return make_error("Ungültiger Kontext „" + c + "“.");
        }
        // An empty list, or one without strings, leaves the contexts as they were; for a new item
        // that is "page".
        if (!out.empty()) item.contexts = std::move(out);
    }
    if (const Json* parent = json_member(p, "parentId"); parent && !parent->is_null()) {
        const std::string id = id_text(*parent);
        // The parent must already be in the list, so an extension has to create a submenu before
        // its children.
        if (!find(id) || id == item.id)
            return make_error("Cannot find menu item with id " + parent->dump());
        item.parent = id;
    }
    if (auto v = json_bool(p, "checked")) item.checked = *v;
    if (auto v = json_bool(p, "enabled")) item.enabled = *v;
    if (auto v = json_bool(p, "visible")) item.visible = *v;
    return {};
}

Result<Json> MenuRegistry::call(std::string_view method, const Json& args) {
    using Handler = std::function<Result<Json>()>;
    // Stands in for missing properties, so that the handlers can use props without a check. It
    // must live as long as the handlers, which hold it through the pointer.
    const Json none = Json::object();
    const Json* props = json_member(args, "properties");
    if (!props || !props->is_object()) props = &none;
    const std::map<std::string_view, Handler> table = {
        {"create",
         [&]() -> Result<Json> {
             if (items_.size() >= kMaxItems) return make_error("Zu viele Menüeinträge.");
             Item item;
             const Json* id = json_member(*props, "id");
             // The counter runs on after remove and removeAll, so a number it has given out is not
             // given out again.
             item.id = id ? id_text(*id) : std::to_string(++next_);
             item.numeric = !id || id->is_number_integer();
             if (item.id.empty()) return make_error("Ungültige Id.");
             if (find(item.id)) return make_error("Cannot create item with duplicate id " + item.id);
             if (auto r = apply(item, *props, true); !r) return make_error(r.error());
             items_.push_back(std::move(item));
             // Answers with the id in the type the extension used, or with the new number when it
             // gave none. The text is read from the list, as item has been moved away.
             return id && id->is_string() ? Json(items_.back().id)
                                          : id ? *id : Json(static_cast<int64_t>(next_));
         }},
        {"update",
         [&]() -> Result<Json> {
             const Json* id = json_member(args, "id");
             const std::string key = id ? id_text(*id) : "";
             auto it = std::find_if(items_.begin(), items_.end(),
                                    [&](const Item& i) { return i.id == key; });
             if (it == items_.end())
                 return make_error("Cannot find menu item with id " + (id ? id->dump() : "?"));
             // Changed as a copy and put back only on success, so a refused update leaves the item
             // as it was.
             Item changed = *it;
             if (auto r = apply(changed, *props, false); !r) return make_error(r.error());
             *it = std::move(changed);
             return Json(nullptr);
         }},
        {"remove",
         [&]() -> Result<Json> {
             const Json* id = json_member(args, "id");
             const std::string key = id ? id_text(*id) : "";
             if (!find(key))
                 return make_error("Cannot find menu item with id " + (id ? id->dump() : "?"));
             // The item goes with all items below it.
             std::set<std::string> gone{key};
             // Repeats until a pass finds nothing new, as update can put an item under one that
             // stands later in the list. With a, b under c, and c under a, removing a finds c in
             // the first pass and b in the second; the third ends the loop.
             for (bool more = true; more;) {
                 more = false;
                 for (const auto& i : items_) {
                     if (!i.parent.empty() && gone.count(i.parent) && gone.insert(i.id).second)
                         more = true;
                 }
             }
             std::erase_if(items_, [&](const Item& i) { return gone.count(i.id) > 0; });
             return Json(nullptr);
         }},
        {"removeAll",
         [&]() -> Result<Json> {
             items_.clear();
             return Json(nullptr);
         }},
    };
    auto handler = table.find(method);
    if (handler == table.end())
        return make_error("contextMenus." + std::string(method) +
                          " wird von diesem Browser nicht unterstützt.");
    return handler->second();
}

std::vector<MenuNode> MenuRegistry::shown(const MenuContext& context,
                                          const std::string& selection) const {
    // A std::function, so that the lambda can call itself for the children of each item.
    std::function<std::vector<MenuNode>(const std::string&)> level =
        [&](const std::string& parent) {
            std::vector<MenuNode> out;
            for (const auto& i : items_) {
                // An invisible item takes its whole submenu with it, as the children are never
                // looked at. Disabled items stay in the tree, marked as such.
                if (i.parent != parent || !i.visible) continue;
                // A parent shows where one of its children applies, or its own contexts do.
                MenuNode node{i.id, with_selection(i.title, selection), i.type, i.checked,
                              i.enabled, level(i.id)};
                if (!applies(i.contexts, context) && node.children.empty()) continue;
                out.push_back(std::move(node));
            }
            return out;
        };
    // The empty text can only mean the top level, as create lets no item have an empty id.
    return level("");
}

std::optional<Json> MenuRegistry::click(const std::string& id, const MenuContext& c,
                                        const std::string& selection) {
    auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& i) { return i.id == id; });
    // A disabled item gives no event either, and its checked mark stays.
    if (it == items_.end() || !it->enabled) return std::nullopt;
    // Ids keep the type the extension gave them: numbers stay numbers.
    auto id_json = [&](const std::string& key) {
        const Item* item = find(key);
        // The text of a numeric id came from a 64-bit integer or the counter, so it reads back as
        // a number.
        return item && item->numeric ? Json(std::stoll(key)) : Json(key);
    };
    Json info = {{"menuItemId", id_json(id)}, {"editable", c.editable}, {"pageUrl", c.page_url}};
    if (!it->parent.empty()) info["parentMenuItemId"] = id_json(it->parent);
    if (!c.frame_url.empty()) info["frameUrl"] = c.frame_url;
    if (c.link) info["linkUrl"] = c.link_url;
    if (c.image || c.video || c.audio) {
        info["srcUrl"] = c.src_url;
        info["mediaType"] = c.image ? "image" : c.video ? "video" : "audio";
    }
    if (c.selection && !selection.empty()) info["selectionText"] = selection;
    if (it->type == "checkbox" || it->type == "radio") {
        // Must be noted before the mark is switched below; "checked" then carries the new state.
        info["wasChecked"] = it->checked;
        if (it->type == "checkbox") {
            it->checked = !it->checked;
        } else {
            // The radio items next to it (same parent, no separator between) are its group.
            for (auto& other : items_) {
                if (other.type == "radio" && other.parent == it->parent) other.checked = false;
            }
            it->checked = true;
        }
        info["checked"] = it->checked;
    }
    return info;
}

}  // namespace tirvo::exthost
