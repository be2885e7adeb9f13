// The engine-free half of chrome.tabs and of the badges: tab queries, the events between two
// tab lists, the addresses an extension may open, what each call asks of the shell (with the
// hostile arguments pages send) and the badge colours.

#include "extension_host/tabs_api.h"
#include "support/fake_platform.h"

#include <gtest/gtest.h>

namespace tirvo::exthost {
namespace {

using test::extension_tab;

TEST(TabsApi, TabObjectHasChromesFields) {
    // The last argument marks the tab as loading, which is where the status comes from.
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
    // Without that argument the tab counts as loaded.
    EXPECT_EQ(tab_json(extension_tab(5, 2, false, ""))["status"], "complete");
}

TEST(TabsApi, QueryTable) {
    // The first tab, active and loaded, with a port in its address.
    const auto shown =
        extension_tab(1, 0, true, "http://127.0.0.1:8080/seite.html?x=1", "Testseite");
    struct Case {
        const char* query;
        bool matches;
    };
    // The conditions of a query must all hold. -2 is Chrome's number for the current window, here
    // window 1. Titles are compared without regard to case, so "test*" finds "Testseite". A URL
    // pattern without a port matches the address on port 8080, one matching pattern of a list is
    // enough, and text that is no pattern matches nothing. A query that is no object matches no
    // tab, while the empty object matches.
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
    // The order is fixed: closed tabs, new ones, changed ones, then the newly shown one. Tab 3
    // slides from index 2 to 1 because tab 2 closed, and that gives no event of its own.
    const auto events = tab_events(before, after);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0]["event"], "onRemoved");
    EXPECT_EQ(events[0]["args"], (Json{2, {{"windowId", 1}, {"isWindowClosing", false}}}));
    EXPECT_EQ(events[1]["event"], "onCreated");
    EXPECT_EQ(events[1]["args"][0]["id"], 4);
    EXPECT_EQ(events[1]["args"][0]["index"], 2);
    EXPECT_EQ(events[2]["event"], "onUpdated");
    EXPECT_EQ(events[2]["args"][0], 1);
    // Just the changed fields are named: the title is still "A" and is left out, and being hidden
    // is told by onActivated alone. The whole tab follows as the third argument.
    EXPECT_EQ(events[2]["args"][1], (Json{{"status", "loading"}, {"url", "https://a2.test/"}}));
    EXPECT_EQ(events[2]["args"][2]["url"], "https://a2.test/");
    EXPECT_EQ(events[3]["event"], "onActivated");
    EXPECT_EQ(events[3]["args"], (Json{{{"tabId", 3}, {"windowId", 1}}}));
    for (const auto& e : events) EXPECT_EQ(e["type"], "tabs");

    // Two equal lists give no events, not even an onActivated for the tab still shown.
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
    // The scheme may be in capitals, and an extension's address is accepted when it carries the
    // caller's own id.
    for (const char* ok : {"https://a.test/", "HTTP://a.test/x", "about:blank",
                           "chrome-extension://aaaabbbbccccddddeeeeffffgggghhhh/popup.html"}) {
        EXPECT_TRUE(extension_may_open(ok, id)) << ok;
    }
    // Beside local files, scripts and data, this refuses another extension's page, the caller's
    // own origin without a path, and a web address wrapped in view-source.
    for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "data:text/html,x",
                                "chrome-extension://pppppppppppppppppppppppppppppppp/x.html",
                                "chrome-extension://aaaabbbbccccddddeeeeffffgggghhhh",
                                "tirvo://app/index.html", "view-source:https://a.test/", ""}) {
        EXPECT_FALSE(extension_may_open(refused, id)) << refused;
    }
}

