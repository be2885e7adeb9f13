// The main UI page in the engine: its bridge in both directions, the rendering rules and the
// shortcuts, with every message the page posts recorded.

#include "pages/page_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

namespace tirvo::test::pages {
namespace {

class MainPage : public ::testing::Test {
protected:
    void SetUp() override { h.open("index.html"); }

    void set_state(const Json& state) {
        h.call("tirvo.setState", {state});
        h.clear_messages();
    }
    // The user presses a key with the focus on the element (on no element: the document); tells
    // whether the page suppressed its default action.
    bool press(const std::string& code, bool ctrl, bool shift = false,
               const std::string& target = "document") {
        return h.press_key(
            code, ctrl, shift,
            target == "document" ? "document.activeElement.blur()" : target + ".focus()");
    }
    std::string text(const std::string& selector) {
        const Json r = h.eval("(document.querySelector(" + js_string(selector) +
                              ") || {}).textContent ?? null");
        return r.is_string() ? r.get<std::string>() : "<none>";
    }
    void click(const std::string& selector, const std::string& init = "{}") {
        h.eval("document.querySelector(" + js_string(selector) +
               ").dispatchEvent(new MouseEvent('click', Object.assign({bubbles: true, "
               "cancelable: true}, " +
               init + "))); null");
    }
    void mouse(const std::string& type, const std::string& selector, int button) {
        h.eval("document.querySelector(" + js_string(selector) + ").dispatchEvent(new MouseEvent(" +
               js_string(type) + ", {bubbles: true, cancelable: true, button: " +
               std::to_string(button) + ", detail: 1, clientX: 300, clientY: 20})); null");
    }

