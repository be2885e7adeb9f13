// The menus in the engine: the menu page (menu.html) as the browser drives it, the four menus
// the main UI page builds from crafted states, and hostile state texts through every menu,
// shown by the real menu page.

#include "pages/page_host.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tirvo::test::pages {
namespace {

// Fixture for tests that drive menu.html directly. SetUp loads the page anew for each test, so
// scroll position, theme variables and a replaced window.__fallback do not carry over. Messages
// are told apart by their "t" member: "size", "pick" and "close".
class MenuPage : public ::testing::Test {
  protected:
    void SetUp() override {
        h.open("menu.html");
        // The marker that markup would overwrite if its script ran. It has to start as 0, since an
        // undefined value would not equal the 0 the tests compare with. The trailing "null" gives
        // the script a plain result instead of the value of its last expression.
        h.eval("window.__pwned = 0; null");
    }
    // The menu page's messages of one kind.
    std::vector<Json> sent(const std::string& t) const {
        // Copies the matching messages in the order they arrived since the last clear. The
        // is_object() test has to come first, because value() throws on JSON that is not an
        // object.
        std::vector<Json> out;
        for (const Json& m : h.messages()) {
            if (m.is_object() && m.value("t", "") == t) out.push_back(m);
        }
        return out;
    }
    // Shows the markup and waits for the size it reports.
    Json show(const std::string& html, const Json& vars = nullptr, int width = 0, int max_h = 0) {
        // Without this, a size left from an earlier show would end the wait below at once and be
        // returned as the new one.
        h.clear_messages();
        // The default vars dump as the literal null, meaning no theme variables. A width or max_h
        // of 0 sets no explicit width or height limit.
        h.eval("menu.show(" + js_string(html) + "," + vars.dump() + "," + std::to_string(width) +
               "," + std::to_string(max_h) + "); null");
        // An EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a
        // value. If no size arrives, the caller gets a null Json.
        EXPECT_TRUE(h.spin_until([&] { return !sent("size").empty(); }));
        return sent("size").empty() ? Json() : sent("size").back();
    }
    Json box() {
        // Reads the rendered box in viewport coordinates. getBoundingClientRect includes
        // transforms, so a running entry animation can shift these readings slightly.
        return h.eval(
            "(() => { const r = document.getElementById('popover').getBoundingClientRect(); "
            "const s = getComputedStyle(document.getElementById('popover')); return {w: r.width, "
            "h: r.height, x: r.x, y: r.y, overflow: s.overflowY, top: "
            "document.getElementById('popover').scrollTop}; })()");
    }
    // Dispatches a synthetic event on the first element that matches, so the selector must match
    // something. It bubbles, which lets a listener further up see an event aimed at a nested span
    // or path.
    void mouse(const std::string& type, const std::string& selector, int button, bool ctrl = false) {
        h.eval("document.querySelector(" + js_string(selector) + ").dispatchEvent(new MouseEvent(" +
               js_string(type) + ", {bubbles: true, cancelable: true, button: " +
               std::to_string(button) + ", ctrlKey: " + (ctrl ? "true" : "false") + "})); null");
    }

    // A reference to the host that the Menus fixture and the hostile-text test also get from
    // PageHost::get(). Pages and messages therefore go through one object, and each test has to
    // open its own page.
    PageHost& h = PageHost::get();
};

// Builds n plain menu entries numbered from 0; with n = 0 the result is an empty string. Large
// counts serve to make the content taller than a height limit.
std::string items(int n) {
    std::string html;
    for (int i = 0; i < n; ++i) {
        html += "<button class=\"item\" data-n=\"" + std::to_string(i) + "\"><span>Eintrag " +
                std::to_string(i) + "</span></button>";
    }
    return html;
}

TEST_F(MenuPage, LooksLikeTheMainPagesMenus) {
    EXPECT_EQ(h.eval("document.title"), "Tirvo Menü");
    // Exactly one stylesheet is expected, the shared app.css. That is what makes a menu here look
    // like the main page's own elements.
    EXPECT_EQ(h.eval("[...document.styleSheets].map(s => s.href.split('/').pop())"),
              Json({"app.css"}));
    EXPECT_EQ(h.eval("typeof window.__fallback"), "function");
    // An .item has to be in the page before its padding can be read below.
    show(items(2));
    // Root and body must be transparent so that only the box itself is painted. The 12 px padding
    // around it is where the 24 in the reported sizes comes from: 12 on each side.
    EXPECT_EQ(h.eval("[getComputedStyle(document.documentElement).backgroundColor, "
                     "getComputedStyle(document.body).backgroundColor, "
                     "getComputedStyle(document.body).paddingTop, "
                     "getComputedStyle(document.querySelector('.item')).paddingLeft]"),
              Json({"rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)", "12px", "10px"}));
    // The theme's colours come with the menu; empty values keep the last ones.
    show(items(1), Json{{"--accent", "rgb(1, 2, 3)"}, {"--secondary", ""}});
    EXPECT_EQ(h.eval("getComputedStyle(document.documentElement).getPropertyValue('--accent')"),
              "rgb(1, 2, 3)");
    // Reads the inline style and not the computed one, which would also contain a value coming
    // from a stylesheet. An empty string proves that the empty variable was not set on the
    // element.
    EXPECT_EQ(h.eval("document.documentElement.style.getPropertyValue('--secondary')"), "");
}

// The view ends 12 px around the box: the box's shadow must end within them on every side, or
// the view's edge cuts it off in a hard line.
TEST_F(MenuPage, TheShadowEndsInsideTheView) {
    show(items(3));
    // The split takes commas outside parentheses only, so those inside rgba(...) do not cut a
    // shadow in two. Only numbers followed by px are collected, which skips the colour's numbers.
    // The sample in the script gives x 0, y 3, blur 9, spread 0.
    const Json shadows = h.eval(R"JS((() => {
      const room = parseFloat(getComputedStyle(document.body).paddingTop);
      const text = getComputedStyle(document.getElementById('popover')).boxShadow;
      // "rgba(0, 0, 0, 0.6) 0px 3px 9px 0px, …": the colour, then x, y, blur and spread.
      return {room, shadows: text.split(/,(?![^(]*\))/).map((s) => {
        const [x, y, blur, spread] = (s.match(/-?[\d.]+px/g) || []).map(parseFloat);
        return {x, y, blur, spread, inset: /inset/.test(s)};
      })};
    })())JS");
    const double room = shadows["room"].get<double>();
    // Guards the loop, which would pass without checking anything on an empty list, and the access
    // to the first shadow at the end.
    ASSERT_FALSE(shadows["shadows"].empty());
    for (const Json& s : shadows["shadows"]) {
        SCOPED_TRACE(s.dump());
        // An inset shadow is drawn inside the box, so the sum below would say nothing about it.
        ASSERT_FALSE(s["inset"].get<bool>());
        // How far the shadow extends before its offset is added. With y 3, blur 9 and spread 0 the
        // lower side reaches 3 + 9 = 12, which just fits a room of 12. The absolute offset picks
        // the worse of two opposite sides.
        const double reach = s["blur"].get<double>() + s["spread"].get<double>();
        EXPECT_LE(std::abs(s["x"].get<double>()) + reach, room);
        EXPECT_LE(std::abs(s["y"].get<double>()) + reach, room);
    }
    // A shadow there is: some of it reaches past the box.
    EXPECT_GT(shadows["shadows"][0]["blur"].get<double>(), 0);
}

