// chrome.action without the engine: values for all tabs and for one tab, Chrome's getters and
// their defaults, bad details, and what the button shows for the shown tab.

#include "extension_host/action_api.h"

#include <gtest/gtest.h>

namespace tirvo::exthost {
namespace {

ExtensionTab test_tab(uint64_t id, std::string url) {
    ExtensionTab t;
    t.id = id;
    t.url = std::move(url);
    return t;
}

HostManifest manifest_with(const Json& action) {
    HostManifest m;
    m.name = "Knopf";
    m.raw = {{"manifest_version", 3}, {"name", "Knopf"}, {"action", action}};
    m.popup = json_string(action, "default_popup").value_or("");
    return m;
}

Json call(ActionState& s, const char* method, const Json& details) {
    auto r = s.call(method, details);
    return r ? *r : Json("FEHLER " + r.error());
}

TEST(ActionApi, CallsOnAllTabsAndOnOneTable) {
    ActionState s(manifest_with({{"default_title", "Titel"}, {"default_popup", "popup.html"}}));
    s.set_origin("chrome-extension://abc");
    struct Step {
        const char* method;
        Json details;
        Json answer;
    };
    const Json none = nullptr;
    const Step steps[] = {
        // Defaults from the manifest; Chrome's empty colour is [0, 0, 0, 0].
        {"getTitle", Json::object(), "Titel"},
        {"getPopup", Json::object(), "chrome-extension://abc/popup.html"},
        {"getBadgeText", Json::object(), ""},
        {"getBadgeBackgroundColor", Json::object(), Json::array({0, 0, 0, 0})},
        {"isEnabled", Json::object(), true},
        // A tab's own value comes before the one for all tabs, and only for that tab.
        {"setBadgeText", {{"text", "ALLE"}}, none},
        {"setBadgeText", {{"text", "7"}, {"tabId", 7}}, none},
        {"getBadgeText", {{"tabId", 7}}, "7"},
        {"getBadgeText", {{"tabId", 8}}, "ALLE"},
        {"getBadgeText", Json::object(), "ALLE"},
        // null with a tab takes the tab's value back; "" is a value of its own.
        {"setBadgeText", {{"text", nullptr}, {"tabId", 7}}, none},
        {"getBadgeText", {{"tabId", 7}}, "ALLE"},
        {"setBadgeText", {{"text", ""}, {"tabId", 7}}, none},
        {"getBadgeText", {{"tabId", 7}}, ""},
        // Colours in every form read back as four numbers.
        {"setBadgeBackgroundColor", {{"color", "#4688F1"}}, none},
        {"getBadgeBackgroundColor", Json::object(), Json::array({0x46, 0x88, 0xf1, 255})},
        {"setBadgeTextColor", {{"color", Json::array({1, 2, 3, 255})}, {"tabId", 7}}, none},
        {"getBadgeTextColor", {{"tabId", 7}}, Json::array({1, 2, 3, 255})},
        {"getBadgeTextColor", Json::object(), Json::array({0, 0, 0, 0})},
        {"setBadgeBackgroundColor", {{"color", "red; x: y"}}, "FEHLER Ungültige Farbe."},
        {"setBadgeBackgroundColor", {{"color", Json::array({1, 2, 3})}}, "FEHLER Ungültige Farbe."},
        // Popups: an empty one is none, a path or an own address is kept as a path.
        {"setPopup", {{"popup", ""}}, none},
        {"getPopup", Json::object(), ""},
        {"setPopup", {{"popup", "/popups/a.html"}, {"tabId", 3}}, none},
        {"getPopup", {{"tabId", 3}}, "chrome-extension://abc/popups/a.html"},
        {"setPopup", {{"popup", "chrome-extension://abc/b.html"}}, none},
        {"getPopup", Json::object(), "chrome-extension://abc/b.html"},
        {"setPopup", {{"popup", "../../etc/passwd"}}, "FEHLER Ungültige Popup-Seite."},
        // enable and disable, for all tabs or one.
        {"disable", {{"tabId", 3}}, none},
        {"isEnabled", {{"tabId", 3}}, false},
        {"isEnabled", Json::object(), true},
        {"disable", Json::object(), none},
        {"enable", {{"tabId", 4}}, none},
        {"isEnabled", {{"tabId", 4}}, true},
        {"isEnabled", {{"tabId", 5}}, false},
        // Bad details and what the host lacks.
        {"setTitle", {{"title", 5}}, "FEHLER Ungültiger Wert für „title“."},
        {"getTitle", {{"tabId", "sieben"}}, "FEHLER Ungültige Tab-Id."},
        {"getTitle", {{"tabId", -1}}, "FEHLER Ungültige Tab-Id."},
        {"openPopup", Json::object(),
         "FEHLER action.openPopup wird von diesem Browser nicht unterstützt."},
        {"setIcon", {{"icon", "javascript:alert(1)"}},
         "FEHLER Das Symbol ist kein PNG-Bild bis 256 KB."},
        {"setIcon", {{"icon", "data:image/png;base64,AAA\"><script>"}},
         "FEHLER Das Symbol ist kein PNG-Bild bis 256 KB."},
        {"setIcon", {{"icon", "data:image/png;base64," + std::string(300 * 1024, 'A')}},
         "FEHLER Das Symbol ist kein PNG-Bild bis 256 KB."},
        {"setIcon", {{"icon", "data:image/png;base64,iVBORw0KGgo="}, {"tabId", 3}}, none},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(call(s, step.method, step.details), step.answer)
            << step.method << " " << step.details.dump();
    }

    // The button for tab 3, then for tab 7, as the browser shows them.
    const ActionShown three = s.shown(3);
    EXPECT_EQ(three.text, "ALLE");
    EXPECT_EQ(three.color, "#4688f1");
    EXPECT_EQ(three.popup, "popups/a.html");
    EXPECT_EQ(three.icon, "data:image/png;base64,iVBORw0KGgo=");
    EXPECT_FALSE(three.enabled);
    const ActionShown seven = s.shown(7);
    EXPECT_EQ(seven.text, "");
    EXPECT_EQ(seven.text_color, "#010203ff");
    EXPECT_EQ(seven.popup, "b.html");
    EXPECT_EQ(seven.icon, "");
    // A closed tab's own values go with it.
    s.forget_tab(3);
    EXPECT_EQ(s.shown(3).popup, "b.html");
}

TEST(ActionApi, ShownValuesAreBoundedAndTransparentMeansDefault) {
    ActionState s(manifest_with(Json::object()));
    EXPECT_EQ(call(s, "getTitle", Json::object()), "");
    // A long badge is cut, at a character's start.
    ASSERT_TRUE(s.call("setBadgeText", {{"text", std::string(63, 'x') + "äöü"}}));
    EXPECT_EQ(s.shown(0).text, std::string(63, 'x'));
    // Alpha 0 is Chrome's way back to the default colour.
    ASSERT_TRUE(s.call("setBadgeBackgroundColor", {{"color", Json::array({0, 0, 0, 0})}}));
    EXPECT_EQ(s.shown(0).color, "");
    EXPECT_EQ(badge_color_array("green"), Json::array({0, 128, 0, 255}));
    EXPECT_EQ(badge_color_array("#10203040"), Json::array({16, 32, 48, 64}));
}

// What a click on the button leads to, by what it shows for the tab; a call of a page whose
// details are no object is refused before the state sees it.
TEST(ActionApi, ClicksAndCallsOfPages) {
    const std::vector<ExtensionTab> tabs = {test_tab(3, "https://a.test/")};
    ActionState with_popup(manifest_with({{"default_popup", "popup.html"}}));
    ActionState without(manifest_with(Json::object()));
    using Kind = ActionClickOutcome::Kind;

    const auto popup = action_click(with_popup.shown(3), 3, tabs);
    EXPECT_EQ(popup.kind, Kind::Popup);
    EXPECT_EQ(popup.popup, "popup.html");
    EXPECT_TRUE(popup.grant);

    const auto event = action_click(without.shown(3), 3, tabs);
    EXPECT_EQ(event.kind, Kind::Event);
    EXPECT_TRUE(event.grant);
    EXPECT_EQ(event.event["event"], "action.onClicked");
    ASSERT_TRUE(event.event["args"].is_array());
    EXPECT_EQ(event.event["args"][0]["url"], "https://a.test/");
    // A tab the list does not hold (a click before the tabs were told) is null; no tab grants
    // nothing.
    EXPECT_TRUE(action_click(without.shown(8), 8, tabs).event["args"][0].is_null());
    EXPECT_FALSE(action_click(without.shown(0), 0, tabs).grant);

    ASSERT_TRUE(action_call(without, "disable", {{"details", {{"tabId", 3}}}}).ok());
    const auto disabled = action_click(without.shown(3), 3, tabs);
    EXPECT_EQ(disabled.kind, Kind::Disabled);
    EXPECT_FALSE(disabled.grant);
    EXPECT_EQ(action_click(without.shown(4), 4, tabs).kind, Kind::Event);

    for (const char* args : {R"({})", R"({"details": null})", R"({"details": [1]})",
                             R"({"details": "text"})", "[]"}) {
        EXPECT_EQ(action_call(without, "setBadgeText", parse_json(args).value()).error(),
                  "Ungültige Angaben.")
            << args;
    }
    ASSERT_TRUE(action_call(without, "setTitle", {{"details", {{"title", "Neu"}}}}).ok());
    EXPECT_EQ(action_call(without, "getTitle", {{"details", Json::object()}}).value(), "Neu");
}

}  // namespace
}  // namespace tirvo::exthost
