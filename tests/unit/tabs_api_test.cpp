// The engine-free half of chrome.tabs and of the badges: tab queries, the events between two
// tab lists, the addresses an extension may open and the badge colours.

#include "extension_host/tabs_api.h"
#include "support/fake_platform.h"

#include <gtest/gtest.h>

namespace tirvo::exthost {
namespace {

using test::extension_tab;

TEST(TabsApi, TabObjectHasChromesFields) {
    const Json t = tab_json(extension_tab(5, 2, true, "https://a.test/", "A", true));
    EXPECT_EQ(t["id"], 5);
    EXPECT_EQ(t["index"], 2);
    EXPECT_EQ(t["windowId"], 1);
    EXPECT_EQ(t["active"], true);
    EXPECT_EQ(t["highlighted"], true);
    EXPECT_EQ(t["pinned"], false);
    EXPECT_EQ(t["incognito"], false);
    EXPECT_EQ(t["url"], "https://a.test/");
    EXPECT_EQ(t["title"], "A");
    EXPECT_EQ(t["status"], "loading");
    EXPECT_EQ(tab_json(extension_tab(5, 2, false, ""))["status"], "complete");
}

TEST(TabsApi, QueryTable) {
    const auto shown =
        extension_tab(1, 0, true, "http://127.0.0.1:8080/seite.html?x=1", "Testseite");
    struct Case {
        const char* query;
        bool matches;
    };
    const Case cases[] = {
        {R"({})", true},
        {R"({"active": true, "currentWindow": true})", true},
        {R"({"active": false})", false},
        {R"({"lastFocusedWindow": true, "windowId": 1})", true},
        {R"({"windowId": -2})", true},
        {R"({"windowId": 2})", false},
        {R"({"currentWindow": false})", false},
        {R"({"pinned": true})", false},
        {R"({"pinned": false, "audible": false})", true},
        {R"({"index": 0})", true},
        {R"({"index": 1})", false},
        {R"({"status": "complete"})", true},
        {R"({"status": "loading"})", false},
        {R"({"title": "test*"})", true},
        {R"({"title": "Andere"})", false},
        {R"({"url": "http://127.0.0.1/*"})", true},
        {R"({"url": ["https://x.test/*", "*://127.0.0.1/seite.html*"]})", true},
        {R"({"url": "https://127.0.0.1/*"})", false},
        {R"({"url": "kein Muster"})", false},
        {R"({"active": null, "groupId": 3})", true},  // null and unknown keys ask nothing
        {R"([])", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tab_matches_query(shown, parse_json(c.query).value()), c.matches) << c.query;
    }
}

TEST(TabsApi, EventsBetweenTwoLists) {
    const std::vector<platform::ExtensionTab> before = {
        extension_tab(1, 0, true, "https://a.test/", "A"),
        extension_tab(2, 1, false, "https://b.test/", "B"),
        extension_tab(3, 2, false, "https://c.test/", "C")};
    // 2 closed, 1 loads a new address and becomes hidden, 3 shown, 4 new.
    const std::vector<platform::ExtensionTab> after = {
        extension_tab(1, 0, false, "https://a2.test/", "A", true),
        extension_tab(3, 1, true, "https://c.test/", "C"),
        extension_tab(4, 2, false, "https://d.test/", "D")};
    const auto events = tab_events(before, after);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0]["event"], "onRemoved");
    EXPECT_EQ(events[0]["args"], (Json{2, {{"windowId", 1}, {"isWindowClosing", false}}}));
    EXPECT_EQ(events[1]["event"], "onCreated");
    EXPECT_EQ(events[1]["args"][0]["id"], 4);
    EXPECT_EQ(events[1]["args"][0]["index"], 2);
    EXPECT_EQ(events[2]["event"], "onUpdated");
    EXPECT_EQ(events[2]["args"][0], 1);
    EXPECT_EQ(events[2]["args"][1], (Json{{"status", "loading"}, {"url", "https://a2.test/"}}));
    EXPECT_EQ(events[2]["args"][2]["url"], "https://a2.test/");
    EXPECT_EQ(events[3]["event"], "onActivated");
    EXPECT_EQ(events[3]["args"], (Json{{{"tabId", 3}, {"windowId", 1}}}));
    for (const auto& e : events) EXPECT_EQ(e["type"], "tabs");

    EXPECT_TRUE(tab_events(after, after).empty());
    // A title of its own is an update with the title only.
    auto retitled = after;
    retitled[1].title = "Neu";
    const auto only = tab_events(after, retitled);
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(only[0]["args"][1], (Json{{"title", "Neu"}}));
}

TEST(TabsApi, AddressesAnExtensionMayOpen) {
    const std::string id = "aaaabbbbccccddddeeeeffffgggghhhh";
    for (const char* ok : {"https://a.test/", "HTTP://a.test/x", "about:blank",
                           "chrome-extension://aaaabbbbccccddddeeeeffffgggghhhh/popup.html"}) {
        EXPECT_TRUE(extension_may_open(ok, id)) << ok;
    }
    for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "data:text/html,x",
                                "chrome-extension://pppppppppppppppppppppppppppppppp/x.html",
                                "chrome-extension://aaaabbbbccccddddeeeeffffgggghhhh",
                                "tirvo://app/index.html", "view-source:https://a.test/", ""}) {
        EXPECT_FALSE(extension_may_open(refused, id)) << refused;
    }
}

TEST(TabsApi, BadgeColourTable) {
    struct Case {
        const char* color;
        std::optional<std::string> shown;
    };
    const Case cases[] = {
        {R"([255, 0, 0, 255])", "#ff0000ff"},
        {R"([0, 16, 32, 0])", "#00102000"},
        {R"([256, 0, 0, 255])", std::nullopt},
        {R"([1, 2, 3])", std::nullopt},
        {R"([1.5, 2, 3, 4])", std::nullopt},
        {R"("#D00000")", "#d00000"},
        {R"("#f00")", "#ff0000"},
        {R"("#f00a")", "#ff0000aa"},
        {R"("#12345")", std::nullopt},
        {R"("#xyzxyz")", std::nullopt},
        {R"("Red")", "red"},
        {"\"red; background: url(x)\"", std::nullopt},
        {"\"rgb(1,2,3)\"", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(badge_color(parse_json(c.color).value()), c.shown) << c.color;
    }
}

}  // namespace
}  // namespace tirvo::exthost