TEST_F(MenuPage, SizesTheBoxAndReportsItPlus24) {
    // One call of show() and what the box must look like afterwards. A fixed width is written as
    // min_w equal to max_w.
    struct Case {
        const char* what;
        std::string html;
        int width, max_h;
        double min_w, max_w;  // the box's width within
        double max_box_h;     // 0: no limit
        const char* overflow;
    };
    // Without a given width the box follows its content between 210 and 340: one short entry is
    // widened to 210, 200 wide letters stop at 340, and the medium label must land strictly
    // between. A given 300 replaces this. A max_h of 80 is raised to 120, while 400 is used as it
    // is; 40 entries exceed both limits, so the box scrolls.
    const Case cases[] = {
        {"short content", items(1), 0, 0, 210, 210, 0, "visible"},
        {"long content", "<button class=\"item\"><span>" + std::string(200, 'W') + "</span></button>",
         0, 0, 340, 340, 0, "visible"},
        {"medium content", "<div class=\"label\">" + std::string(30, 'x') + "</div>", 0, 0, 211, 339,
         0, "visible"},
        {"a given width", items(1), 300, 0, 300, 300, 0, "visible"},
        {"maxH 80 limits to 120 and scrolls", items(40), 0, 80, 210, 340, 120, "auto"},
        {"maxH 400", items(40), 0, 400, 210, 340, 400, "auto"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // show() returns only after the page has reported a size, so the box read next has already
        // been laid out.
        const Json size = show(c.html, nullptr, c.width, c.max_h);
        const Json b = box();
        EXPECT_GE(b["w"].get<double>(), c.min_w);
        EXPECT_LE(b["w"].get<double>(), c.max_w);
        // Only the rows with a limit have a known height; for the others the height depends on the
        // font and is checked through the reported size alone.
        if (c.max_box_h > 0) {
            EXPECT_NEAR(b["h"].get<double>(), c.max_box_h, 0.01);
        }
        EXPECT_EQ(b["overflow"], c.overflow);
        EXPECT_EQ(b["x"], 12);  // the entry animation moves it vertically only
        // Whole pixels, rounded up (the entry animation's transform may add a trace of a pixel
        // to a reading taken while it runs).
        EXPECT_EQ(size["w"].get<double>(), std::floor(size["w"].get<double>()));
        EXPECT_EQ(size["h"].get<double>(), std::floor(size["h"].get<double>()));
        // Rounding up adds less than a pixel, hence the tolerance of 1. A box 250.3 wide gives
        // 274.3 and is reported as 275, which is 0.7 more.
        EXPECT_NEAR(size["w"].get<double>(), b["w"].get<double>() + 24, 1);
        EXPECT_NEAR(size["h"].get<double>(), b["h"].get<double>() + 24, 1);
        // The check above would also accept a height rounded down, and the view would then cut off
        // the last fraction of a pixel. For a box of 250.3, a report of 274 is within 1 of 274.3
        // but fails here.
        EXPECT_GE(size["h"].get<double>(), b["h"].get<double>() + 24 - 0.01);
    }
}

TEST_F(MenuPage, UpdateKeepsTheScrollPositionAndReportsTheSize) {
    // Forty entries in a box limited to 200 px leave enough hidden content for the scroll offset
    // of 150 set next.
    show(items(40), nullptr, 0, 200);
    h.eval("document.getElementById('popover').scrollTop = 150; null");
    // Drops the size reported by show(), so that the wait below can only be ended by the update.
    h.clear_messages();
    // One entry more than before, so the count below proves that the content was replaced while
    // the scroll offset stayed.
    h.eval("menu.update(" + js_string(items(41)) + "); null");
    // An ASSERT, as the checks that follow make sense only once the update has been applied.
    ASSERT_TRUE(h.spin_until([&] { return !sent("size").empty(); }));
    EXPECT_EQ(box()["top"], 150);
    EXPECT_EQ(h.eval("document.querySelectorAll('#popover .item').length"), 41);
    // The browser clears the menu when it hides it; a new show starts at the top.
    show(items(40), nullptr, 0, 200);
    EXPECT_EQ(box()["top"], 0);
    h.clear_messages();
    h.eval("menu.update(''); null");
    ASSERT_TRUE(h.spin_until([&] { return !sent("size").empty(); }));
    EXPECT_EQ(h.eval("document.getElementById('popover').innerHTML"), "");
    // The 24 px of margin remain even without content, which leaves at most 6 px for the empty box
    // itself.
    EXPECT_LE(sent("size").back()["h"].get<double>(), 30);  // the browser shows nothing
}

TEST_F(MenuPage, ClicksSendTheItemsDataAttributes) {
    // One piece of markup with each kind of clickable element next to ones that must stay silent:
    // a label, a separator and a download name without data attributes. data-x-y checks the
    // dataset naming, under which it arrives as xY.
    show("<div class=\"label\">Titel</div><div class=\"sep\"></div>"
         "<div class=\"row\"><button class=\"item\" data-ext=\"e1\" data-x-y=\"z\"><span>Name</span></button>"
         "<button class=\"pin on\" data-pin=\"e1\"><svg class=\"ic\"><path d=\"M0 0\"/></svg></button></div>"
         "<div class=\"dl\"><span class=\"dl-name\" data-dlopen=\"4\">a.zip</span><span class=\"dl-name\" id=\"plain\">b.zip</span>"
         "<div class=\"dl-actions\"><button data-dlfolder=\"4\">Im Ordner anzeigen</button>"
         "<button data-dlcancel=\"5\">Abbrechen</button></div></div>"
         "<button class=\"item\" data-dlroot=\"1\"><span>Downloads-Ordner</span></button>");
    // One event and the single message it must cause. The ctrl member sets the event's Ctrl key;
    // the ctrl inside pick is what the page reports, and the two differ for a middle click.
    struct Case {
        const char* type;
        const char* selector;
        int button;
        bool ctrl;
        Json pick;  // null: nothing sent
    };
    // Events aimed at a nested span or path must report the attributes of the enclosing button, so
    // the page has to look upwards from the target. A middle click (button 1) on an item is
    // reported with ctrl true although no key is held. Button 2 sends nothing.
    const Case cases[] = {
        {"click", ".label", 0, false, nullptr},
        {"click", ".sep", 0, false, nullptr},
        {"click", "#plain", 0, false, nullptr},
        {"click", ".item[data-ext] span", 0, false,
         Json{{"t", "pick"}, {"data", {{"ext", "e1"}, {"xY", "z"}}}, {"ctrl", false}}},
        {"click", ".item[data-ext]", 0, true,
         Json{{"t", "pick"}, {"data", {{"ext", "e1"}, {"xY", "z"}}}, {"ctrl", true}}},
        {"click", ".pin path", 0, false,
         Json{{"t", "pick"}, {"data", {{"pin", "e1"}}}, {"ctrl", false}}},
        {"click", ".dl-name[data-dlopen]", 0, false,
         Json{{"t", "pick"}, {"data", {{"dlopen", "4"}}}, {"ctrl", false}}},
        {"click", "[data-dlfolder]", 0, false,
         Json{{"t", "pick"}, {"data", {{"dlfolder", "4"}}}, {"ctrl", false}}},
        {"click", "[data-dlcancel]", 0, false,
         Json{{"t", "pick"}, {"data", {{"dlcancel", "5"}}}, {"ctrl", false}}},
        {"click", "[data-dlroot]", 0, false,
         Json{{"t", "pick"}, {"data", {{"dlroot", "1"}}}, {"ctrl", false}}},
        // A middle click on an item opens in a new tab; on a pin button it means nothing.
        {"auxclick", ".item[data-ext]", 1, false,
         Json{{"t", "pick"}, {"data", {{"ext", "e1"}, {"xY", "z"}}}, {"ctrl", true}}},
        {"auxclick", ".pin", 1, false, nullptr},
        {"auxclick", ".pin path", 1, false, nullptr},
        {"auxclick", ".label", 1, false, nullptr},
        {"auxclick", ".item[data-ext]", 2, false, nullptr},
        {"click", "body", 0, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.selector);
        // Each case starts with no messages, so a pick from the case before cannot be taken for
        // this one.
        h.clear_messages();
        mouse(c.type, c.selector, c.button, c.ctrl);
        if (c.pick.is_null()) {
            // The streamed text is evaluated only if the check fails, so indexing [0] never
            // touches an empty vector.
            EXPECT_TRUE(sent("pick").empty()) << sent("pick")[0].dump();
        } else {
            // Compares the whole list, so a pick that is sent twice for one click fails as well.
            EXPECT_EQ(sent("pick"), (std::vector<Json>{c.pick}));
        }
    }
}

TEST_F(MenuPage, EscapeAsksToClose) {
    show(items(2));
    // Removes the size message that show() waited for, because the next check compares all
    // messages and not just one kind.
    h.clear_messages();
    EXPECT_TRUE(h.press_key("Escape", false));
    // The close request must be the only message. The page asks the browser and does not report
    // anything else, such as a pick.
    EXPECT_EQ(h.messages(), (std::vector<Json>{Json{{"t", "close"}}}));
    h.clear_messages();
    // The counterpart: an ordinary key must not close the menu or send anything.
    h.press_key("KeyA", false);
    EXPECT_TRUE(h.messages().empty());
}

// The page runs no script that comes with the markup; a favicon that fails is removed by the
// page's own listener.
TEST_F(MenuPage, MarkupNeverRunsScriptAndFailedPicturesGo) {
    // Each way of running script writes its own number, so a failure shows which one ran last: 3
    // stands for the script element, 4 for the frame. The two pictures differ in that only the
    // second exists.
    show("<img id=\"bad\" src=\"nicht-da.png\" onerror=\"window.__pwned = 1\">"
         "<img id=\"good\" src=\"icon.svg\" alt=\"\">"
         "<svg onload=\"window.__pwned = 2\"></svg>"
         "<script>window.__pwned = 3</script>"
         "<iframe srcdoc=\"<script>parent.__pwned = 4</script>\"></iframe>"
         "<a id=\"js\" href=\"javascript:window.__pwned = 5\">x</a>"
         "<button class=\"item\" onclick=\"window.__pwned = 6\"><span>x</span></button>");
    // Loading fails asynchronously, so the removal has to be awaited.
    EXPECT_TRUE(h.spin_until([&] { return h.eval("!document.getElementById('bad')") == true; }));
    // The javascript: link and the onclick attribute do nothing until they are clicked; the other
    // ways need no action.
    h.eval("document.getElementById('js').click(); document.querySelector('.item').click(); null");
    // Nothing signals that a script did not run, so the test gives late handlers and the frame a
    // fixed time before it reads the marker.
    h.spin_for(std::chrono::milliseconds(100));
    EXPECT_EQ(h.eval("window.__pwned"), 0);
    // Only failed pictures may go: the one that loads must still be in the document and be
    // complete.
    EXPECT_EQ(h.eval("!!document.getElementById('good') && document.getElementById('good').complete"),
              true);
    // A replaced fallback is what the listener calls.
    h.eval("window.__fallback = (img) => { img.dataset.seen = '1'; }; null");
    // The listener has to look up window.__fallback when the picture fails. If it kept the
    // function it found at page load, the replacement would never mark this picture.
    show("<img id=\"late\" src=\"fehlt.png\">");
    EXPECT_TRUE(h.spin_until(
        [&] { return h.eval("(document.getElementById('late') || {dataset: {}}).dataset.seen") == "1"; }));
}

// ---- The four menus of the main UI page --------------------------------------------------

class Menus : public ::testing::Test {
  protected:
    // These tests run on the main page, whose messages carry a "cmd" member. Opening a menu there
    // sends a menuShow with the markup, position and width; the tests then play the browser's part
    // by calling tirvo.menuPick and tirvo.menuClosed.
    void SetUp() override { h.open("index.html"); }
    void set_state(const Json& state) {
        h.call("tirvo.setState", {state});
        // Drops whatever the page sent in response to the new state, so that the counts in the
        // tests start at zero.
        h.clear_messages();
    }
    void click(const std::string& selector) {
        h.eval("document.querySelector(" + js_string(selector) +
               ").dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true})); null");
    }
    // The coordinates matter because the tab menu opens where the pointer is. The default position
    // serves tests that look only at the markup.
    void right_click_tab(int i, int x = 320, int y = 30) {
        h.eval("document.querySelector('.tab[data-i=\"" + std::to_string(i) +
               "\"]').dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: "
               "true, button: 2, clientX: " +
               std::to_string(x) + ", clientY: " + std::to_string(y) + "})); null");
    }
    // The latest menuShow since messages were last cleared, or null if there was none. Callers
    // that go on to read its members check is_object() first.
    Json last_show() {
        const auto shows = h.sent("menuShow");
        return shows.empty() ? Json() : shows.back();
    }
    // The elements of the menu's markup that match the selector, each as the texts asked for,
    // joined by "|", with the markup parsed as the menu page parses it.
    Json parts(const std::string& html, const std::string& selector, const std::string& what) {
        // A template's content belongs to an inert document: its pictures are not loaded and its
        // scripts do not run, so markup can be inspected without side effects. The what argument
        // is a JavaScript expression in which e is the matched element.
        return h.eval("(() => { const t = document.createElement('template'); t.innerHTML = " +
                      js_string(html) + "; return [...t.content.querySelectorAll(" +
                      js_string(selector) + ")].map(e => " + what + "); })()");
    }
    // Only the right and bottom edges, since these are what the menus opened from a button are
    // positioned by.
    Json rect(const std::string& selector) {
        return h.eval("(() => { const r = document.querySelector(" + js_string(selector) +
                      ").getBoundingClientRect(); return {right: r.right, bottom: r.bottom}; })()");
    }

    PageHost& h = PageHost::get();
};

TEST_F(Menus, TabMenuWithAndWithoutOtherWorkspaces) {
    Json state = sample_state();
    // The third workspace, at index 2. With index 1 active, the targets left to move to are 0 and
    // 2.
    state["workspaces"].push_back({{"id", 103}, {"name", "Spiele"}, {"icon", "🎮"}, {"count", 1}});
    state["active_ws"] = 1;
    set_state(state);
    right_click_tab(0, 200, 25);
    Json show = last_show();
    ASSERT_TRUE(show.is_object());
    EXPECT_EQ(show["x"], 200);
    EXPECT_EQ(show["y"], 25);
    // Width 0 leaves the size to the menu page, which fits the box to its content.
    EXPECT_EQ(show["width"], 0);
    const std::string html = show["html"];
    // Each move entry carries the index in the full workspace list and not its position in the
    // menu: Spiele is the second target shown but carries 2. The active workspace is left out.
    EXPECT_EQ(parts(html, ".item, .label, .sep",
                    "e.className + ':' + e.textContent + ':' + (e.dataset.act || e.dataset.move || '')"),
              Json({"item:Tab schließen:close", "item:Entwicklertools:devtools", "sep::",
                    "label:In Arbeitsfläche verschieben:", "item:🏠Privat:0", "item:🎮Spiele:2"}));
    // A pick brings the data attributes as texts and the Ctrl flag. It does not name the tab, so
    // the page has to remember which one was right-clicked; the text "2" must become the number 2
    // in the command.
    h.call("tirvo.menuPick", {Json{{"move", "2"}}, false});
    EXPECT_EQ(h.sent("moveTab"), std::vector<Json>{Json({{"cmd", "moveTab"}, {"id", 11}, {"ws", 2}})});
    EXPECT_EQ(h.sent("menuHide").size(), 1u);

    // The only workspace: nowhere to move to.
    state["workspaces"] = Json::array({state["workspaces"][0]});
    // The active index has to move along with the shortened list, since 1 would point past its
    // end.
    state["active_ws"] = 0;
    set_state(state);
    right_click_tab(1);
    EXPECT_EQ(parts(last_show()["html"], ".label, [data-move]", "e.textContent"),
              Json({"In Arbeitsfläche verschieben", "– keine weitere –"}));
    // Closing the tab from its menu.
    h.call("tirvo.menuPick", {Json{{"act", "close"}}, false});
    EXPECT_EQ(h.sent("closeTab"), std::vector<Json>{Json({{"cmd", "closeTab"}, {"id", 12}})});
}

TEST_F(Menus, NestedFolderMenusOpen60msLaterOffsetBy24) {
    Json state = sample_state();
    // A folder has a null url. The three children cover a folder with contents, a link, and a
    // folder whose list is empty.
    state["bookmarks"][2]["children"] = Json::array(
        {Json{{"id", 205},
              {"title", "Tief"},
              {"url", nullptr},
              {"children", Json::array({Json{{"id", 206},
                                             {"title", ""},
                                             {"url", "https://tief.example/x"},
                                             {"children", Json::array()}}})}},
         Json{{"id", 204}, {"title", "Rechner"}, {"url", "https://rechner.example/"}, {"children", Json::array()}},
         Json{{"id", 207}, {"title", "Leer"}, {"url", nullptr}, {"children", Json::array()}}});
    set_state(state);
    click("#bmbar .bm[data-i=\"2\"]");
    const Json first = last_show();
    ASSERT_TRUE(first.is_object());
    const Json r = rect("#bmbar .bm[data-i=\"2\"]");
    // The menu hangs 2 px below the bookmark's button.
    EXPECT_EQ(first["y"], r["bottom"].get<double>() + 2);
    // Folders carry their id in data-folder and end in an arrow; links carry their address in
    // data-url.
    EXPECT_EQ(parts(first["html"], ".item", "e.textContent + '|' + (e.dataset.folder || e.dataset.url)"),
              Json({"Tief›|205", "Rechner|https://rechner.example/", "Leer›|207"}));
    // The link's favicon comes without an onerror attribute: the menu page takes care of it.
    EXPECT_EQ(parts(first["html"], "img", "e.getAttribute('src') + '|' + e.hasAttribute('onerror')"),
              Json({"https://rechner.example/favicon.ico|false"}));

    // Clears the first menuShow, so that the checks below see only what the pick causes.
    h.clear_messages();
    h.call("tirvo.menuPick", {Json{{"folder", "205"}}, false});
    EXPECT_EQ(h.sent("menuHide").size(), 1u);
    EXPECT_TRUE(h.sent("menuShow").empty());  // not at once
    // Hiding comes first and the nested menu follows on a timer, so it is awaited and not expected
    // straight after the pick.
    ASSERT_TRUE(h.spin_until([&] { return !h.sent("menuShow").empty(); }));
    const Json second = last_show();
    // The offset counts from the position of the parent menu, not from the bookmark's button.
    EXPECT_EQ(second["x"], first["x"].get<double>() + 24);
    EXPECT_EQ(second["y"], first["y"].get<double>() + 24);
    // Its link shows the address where the title is empty; Ctrl opens it in a new tab.
    EXPECT_EQ(parts(second["html"], ".item", "e.textContent + '|' + e.title"),
              Json({"https://tief.example/x|https://tief.example/x"}));
    // The true is the Ctrl flag of the pick and turns into newTab in the command.
    h.call("tirvo.menuPick", {Json{{"url", "https://tief.example/x"}}, true});
    EXPECT_EQ(h.sent("open").back(),
              Json({{"cmd", "open"}, {"url", "https://tief.example/x"}, {"newTab", true}}));

    // An empty folder (contents known to be none: the browser is asked, and answers none).
    h.clear_messages();
    click("#bmbar .bm[data-i=\"2\"]");
    h.call("tirvo.menuPick", {Json{{"folder", "207"}}, false});
    // An empty children list does not tell the page whether the folder is empty or its contents
    // are still to be fetched, so it asks and shows the menu once setFolder answers.
    ASSERT_TRUE(h.spin_until([&] { return !h.sent("bookmarkFolder").empty(); }));
    h.call("tirvo.setFolder", {207, Json::array()});
    EXPECT_EQ(parts(last_show()["html"], ".label", "e.textContent"), Json({"leer"}));
}

TEST_F(Menus, ExtensionsMenuWithPins) {
    Json state = sample_state();
    // Disabled, so it must not appear in the menu.
    state["extensions"].push_back({{"id", "ext-c"}, {"name", "Aus"}, {"icon", "x.png"}, {"enabled", false}});
    state["extensions"][1]["icon"] = "tirvo://ext/ext-b/icon.png";
    // "gone" matches no extension. It must not produce a row, but it has to survive when the pins
    // are changed.
    state["settings"]["pinned_extensions"] = {"ext-a", "gone"};
    set_state(state);
    click("#menu-ext");
    const Json show = last_show();
    ASSERT_TRUE(show.is_object());
    const Json r = rect("#menu-ext");
    EXPECT_EQ(show["width"], 300);
    // The menu is aligned to the button's right edge: with the edge at 500 and a width of 300 it
    // starts at 200.
    EXPECT_EQ(show["x"], r["right"].get<double>() - 300);
    EXPECT_EQ(show["y"], r["bottom"].get<double>() + 4);
    // The last number counts pictures: the first extension has none, the second shows the icon set
    // above. The pin button's class and title tell whether a pick would unpin or pin.
    EXPECT_EQ(parts(show["html"], ".label, .row .item, .pin, .sep, [data-manage]",
                    "e.className + ':' + e.textContent + ':' + e.title + ':' + (e.dataset.ext || "
                    "e.dataset.pin || '') + ':' + e.querySelectorAll('img').length"),
              Json({"label:Erweiterungen:::0", "item:Werbeblocker::ext-a:0", "pin on::Lösen:ext-a:0",
                    "item:Notizen::ext-b:1", "pin::Anpinnen:ext-b:0", "sep::::0",
                    "item:Erweiterungen verwalten:::0"}));
    // Badges show in the menu as on the buttons; a hostile text stays text.
    state["extensions"][0]["badge"] = {{"text", "7"}, {"color", "#0a7d32"}};
    // Not a colour, so the badge must come out without a background. The valid #0a7d32 next to it
    // reads back as rgb(10, 125, 50).
    state["extensions"][1]["badge"] = {{"text", "<b>x</b>"}, {"color", "url(x)"}};
    set_state(state);
    click("#menu-ext");
    EXPECT_EQ(parts(last_show()["html"], ".row .item .ext-badge",
                    "e.textContent + ':' + e.style.background"),
              Json({"7:rgb(10, 125, 50)", "<b>x</b>:"}));
    // Unpinning removes the id, pinning appends it at the end (the state has not changed yet).
    h.call("tirvo.menuPick", {Json{{"pin", "ext-a"}}, false});
    EXPECT_EQ(h.sent("menuHide").size(), 1u);
    // The previous pick closed the menu, so this click opens it again.
    click("#menu-ext");
    h.call("tirvo.menuPick", {Json{{"pin", "ext-b"}}, false});
    const auto sets = h.sent("setSetting");
    ASSERT_EQ(sets.size(), 2u);
    // Both lists start from the pins in the state, ["ext-a", "gone"]. Unpinning leaves ["gone"];
    // the later pick still sees the unchanged state and therefore sends ext-a along with the new
    // ext-b.
    EXPECT_EQ(sets[0]["value"], Json({"gone"}));
    EXPECT_EQ(sets[1]["value"], Json({"ext-a", "gone", "ext-b"}));
    click("#menu-ext");
    h.call("tirvo.menuPick", {Json{{"ext", "ext-b"}}, false});
    EXPECT_EQ(h.sent("extPopup"), std::vector<Json>{Json({{"cmd", "extPopup"}, {"extId", "ext-b"}})});

    // No enabled extension.
    state["extensions"] = Json::array({state["extensions"][2]});
    // Only the disabled extension is left, so the list is not empty but has nothing to show.
    set_state(state);
    click("#menu-ext");
    EXPECT_EQ(parts(last_show()["html"], ".label", "e.textContent"),
              Json({"Erweiterungen", "Keine aktiven Erweiterungen"}));
    h.call("tirvo.menuPick", {Json{{"manage", "1"}}, false});
    // Managing extensions happens in the page's own drawer, which must now be visible.
    EXPECT_EQ(h.eval("document.getElementById('drawer').hidden"), false);
}

// Builds one download record. The path is derived from the name and the address from the id, so a
// download with an empty name still has an address to be shown by. A total of -1 stands for an
// unknown size.
Json dl(int id, const std::string& name, double received, double total, const std::string& state,
        const std::string& reason = "") {
    return Json{{"id", id},          {"name", name},   {"path", "/home/n/Downloads/" + name},
                {"url", "https://x.example/" + std::to_string(id)}, {"received", received},
                {"total", total},    {"state", state}, {"reason", reason}};
}

TEST_F(Menus, DownloadsListFormatting) {
    // Units are powers of 1024. They are doubles so that values such as 1.5 * MB can be written
    // directly.
    constexpr double KB = 1024, MB = 1024 * KB, GB = 1024 * MB;
    struct Case {
        Json download;
        const char* status;
        const char* bar;      // the progress bar's width, "" for none
        const char* buttons;  // the buttons' texts
    };
    // Kilobytes are shown without decimals, megabytes with one, gigabytes with two. 1536 bytes are
    // 1.5 KB and show as 2 KB; of 3 MB that is about 0.05 %, shown as 0 %. A finished download
    // with total 0 shows the 2048 bytes received.
    const Case cases[] = {
        {dl(1, "a.zip", 1536, 3 * MB, "progress"), "2 KB von 3.0 MB · 0 %", "0%", "Abbrechen"},
        {dl(2, "b.zip", 1.5 * MB, 3 * MB, "progress"), "1.5 MB von 3.0 MB · 50 %", "50%", "Abbrechen"},
        {dl(3, "c.iso", 2.5 * GB, 5 * GB, "progress"), "2.50 GB von 5.00 GB · 50 %", "50%", "Abbrechen"},
        // Total −1: no " von", no percentage, a bar of 15 %.
        {dl(4, "d.bin", 5 * MB, -1, "progress"), "5.0 MB", "15%", "Abbrechen"},
        {dl(5, "e.bin", 0, -1, "progress"), "", "15%", "Abbrechen"},
        {dl(6, "f.pdf", 100 * KB, 100 * KB, "done"), "100 KB · fertig", "", "Öffnen|Im Ordner anzeigen"},
        {dl(7, "g.pdf", 2048, 0, "done"), "2 KB · fertig", "", "Öffnen|Im Ordner anzeigen"},
        {dl(8, "h.pdf", 10, 20, "failed"), "Abgebrochen oder fehlgeschlagen", "", ""},
        {dl(9, "", 10, 20, "failed"), "Abgebrochen oder fehlgeschlagen", "", ""},
        // The reason the shell gives, as text.
        {dl(10, "i.iso", 10, 20, "failed", "Der Netzwerkprozess wurde beendet"),
         "Der Netzwerkprozess wurde beendet", "", ""},
        {dl(11, "j.iso", 10, 20, "failed", "<img src=x onerror=alert(1)>"),
         "<img src=x onerror=alert(1)>", "", ""},
    };
    Json list = Json::array();
    for (const Case& c : cases) list.push_back(c.download);
    Json state = sample_state();
    state["downloads"] = list;
    set_state(state);
    click("#dl-btn");
    const Json show = last_show();
    ASSERT_TRUE(show.is_object());
    const std::string html = show["html"];
    // One array per download: shown name, tooltip, status, bar width and button texts. A download
    // without a bar yields an empty width through the substitute object.
    const Json rows = parts(html, ".dl",
                            "[e.querySelector('.dl-name').textContent, "
                            "e.querySelector('.dl-name').title, "
                            "e.querySelector('.dl-status').textContent, "
                            "(e.querySelector('.dl-bar > div') || {style: {}}).style.width || '', "
                            "[...e.querySelectorAll('.dl-actions button')].map(b => "
                            "b.textContent).join('|')]");
    // An ASSERT, as the loop below uses the same index for rows and cases. It also relies on the
    // menu keeping the order of the list.
    ASSERT_EQ(rows.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.download.dump());
        const std::string name = c.download["name"];
        // Without a name, the address takes its place.
        EXPECT_EQ(rows[i][0], name.empty() ? c.download["url"].get<std::string>() : name);
        EXPECT_EQ(rows[i][1], c.download["path"]);
        EXPECT_EQ(rows[i][2], c.status);
        EXPECT_EQ(rows[i][3], c.bar);
        EXPECT_EQ(rows[i][4], c.buttons);
    }
    // The four failed downloads, whether or not they come with a reason.
    EXPECT_EQ(parts(html, ".dl-status.failed", "e.textContent").size(), 4u);
    // The reason that looks like an img tag must not have become an element.
    EXPECT_EQ(parts(html, "img", "1").size(), 0u);
    // Below the list: a separator and the two items.
    const Json top = parts(html, ".label, .sep, .item",
                           "e.parentNode.nodeType === 11 ? e.className + ':' + e.textContent : ''");
    // Node type 11 is the document fragment, so only elements at the top level of the markup give
    // a text. Nested ones gave an empty string and are dropped here.
    std::vector<std::string> outer;
    for (const Json& t : top) {
        if (!t.get<std::string>().empty()) outer.push_back(t);
    }
    EXPECT_EQ(outer, (std::vector<std::string>{"label:Downloads", "sep:", "item:Downloads-Ordner",
                                               "item:Liste leeren"}));
    // Only a finished download's name opens it.
    EXPECT_EQ(parts(html, ".dl-name[data-dlopen]", "e.dataset.dlopen"), Json({"6", "7"}));

    // Picks: opening, the folder and the downloads folder close the menu; the others keep it.
    struct Pick {
        Json data;
        Json sent;  // null: nothing
        bool closes;
    };
    // Ids arrive as texts and leave as numbers. Cancelling and clearing keep the menu open, since
    // the list in it goes on changing.
    const Pick picks[] = {
        {Json{{"dlopen", "6"}}, Json{{"cmd", "dlOpen"}, {"dlId", 6}}, true},
        {Json{{"dlfolder", "7"}}, Json{{"cmd", "dlFolder"}, {"dlId", 7}}, true},
        {Json{{"dlcancel", "1"}}, Json{{"cmd", "dlCancel"}, {"dlId", 1}}, false},
        {Json{{"dlroot", "1"}}, Json{{"cmd", "dlRoot"}}, true},
        {Json{{"dlclear", "1"}}, Json{{"cmd", "dlClear"}}, false},
        {Json::object(), nullptr, false},  // the name of an unfinished download
    };
    for (const Pick& p : picks) {
        SCOPED_TRACE(p.data.dump());
        h.clear_messages();
        click("#dl-btn");  // closes the open one or opens anew
        // The button toggles. After a pick that keeps the menu open, the first click only closes
        // it and sends no menuShow, so a second one is needed to start each case with an open
        // menu.
        if (h.sent("menuShow").empty()) click("#dl-btn");
        h.clear_messages();
        h.call("tirvo.menuPick", {p.data, false});
        std::vector<Json> cmds;
        for (const Json& m : h.messages()) {
            // menuHide is left out here because it is counted separately below.
            if (m["cmd"] != "menuHide") cmds.push_back(m);
        }
        EXPECT_EQ(cmds, p.sent.is_null() ? std::vector<Json>{} : std::vector<Json>{p.sent});
        EXPECT_EQ(h.sent("menuHide").size(), p.closes ? 1u : 0u);
    }

    // An empty list: only the line, no footer.
    h.call("tirvo.menuClosed");
    // With the menu reported closed, the list is filled, emptied and filled again before the menu
    // opens. The last setDownloads then empties it while it is showing, which must send a
    // menuUpdate.
    state["downloads"] = Json::array({dl(1, "a", 1, 2, "done")});
    set_state(state);
    h.call("tirvo.setDownloads", {Json::array(), nullptr});
    h.call("tirvo.setDownloads", {Json::array({dl(1, "a", 1, 2, "done")}), nullptr});
    click("#dl-btn");
    h.call("tirvo.setDownloads", {Json::array(), nullptr});
    ASSERT_FALSE(h.sent("menuUpdate").empty());
    const std::string empty = h.sent("menuUpdate").back()["html"];
    // The selector * matches every element, so a leftover separator or footer item would show up
    // in the list.
    EXPECT_EQ(parts(empty, "*", "e.className + ':' + e.textContent"),
              Json({"label:Downloads", "label:Keine Downloads"}));
}