// Every call against the same three tabs: what it answers at once or asks of the shell.
TEST(TabsApi, RequestTable) {
    const std::string id = "aaaabbbbccccddddeeeeffffgggghhhh";
    const std::vector<platform::ExtensionTab> tabs = {
        extension_tab(4, 0, false, "https://a.test/", "A"),
        extension_tab(7, 1, true, "https://b.test/", "B"),
        extension_tab(9, 2, false, "https://c.test/", "C")};
    using Kind = TabsRequest::Kind;
    // A row with an error text expects an answer with exactly that text. The fields behind it are
    // compared just for the kinds that ask something of the shell, so the first row leaves them
    // out.
    struct Case {
        const char* op;
        const char* args;
        Kind kind;
        const char* error;  // for an answer that is an error
        std::optional<uint64_t> tab_id = std::nullopt;
        std::optional<std::string> url = std::nullopt;
        bool active = false;
        std::vector<uint64_t> ids = {};
    };
    const char* no_tab = "Es gibt keinen Tab mit der Id 12.";
    const char* bad_id = "Ungültige Tab-Id.";
    const char* refused = "Diese Adresse darf eine Erweiterung nicht öffnen.";
    // An id that is no whole number of 0 or more shows as "?" in tabs.get. Update and reload
    // without an id take the shown tab, 7. Remove checks the form of the ids but not whether the
    // tabs exist: [4, 12] goes through, while [4, -1] is refused as a whole. Properties that are
    // no object count as none, so such a create asks for an empty address and an active tab. Move
    // allows index -1 and nothing below it.
    const Case cases[] = {
        {"tabs.get", R"({"tabId": 9})", Kind::Answer, nullptr},
        {"tabs.get", R"({"tabId": 12})", Kind::Answer, no_tab},
        {"tabs.get", R"({"tabId": "7"})", Kind::Answer, "Es gibt keinen Tab mit der Id ?."},
        {"tabs.get", R"({"tabId": -7})", Kind::Answer, "Es gibt keinen Tab mit der Id ?."},
        {"tabs.sendMessage", R"({"tabId": 4})", Kind::SendMessage, nullptr, 4},
        {"tabs.sendMessage", R"({"tabId": [4]})", Kind::SendMessage, nullptr, std::nullopt},
        {"tabs.create", R"({})", Kind::Create, nullptr, std::nullopt, "", true},
        {"tabs.create", R"({"properties": {"url": "https://x.test/", "active": false}})",
         Kind::Create, nullptr, std::nullopt, "https://x.test/", false},
        {"tabs.create", R"({"properties": {"url": "FILE:///etc/passwd"}})", Kind::Answer, refused},
        {"tabs.create", R"x({"properties": {"url": "javascript:alert(1)"}})x", Kind::Answer,
         refused},
        {"tabs.create", R"({"properties": "https://x.test/"})", Kind::Create, nullptr,
         std::nullopt, "", true},
        {"tabs.update", R"({"properties": {"url": "https://x.test/"}})", Kind::Update, nullptr, 7,
         "https://x.test/"},
        {"tabs.update", R"({"tabId": 9, "properties": {"active": true}})", Kind::Update, nullptr,
         9, std::nullopt, true},
        {"tabs.update", R"({"tabId": 9, "properties": {"url": "tirvo://app/"}})", Kind::Answer,
         refused},
        {"tabs.reload", R"({})", Kind::Reload, nullptr, 7, "https://b.test/"},
        {"tabs.reload", R"({"tabId": 4})", Kind::Reload, nullptr, 4, "https://a.test/"},
        {"tabs.reload", R"({"tabId": 12})", Kind::Answer, no_tab},
        {"tabs.remove", R"({"tabIds": 9})", Kind::Remove, nullptr, std::nullopt, std::nullopt,
         false, {9}},
        {"tabs.remove", R"({"tabIds": [4, 12]})", Kind::Remove, nullptr, std::nullopt,
         std::nullopt, false, {4, 12}},
        {"tabs.remove", R"({"tabIds": []})", Kind::Answer, bad_id},
        {"tabs.remove", R"({"tabIds": [4, -1]})", Kind::Answer, bad_id},
        {"tabs.remove", R"({"tabIds": [4, 1.5]})", Kind::Answer, bad_id},
        {"tabs.remove", R"({"tabIds": [[4]]})", Kind::Answer, bad_id},
        {"tabs.remove", R"({"tabIds": "4"})", Kind::Answer, bad_id},
        {"tabs.move", R"({"tabIds": 4, "properties": {"index": -1}})", Kind::Move, nullptr,
         std::nullopt, std::nullopt, false, {4}},
        {"tabs.move", R"({"tabIds": [9, 4], "properties": {"index": 0, "windowId": -2}})",
         Kind::Move, nullptr, std::nullopt, std::nullopt, false, {9, 4}},
        {"tabs.move", R"({"tabIds": -4, "properties": {"index": 0}})", Kind::Answer, bad_id},
        {"tabs.move", R"({"tabIds": [4, "9"], "properties": {"index": 0}})", Kind::Answer,
         bad_id},
        {"tabs.move", R"({"properties": {"index": 0}})", Kind::Answer, bad_id},
        {"tabs.move", R"({"tabIds": [], "properties": {"index": 0}})", Kind::Answer,
         "No tabs given."},
        {"tabs.move", R"({"tabIds": 4})", Kind::Answer,
         "Error at parameter 'moveProperties': Missing required property 'index'."},
        {"tabs.move", R"({"tabIds": 4, "properties": {"index": -2}})", Kind::Answer,
         "Error at parameter 'moveProperties': Property 'index': Value must be at least -1."},
        {"tabs.move", R"({"tabIds": 4, "properties": {"index": "0"}})", Kind::Answer,
         "Error at parameter 'moveProperties': Property 'index': Value must be at least -1."},
        {"tabs.move", R"({"tabIds": 4, "properties": {"index": 0, "windowId": 2}})", Kind::Answer,
         "No window with id: 2."},
        {"tabs.move", R"({"tabIds": 4, "properties": {"index": 0, "windowId": {"a": 1}}})",
         Kind::Answer, R"(No window with id: {"a":1}.)"},
        {"tabs.discard", R"({"tabId": 4})", Kind::Answer,
         "tabs.discard wird von diesem Browser nicht unterstützt."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + c.args);
        // The closing true says that the shell can be reached; the next test passes false.
        const TabsRequest r = tabs_request(c.op, parse_json(c.args).value(), tabs, id, true);
        EXPECT_EQ(r.kind, c.kind);
        if (c.error) {
            // Checked with ASSERT because error() is read right after it.
            ASSERT_FALSE(r.answer.ok());
            EXPECT_EQ(r.answer.error(), c.error);
            continue;
        }
        ASSERT_TRUE(r.answer.ok()) << r.answer.error();
        // An answer given at once asks nothing of the shell, so there are no request fields to
        // compare.
        if (c.kind == Kind::Answer) continue;
        EXPECT_EQ(r.tab_id, c.tab_id);
        EXPECT_EQ(r.url, c.url);
        EXPECT_EQ(r.active, c.active);
        EXPECT_EQ(r.ids, c.ids);
    }

    // The answers known at once.
    EXPECT_EQ(tabs_request("tabs.get", parse_json(R"({"tabId": 9})").value(), tabs, id, true)
                  .answer.value()["title"],
              "C");
    // The properties to match lie under "query". If that key is missing, as in the call further
    // down, the answer is an empty list, although an empty query object would match each tab.
    const auto shown = tabs_request(
        "tabs.query", parse_json(R"({"query": {"active": true}})").value(), tabs, id, true);
    ASSERT_EQ(shown.answer.value().size(), 1u);
    EXPECT_EQ(shown.answer.value()[0]["id"], 7);
    EXPECT_EQ(tabs_request("tabs.query", Json::object(), tabs, id, true).answer.value(),
              Json::array());
    // A move of one id answers one tab, of a list a list.
    EXPECT_TRUE(tabs_request("tabs.move", parse_json(R"({"tabIds": 4, "properties": {"index": 0}})")
                                              .value(), tabs, id, true).one);
    EXPECT_FALSE(tabs_request("tabs.move", parse_json(R"({"tabIds": [4], "properties": {"index": 0}})")
                                               .value(), tabs, id, true).one);
}

// Without the shell's side nothing that changes tabs is taken; the checks of move's arguments
// come first, as do the reading calls.
TEST(TabsApi, RequestsWithoutTheShell) {
    const std::vector<platform::ExtensionTab> tabs = {extension_tab(4, 0, true, "https://a.test/")};
    const std::string unreachable = "Die Tabs des Browsers sind nicht erreichbar.";
    for (const char* op : {"tabs.create", "tabs.update", "tabs.reload", "tabs.remove"}) {
        // The ids are malformed on purpose. The error is still the one about the unreachable
        // browser, so for these four calls that check comes before the arguments are looked at.
        const auto r = tabs_request(op, parse_json(R"({"tabIds": "x"})").value(), tabs, "e", false);
        ASSERT_FALSE(r.answer.ok()) << op;
        EXPECT_EQ(r.answer.error(), unreachable) << op;
    }
    // Well-formed arguments, so move gets past its own checks and fails at the missing shell. The
    // call below lacks the index and is told about that instead.
    const auto moved = tabs_request("tabs.move", parse_json(R"({"tabIds": 4, "properties": {"index": 0}})").value(), tabs, "e", false);
    EXPECT_EQ(moved.answer.error(), unreachable);
    EXPECT_EQ(tabs_request("tabs.move", parse_json(R"({"tabIds": 4})").value(), tabs, "e", false)
                  .answer.error(),
              "Error at parameter 'moveProperties': Missing required property 'index'.");
    // Reading needs nothing but the list of tabs passed in and works without the shell.
    EXPECT_TRUE(tabs_request("tabs.get", parse_json(R"({"tabId": 4})").value(), tabs, "e", false)
                    .answer.ok());
}

// What a page can send in place of arguments: no object, a list of a hundred thousand ids, a
// deeply nested query, no tabs at all.
TEST(TabsApi, HostileRequestArguments) {
    const std::vector<platform::ExtensionTab> tabs = {extension_tab(4, 0, true, "https://a.test/")};
    // Valid JSON that is no object. Each call treats it as if its arguments were missing: no id,
    // no query, or a new tab with the defaults.
    for (const char* args : {"null", "[]", "\"tabs\"", "17"}) {
        const Json value = parse_json(args).value();
        EXPECT_EQ(tabs_request("tabs.get", value, tabs, "e", true).answer.error(),
                  "Es gibt keinen Tab mit der Id ?.")
            << args;
        EXPECT_EQ(tabs_request("tabs.remove", value, tabs, "e", true).answer.error(),
                  "Ungültige Tab-Id.")
            << args;
        EXPECT_EQ(tabs_request("tabs.query", value, tabs, "e", true).answer.value(), Json::array());
        EXPECT_EQ(tabs_request("tabs.create", value, tabs, "e", true).kind,
                  TabsRequest::Kind::Create);
    }
    // Just tab 4 exists, yet all 100000 ids are passed on, as remove does not compare them with
    // the tabs.
    Json many = Json::array();
    for (uint64_t i = 0; i < 100000; ++i) many.push_back(i);
    EXPECT_EQ(tabs_request("tabs.remove", Json{{"tabIds", many}}, tabs, "e", true).ids.size(),
              100000u);
    // The bad id stands at the very end, so the whole list has to be checked before the request is
    // accepted.
    many.push_back(-1);
    EXPECT_FALSE(tabs_request("tabs.remove", Json{{"tabIds", many}}, tabs, "e", true).answer.ok());
    Json deep = Json::object();
    // The outermost "url" then holds an object where a pattern or a list of patterns belongs, and
    // the tab does not match.
    for (int i = 0; i < 500; ++i) deep = Json{{"url", deep}};
    EXPECT_EQ(tabs_request("tabs.query", Json{{"query", deep}}, tabs, "e", true).answer.value(),
              Json::array());
    // With no tabs there is no shown tab to fall back on. Reload needs the tab's address and
    // answers with an error; update passes on 0, the id that stands for no tab.
    EXPECT_EQ(tabs_request("tabs.reload", Json::object(), {}, "e", true).answer.error(),
              "Es gibt keinen Tab mit der Id ?.");
    EXPECT_EQ(tabs_request("tabs.update", Json::object(), {}, "e", true).tab_id, 0u);
}

TEST(TabsApi, TheShownTabAndTabsById) {
    const std::vector<platform::ExtensionTab> tabs = {
        extension_tab(4, 0, false, "https://a.test/"), extension_tab(7, 1, true, "https://b.test/")};
    // The id comes from the tab marked active, not from the first in the list; for an empty list
    // it is 0.
    EXPECT_EQ(active_tab_id(tabs), 7u);
    EXPECT_EQ(active_tab_id({}), 0u);
    EXPECT_EQ(tab_json_of(tabs, 4)["url"], "https://a.test/");
    // An unknown id gives null, not an empty object.
    EXPECT_TRUE(tab_json_of(tabs, 5).is_null());
    // The arguments are the id first and then an object with the window and both positions, as in
    // Chrome's onMoved.
    EXPECT_EQ(tab_moved_event(4, 0, 1),
              (Json{{"type", "tabs"},
                    {"event", "onMoved"},
                    {"args", {4, {{"windowId", 1}, {"fromIndex", 0}, {"toIndex", 1}}}}}));
}

TEST(TabsApi, BadgeColourTable) {
    // No value means that the colour is refused.
    struct Case {
        const char* color;
        std::optional<std::string> shown;
    };
    // A list needs exactly four whole numbers from 0 to 255: [0, 16, 32, 0] becomes 00, 10, 20 and
    // 00 in hex. Short hex forms have each digit doubled, so "#f00a" gives "#ff0000aa", and five
    // digits are refused. Names are put in lower case. Text with other characters, such as a
    // semicolon or brackets, is refused, so no further CSS gets through with the colour.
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
