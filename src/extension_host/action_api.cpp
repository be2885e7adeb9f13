/*
 * Keeps the values of an extension's button and answers the calls that set and read them. A call
 * is looked up in one table, which gives the value's name and, for a setter, the function that
 * checks and converts it; the result then goes into the object of one tab or the one for all tabs.
 * The getters, the drawn button and, through it, the click read by the same rule: the tab's own
 * value first. A call that fails changes nothing. The origin has to be set before a popup's
 * address is read, since it is put in front of it.
 */
#include "extension_host/action_api.h"

#include "extension_host/tabs_api.h"

#include <cctype>
#include <functional>

namespace tirvo::exthost {

namespace {

// An icon may be drawn in the extension's page at any size; the button shows a few dozen
// pixels, so anything larger than this is refused rather than kept and sent on.
constexpr size_t kMaxIconBytes = 256 * 1024;
constexpr size_t kMaxBadgeText = 64;
constexpr size_t kMaxTitle = 1024;
constexpr std::string_view kPngData = "data:image/png;base64,";

// Getters leave convert empty, as call returns before using it. A setter without one would throw
// std::bad_function_call.
struct Method {
    // The value's name in the state, and whether the call sets it (else it reads it).
    std::string name;
    bool set;
    // Checks and converts the value of a set (from details[field]); an error text for a bad one.
    std::function<Result<Json>(const Json& details)> convert;
};

// Null or a missing field gives null, which call takes as a reset. An empty string is a value of
// its own: set for one tab, it hides the text for all tabs.
Result<Json> text_value(const Json& details, const char* field, size_t limit) {
    const Json* v = json_member(details, field);
    if (!v || v->is_null()) return Json(nullptr);
    if (!v->is_string()) return make_error(std::string("Ungültiger Wert für „") + field + "“.");
    std::string text = v->get<std::string>();
    // Cut at a character's start, never inside one.
    if (text.size() > limit) {
        // The text is longer than the limit, so text[cut] exists. With limit 64 and a two-byte
        // character in bytes 63 and 64, text[64] is a continuation byte (10xxxxxx), so cut moves
        // back to 63 and the character goes as a whole.
        size_t cut = limit;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
    }
    return Json(text);
}

Result<Json> color_value(const Json& details) {
    const Json* v = json_member(details, "color");
    if (!v || v->is_null()) return Json(nullptr);
    auto color = badge_color(*v);
    if (!color) return make_error("Ungültige Farbe.");
    return Json(*color);
}

// Brings both accepted forms to a path inside the folder, the form that call later puts behind the
// origin.
Result<Json> popup_value(const Json& details) {
    const Json* v = json_member(details, "popup");
    if (!v || v->is_null()) return Json(nullptr);
    if (!v->is_string()) return make_error("Ungültiger Wert für „popup“.");
    const std::string text = v->get<std::string>();
    // Returned before the path check because empty means "no popup": set for one tab, it makes a
    // click there send the event even when the value for all tabs names a page.
    if (text.empty()) return Json("");
    // An address of the extension's own pages or a path inside its folder.
    std::string path = text;
    if (const size_t scheme = text.find("://"); scheme != std::string::npos) {
        const size_t slash = text.find('/', scheme + 3);
        path = slash == std::string::npos ? "" : text.substr(slash + 1);
    }
    auto clean = clean_relative_path(path);
    if (!clean) return make_error("Ungültige Popup-Seite.");
    return Json(*clean);
}

// Null is an error here, unlike for texts, colours and the popup, so this setter cannot take a
// tab's own icon back.
Result<Json> icon_value(const Json& details) {
    const Json* v = json_member(details, "icon");
    if (!v || !v->is_string()) return make_error("setIcon braucht path oder imageData.");
    const std::string& icon = v->get_ref<const std::string&>();
    // The limit counts the whole text, prefix and base64 included, not the decoded image.
    if (icon.compare(0, kPngData.size(), kPngData) != 0 || icon.size() > kMaxIconBytes)
        return make_error("Das Symbol ist kein PNG-Bild bis 256 KB.");
    // Checks the alphabet alone; the data is not decoded. The cast matters, as std::isalnum is
    // undefined for a negative char.
    for (size_t i = kPngData.size(); i < icon.size(); ++i) {
        const char c = icon[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=')
            return make_error("Das Symbol ist kein PNG-Bild bis 256 KB.");
    }
    return Json(icon);
}

// A setter and its getter meet through the same value name, which must also be a key of the
// defaults in the constructor and of the reads in shown.
const std::map<std::string_view, Method>& methods() {
    static const std::map<std::string_view, Method> table = {
        {"setBadgeText",
         {"text", true, [](const Json& d) { return text_value(d, "text", kMaxBadgeText); }}},
        {"getBadgeText", {"text", false, nullptr}},
        {"setBadgeBackgroundColor", {"color", true, color_value}},
        {"getBadgeBackgroundColor", {"color", false, nullptr}},
        {"setBadgeTextColor", {"textColor", true, color_value}},
        {"getBadgeTextColor", {"textColor", false, nullptr}},
        {"setTitle", {"title", true, [](const Json& d) { return text_value(d, "title", kMaxTitle); }}},
        {"getTitle", {"title", false, nullptr}},
        {"setPopup", {"popup", true, popup_value}},
        {"getPopup", {"popup", false, nullptr}},
        {"setIcon", {"icon", true, icon_value}},
        {"enable", {"enabled", true, [](const Json&) { return Result<Json>(Json(true)); }}},
        {"disable", {"enabled", true, [](const Json&) { return Result<Json>(Json(false)); }}},
        {"isEnabled", {"enabled", false, nullptr}},
    };
    return table;
}

std::string string_of(const Json* v) {
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

// Gives every value a default, so that a lookup without a tab finds an entry. The manifest's
// "action" wins over "browser_action"; without either the title stays empty.
ActionState::ActionState(const HostManifest& manifest) : name_(manifest.name) {
    const Json* action = json_member(manifest.raw, "action");
    if (!action) action = json_member(manifest.raw, "browser_action");
    all_ = {{"text", ""},  {"color", ""},           {"textColor", ""},
            {"icon", ""},  {"popup", manifest.popup}, {"enabled", true},
            {"title", action ? localize_text(manifest.messages,
                                             json_string(*action, "default_title").value_or(""))
                             : ""}};
}

// The pointer leads into the stored objects and holds only until they change. An empty string of
// the tab counts as its own value and ends the search.
const Json* ActionState::value(uint64_t tab_id, const std::string& name) const {
    if (auto t = tabs_.find(tab_id); t != tabs_.end()) {
        if (const Json* v = json_member(t->second, name)) return v;
    }
    return json_member(all_, name);
}

Result<Json> ActionState::call(std::string_view method, const Json& details) {
    auto m = methods().find(method);
    if (m == methods().end()) {
        return make_error("action." + std::string(method) +
                          " wird von diesem Browser nicht unterstützt.");
    }
    if (!details.is_object()) return make_error("Ungültige Angaben.");
    const Json* tab = json_member(details, "tabId");
    const bool has_tab = tab && !tab->is_null();
    if (has_tab && (!tab->is_number_integer() || tab->get<int64_t>() < 0))
        return make_error("Ungültige Tab-Id.");
    // 0 stands for "no tab", so a tabId of 0 also reaches the values for all tabs.
    const uint64_t tab_id = has_tab ? static_cast<uint64_t>(tab->get<int64_t>()) : 0;

    const Method& how = m->second;
    if (!how.set) {
        const Json* v = value(tab_id, how.name);
        if (how.name == "color" || how.name == "textColor")
            return badge_color_array(string_of(v));
        // Stored as a path, answered as a full address: "popup.html" becomes the origin, a slash
        // and "popup.html". No popup stays an empty string, without the origin.
        if (how.name == "popup") {
            const std::string popup = string_of(v);
            return Json(popup.empty() ? "" : origin_ + "/" + popup);
        }
        return v ? *v : Json(nullptr);
    }
    // Converted before tabs_ is touched, so bad details leave no empty entry behind for the tab.
    auto converted = how.convert(details);
    if (!converted) return make_error(converted.error());
    if (tab_id) {
        Json& own = tabs_[tab_id];
        if (!own.is_object()) own = Json::object();
        // Erasing the key, rather than storing null, lets value fall through to the one for all
        // tabs again.
        if (converted->is_null()) {
            own.erase(how.name);
        } else {
            own[how.name] = *converted;
        }
    } else if (!converted->is_null()) {
        // Tabs with a value of their own keep it; this changes what the others show.
        all_[how.name] = *converted;
    } else {
        // Without a tab, null is the default of the value (no badge, no popup).
        all_[how.name] = how.name == "enabled" ? Json(true) : Json("");
    }
    return Json(nullptr);
}

ActionShown ActionState::shown(uint64_t tab_id) const {
    ActionShown s;
    s.text = string_of(value(tab_id, "text"));
    s.color = string_of(value(tab_id, "color"));
    s.text_color = string_of(value(tab_id, "textColor"));
    // A colour without opacity is Chrome's sign for the default one.
    for (std::string* c : {&s.color, &s.text_color}) {
        // In "#rrggbbaa" the last two digits, at position 7, are the opacity: "#ff000000" is
        // cleared, "#ff0000ff" and the shorter "#ff0000" stay.
        if (c->size() == 9 && c->compare(7, 2, "00") == 0) c->clear();
    }
    s.title = string_of(value(tab_id, "title"));
    s.icon = string_of(value(tab_id, "icon"));
    s.popup = string_of(value(tab_id, "popup"));
    const Json* enabled = value(tab_id, "enabled");
    s.enabled = !enabled || !enabled->is_boolean() || enabled->get<bool>();
    return s;
}

void ActionState::forget_tab(uint64_t tab_id) {
    tabs_.erase(tab_id);
}

// Turns each pair of hex digits into a number: "#ff8000" is filled up to "#ff8000ff" and gives
// [255, 128, 0, 255]. Text starting with "#" must hold six or eight hex digits, since std::stoi
// throws on a pair it cannot read.
Json badge_color_array(const std::string& color) {
    // The few names Chrome's own samples use; any other name reads back as black.
    static const std::map<std::string, std::string, std::less<>> names = {
        {"black", "#000000"}, {"white", "#ffffff"},  {"red", "#ff0000"},  {"green", "#008000"},
        {"blue", "#0000ff"},  {"yellow", "#ffff00"}, {"orange", "#ffa500"}, {"gray", "#808080"},
        {"grey", "#808080"},  {"purple", "#800080"}, {"transparent", "#00000000"}};
    if (color.empty()) return Json::array({0, 0, 0, 0});
    std::string hex = color;
    if (hex[0] != '#') {
        auto n = names.find(color);
        hex = n == names.end() ? "#000000" : n->second;
    }
    if (hex.size() == 7) hex += "ff";
    Json out = Json::array();
    for (size_t i = 1; i + 1 < hex.size() && out.size() < 4; i += 2)
        out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The details object is required even for calls that need no value, so enabling the button for all
// tabs still sends an empty one.
Result<Json> action_call(ActionState& state, std::string_view method, const Json& args) {
    const Json* details = json_member(args, "details");
    if (!details || !details->is_object()) return make_error("Ungültige Angaben.");
    return state.call(method, *details);
}

ActionClickOutcome action_click(const ActionShown& shown, uint64_t tab_id,
                                const std::vector<ExtensionTab>& tabs) {
    ActionClickOutcome out;
    if (!shown.enabled) return out;
    // Set after the check for a disabled button, so a click there grants nothing, and neither does
    // one without a tab.
    out.grant = tab_id != 0;
    if (!shown.popup.empty()) {
        out.kind = ActionClickOutcome::Kind::Popup;
        out.popup = shown.popup;
        return out;
    }
    out.kind = ActionClickOutcome::Kind::Event;
    // The tab is the event's single argument.
    out.event = {{"type", "event"}, {"event", "action.onClicked"}, {"args", {tab_json_of(tabs, tab_id)}}};
    return out;
}

}  // namespace tirvo::exthost