// Hostile texts from the state through every menu, shown by the real menu page: nothing may run
// and each text comes out as the same text.
TEST(MenusHostile, StateTextStaysTextInTheMenuPage) {
    // No fixture here, as each round needs both pages: the main page to build the markup and the
    // menu page to show it.
    PageHost& h = PageHost::get();
    // Each text tries another way out of its place: as an element, out of a double-quoted and a
    // single-quoted attribute, and through closing tags. The last must come through without being
    // escaped twice or decoded, and holds U+2028, a line separator, inside script strings.
    const std::string hostile[] = {
        "<img src=x onerror=\"window.__pwned=1\">",
        "\"><svg onload=window.__pwned=2>",
        "' onmouseover='window.__pwned=3' x='",
        "</div></button><script>window.__pwned=4</script>",
        "Tom & Jerry &amp; &lt;b&gt; \u2028 </span>",
    };
    for (const std::string& s : hostile) {
        SCOPED_TRACE(s);
        Json state = sample_state();
        state["workspaces"][1]["name"] = s;
        state["workspaces"][1]["icon"] = s;
        // A link and a folder, so that the text goes through both kinds of entry.
        state["bookmarks"][2]["children"] = Json::array(
            {Json{{"id", 204}, {"title", s}, {"url", "https://r.example/?" + s}, {"children", Json::array()}},
             Json{{"id", 208}, {"title", s}, {"url", nullptr}, {"children", Json::array()}}});
        state["extensions"][0]["name"] = s;
        state["extensions"][0]["id"] = s;
        state["extensions"][0]["icon"] = s;
        state["settings"]["pinned_extensions"] = {s};
        // The second download has no name and falls back to its address, which is the same text.
        // Both rows are therefore expected to show it.
        state["downloads"] = Json::array({Json{{"id", 1}, {"name", s}, {"path", s}, {"url", s},
                                               {"received", 1}, {"total", 2}, {"state", "progress"}},
                                          Json{{"id", 2}, {"name", ""}, {"path", s}, {"url", s},
                                               {"received", 1}, {"total", 2}, {"state", "done"}}});
        h.open("index.html");
        h.call("tirvo.setState", {state});
        // Every menu's markup, as the browser would hand it to the menu page.
        struct Opened {
            // A script that opens one menu. The selectors and texts are used only later, on the
            // menu page; the index in this list also picks the attribute check made there.
            const char* opener;
            const char* selector;  // the elements that carry the text
            std::vector<std::string> texts;
        };
        const Opened menus[] = {
            {"document.querySelector('.tab').dispatchEvent(new MouseEvent('contextmenu', {bubbles: true}))",
             "[data-move] span:last-child", {s}},
            {"document.querySelector('#bmbar .bm[data-i=\"2\"]').click()", ".item span", {s, s}},
            {"document.getElementById('menu-ext').click()", ".item[data-ext] span", {s, "Notizen"}},
            {"document.getElementById('dl-btn').click()", ".dl-name", {s, s}},
        };
        // All four menus are collected first, because opening menu.html replaces the page that
        // builds them.
        std::vector<std::string> htmls;
        for (const Opened& m : menus) {
            h.clear_messages();
            h.eval(std::string(m.opener) + "; null");
            const auto shows = h.sent("menuShow");
            // Exactly one menuShow, so that index 0 below is the markup of this menu.
            ASSERT_EQ(shows.size(), 1u) << m.opener;
            htmls.push_back(shows[0]["html"]);
            // Tells the page that its menu is gone, so the next one opens from a clean start.
            h.call("tirvo.menuClosed");
        }
        h.open("menu.html");
        // The newly opened page has its own window, so the marker has to be set before any markup
        // is shown.
        h.eval("window.__pwned = 0; null");
        for (size_t i = 0; i < std::size(menus); ++i) {
            SCOPED_TRACE(menus[i].opener);
            h.eval("menu.show(" + js_string(htmls[i]) + ", null, 0, 0); null");
            // textContent returns the text after parsing. It equals the original only if escaping
            // was done exactly once.
            EXPECT_EQ(h.eval("[...document.querySelectorAll(" + js_string(menus[i].selector) +
                             ")].map(e => e.textContent)"),
                      Json(menus[i].texts));
            // The attributes carry the text unchanged too.
            if (i == 0) {
                EXPECT_EQ(h.eval("document.querySelector('[data-move] .emoji').textContent"), s);
            } else if (i == 1) {
                EXPECT_EQ(h.eval("document.querySelector('[data-url]').dataset.url"),
                          "https://r.example/?" + s);
            } else if (i == 2) {
                EXPECT_EQ(h.eval("[document.querySelector('[data-ext]').dataset.ext, "
                                 "document.querySelector('[data-pin]').dataset.pin]"),
                          Json({s, s}));
            } else {
                EXPECT_EQ(h.eval("document.querySelector('.dl-name').title"), s);
            }
            // Fires handlers that wait for the pointer, such as the onmouseover in the third text,
            // on every element in the box.
            h.eval("document.querySelectorAll('#popover *').forEach(e => e.dispatchEvent(new "
                   "MouseEvent('mouseover', {bubbles: true}))); null");
        }
        h.spin_for(std::chrono::milliseconds(100));
        EXPECT_EQ(h.eval("window.__pwned"), 0);
        // Looks for the elements the texts would have created had they been read as markup, even
        // if none of them ran a script.
        EXPECT_EQ(h.eval("document.querySelectorAll('#popover script, img[src=\"x\"], svg[onload]').length"), 0);
    }
}

}  // namespace
}  // namespace tirvo::test::pages