    PageHost& h = PageHost::get();
};

TEST_F(MainPage, AnnouncesItselfWithReadyThenTheStartRectangle) {
    ASSERT_GE(h.messages().size(), 2u);
    EXPECT_EQ(h.messages()[0], Json({{"cmd", "ready"}}));
    // The browser places the first tab view at (64, 118, width − 72, height − 126) before the
    // page has drawn anything; the page's first rectangle must agree with it.
    EXPECT_EQ(h.messages()[1], Json({{"cmd", "rect"}, {"x", 64}, {"y", 118}, {"w", 1128}, {"h", 634}}));
    EXPECT_EQ(h.eval("document.title"), "Tirvo Browser");
}

TEST_F(MainPage, ShortcutsBeforeTheFirstStateOnlyOpenATab) {
    h.clear_messages();  // ready and rect
    EXPECT_TRUE(press("KeyW", true));
    EXPECT_TRUE(press("Digit1", true));
    EXPECT_TRUE(h.messages().empty()) << h.messages()[0].dump();
    EXPECT_TRUE(press("KeyT", true));
    ASSERT_EQ(h.messages().size(), 1u);
    EXPECT_EQ(h.messages()[0], Json({{"cmd", "newTab"}}));
}

TEST_F(MainPage, ShortcutTable) {
    set_state(sample_state());
    struct Case {
        const char* key;
        const char* code;
        bool ctrl, shift;
        const char* sent;  // JSON of the one command, or "" for none
        bool prevented;
    };
    const Case cases[] = {
        {"w", "KeyW", true, false, R"({"cmd":"closeTab","id":11})", true},
        {"2", "Digit2", true, false, R"({"cmd":"selectTab","id":12})", true},
        {"5", "Digit5", true, false, "", true},  // no fifth tab
        // Shift+2 gives '"' on a German keyboard; the code still names the digit.
        {"\"", "Digit2", true, true, R"({"cmd":"selectWorkspace","idx":1})", true},
        {"Tab", "Tab", true, false, R"({"cmd":"cycleTab","dir":1})", true},
        {"Tab", "Tab", true, true, R"({"cmd":"cycleTab","dir":-1})", true},
        {"D", "KeyD", true, false, R"({"cmd":"toggleBookmark"})", true},
        {"F5", "F5", false, false, R"({"cmd":"reload"})", true},
        {"a", "KeyA", true, false, "", false},  // select-all stays the page's
        {"t", "KeyT", false, false, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + (c.ctrl ? " ctrl" : "") + (c.shift ? " shift" : ""));
        h.clear_messages();
        EXPECT_EQ(press(c.code, c.ctrl, c.shift), c.prevented);
        if (*c.sent) {
            ASSERT_EQ(h.messages().size(), 1u);
            EXPECT_EQ(h.messages()[0], Json::parse(c.sent));
        } else {
            EXPECT_TRUE(h.messages().empty()) << h.messages()[0].dump();
        }
    }
    // Ctrl+L focuses the address input and selects its text.
    EXPECT_TRUE(press("KeyL", true));
    EXPECT_EQ(h.eval("document.activeElement.id"), "addr");
    EXPECT_EQ(h.eval("getSelection().toString() || addr.value.substring(addr.selectionStart, addr.selectionEnd)"),
              "https://de.wikipedia.org/");
}

TEST_F(MainPage, KeyEventsThatThePageMadeItselfDoNothing) {
    set_state(sample_state());
    for (const char* init :
         {"{key: 'w', code: 'KeyW', ctrlKey: true}", "{key: 't', code: 'KeyT', ctrlKey: true}",
          "{key: 'F5', code: 'F5'}", "{key: 'x', code: 'KeyX'}"}) {
        SCOPED_TRACE(init);
        for (const char* target : {"document", "addr"}) {
            const Json kept = h.eval(std::string(target) +
                                     ".dispatchEvent(new KeyboardEvent('keydown', Object.assign(" +
                                     init + ", {bubbles: true, cancelable: true})))");
            EXPECT_EQ(kept, true);
        }
        EXPECT_TRUE(h.messages().empty()) << h.messages()[0].dump();
    }
}

TEST_F(MainPage, AddressInputKeepsTypedTextWhileFocusedAndSubmitsItRaw) {
    set_state(sample_state());
    h.eval("addr.focus(); addr.value = '  was ich tippe '; null");
    Json tabstate = sample_state()["tabstate"];
    tabstate["tabs"][0]["title"] = "Neuer Titel";
    tabstate["address"] = "https://de.wikipedia.org/wiki/Neu";
    h.call("tirvo.setTabs", {tabstate});
    EXPECT_EQ(h.eval("addr.value"), "  was ich tippe ");
    EXPECT_EQ(text(".tab.active .title"), "Neuer Titel");

    h.eval("document.getElementById('addr-form').requestSubmit(); null");
    ASSERT_EQ(h.sent("navigate").size(), 1u);
    EXPECT_EQ(h.sent("navigate")[0]["url"], "  was ich tippe ");
    EXPECT_NE(h.eval("document.activeElement.id"), "addr");

    // Without the focus the next push shows the address; Escape puts it back after typing.
    h.call("tirvo.setTabs", {tabstate});
    EXPECT_EQ(h.eval("addr.value"), "https://de.wikipedia.org/wiki/Neu");
    h.eval("addr.focus(); addr.value = 'x'; null");
    press("Escape", false, false, "addr");
    EXPECT_EQ(h.eval("addr.value"), "https://de.wikipedia.org/wiki/Neu");
    EXPECT_NE(h.eval("document.activeElement.id"), "addr");
}

TEST_F(MainPage, LockOnlyForHttpsAddresses) {
    Json state = sample_state();
    const std::pair<const char*, bool> cases[] = {
        {"https://x", true}, {"http://x", false}, {"", false}, {"HTTPS://x", false}};
    for (const auto& [address, secure] : cases) {
        SCOPED_TRACE(address);
        state["tabstate"]["address"] = address;
        set_state(state);
        EXPECT_EQ(h.eval("document.getElementById('addr-lock').classList.contains('secure')"), secure);
        EXPECT_EQ(h.eval("document.getElementById('addr-lock').dataset.icon"),
                  secure ? "lock" : "search");
        EXPECT_EQ(h.eval("getComputedStyle(document.getElementById('addr-lock')).color"),
                  secure ? "rgb(111, 211, 138)" : "rgb(169, 169, 184)");
    }
}

TEST_F(MainPage, TabsShowSpinnerFaviconLogoOrGlobe) {
    Json state = sample_state();
    state["tabstate"]["tabs"].push_back(
        {{"id", 14}, {"title", "Datei"}, {"url", "file:///tmp/a.txt"}, {"loading", false}, {"active", false}});
    // Favicons of unreachable sites fail at once here; the failures show which were asked for.
    h.eval("window.__failed = []; document.addEventListener('error', e => e.target.closest('#tabs') && __failed.push(e.target.getAttribute('src')), true); null");
    set_state(state);
    EXPECT_EQ(h.eval("document.querySelectorAll('#tabs .tab').length"), 4);
    EXPECT_TRUE(h.spin_until([&] { return h.eval("__failed.length") == 1; }));
    EXPECT_EQ(h.eval("__failed"), Json({"https://de.wikipedia.org/favicon.ico"}));
    EXPECT_EQ(h.eval("!!document.querySelector('.tab[data-i=\"0\"] .fav svg.ic')"), true);
    EXPECT_EQ(h.eval("document.querySelector('.tab[data-i=\"1\"] .fav img').getAttribute('src')"), "icon.svg");
    EXPECT_EQ(h.eval("!!document.querySelector('.tab[data-i=\"2\"] .fav .spin')"), true);
    EXPECT_EQ(h.eval("!!document.querySelector('.tab[data-i=\"3\"] .fav svg.ic')"), true);
    EXPECT_EQ(h.eval("document.querySelector('.tab[data-i=\"0\"]').classList.contains('active')"), true);

    click(".tab[data-i=\"1\"] .title");
    click(".tab[data-i=\"2\"] .x");
    mouse("auxclick", ".tab[data-i=\"0\"]", 1);
    ASSERT_EQ(h.messages().size(), 3u);
    EXPECT_EQ(h.messages()[0], Json({{"cmd", "selectTab"}, {"id", 12}}));
    EXPECT_EQ(h.messages()[1], Json({{"cmd", "closeTab"}, {"id", 13}}));
    EXPECT_EQ(h.messages()[2], Json({{"cmd", "closeTab"}, {"id", 11}}));
}

TEST_F(MainPage, PinsOfDisabledOrRemovedExtensionsShowNoIcon) {
    Json state = sample_state();
    state["extensions"][1]["enabled"] = false;
    state["extensions"][0]["icon"] = "tirvo://ext/ext-a/fehlt.png";
    state["settings"]["pinned_extensions"] = {"ext-gone", "ext-b", "ext-a"};
    set_state(state);
    EXPECT_EQ(h.eval("[...document.querySelectorAll('#ext-icons [data-ext]')].map(b => b.dataset.ext + ':' + b.title)"),
              Json({"ext-a:Werbeblocker"}));
    // A missing icon gives way to the puzzle symbol.
    EXPECT_TRUE(h.spin_until([&] { return h.eval("!document.querySelector('#ext-icons img')") == true; }));
    click("#ext-icons [data-ext]");
    EXPECT_EQ(h.sent("extPopup"), std::vector<Json>{Json({{"cmd", "extPopup"}, {"extId", "ext-a"}})});
}

TEST_F(MainPage, DownloadsButtonShowsTheFractionOfRunningDownloads) {
    auto dl = [](int id, int received, int total, const char* state) {
        return Json{{"id", id}, {"name", "f"}, {"path", "/tmp/f"}, {"url", "https://x/f"},
                    {"received", received}, {"total", total}, {"state", state}};
    };
    struct Case {
        Json list;
        double frac;
        const char* title;
        bool hidden;
    };
    const Case cases[] = {
        {Json::array({dl(1, 50, 100, "progress"), dl(2, 25, 100, "progress"),
                      dl(3, 25, -1, "progress"), dl(4, 900, 1000, "done")}),
         0.5, "Downloads – 3 laufen", false},
        {Json::array({dl(1, 10, -1, "progress")}), 0.15, "Downloads – 1 läuft", false},
        {Json::array({dl(1, 10, 10, "done"), dl(2, 1, 5, "failed")}), 0.0, "Downloads", false},
        {Json::array(), 0.0, "Downloads", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        h.call("tirvo.setDownloads", {c.list, nullptr});
        const double offset = std::stod(h.eval("document.getElementById('dl-ring').getAttribute('stroke-dashoffset')").get<std::string>());
        EXPECT_NEAR(offset, 94.25 * (1 - c.frac), 1e-6);
        EXPECT_EQ(h.eval("document.getElementById('dl-btn').title"), c.title);
        EXPECT_EQ(h.eval("document.getElementById('dl-btn').hidden"), c.hidden);
    }
    // A started download is announced and the button pulses.
    h.call("tirvo.setDownloads", {Json::array({dl(5, 0, 10, "progress")}), "bericht.pdf"});
    EXPECT_EQ(text("#toast"), "Download gestartet: bericht.pdf");
    EXPECT_EQ(h.eval("document.getElementById('dl-btn').classList.contains('pulse')"), true);
}

TEST_F(MainPage, DownloadsMenuOpensUpdatesAndCloses) {
    Json state = sample_state();
    state["downloads"] = Json::array({Json{{"id", 7}, {"name", "a.zip"}, {"path", "/tmp/a.zip"},
                                           {"url", "https://x/a.zip"}, {"received", 1536},
                                           {"total", 3 * 1024 * 1024}, {"state", "progress"}}});
    set_state(state);
    click("#dl-btn");
    ASSERT_EQ(h.sent("menuShow").size(), 1u);
    const Json show = h.sent("menuShow")[0];
    EXPECT_EQ(show["width"], 340);
    EXPECT_NE(show["html"].get<std::string>().find("2 KB von 3.0 MB · 0 %"), std::string::npos);
    EXPECT_EQ(show["vars"]["--accent"], "hsl(352 90% 58%)");
    EXPECT_GE(show["maxH"].get<double>(), 160);

    // While it is open a new list goes to the menu; a cancel keeps it open.
    h.call("tirvo.setDownloads", {state["downloads"], nullptr});
    EXPECT_EQ(h.sent("menuUpdate").size(), 1u);
    h.call("tirvo.menuPick", {Json{{"dlcancel", "7"}}, false});
    EXPECT_EQ(h.sent("dlCancel"), std::vector<Json>{Json({{"cmd", "dlCancel"}, {"dlId", 7}})});
    EXPECT_TRUE(h.sent("menuHide").empty());
    // The button again closes it; after the browser closed a menu nothing more is sent.
    click("#dl-btn");
    EXPECT_EQ(h.sent("menuHide").size(), 1u);
    click("#dl-btn");
    h.call("tirvo.menuClosed");
    h.clear_messages();
    h.call("tirvo.setDownloads", {state["downloads"], nullptr});
    press("Escape", false);
    EXPECT_TRUE(h.messages().empty()) << h.messages()[0].dump();
}

TEST_F(MainPage, WorkspaceTiles) {
    set_state(sample_state());
    EXPECT_EQ(h.eval("[...document.querySelectorAll('#workspaces .ws')].map(w => w.title + '|' + w.textContent + '|' + w.classList.contains('active'))"),
              Json({"Privat|🏠3|true", "Arbeit|💼|false"}));
    click("#workspaces .ws[data-idx=\"0\"]");
    EXPECT_TRUE(h.sent("selectWorkspace").empty());
    click("#workspaces .ws[data-idx=\"1\"]");
    EXPECT_EQ(h.sent("selectWorkspace"), std::vector<Json>{Json({{"cmd", "selectWorkspace"}, {"idx", 1}})});
    // A right click on the active tile still opens its edit panel.
    h.eval("document.querySelector('#workspaces .ws').dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, button: 2})); null");
    EXPECT_EQ(h.eval("document.getElementById('drawer').hidden"), false);
    EXPECT_EQ(text("#drawer-title"), "Arbeitsfläche bearbeiten");
    click("#ws-add");
    EXPECT_EQ(text("#drawer-title"), "Neue Arbeitsfläche");
}

TEST_F(MainPage, DrawerAndBookmarksBarMoveTheContentRectangle) {
    set_state(sample_state());
    click(".side-btn[data-panel=\"mods\"]");
    EXPECT_EQ(text("#drawer-title"), "Mods");
    EXPECT_TRUE(h.spin_until([&] { return !h.sent("rect").empty(); }));
    EXPECT_EQ(h.sent("rect").back(), Json({{"cmd", "rect"}, {"x", 64}, {"y", 118}, {"w", 1128 - 388}, {"h", 634}}));
    EXPECT_EQ(h.eval("document.querySelector('.side-btn[data-panel=\"mods\"]').classList.contains('active')"), true);

    h.clear_messages();
    click(".side-btn[data-panel=\"mods\"]");  // the same button closes it
    EXPECT_EQ(h.eval("document.getElementById('drawer').hidden"), true);
    EXPECT_TRUE(h.spin_until([&] { return !h.sent("rect").empty(); }));
    EXPECT_EQ(h.sent("rect").back()["w"], 1128);

    h.clear_messages();
    click(".side-btn[data-panel=\"import\"]");
    EXPECT_EQ(h.sent("refreshSources").size(), 1u);
    press("Escape", false);
    EXPECT_EQ(h.eval("document.getElementById('drawer').hidden"), true);

    Json state = sample_state();
    state["settings"]["show_bookmarks_bar"] = false;
    h.clear_messages();
    h.call("tirvo.setState", {state});
    EXPECT_TRUE(h.spin_until([&] { return !h.sent("rect").empty(); }));
    EXPECT_EQ(h.sent("rect").back(), Json({{"cmd", "rect"}, {"x", 64}, {"y", 88}, {"w", 1128}, {"h", 664}}));
}

TEST_F(MainPage, BookmarksBarOpensLinksAndFolderMenus) {
    set_state(sample_state());
    EXPECT_EQ(h.eval("[...document.querySelectorAll('#bmbar .bm')].map(b => b.textContent + '|' + b.title)"),
              Json({"Wikipedia|https://de.wikipedia.org/", "https://example.org/docs|https://example.org/docs",
                    "Werkzeuge|"}));
    click("#bmbar .bm[data-i=\"0\"]");
    click("#bmbar .bm[data-i=\"1\"]", "{ctrlKey: true}");
    mouse("auxclick", "#bmbar .bm[data-i=\"0\"]", 1);
    ASSERT_EQ(h.sent("open").size(), 3u);
    EXPECT_EQ(h.sent("open")[0], Json({{"cmd", "open"}, {"url", "https://de.wikipedia.org/"}, {"newTab", false}}));
    EXPECT_EQ(h.sent("open")[1]["newTab"], true);
    EXPECT_EQ(h.sent("open")[2]["newTab"], true);

    h.clear_messages();
    click("#bmbar .bm[data-i=\"2\"]");
    ASSERT_EQ(h.sent("menuShow").size(), 1u);
    EXPECT_NE(h.sent("menuShow")[0]["html"].get<std::string>().find("data-url=\"https://rechner.example/\""),
              std::string::npos);
    h.call("tirvo.menuPick", {Json{{"url", "https://rechner.example/"}}, true});
    EXPECT_EQ(h.sent("open").back(), Json({{"cmd", "open"}, {"url", "https://rechner.example/"}, {"newTab", true}}));
    EXPECT_EQ(h.sent("menuHide").size(), 1u);
}

TEST_F(MainPage, TabMenuMovesTabsToOtherWorkspaces) {
    set_state(sample_state());
    h.eval("document.querySelector('.tab[data-i=\"1\"]').dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, button: 2, clientX: 320, clientY: 30})); null");
    ASSERT_EQ(h.sent("menuShow").size(), 1u);
    const Json show = h.sent("menuShow")[0];
    EXPECT_EQ(show["x"], 320);
    EXPECT_EQ(show["y"], 30);
    EXPECT_EQ(show["maxH"], 760 - 30 - 24);
    EXPECT_NE(show["html"].get<std::string>().find("Arbeit"), std::string::npos);
    h.call("tirvo.menuPick", {Json{{"move", "1"}}, false});
    EXPECT_EQ(h.sent("moveTab"), std::vector<Json>{Json({{"cmd", "moveTab"}, {"id", 12}, {"ws", 1}})});
    h.clear_messages();
    h.eval("document.querySelector('.tab').dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, button: 2})); null");
    h.call("tirvo.menuPick", {Json{{"act", "devtools"}}, false});
    EXPECT_EQ(h.messages()[1], Json({{"cmd", "selectTab"}, {"id", 11}}));
    EXPECT_EQ(h.messages()[2], Json({{"cmd", "devtools"}}));
}

TEST_F(MainPage, MaximisedLookHidesTheResizeStrips) {
    auto strips = [&] {
        return h.eval("[...document.querySelectorAll('.edge')].filter(e => getComputedStyle(e).display !== 'none').length");
    };
    EXPECT_EQ(strips(), 8);
    h.call("tirvo.setWindow", {Json{{"max", true}}});
    EXPECT_EQ(strips(), 0);
    EXPECT_EQ(h.eval("document.getElementById('win-max').title"), "Verkleinern");
    h.call("tirvo.setWindow", {Json{{"max", false}}});
    EXPECT_EQ(strips(), 8);
    EXPECT_EQ(h.eval("document.getElementById('win-max').title"), "Maximieren");
}

TEST_F(MainPage, WindowFrameDragsResizesAndButtons) {
    set_state(sample_state());
    mouse("mousedown", "#tabbar > .flex", 0);
    mouse("mousedown", ".tab", 0);
    mouse("mousedown", "#logo", 0);
    mouse("mousedown", ".edge[data-dir=\"se\"]", 0);
    mouse("mousedown", ".edge[data-dir=\"n\"]", 2);
    h.eval("document.querySelector('#side > .flex').dispatchEvent(new MouseEvent('dblclick', {bubbles: true, cancelable: true})); null");
    click("#win-min");
    click("#win-close");
    std::vector<std::string> cmds;
    for (const Json& m : h.messages()) cmds.push_back(m["cmd"].get<std::string>() + (m.contains("dir") ? ":" + m["dir"].get<std::string>() : ""));
    EXPECT_EQ(cmds, (std::vector<std::string>{"winDrag", "winDrag", "winResize:se", "winMax", "winMin", "winClose"}));
}

TEST_F(MainPage, AgentNoticeSettingsDotAndToast) {
    h.call("tirvo.agent", {"browser_click_element"});
    EXPECT_EQ(text("#agent-text"), "KI steuert: click element");
    EXPECT_EQ(h.eval("document.getElementById('agent-pill').hidden"), false);
    Json state = sample_state();
    state["update"]["status"]["state"] = "ready";
    set_state(state);
    EXPECT_EQ(h.eval("document.getElementById('settings-btn').classList.contains('dot')"), true);
    state["update"]["status"]["state"] = "idle";
    h.call("tirvo.setUpdate", {state["update"]});
    EXPECT_EQ(h.eval("document.getElementById('settings-btn').classList.contains('dot')"), false);
    h.call("tirvo.toast", {"Zeile 1\n\"zitiert\" \\ Ende"});
    EXPECT_EQ(text("#toast"), "Zeile 1\n\"zitiert\" \\ Ende");
}

// Hostile texts through every place the page shows state text: nothing may run, and each text
// must come out as the same text.
TEST_F(MainPage, HostileStateTextStaysText) {
    const std::string hostile[] = {
        "<img src=x onerror=\"window.__pwned=1\">",
        "\"><svg onload=window.__pwned=2>",
        "' onmouseover='window.__pwned=3' x='",
        "Tom & Jerry &amp; &lt;b&gt; </span></button>",
    };
    h.eval("window.__pwned = 0; null");
    for (const std::string& s : hostile) {
        SCOPED_TRACE(s);
        Json state = sample_state();
        state["workspaces"][1]["name"] = s;
        state["workspaces"][1]["icon"] = s;
        state["tabstate"]["tabs"][0]["title"] = s;
        state["tabstate"]["tabs"][1]["url"] = "https://a.example/" + s;
        state["bookmarks"][0]["title"] = s;
        state["bookmarks"][1]["url"] = "https://b.example/?" + s;
        state["bookmarks"][2]["title"] = s;
        state["bookmarks"][2]["children"][0]["title"] = s;
        state["extensions"][0]["name"] = s;
        state["extensions"][0]["id"] = s;
        state["extensions"][0]["icon"] = s;
        state["settings"]["pinned_extensions"] = {s};
        state["downloads"] = Json::array({Json{{"id", 1}, {"name", s}, {"path", s}, {"url", s},
                                              {"received", 1}, {"total", 2}, {"state", "done"}}});
        set_state(state);
        h.call("tirvo.agent", {"browser_" + s});
        h.call("tirvo.toast", {s});

        EXPECT_EQ(h.eval("document.querySelector('#workspaces .ws[data-idx=\"1\"]').title"), s);
        EXPECT_EQ(h.eval("document.querySelector('#workspaces .ws[data-idx=\"1\"]').textContent"), s);
        EXPECT_EQ(text(".tab[data-i=\"0\"] .title"), s);
        EXPECT_EQ(h.eval("document.querySelector('.tab[data-i=\"0\"]').title"), s);
        EXPECT_EQ(text("#bmbar .bm[data-i=\"0\"] span"), s);
        EXPECT_EQ(text("#bmbar .bm[data-i=\"2\"] span"), s);
        EXPECT_EQ(h.eval("document.querySelector('#bmbar .bm[data-i=\"1\"]').title"), "https://b.example/?" + s);
        EXPECT_EQ(h.eval("document.querySelector('#ext-icons [data-ext]').title"), s);
        EXPECT_EQ(h.eval("document.querySelector('#ext-icons [data-ext]').dataset.ext"), s);
        std::string tool = s;  // shown without its prefix, with blanks for underscores
        for (char& c : tool) c = c == '_' ? ' ' : c;
        EXPECT_EQ(text("#agent-text"), "KI steuert: " + tool);
        EXPECT_EQ(text("#toast"), s);

        // The markup handed to the menu window, parsed as that page would parse it.
        auto menu_texts = [&](const std::string& opener, const std::string& selector) {
            h.clear_messages();
            h.eval(opener + "; null");
            const auto shows = h.sent("menuShow");
            if (shows.empty()) return Json();
            h.call("tirvo.menuClosed");
            return h.eval("(() => { const t = document.createElement('template'); t.innerHTML = " +
                          js_string(shows.back()["html"].get<std::string>()) +
                          "; window.__menuImgs = [...t.content.querySelectorAll('img')].map(i => i.getAttribute('src'));"
                          " return [...t.content.querySelectorAll(" + js_string(selector) +
                          ")].map(e => [e.textContent, e.title || '', e.dataset.ext || e.dataset.pin || ''].join('|')); })()");
        };
        EXPECT_EQ(menu_texts("document.getElementById('dl-btn').click()", ".dl-name"), Json({s + "|" + s + "|"}));
        EXPECT_EQ(menu_texts("document.getElementById('menu-ext').click()", ".item[data-ext], .pin"),
                  Json({s + "||" + s, "|Lösen|" + s, "Notizen||ext-b", "|Anpinnen|ext-b"}));
        EXPECT_EQ(h.eval("window.__menuImgs"), Json({s}));
        EXPECT_EQ(menu_texts("document.querySelector('#bmbar .bm[data-i=\"2\"]').click()", ".item"),
                  Json({s + "|https://rechner.example/|"}));
        EXPECT_EQ(menu_texts("document.querySelector('.tab').dispatchEvent(new MouseEvent('contextmenu', {bubbles: true}))",
                             ".item[data-move]"),
                  Json({s + s + "||"}));
        h.spin_for(std::chrono::milliseconds(50));
        EXPECT_EQ(h.eval("window.__pwned"), 0);
        EXPECT_EQ(h.eval("document.querySelectorAll('img[src=\"x\"], svg[onload]').length"), 0);
    }
}

// A picture of the page with an ordinary session, for a look at the chrome (written to the file
// named by TIRVO_PAGE_SHOT when set).
TEST_F(MainPage, CaptureHasTheWindowSize) {
    Json state = sample_state();
    state["downloads"] = Json::array({Json{{"id", 1}, {"name", "bericht.pdf"}, {"path", "/tmp/bericht.pdf"},
                                           {"url", "https://x/"}, {"received", 600}, {"total", 1000},
                                           {"state", "progress"}}});
    set_state(state);
    h.call("tirvo.setWindow", {Json{{"max", false}}});
    h.call("tirvo.agent", {"browser_navigate"});
    h.spin_for(std::chrono::milliseconds(600));
    const std::vector<uint8_t> png = h.capture();
    ASSERT_GT(png.size(), 24u);
    const auto be32 = [&](size_t at) {
        return (uint32_t{png[at]} << 24) | (uint32_t{png[at + 1]} << 16) | (uint32_t{png[at + 2]} << 8) | png[at + 3];
    };
    EXPECT_EQ(be32(16), 1200u);
    EXPECT_EQ(be32(20), 760u);
    if (const char* path = std::getenv("TIRVO_PAGE_SHOT")) {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                    static_cast<std::streamsize>(png.size()));
    }
}

}  // namespace
}  // namespace tirvo::test::pages
