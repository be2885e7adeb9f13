#pragma once

// The engine-free half of chrome.action (and chrome.browserAction of manifest version 2): the
// button's values for all tabs and for single tabs, Chrome's calls on them, what the browser
// shows on the button for the shown tab, and what a click on it leads to.

#include "extension_host/host_manifest.h"
#include "extension_host/tabs_api.h"
#include "util/json.h"
#include "util/result.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tirvo::exthost {

// What the extension's button shows for one tab.
struct ActionShown {
    std::string text;        // the badge; empty: none
    std::string color;       // the badge's background as "#rrggbb[aa]" or a name; empty: default
    std::string text_color;  // the same for its text
    std::string title;       // the button's tooltip; empty: the extension's name
    std::string icon;        // a data: address of a PNG; empty: the manifest's icon
    std::string popup;       // the popup page, relative to the folder; empty: none
    bool enabled = true;

    bool operator==(const ActionShown&) const = default;
};

class ActionState {
  public:
    explicit ActionState(const HostManifest& manifest);

    // One call of the interface, by method name ("setBadgeText", "getPopup", "enable", …) with
    // Chrome's details object (enable, disable and isEnabled: { tabId } or {}). The answer is
    // the call's value, or an error text for an unknown method or bad details. Values set with
    // a tabId hold for that tab only and come before the values for all tabs; a null value with
    // a tabId takes the tab's own value back.
    Result<Json> call(std::string_view method, const Json& details);

    // What the button shows while the tab is shown (0: no tab).
    ActionShown shown(uint64_t tab_id) const;
    // The tab is gone: its own values go too.
    void forget_tab(uint64_t tab_id);

    // The extension's origin, for getPopup's full address.
    void set_origin(std::string origin) { origin_ = std::move(origin); }

  private:
    // One value: the tab's own when it has one, else the one for all tabs.
    const Json* value(uint64_t tab_id, const std::string& name) const;

    Json all_ = Json::object();
    std::map<uint64_t, Json> tabs_;
    std::string origin_;
    std::string name_;
};

// One call of an extension page: args is the call's message, whose "details" must be an object.
Result<Json> action_call(ActionState& state, std::string_view method, const Json& args);

// What the user's click on the button while the tab is shown leads to: nothing for a disabled
// button, else its popup, or, without one, the action.onClicked event with the tab (null when
// the tabs hold no such tab). grant: the click lets the extension act on the tab as activeTab
// allows, from its popup or from the listener of the click.
struct ActionClickOutcome {
    enum class Kind { Disabled, Popup, Event } kind = Kind::Disabled;
    std::string popup;
    Json event;
    bool grant = false;
};
ActionClickOutcome action_click(const ActionShown& shown, uint64_t tab_id,
                                const std::vector<ExtensionTab>& tabs);

// The colour of a badge as Chrome's getters give it: [r, g, b, a] from a colour in the form the
// setters keep ("#rrggbb", "#rrggbbaa" or a name); [0, 0, 0, 0] for none.
Json badge_color_array(const std::string& color);

}  // namespace tirvo::exthost
