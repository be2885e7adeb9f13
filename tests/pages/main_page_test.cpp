// The main UI page in the engine: its bridge in both directions, the rendering rules and the
// shortcuts, with every message the page posts recorded.

#include "main/page_constants.h"
#include "main/tabs.h"
#include "main/ui_state.h"
#include "pages/page_host.h"
#include "support/shell_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <cmath>
#include <cstdlib>
#include <fstream>

namespace tirvo::test::pages {
namespace {

// Drives index.html in the page engine and checks it from both sides. Tests push state through the
// page's tirvo functions, act on it with key presses or DOM events, and then compare values
// evaluated in the document with the commands the page posted. The host, its page and its message
// record are shared through a single PageHost, so the page is opened anew for each test and
// messages are cleared before the step under test. What the page posts after a frame or a timer is
// waited for with spin_until, while direct answers are read at once. One test takes its pushes
// from a running shell instead of from sample data.
class MainPage : public ::testing::Test {
  protected:
    void SetUp() override { h.open("index.html"); }

    // The record is cleared after the push, so that what a test reads later was caused by its own
    // actions. A test that wants the messages of the push itself has to call tirvo.setState
    // directly, as the bookmarks bar check does with its rectangle.
    void set_state(const Json& state) {
        h.call("tirvo.setState", {state});
        h.clear_messages();
    }
    // The user presses a key with the focus on the element (on no element: the document); tells
    // whether the page suppressed its default action.
    bool press(const std::string& code, bool ctrl, bool shift = false,
               const std::string& target = "document") {
        // The target is a JavaScript expression, not a selector: "addr" reaches the input through
        // its id as a global name. The default value "document" is a special case that blurs the
        // active element instead of focusing anything.
        return h.press_key(
            code, ctrl, shift,
            target == "document" ? "document.activeElement.blur()" : target + ".focus()");
    }
    std::string text(const std::string& selector) {
        const Json r = h.eval("(document.querySelector(" + js_string(selector) +
                              ") || {}).textContent ?? null");
        return r.is_string() ? r.get<std::string>() : "<none>";
    }
    // The init argument is the source of a JavaScript object merged over the defaults, for example
    // "{ctrlKey: true}". The closing null drops the boolean that dispatchEvent returns.
    void click(const std::string& selector, const std::string& init = "{}") {
        h.eval("document.querySelector(" + js_string(selector) +
               ").dispatchEvent(new MouseEvent('click', Object.assign({bubbles: true, "
               "cancelable: true}, " +
               init + "))); null");
    }
    // The event type and button together say what the user did: auxclick with button 1 is a middle
    // click, mousedown with button 0 a left press and with button 2 a right press.
    void mouse(const std::string& type, const std::string& selector, int button) {
        h.eval("document.querySelector(" + js_string(selector) + ").dispatchEvent(new MouseEvent(" +
               js_string(type) + ", {bubbles: true, cancelable: true, button: " +
               std::to_string(button) + ", detail: 1, clientX: 300, clientY: 20})); null");
    }

    // The same host serves all tests of the process, so whatever a test changes outside the page,
    // such as the served constants, has to be put back by that test.
    PageHost& h = PageHost::get();
};

TEST_F(MainPage, AnnouncesItselfWithReadyThenTheStartRectangle) {
    // The two indexed reads below need both messages, so a shorter record ends the test here.
    ASSERT_GE(h.messages().size(), 2u);
    EXPECT_EQ(h.messages()[0], Json({{"cmd", "ready"}}));
    // The browser places the first tab view at (64, 118, width − 72, height − 126) before the
    // page has drawn anything; the page's first rectangle must agree with it.
    EXPECT_EQ(h.messages()[1],
              Json({{"cmd", "rect"}, {"x", 64}, {"y", 118}, {"w", 1128}, {"h", 634}}));
    EXPECT_EQ(h.eval("document.title"), "Tirvo Browser");
}

TEST_F(MainPage, ShortcutsBeforeTheFirstStateOnlyOpenATab) {
    h.clear_messages();  // ready and rect
    // Closing and selecting need a tab id, and none is known before the first state. The key still
    // counts as handled: the default action is suppressed although nothing is posted.
    EXPECT_TRUE(press("KeyW", true));
    EXPECT_TRUE(press("Digit1", true));
    // The streamed text is evaluated on failure alone, so reading index 0 does no harm when the
    // record is empty as expected. The same pattern is used throughout these tests.
    EXPECT_TRUE(h.messages().empty()) << h.messages()[0].dump();
    EXPECT_TRUE(press("KeyT", true));
    ASSERT_EQ(h.messages().size(), 1u);
    EXPECT_EQ(h.messages()[0], Json({{"cmd", "newTab"}}));
}

TEST_F(MainPage, ShortcutTable) {
    set_state(sample_state());
    // The key field serves the trace text; what is pressed is the code with its modifiers. The
    // prevented field is checked apart from the command, because a key can be swallowed without a
    // command, or reported while it keeps its default action.
    struct Case {
        const char* key;
        const char* code;
        bool ctrl, shift;
        const char* sent;  // JSON of the one command, or "" for none
        bool prevented;
    };
    // The expected ids come from the sample state: 11 is the active first tab and 12 the second.
    // Tab shortcuts send an id, while workspace shortcuts send a zero-based index, so Ctrl+Shift+2
    // gives idx 1.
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
        // Other shortcuts may be an extension's: reported, and the key keeps its own action
        // (select-all stays the page's).
        {"a", "KeyA", true, false, R"({"cmd":"extKey","k":"Ctrl+A"})", false},
        {"Y", "KeyY", true, true, R"({"cmd":"extKey","k":"Ctrl+Shift+Y"})", false},
        {"ArrowLeft", "ArrowLeft", true, false, R"({"cmd":"extKey","k":"Ctrl+Left"})", false},
        {"F5", "F5", true, false, "", false},  // no key an extension can name
        {"t", "KeyT", false, false, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + (c.ctrl ? " ctrl" : "") + (c.shift ? " shift" : ""));
        // Without this, the command of the row before would still be in the record and the count
        // of one would fail.
        h.clear_messages();
        EXPECT_EQ(press(c.code, c.ctrl, c.shift), c.prevented);
        if (*c.sent) {
            ASSERT_EQ(h.messages().size(), 1u);
            EXPECT_EQ(h.messages()[0], Json::parse(c.sent));
        } else {
            // A row with an empty sent string must post nothing at all, not merely something else.
            EXPECT_TRUE(h.messages().empty()) << h.messages()[0].dump();
        }
    }
    // With the focus in the address input too.
    h.clear_messages();
    // False means that the default action was not suppressed, so an extension shortcut is reported
    // from the input just as from the document.
    EXPECT_FALSE(press("KeyY", true, true, "addr"));
    ASSERT_EQ(h.messages().size(), 1u);
    EXPECT_EQ(h.messages()[0], Json::parse(R"({"cmd":"extKey","k":"Ctrl+Shift+Y"})"));
    // Ctrl+L focuses the address input and selects its text.
    EXPECT_TRUE(press("KeyL", true));
    EXPECT_EQ(h.eval("document.activeElement.id"), "addr");
    // The document's selection is tried first and the input's own selection range second, so the
    // check holds whether or not the engine reports text selected in an input through
    // getSelection.
    EXPECT_EQ(h.eval("getSelection().toString() || addr.value.substring(addr.selectionStart, "
                     "addr.selectionEnd)"),
              "https://de.wikipedia.org/");
}

TEST_F(MainPage, KeyEventsThatThePageMadeItselfDoNothing) {
    set_state(sample_state());
    // These include keys that do send a command when press delivers them: the shortcut table has
    // Ctrl+W as closeTab and F5 as reload. The difference here is that script creates the events,
    // which leaves them untrusted.
    for (const char* init :
         {"{key: 'w', code: 'KeyW', ctrlKey: true}", "{key: 't', code: 'KeyT', ctrlKey: true}",
          "{key: 'F5', code: 'F5'}", "{key: 'x', code: 'KeyX'}"}) {
        SCOPED_TRACE(init);
        for (const char* target : {"document", "addr"}) {
            const Json kept = h.eval(std::string(target) +
                                     ".dispatchEvent(new KeyboardEvent('keydown', Object.assign(" +
                                     init + ", {bubbles: true, cancelable: true})))");
            // dispatchEvent returns false once a listener calls preventDefault, so true shows that
            // the page left the event alone.
            EXPECT_EQ(kept, true);
        }
        EXPECT_TRUE(h.messages().empty()) << h.messages()[0].dump();
    }
}

TEST_F(MainPage, AddressInputKeepsTypedTextWhileFocusedAndSubmitsItRaw) {
    set_state(sample_state());
    // The page must really hold the keyboard focus. An input that is merely the active element of
    // an unfocused page shows the pushed address instead, as the next test checks.
    ASSERT_TRUE(h.focus_page());
    h.eval("addr.focus(); addr.value = '  was ich tippe '; null");
    Json tabstate = sample_state()["tabstate"];
    // The title changes along with the address so that the check of the tab text proves the push
    // was taken. Otherwise an ignored push would look the same as kept text.
    tabstate["tabs"][0]["title"] = "Neuer Titel";
    tabstate["address"] = "https://de.wikipedia.org/wiki/Neu";
    h.call("tirvo.setTabs", {tabstate});
    EXPECT_EQ(h.eval("addr.value"), "  was ich tippe ");
    EXPECT_EQ(text(".tab.active .title"), "Neuer Titel");

    // requestSubmit fires the submit event that the page listens to; a plain submit() would skip
    // it.
    h.eval("document.getElementById('addr-form').requestSubmit(); null");
    ASSERT_EQ(h.sent("navigate").size(), 1u);
    // The blanks at both ends must still be there: the page passes the text on as typed and leaves
    // its interpretation to the browser.
    EXPECT_EQ(h.sent("navigate")[0]["url"], "  was ich tippe ");
    EXPECT_NE(h.eval("document.activeElement.id"), "addr");

    // Without the focus the next push shows the address; Escape puts it back after typing.
    h.call("tirvo.setTabs", {tabstate});
    // This is the same push as before. What differs is that submitting took the focus away from
    // the input.
    EXPECT_EQ(h.eval("addr.value"), "https://de.wikipedia.org/wiki/Neu");
    h.eval("addr.focus(); addr.value = 'x'; null");
    press("Escape", false, false, "addr");
    // Escape restores the address of the last push, not the one of the first state, and also gives
    // up the focus.
    EXPECT_EQ(h.eval("addr.value"), "https://de.wikipedia.org/wiki/Neu");
    EXPECT_NE(h.eval("document.activeElement.id"), "addr");
}

// Once the keyboard focus has gone to a tab's view, the document still names the input as its
// active element; the input must show the address all the same, at once and with every push.
TEST_F(MainPage, AddressInputShowsTheAddressOnceATabViewHasTheFocus) {
    set_state(sample_state());
    ASSERT_TRUE(h.focus_page());
    h.eval("addr.focus(); addr.value = 'halb getippt'; null");
    // Moves the keyboard focus to another view without any blur inside the document, which is the
    // situation in which activeElement alone would mislead the page.
    ASSERT_TRUE(h.focus_other_view());
    EXPECT_EQ(h.eval("document.activeElement.id"), "addr");
    // No push has come since the focus left, so the half-typed text was replaced by the loss of
    // focus itself.
    EXPECT_EQ(h.eval("addr.value"), "https://de.wikipedia.org/");

    // Ctrl+T, typing into the new-tab page and Enter: the push after the load shows the address.
    Json tabstate = sample_state()["tabstate"];
    // Each push in this test carries an address of its own, so a value left over from an earlier
    // step cannot pass for the new one.
    tabstate["address"] = "https://neu.example/";
    h.call("tirvo.setTabs", {tabstate});
    EXPECT_EQ(h.eval("addr.value"), "https://neu.example/");
    Json state = sample_state();
    // A full state push takes another entry point than setTabs, and the input has to follow both.
    state["tabstate"]["address"] = "https://dritte.example/";
    h.call("tirvo.setState", {state});
    EXPECT_EQ(h.eval("addr.value"), "https://dritte.example/");

    // Back in the chrome, the input is the user's again.
    ASSERT_TRUE(h.focus_page());
    h.eval("addr.focus(); addr.value = 'neu getippt'; null");
    h.call("tirvo.setTabs", {tabstate});
    // With the focus back in the page, the push must again leave the typed text alone, although a
    // moment ago the same call replaced it.
    EXPECT_EQ(h.eval("addr.value"), "neu getippt");
    h.eval("addr.blur(); null");
}

TEST_F(MainPage, LockOnlyForHttpsAddresses) {
    Json state = sample_state();
    // The scheme is compared as written: the upper-case HTTPS row expects no lock. The empty
    // address, which a tab without a page has, shows the search symbol.
    const std::pair<const char*, bool> cases[] = {
        {"https://x", true}, {"http://x", false}, {"", false}, {"HTTPS://x", false}};
    for (const auto& [address, secure] : cases) {
        SCOPED_TRACE(address);
        state["tabstate"]["address"] = address;
        set_state(state);
        EXPECT_EQ(h.eval("document.getElementById('addr-lock').classList.contains('secure')"),
                  secure);
        EXPECT_EQ(h.eval("document.getElementById('addr-lock').dataset.icon"),
                  secure ? "lock" : "search");
        EXPECT_EQ(h.eval("getComputedStyle(document.getElementById('addr-lock')).color"),
                  secure ? "rgb(111, 211, 138)" : "rgb(169, 169, 184)");
    }
}

TEST_F(MainPage, TabsShowSpinnerFaviconLogoOrGlobe) {
    Json state = sample_state();
    // A fourth tab with a file address, so that one tab has a scheme without a website to ask for
    // a favicon.
    state["tabstate"]["tabs"].push_back({{"id", 14},
                                         {"title", "Datei"},
                                         {"url", "file:///tmp/a.txt"},
                                         {"loading", false},
                                         {"active", false}});
    // Favicons of unreachable sites fail at once here; the failures show which were asked for.
    h.eval(
        "window.__failed = []; document.addEventListener('error', e => e.target.closest('#tabs') "
        "&& __failed.push(e.target.getAttribute('src')), true); null");
    // The listener has to be in place before this push, since the push creates the images. It
    // listens in the capture phase because error events of images do not bubble up to the
    // document.
    set_state(state);
    EXPECT_EQ(h.eval("document.querySelectorAll('#tabs .tab').length"), 4);
    // The failure arrives asynchronously, so the test waits for it before it looks at what
    // replaced the image.
    EXPECT_TRUE(h.spin_until([&] { return h.eval("__failed.length") == 1; }));
    // The list names the one favicon that was requested. The tab with the logo, the loading tab
    // and the file tab must not have asked for any.
    EXPECT_EQ(h.eval("__failed"), Json({"https://de.wikipedia.org/favicon.ico"}));
    // The first tab had an image until its load failed; the symbol here is what it falls back to.
    EXPECT_EQ(h.eval("!!document.querySelector('.tab[data-i=\"0\"] .fav svg.ic')"), true);
    EXPECT_EQ(h.eval("document.querySelector('.tab[data-i=\"1\"] .fav img').getAttribute('src')"),
              "icon.svg");
    EXPECT_EQ(h.eval("!!document.querySelector('.tab[data-i=\"2\"] .fav .spin')"), true);
    EXPECT_EQ(h.eval("!!document.querySelector('.tab[data-i=\"3\"] .fav svg.ic')"), true);
    EXPECT_EQ(h.eval("document.querySelector('.tab[data-i=\"0\"]').classList.contains('active')"),
              true);

    click(".tab[data-i=\"1\"] .title");
    click(".tab[data-i=\"2\"] .x");
    mouse("auxclick", ".tab[data-i=\"0\"]", 1);
    // Three actions give exactly three commands: the click on the × closes its tab without also
    // selecting it. The data-i attribute is the position in the strip, while the commands carry
    // the tab ids 12, 13 and 11.
    ASSERT_EQ(h.messages().size(), 3u);
    EXPECT_EQ(h.messages()[0], Json({{"cmd", "selectTab"}, {"id", 12}}));
    EXPECT_EQ(h.messages()[1], Json({{"cmd", "closeTab"}, {"id", 13}}));
    EXPECT_EQ(h.messages()[2], Json({{"cmd", "closeTab"}, {"id", 11}}));
}

// A tab strip of n tabs with titles long enough to fill a tab; the tab at `active` is active.
Json many_tabs(int n, int active) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i) {
        // The id is always 1000 more than the position, so tab 57 in the strip must show up as id
        // 1057 in a command. An active value outside 0 to n − 1 would leave no tab active.
        list.push_back({{"id", 1000 + i},
                        {"title", "Seite Nummer " + std::to_string(i) + " mit langem Titel"},
                        {"url", "tirvo://app/nirgends/" + std::to_string(i)},
                        {"loading", false},
                        {"active", i == active}});
    }
    return Json{{"tabs", list}, {"address", ""}, {"bookmarked", false}};
}

// Geometry of the strip as the user sees it: tabs keep a readable width, the new-tab and window
// buttons are never covered, the active tab is in sight and a drawn × closes its own tab.
TEST_F(MainPage, ManyTabsScrollInsteadOfShrinkingAway) {
    set_state(sample_state());
    // Measures the laid-out page. A tab counts as in sight when both its edges lie within the
    // strip, give or take half a pixel for fractional layout, so a tab cut off at either end is
    // left out of the minimum width.
    const std::string geometry = R"JS((() => {
      const r = (el) => el.getBoundingClientRect();
      const strip = r(document.getElementById('tabs'));
      const inSight = [...document.querySelectorAll('#tabs .tab')].filter((t) => {
        const b = r(t);
        return b.left >= strip.left - 0.5 && b.right <= strip.right + 0.5;
      });
      const active = document.querySelector('#tabs .tab.active');
      const a = active ? r(active) : null;
      const title = inSight.length ? inSight[0].querySelector('.title').getBoundingClientRect().width : 0;
      return {
        stripRight: strip.right, newtabLeft: r(document.getElementById('newtab')).left,
        newtabRight: r(document.getElementById('newtab')).right,
        winLeft: r(document.getElementById('winctl')).left, winRight: r(document.getElementById('winctl')).right,
        inSight: inSight.length, inDom: document.querySelectorAll('#tabs .tab').length,
        minWidth: Math.min(...inSight.map((t) => r(t).width)), title,
        activeInSight: !!a && a.left >= strip.left - 0.5 && a.right <= strip.right + 0.5,
        scrollable: document.getElementById('tabs').scrollWidth > document.getElementById('tabs').clientWidth,
      };
    })())JS";
    struct Case {
        int n, active;
        bool scrolls;
    };
    // Four tabs fit into the window and thirteen no longer do. The rows with 60 tabs put the
    // active one at the end and in the middle, so that scrolling it into sight is needed in both
    // places, and 5000 shows that the work does not grow with the strip.
    const Case cases[] = {
        {4, 0, false}, {13, 12, true}, {60, 59, true}, {60, 30, true}, {5000, 4321, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + " tabs, active " + std::to_string(c.active));
        h.call("tirvo.setTabs", {many_tabs(c.n, c.active)});
        const Json g = h.eval(geometry);
        EXPECT_LE(g["stripRight"].get<double>(), g["newtabLeft"].get<double>());
        EXPECT_LE(g["newtabRight"].get<double>(), g["winLeft"].get<double>());
        // The window is 1200 pixels wide; the extra half allows for rounding in the layout.
        EXPECT_LE(g["winRight"].get<double>(), 1200.5);
        // For four tabs this must be false, which shows that the strip does not scroll while there
        // is still room.
        EXPECT_EQ(g["scrollable"], c.scrolls);
        EXPECT_EQ(g["activeInSight"], true);
        EXPECT_GE(g["minWidth"].get<double>(), 130);
        EXPECT_GE(g["title"].get<double>(), 55);  // about eight letters
        // Only the tabs near the visible part are in the document.
        EXPECT_LE(g["inDom"].get<int>(), g["inSight"].get<int>() + 10) << g.dump();
    }

    // Every × in sight closes its own tab, found where it is drawn.
    h.call("tirvo.setTabs", {many_tabs(60, 59)});
    // Gives one entry for each × whose centre lies in the strip: the tab's position, whether the
    // topmost element at that point belongs to a ×, and the position of the tab found there.
    // elementFromPoint sees what a real pointer would hit, so a button covering the × shows up as
    // a miss.
    const Json hits = h.eval(R"JS((() => {
      const strip = document.getElementById('tabs').getBoundingClientRect();
      const out = [];
      for (const t of document.querySelectorAll('#tabs .tab')) {
        const x = t.querySelector('.x').getBoundingClientRect();
        const cx = x.left + x.width / 2, cy = x.top + x.height / 2;
        if (cx < strip.left || cx > strip.right) continue;
        const hit = document.elementFromPoint(cx, cy);
        const tab = hit && hit.closest('.tab');
        out.push([Number(t.dataset.i), !!(hit && hit.closest('.x')), tab ? Number(tab.dataset.i) : -1]);
      }
      return out;
    })())JS");
    // The loop below would pass on an empty list, so a minimum number of hits is required first.
    ASSERT_GE(hits.size(), 5u) << hits.dump();
    for (const Json& hit : hits) {
        EXPECT_EQ(hit[1], true) << hit.dump();
        // Comparing positions catches a × that is drawn over a neighbouring tab and would close
        // the wrong one.
        EXPECT_EQ(hit[2], hit[0]) << hit.dump();
    }
    h.clear_messages();
    // The active tab is number 59 at the end of the strip, so number 57 is in sight near it. The
    // click goes to whatever element lies at the centre of its ×, not straight to the button.
    h.eval(R"JS((() => {
      const t = [...document.querySelectorAll('#tabs .tab')].find((e) => e.dataset.i === '57');
      const x = t.querySelector('.x').getBoundingClientRect();
      document.elementFromPoint(x.left + x.width / 2, x.top + x.height / 2)
        .dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true}));
      return null;
    })())JS");
    // Compares the whole list, so a second closeTab from the same click would fail too.
    EXPECT_EQ(h.sent("closeTab"), std::vector<Json>{Json({{"cmd", "closeTab"}, {"id", 1057}})});

    // The wheel turns the strip; the tabs that come into sight are drawn.
    const Json before = h.eval("document.getElementById('tabs').scrollLeft");
    // A vertical wheel movement has to become a horizontal one: a negative deltaY of 600 moves the
    // strip to the left, by at least 500 pixels as checked below.
    h.eval(
        "document.getElementById('tabs').dispatchEvent(new WheelEvent('wheel', {deltaY: -600, "
        "bubbles: true, cancelable: true})); null");
    h.spin_for(std::chrono::milliseconds(50));
    EXPECT_LT(h.eval("document.getElementById('tabs').scrollLeft").get<double>(),
              before.get<double>() - 500);
    // Probes the middle of the strip after the jump. Since tabs out of sight are not kept in the
    // document, an empty spot here would mean that scrolling did not draw the new ones.
    EXPECT_EQ(h.eval("(() => { const s = document.getElementById('tabs').getBoundingClientRect();"
                     " const e = document.elementFromPoint(s.left + s.width / 2, s.top + 25); "
                     "return !!(e && e.closest('.tab')); })()"),
              true);
    // A title change leaves the user's scrolling alone; a new active tab is brought into sight.
    const Json scrolled = h.eval("document.getElementById('tabs').scrollLeft");
    Json retitled = many_tabs(60, 59);
    // The active tab stays number 59, which is now partly or wholly scrolled away. A page that
    // brought the active tab into sight on each push would undo the user's scrolling.
    retitled["tabs"][59]["title"] = "Anderer Titel";
    h.call("tirvo.setTabs", {retitled});
    EXPECT_EQ(h.eval("document.getElementById('tabs').scrollLeft"), scrolled);
    // Now the active tab really changes, from 59 to 2, and the strip has to follow it to the other
    // end.
    h.call("tirvo.setTabs", {many_tabs(60, 2)});
    EXPECT_EQ(
        h.eval("(() => { const s = document.getElementById('tabs').getBoundingClientRect();"
               " const a = document.querySelector('#tabs .tab.active').getBoundingClientRect();"
               " return a.left >= s.left - 0.5 && a.right <= s.right + 0.5; })()"),
        true);
}

// In the smallest window every × in sight is clickable where it is drawn (none lies under the
// new-tab button or the window buttons), the active tab's above all, and the strip ends left
// of the new-tab button: whether the page starts that small or the window shrinks to it.
TEST_F(MainPage, EveryCloseButtonIsClickableInTheSmallestWindow) {
    // A view over part of the window can change its size as the window does.
    h.open_sized("index.html", 1200, 759);
    set_state(sample_state());
    // A hit counts as the tab's own when the topmost element at the centre of the × belongs to a ×
    // of that same tab. The active entry stays null when the active tab's × is outside the strip,
    // so that case fails the check for true as well.
    const std::string probe = R"JS((() => {
      const r = (el) => el.getBoundingClientRect();
      const strip = r(document.getElementById('tabs'));
      const out = {stripRight: strip.right, newtabLeft: r(document.getElementById('newtab')).left,
                   newtabRight: r(document.getElementById('newtab')).right,
                   winLeft: r(document.getElementById('winctl')).left, hits: [], active: null};
      for (const t of document.querySelectorAll('#tabs .tab')) {
        const x = r(t.querySelector('.x'));
        const cx = x.left + x.width / 2, cy = x.top + x.height / 2;
        if (cx < strip.left || cx > strip.right) continue;
        const hit = document.elementFromPoint(cx, cy);
        const own = !!(hit && hit.closest('.x') && hit.closest('.tab') === t);
        out.hits.push([Number(t.dataset.i), own]);
        if (t.classList.contains('active')) out.active = own;
      }
      return out;
    })())JS";
    // Pairs of tab count and active position, from a strip that has a single tab up to one that
    // must scroll, with the active tab at the start, in the middle and at the end.
    const std::pair<int, int> cases[] = {{1, 0}, {2, 1}, {3, 2}, {4, 0}, {8, 7}, {60, 59}, {60, 20}};
    auto width_is = [&](int w) {
        return h.spin_until([&] { return h.eval("window.innerWidth") == w; });
    };
    // The first round lays the tabs out at the small size. The second lays them out at 1200 pixels
    // and shrinks afterwards, so the page has to correct an existing layout on its own, without a
    // push.
    for (const bool shrinks : {false, true}) {
    for (const auto& [n, active] : cases) {
        SCOPED_TRACE(std::to_string(n) + " tabs, active " + std::to_string(active) +
                     (shrinks ? ", window shrunk" : ", started small"));
        if (shrinks) {
            h.view().set_bounds({0, 0, 1200, 759});
            // The wide size must have reached the page before the tabs are pushed; otherwise they
            // might already be laid out for the small one and the shrinking would test nothing.
            ASSERT_TRUE(width_is(1200));
            h.call("tirvo.setTabs", {many_tabs(n, active)});
            h.view().set_bounds({0, 0, 640, 420});
        } else {
            h.view().set_bounds({0, 0, 640, 420});
            ASSERT_TRUE(width_is(640));
            h.call("tirvo.setTabs", {many_tabs(n, active)});
        }
        ASSERT_TRUE(width_is(640));
        // The page lays the strip out again on its resize event, which comes with a frame.
        ASSERT_TRUE(h.spin_until([&] {
            // innerWidth can change before the layout has followed. The right edge of the window
            // buttons at 640 shows that the new width has been applied to the elements.
            return h.eval("document.getElementById('winctl').getBoundingClientRect().right") ==
                   640;
        }));
        h.spin_for(50ms);
        const Json g = h.eval(probe);
        EXPECT_LE(g["stripRight"].get<double>(), g["newtabLeft"].get<double>() + 0.5) << g.dump();
        EXPECT_LE(g["newtabRight"].get<double>(), g["winLeft"].get<double>() + 0.5) << g.dump();
        // Null, for an active × that is out of sight, fails here just like false for a covered
        // one.
        EXPECT_EQ(g["active"], true) << g.dump();
        for (const Json& hit : g["hits"]) EXPECT_EQ(hit[1], true) << g.dump();
    }
    }
    h.open("index.html");
}

// The shell's pushes, run in the real page: after every kind of change the page's tab strip is
// the shell's whole tab state, though a change of one tab sent only that tab.
TEST_F(MainPage, TabPatchesFromTheShellKeepThePagesStripWhole) {
    test::ShellFixture f;
    AppState s = default_app_state();
    // The default tabs are removed so that position i holds the tab named "Tab i" and the indices
    // in the cases below are known.
    s.workspaces[0].tabs.clear();
    for (int i = 0; i < 300; ++i) {
        s.workspaces[0].tabs.push_back(
            {"https://t" + std::to_string(i) + ".test/", "Tab " + std::to_string(i)});
    }
    s.workspaces[0].active_tab = 150;
    // The other workspace needs a tab of its own, since the cases move a tab there and switch to
    // it and back.
    s.workspaces[1].tabs = {{"https://other.test/", "Anderswo"}};
    f.save(s);
    App& app = f.start();
    size_t largest_patch = 0;
    // Takes the scripts the shell has queued and runs them in the page in their order. Along the
    // way it keeps the length of the longest tab patch, which is how the test tells a small push
    // from a whole strip.
    auto deliver = [&] {
        for (const std::string& script : f.take_ui_scripts()) {
            if (script.rfind("tirvo.patchTabs(", 0) == 0) {
                // A script can hold a patch followed by a state push. The length then counts up to
                // the semicolon before tirvo.setState, so that the other state does not weigh on
                // the measure.
                largest_patch = std::max(largest_patch, script.find(";tirvo.setState(") == std::string::npos
                                                            ? script.size()
                                                            : script.find(";tirvo.setState("));
            }
            // An error in one script is swallowed so that the rest still run; if it left the page
            // behind, the comparison with the shell's state would show it.
            h.eval("try { " + script + " } catch (e) {} null");
        }
    };
    // The shell answers ready with its first state. Later patches build on it, so it has to be
    // delivered before the first case.
    f.command(R"({"cmd":"ready"})");
    deliver();
    // Looks the id up when it is called, in the workspace active at that moment, because earlier
    // cases shift the positions. A position past the end throws instead of giving a wrong id.
    auto id = [&](size_t i) { return app.workspaces[app.active_workspace].tabs.at(i).id; };
    struct Case {
        const char* what;
        std::function<void()> change;
        bool one_tab;  // only a tab or two changed: the push is small
    };
    // The cases run in this order on one shell and each starts from the state the one before has
    // left. Changing a row or moving it therefore changes what the later ones test. The first ones
    // edit the tab fields directly and need push_tabs; the others go through the shell's own
    // functions.
    const Case cases[] = {
        {"a title", [&] { app.workspaces[0].tabs[7].title = "Neuer Titel \"<b>\""; push_tabs(app); }, true},
        {"a load", [&] { app.workspaces[0].tabs[8].loading = true; push_tabs(app); }, true},
        {"a new tab", [&] { new_tab(app, "https://neu.test/", true); }, true},
        {"another tab selected", [&] { select_tab(app, id(3)); }, true},
        {"a tab before the active one closed", [&] { close_tab(app, id(1)); }, true},
        {"the active tab closed", [&] { close_tab(app, id(app.workspaces[0].active)); }, true},
        {"the last tab selected", [&] { select_tab(app, id(app.workspaces[0].tabs.size() - 1)); }, true},
        {"a navigation", [&] { navigate_active_tab(app, "shop.test"); }, true},
        {"a tab moved away", [&] { move_tab(app, id(0), 1); }, true},
        {"the other workspace", [&] { select_workspace(app, 1); }, false},
        {"and back", [&] { select_workspace(app, 0); }, false},
        {"many titles at once",
         [&] {
             // Many tabs change in a single push here, so the limit on the size of a patch does
             // not apply.
             for (size_t i = 0; i < 200; ++i) app.workspaces[0].tabs[i].title = "Alle " + std::to_string(i);
             push_tabs(app);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset for each case, which also drops the size of anything sent with the first state.
        largest_patch = 0;
        c.change();
        deliver();
        // The expected value is the shell's full tab state, built afresh, so the page's patched
        // copy is compared with the whole and not with the patch that was sent.
        const Json want = tabstate_json(app);
        EXPECT_EQ(h.eval("tabs()"), want["tabs"]);
        EXPECT_EQ(h.eval("S.tabstate.address"), want["address"]);
        EXPECT_EQ(h.eval("S.tabstate.bookmarked"), want["bookmarked"]);
        if (c.one_tab) {
            // Zero would mean that no script began with tirvo.patchTabs, for instance because the
            // whole strip was sent in another way.
            EXPECT_GT(largest_patch, 0u);  // it came as a patch
            // With about 300 tabs in the strip, a push of under 1000 characters cannot have
            // carried them all.
            EXPECT_LT(largest_patch, 1000u);
        }
        // The strip shows the active tab.
        EXPECT_EQ(h.eval("!!document.querySelector('#tabs .tab.active')"), true);
    }
}

// A title of thousands of characters gives a tooltip of a readable length.
TEST_F(MainPage, TooltipsOfLongTextsAreCut) {
    Json state = sample_state();
    const std::string longest(5000, 'x');
    state["tabstate"]["tabs"][0]["title"] = longest;
    state["bookmarks"][1]["url"] = "https://example.org/" + longest;
    // The leading Ä takes two bytes in UTF-8, so a limit counted in bytes would give this tooltip
    // another length than the two others.
    state["workspaces"][1]["name"] = "Ä" + longest;
    set_state(state);
    // Spreading the string counts code points rather than UTF-16 units.
    const Json tips = h.eval(
        "[document.querySelector('.tab[data-i=\"0\"]').title,"
        " document.querySelector('#bmbar .bm[data-i=\"1\"]').title,"
        " document.querySelector('#workspaces .ws[data-idx=\"1\"]').title].map(t => "
        "[...t].length)");
    // 200 characters of the text and the ellipsis make 201.
    EXPECT_EQ(tips, Json({201, 201, 201}));
    EXPECT_EQ(h.eval("document.querySelector('.tab[data-i=\"0\"]').title.endsWith('x…')"), true);
    // The tab's own text stays whole (the strip cuts it visually).
    EXPECT_EQ(h.eval("document.querySelector('.tab[data-i=\"0\"] .title').textContent.length"),
              5000);
}

TEST_F(MainPage, PinsOfDisabledOrRemovedExtensionsShowNoIcon) {
    Json state = sample_state();
    // Entry 1 is ext-b, switched off here although it is pinned, and ext-gone below is in no list
    // at all. Of the three pins only ext-a is left to show.
    state["extensions"][1]["enabled"] = false;
    state["extensions"][0]["icon"] = "tirvo://ext/ext-a/fehlt.png";
    state["settings"]["pinned_extensions"] = {"ext-gone", "ext-b", "ext-a"};
    set_state(state);
    EXPECT_EQ(h.eval("[...document.querySelectorAll('#ext-icons [data-ext]')].map(b => "
                     "b.dataset.ext + ':' + b.title)"),
              Json({"ext-a:Werbeblocker"}));
    // A missing icon gives way to the puzzle symbol.
    EXPECT_TRUE(
        h.spin_until([&] { return h.eval("!document.querySelector('#ext-icons img')") == true; }));
    click("#ext-icons [data-ext]");
    // The button has to stay usable once its missing image has been replaced by the symbol.
    EXPECT_EQ(h.sent("extPopup"),
              std::vector<Json>{Json({{"cmd", "extPopup"}, {"extId", "ext-a"}})});
}

// The press of the open popup's button takes the focus from the popup, which the browser then
// closes before the click comes, or not: the click says that it is the closing one.
TEST_F(MainPage, AClickPressedWhileItsPopupIsOpenIsTheClosingOne) {
    Json state = sample_state();
    state["settings"]["pinned_extensions"] = {"ext-a", "ext-b"};
    set_state(state);
    const std::string a = "#ext-icons [data-ext=ext-a]";
    const std::string b = "#ext-icons [data-ext=ext-b]";
    // Plays one full click, with the close of the popup optionally arriving between press and
    // release. The page must decide at the press, since by the time of the click the popup may
    // already be reported closed.
    auto press_and_click = [&](const std::string& selector, bool popup_closes_between) {
        h.eval("document.querySelector(" + js_string(selector) +
               ").dispatchEvent(new PointerEvent('pointerdown', {bubbles: true})); null");
        if (popup_closes_between) h.eval("tirvo.popupClosed(); null");
        click(selector);
    };
    // The two commands differ in the closing flag alone. An opening click leaves the field out
    // instead of sending false, so the comparison fails if it appears.
    const Json opening = Json({{"cmd", "extPopup"}, {"extId", "ext-a"}});
    const Json closing = Json({{"cmd", "extPopup"}, {"extId", "ext-a"}, {"closing", true}});
    // The first click opens the popup, which makes the next press one on an open popup. From here
    // the expected list alternates between opening and closing.
    press_and_click(a, false);
    press_and_click(a, true);   // the browser closed it between press and click
    press_and_click(a, false);  // a new press once that click was taken: opens again
    // The argument true marks a close caused by lost focus. It comes just before the press, so the
    // page has to tie the two together and treat the click after it as the closing one.
    h.eval("tirvo.popupClosed(true); null");
    press_and_click(a, false);  // the word of the close for the lost focus came before the press
    press_and_click(a, false);  // opens again
    // Nothing reported a close since the last click, so the popup counts as open and this click
    // closes it. The six clicks match the six entries below.
    press_and_click(a, false);  // still open: closes it
    EXPECT_EQ(h.sent("extPopup"),
              (std::vector<Json>{opening, closing, opening, closing, opening, closing}));
    // Another extension's button, pressed while this one's popup is open, opens that one's.
    h.clear_messages();
    // The sixth click above closed the popup, so this one opens it again and the next press, on
    // the other button, happens while it is open.
    press_and_click(a, false);
    press_and_click(b, false);
    EXPECT_EQ(h.sent("extPopup"),
              (std::vector<Json>{opening, Json({{"cmd", "extPopup"}, {"extId", "ext-b"}})}));
    // A word of the close long before the press, or of a close for another cause (Escape),
    // leaves the press an opening one.
    h.clear_messages();
    // The popup open at this point is that of ext-b, so its close for lost focus must not turn a
    // press on ext-a into a closing one.
    h.eval("tirvo.popupClosed(true); null");
    press_and_click(a, false);
    h.eval("tirvo.popupClosed(true); null");
    // Long enough that the close no longer belongs to the press that follows. A shorter wait could
    // fall within the time in which the page still joins the two.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    press_and_click(a, false);
    // Without the argument the close had another cause than lost focus, so even a press right
    // after it opens the popup.
    h.eval("tirvo.popupClosed(); null");
    press_and_click(a, false);
    EXPECT_EQ(h.sent("extPopup"), (std::vector<Json>{opening, opening, opening}));
}

TEST_F(MainPage, ExtensionButtonsShowTheirBadges) {
    Json state = sample_state();
    state["settings"]["pinned_extensions"] = {"ext-a", "ext-b"};
    state["extensions"][0]["badge"] = {{"text", "12"}, {"color", "#0a7d32"}};
    set_state(state);
    // Lists for each button the text and computed background of its badge, or an empty string when
    // it has none.
    const std::string badges =
        "[...document.querySelectorAll('#ext-icons [data-ext]')].map(b => { const s = "
        "b.querySelector('.ext-badge'); return s ? s.textContent + ' ' + "
        "getComputedStyle(s).backgroundColor : ''; })";
    // The colour #0a7d32 is 10, 125 and 50 in decimal. The second extension has no badge entry and
    // shows none.
    EXPECT_EQ(h.eval(badges), Json({"12 rgb(10, 125, 50)", ""}));

    // Hostile badges stay text, and a colour in any other form keeps the page's own.
    state["extensions"][0]["badge"] = {{"text", "<img src=x onerror=alert(1)>"},
                                       {"color", "red; background-image: url(x)"}};
    // An empty text means no badge, whatever colour comes with it.
    state["extensions"][1]["badge"] = {{"text", ""}, {"color", "blue"}};
    set_state(state);
    // The markup appears as plain characters, and the refused colour string gives way to the
    // page's own rgb(198, 40, 40).
    EXPECT_EQ(h.eval(badges), Json({"<img src=x onerror=alert(1)> rgb(198, 40, 40)", ""}));
    EXPECT_EQ(h.eval("document.querySelectorAll('#ext-icons img[src=x]').length"), 0);
    // Wrong types in place of strings, and below a badge that is no object at all. Both must count
    // as no badge and must not stop the rest of the state from being drawn.
    state["extensions"][0]["badge"] = {{"text", {{"nested", {1, 2}}}}, {"color", 5}};
    state["extensions"][1]["badge"] = "kaputt";
    set_state(state);
    EXPECT_EQ(h.eval(badges), Json({"", ""}));
    // A click on the badge is a click on its button.
    click("#ext-icons [data-ext]");
    EXPECT_EQ(h.sent("extPopup").size(), 1u);
}

// A badge that counts redraws the buttons often; a click whose press and release straddle a
// redraw must still reach its button, so the buttons stay the same elements and take the clicks
// themselves.
TEST_F(MainPage, ExtensionButtonsStayInPlaceWhileTheirBadgesChange) {
    Json state = sample_state();
    state["settings"]["pinned_extensions"] = {"ext-a", "ext-b"};
    set_state(state);
    // Keeps references to the two elements in the page. Comparing them by identity later shows
    // whether a redraw reused the buttons; a rebuilt button with the same look would not be equal.
    h.eval("window.__a = document.querySelector('#ext-icons [data-ext=\"ext-a\"]');"
           "window.__b = document.querySelector('#ext-icons [data-ext=\"ext-b\"]'); null");
    const std::string same =
        "[window.__a === document.querySelector('#ext-icons [data-ext=\"ext-a\"]'),"
        " window.__b === document.querySelector('#ext-icons [data-ext=\"ext-b\"]')]";
    for (const char* text : {"1", "2", "13"}) {
        state["extensions"][0]["badge"] = {{"text", text}, {"color", "#0a7d32"}};
        set_state(state);
        EXPECT_EQ(h.eval(same), Json({true, true})) << text;
        EXPECT_EQ(h.eval("window.__a.querySelector('.ext-badge').textContent"), text);
    }
    // With pointer events off, a press on the badge lands on the button itself, so replacing the
    // badge between press and release does not lose the click.
    EXPECT_EQ(h.eval("getComputedStyle(window.__a.querySelector('.ext-badge')).pointerEvents"),
              "none");

    // New order, a pin removed and given back: the kept buttons move, none is doubled.
    const std::string order =
        "[...document.querySelectorAll('#ext-icons [data-ext]')].map(b => b.dataset.ext)";
    // The buttons follow the order of the extension list, not that of the pins, so swapping the
    // list entries has to swap the buttons while they remain the same elements.
    std::swap(state["extensions"][0], state["extensions"][1]);
    set_state(state);
    EXPECT_EQ(h.eval(order), Json({"ext-b", "ext-a"}));
    EXPECT_EQ(h.eval(same), Json({true, true}));
    state["settings"]["pinned_extensions"] = {"ext-a"};
    set_state(state);
    EXPECT_EQ(h.eval(order), Json({"ext-a"}));
    state["extensions"].push_back(state["extensions"][1]);  // ext-a listed twice
    // Both lists now name ext-a twice: the extension list through the push above and the pins
    // here. One button for each id is expected, and ext-b returns after having been taken away.
    state["settings"]["pinned_extensions"] = {"ext-a", "ext-b", "ext-a"};
    set_state(state);
    EXPECT_EQ(h.eval(order), Json({"ext-b", "ext-a"}));
    // This button was removed and given back, so the click shows that it still sends its command.
    click("#ext-icons [data-ext=\"ext-b\"]");
    EXPECT_EQ(h.sent("extPopup"),
              std::vector<Json>{Json({{"cmd", "extPopup"}, {"extId", "ext-b"}})});
}

TEST_F(MainPage, DownloadsButtonShowsTheFractionOfRunningDownloads) {
    auto dl = [](int id, int received, int total, const char* state) {
        // A total of −1 stands for a size that is not known, as the cases below use it.
        return Json{{"id", id},
                    {"name", "f"},
                    {"path", "/tmp/f"},
                    {"url", "https://x/f"},
                    {"received", received},
                    {"total", total},
                    {"state", state}};
    };
    struct Case {
        Json list;
        double frac;
        const char* title;
        bool hidden;
    };
    // The expected 0.5 of the first case is (50 + 25 + 25) / (100 + 100): the finished download
    // does not count, and the one of unknown size adds nothing to the total. With no known total
    // at all the ring shows a fixed 0.15.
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
        const double offset =
            std::stod(h.eval("document.getElementById('dl-ring').getAttribute('stroke-dashoffset')")
                          .get<std::string>());
        // The offset is the part of the ring left undrawn. A fraction of 0.5 gives 94.25 * 0.5 =
        // 47.125, and 0 leaves the full 94.25.
        EXPECT_NEAR(offset, 94.25 * (1 - c.frac), 1e-6);
        EXPECT_EQ(h.eval("document.getElementById('dl-btn').title"), c.title);
        // Finished and failed downloads keep the button visible; it is hidden for an empty list.
        EXPECT_EQ(h.eval("document.getElementById('dl-btn').hidden"), c.hidden);
    }
    // A started download is announced and the button pulses.
    h.call("tirvo.setDownloads", {Json::array({dl(5, 0, 10, "progress")}), "bericht.pdf"});
    EXPECT_EQ(text("#toast"), "Download gestartet: bericht.pdf");
    EXPECT_EQ(h.eval("document.getElementById('dl-btn').classList.contains('pulse')"), true);
}

TEST_F(MainPage, DownloadsMenuOpensUpdatesAndCloses) {
    Json state = sample_state();
    // 1536 bytes of 3 MB are chosen for the formatting: 1.5 KB is shown as "2 KB" without a
    // decimal, the total as "3.0 MB", and the share of about 0.05 percent as 0.
    state["downloads"] = Json::array({Json{{"id", 7},
                                           {"name", "a.zip"},
                                           {"path", "/tmp/a.zip"},
                                           {"url", "https://x/a.zip"},
                                           {"received", 1536},
                                           {"total", 3 * 1024 * 1024},
                                           {"state", "progress"}}});
    set_state(state);
    click("#dl-btn");
    ASSERT_EQ(h.sent("menuShow").size(), 1u);
    const Json show = h.sent("menuShow")[0];
    EXPECT_EQ(show["width"], 340);
    EXPECT_NE(show["html"].get<std::string>().find("2 KB von 3.0 MB · 0 %"), std::string::npos);
    // The menu lives outside this page, so the page sends the colours of its theme along with the
    // markup.
    EXPECT_EQ(show["vars"]["--accent"], "hsl(352 90% 58%)");
    EXPECT_GE(show["maxH"].get<double>(), 160);

    // While it is open a new list goes to the menu; a cancel keeps it open.
    h.call("tirvo.setDownloads", {state["downloads"], nullptr});
    // The open menu gets an update instead of a second menuShow.
    EXPECT_EQ(h.sent("menuUpdate").size(), 1u);
    h.call("tirvo.menuPick", {Json{{"dlcancel", "7"}}, false});
    // The pick carries the id as a string, since it comes from a data attribute, and the command
    // must carry it as a number.
    EXPECT_EQ(h.sent("dlCancel"), std::vector<Json>{Json({{"cmd", "dlCancel"}, {"dlId", 7}})});
    EXPECT_TRUE(h.sent("menuHide").empty());
    // The button again closes it; after the browser closed a menu nothing more is sent.
    click("#dl-btn");
    EXPECT_EQ(h.sent("menuHide").size(), 1u);
    click("#dl-btn");
    // Tells the page that the browser closed the menu by itself. The page has to forget the menu
    // without answering with a menuHide.
    h.call("tirvo.menuClosed");
    h.clear_messages();
    // With no menu open, a new list must not send menuUpdate and Escape must not send menuHide,
    // which the empty record below confirms.
    h.call("tirvo.setDownloads", {state["downloads"], nullptr});
    press("Escape", false);
    EXPECT_TRUE(h.messages().empty()) << h.messages()[0].dump();
}

TEST_F(MainPage, WorkspaceTiles) {
    set_state(sample_state());
    // Each entry joins the tooltip, the text and whether the tile is active. The 3 after the house
    // is the number of tabs in the sample's active workspace; the other tile shows its icon alone.
    EXPECT_EQ(h.eval("[...document.querySelectorAll('#workspaces .ws')].map(w => w.title + '|' + "
                     "w.textContent + '|' + w.classList.contains('active'))"),
              Json({"Privat|🏠3|true", "Arbeit|💼|false"}));
    click("#workspaces .ws[data-idx=\"0\"]");
    // A click on the tile that is already active sends nothing, while the other one sends its
    // index.
    EXPECT_TRUE(h.sent("selectWorkspace").empty());
    click("#workspaces .ws[data-idx=\"1\"]");
    EXPECT_EQ(h.sent("selectWorkspace"),
              std::vector<Json>{Json({{"cmd", "selectWorkspace"}, {"idx", 1}})});
    // A right click on the active tile still opens its edit panel.
    h.eval(
        "document.querySelector('#workspaces .ws').dispatchEvent(new MouseEvent('contextmenu', "
        "{bubbles: true, cancelable: true, button: 2})); null");
    EXPECT_EQ(h.eval("document.getElementById('drawer').hidden"), false);
    EXPECT_EQ(text("#drawer-title"), "Arbeitsfläche bearbeiten");
    click("#ws-add");
    EXPECT_EQ(text("#drawer-title"), "Neue Arbeitsfläche");
}

TEST_F(MainPage, DrawerAndBookmarksBarMoveTheContentRectangle) {
    set_state(sample_state());
    click(".side-btn[data-panel=\"mods\"]");
    EXPECT_EQ(text("#drawer-title"), "Mods");
    // The rectangle is posted once the new layout is known, so it has to be waited for.
    EXPECT_TRUE(h.spin_until([&] { return !h.sent("rect").empty(); }));
    // The open drawer takes 388 pixels of the width, 1128 − 388 = 740. The last message is the one
    // compared, because earlier ones may report a layout in between.
    EXPECT_EQ(h.sent("rect").back(),
              Json({{"cmd", "rect"}, {"x", 64}, {"y", 118}, {"w", 1128 - 388}, {"h", 634}}));
    EXPECT_EQ(h.eval("document.querySelector('.side-btn[data-panel=\"mods\"]').classList.contains('"
                     "active')"),
              true);

    // The rectangle from opening the drawer must go, or the wait after the second click would end
    // at once on the old message.
    h.clear_messages();
    click(".side-btn[data-panel=\"mods\"]");  // the same button closes it
    EXPECT_EQ(h.eval("document.getElementById('drawer').hidden"), true);
    EXPECT_TRUE(h.spin_until([&] { return !h.sent("rect").empty(); }));
    EXPECT_EQ(h.sent("rect").back()["w"], 1128);

    h.clear_messages();
    click(".side-btn[data-panel=\"import\"]");
    // Opening the import panel asks the browser to look for sources again.
    EXPECT_EQ(h.sent("refreshSources").size(), 1u);
    press("Escape", false);
    EXPECT_EQ(h.eval("document.getElementById('drawer').hidden"), true);

    Json state = sample_state();
    state["settings"]["show_bookmarks_bar"] = false;
    h.clear_messages();
    // Called directly, because set_state would clear the messages after the push and might drop
    // the rectangle that is waited for.
    h.call("tirvo.setState", {state});
    EXPECT_TRUE(h.spin_until([&] { return !h.sent("rect").empty(); }));
    // Hiding the bar moves the content up from 118 to 88 and makes it 30 pixels taller, 634 + 30 =
    // 664.
    EXPECT_EQ(h.sent("rect").back(),
              Json({{"cmd", "rect"}, {"x", 64}, {"y", 88}, {"w", 1128}, {"h", 664}}));
}

TEST_F(MainPage, BookmarksBarOpensLinksAndFolderMenus) {
    set_state(sample_state());
    // A bookmark without a title shows its address as text, and a folder has no tooltip because it
    // has no address.
    EXPECT_EQ(
        h.eval(
            "[...document.querySelectorAll('#bmbar .bm')].map(b => b.textContent + '|' + b.title)"),
        Json({"Wikipedia|https://de.wikipedia.org/",
              "https://example.org/docs|https://example.org/docs", "Werkzeuge|"}));
    click("#bmbar .bm[data-i=\"0\"]");
    click("#bmbar .bm[data-i=\"1\"]", "{ctrlKey: true}");
    mouse("auxclick", "#bmbar .bm[data-i=\"0\"]", 1);
    ASSERT_EQ(h.sent("open").size(), 3u);
    EXPECT_EQ(h.sent("open")[0],
              Json({{"cmd", "open"}, {"url", "https://de.wikipedia.org/"}, {"newTab", false}}));
    // Ctrl+click and middle click both ask for a new tab, unlike the plain click before them.
    EXPECT_EQ(h.sent("open")[1]["newTab"], true);
    EXPECT_EQ(h.sent("open")[2]["newTab"], true);

    h.clear_messages();
    click("#bmbar .bm[data-i=\"2\"]");
    // This folder came with its contents in the state, so its menu opens at once without asking
    // the browser.
    ASSERT_EQ(h.sent("menuShow").size(), 1u);
    EXPECT_NE(h.sent("menuShow")[0]["html"].get<std::string>().find(
                  "data-url=\"https://rechner.example/\""),
              std::string::npos);
    // The second argument says that the pick is meant for a new tab, and it ends up as newTab in
    // the command.
    h.call("tirvo.menuPick", {Json{{"url", "https://rechner.example/"}}, true});
    EXPECT_EQ(h.sent("open").back(),
              Json({{"cmd", "open"}, {"url", "https://rechner.example/"}, {"newTab", true}}));
    EXPECT_EQ(h.sent("menuHide").size(), 1u);
}

TEST_F(MainPage, BookmarksOfOtherSchemesOpenNothing) {
    // Imported bookmarks can hold any address; only web addresses and about: pages open.
    Json state = sample_state();
    // One sample for each kind of address that must not open. The one with a leading blank is an
    // https address otherwise, so the rule must look at the text as it stands and not trim it
    // first.
    const char* hostile[] = {"javascript:parent.postMessage(1)", "data:text/html,<b>x</b>",
                             "file:///etc/passwd", " https://leading.space/", "tirvo://app/x"};
    state["bookmarks"] = Json::array();
    for (const char* url : hostile) {
        state["bookmarks"].push_back(Json{{"id", state["bookmarks"].size() + 1},
                                          {"title", url},
                                          {"url", url},
                                          {"children", Json::array()}});
    }
    state["bookmarks"].push_back(
        Json{{"id", 99}, {"title", "ok"}, {"url", "ABOUT:blank"}, {"children", Json::array()}});
    set_state(state);
    // Tries each address on all four ways to open it: click, Ctrl+click, middle click and a pick
    // from a menu. The last one bypasses the bar, so the check cannot sit in the bar's click
    // handler alone.
    for (size_t i = 0; i < std::size(hostile); ++i) {
        const std::string bm = "#bmbar .bm[data-i=\"" + std::to_string(i) + "\"]";
        click(bm);
        click(bm, "{ctrlKey: true}");
        mouse("auxclick", bm, 1);
        h.call("tirvo.menuPick", {Json{{"url", hostile[i]}}, false});
    }
    EXPECT_TRUE(h.sent("open").empty()) << Json(h.sent("open")).dump();
    // The five refused bookmarks occupy positions 0 to 4, so this is the one added after them. It
    // opens in spite of its upper-case scheme and is sent as written.
    click("#bmbar .bm[data-i=\"5\"]");
    ASSERT_EQ(h.sent("open").size(), 1u);
    EXPECT_EQ(h.sent("open")[0]["url"], "ABOUT:blank");
}

// The settings' defaults and the rule for which addresses open come from the browser's core
// (api/constants.js): the page as served has the core's own, frozen, and a page served other
// constants follows those.
TEST_F(MainPage, FollowsTheConstantsTheBrowserServes) {
    // Compares the whole object with the one the core builds, so a key missing on either side
    // fails too.
    EXPECT_EQ(h.eval("tirvoConstants"), page_constants());
    // A later script of the page can change none of it.
    EXPECT_EQ(h.eval("(() => { 'use strict';"
                     " const tries = [() => { tirvoConstants.defaults.ui_volume = 1; },"
                     " () => { tirvoConstants.openable.push('javascript:'); },"
                     " () => { window.tirvoConstants = {}; }];"
                     " return tries.map((t) => {"
                     " try { t(); return 'changed'; } catch (e) { return 'refused'; } }); })()"),
              Json({"refused", "refused", "refused"}));

    // Starts from the core's constants and changes a few, so that the page still finds all the
    // others.
    Json constants = page_constants();
    constants["defaults"]["wallpaper_dim"] = 0.55;
    constants["defaults"]["show_bookmarks_bar"] = false;
    constants["openable"] = Json::array({"https://"});
    h.set_page_constants(constants);
    // The destructor puts the core's constants back even when an ASSERT leaves the test early.
    // Without it the tests that follow would run with the altered ones, since the host is shared.
    struct Restore {
        ~Restore() { PageHost::get().set_page_constants(page_constants()); }
    } restore;
    // The constants are read when the page loads, so it has to be opened again after they were
    // replaced.
    h.open("index.html");
    Json state = sample_state();
    // With the two settings left out of the state, what the page shows has to come from the served
    // defaults.
    state["settings"].erase("wallpaper_dim");
    state["settings"].erase("show_bookmarks_bar");
    state["bookmarks"] = Json::parse(R"([
        {"id": 1, "title": "http", "url": "http://a.test/", "children": []},
        {"id": 2, "title": "about", "url": "about:blank", "children": []},
        {"id": 3, "title": "https", "url": "HTTPS://b.test/", "children": []}])");
    set_state(state);
    EXPECT_EQ(h.eval("document.getElementById('wall-dim').style.opacity"), "0.55");
    EXPECT_EQ(h.eval("document.getElementById('bmbar').hidden"), true);
    for (int i = 0; i < 3; ++i) click("#bmbar .bm[data-i=\"" + std::to_string(i) + "\"]");
    // Of the three clicks only the https bookmark passes the new rule. The http and about:
    // addresses, which open under the core's constants, no longer do.
    ASSERT_EQ(h.sent("open").size(), 1u) << Json(h.sent("open")).dump();
    EXPECT_EQ(h.sent("open")[0]["url"], "HTTPS://b.test/");
}

// A push carries only the keys that changed: the others keep their value and their drawing.
TEST_F(MainPage, PartialPushesKeepWhatDidNotCome) {
    set_state(sample_state());
    // A property set on an element disappears when the element is rebuilt, so the marks show later
    // whether the bar and the tiles were left untouched.
    h.eval(
        "document.querySelector('#bmbar .bm').__mark = 1; document.querySelector('#workspaces "
        ".ws').__mark = 1; null");
    Json tabstate = sample_state()["tabstate"];
    tabstate["tabs"][0]["title"] = "Nur der Titel";
    // Only the tabstate key is sent; bookmarks, workspaces and settings are absent, which must not
    // be read as empty.
    h.call("tirvo.setState", {Json{{"tabstate", tabstate}}});
    EXPECT_EQ(text(".tab[data-i=\"0\"] .title"), "Nur der Titel");
    EXPECT_EQ(h.eval("[document.querySelector('#bmbar .bm').__mark, "
                     "document.querySelector('#workspaces .ws').__mark]"),
              Json({1, 1}));
    EXPECT_EQ(h.eval("document.querySelectorAll('#bmbar .bm').length"), 3);
    // A settings change alone still hides the bar.
    Json settings = sample_state()["settings"];
    settings["show_bookmarks_bar"] = false;
    // The title changed by the push before must survive this one, as the last check shows: a push
    // builds on the page's current state and not on the first one.
    h.call("tirvo.setState", {Json{{"settings", settings}}});
    EXPECT_EQ(h.eval("document.getElementById('bmbar').hidden"), true);
    EXPECT_EQ(text(".tab[data-i=\"0\"] .title"), "Nur der Titel");
}

// The bar gets folders without their contents; opening one asks the browser for them.
TEST_F(MainPage, FolderContentsComeWhenTheFolderOpens) {
    Json state = sample_state();
    Json bar = Json::array();
    // Even positions are links and odd ones are folders with an empty child list. The id is 300
    // plus the position, so the button at position 1 is the folder with id 301.
    for (int i = 0; i < 2000; ++i) {
        bar.push_back(
            {{"id", 300 + i},
             {"title", i % 2 ? "Ordner" : ""},
             {"children", Json::array()},
             {"url", i % 2 ? Json(nullptr) : Json("https://l" + std::to_string(i) + ".example/")}});
    }
    state["bookmarks"] = bar;
    set_state(state);
    // Only as many buttons as the row could show are drawn.
    EXPECT_LE(h.eval("document.querySelectorAll('#bmbar .bm').length").get<int>(), 1200 / 30 + 2);
    click("#bmbar .bm[data-i=\"1\"]");
    EXPECT_EQ(h.sent("bookmarkFolder"),
              std::vector<Json>{Json({{"cmd", "bookmarkFolder"}, {"id", 301}})});
    // No menu yet: an empty child list means that the contents are still to be fetched, not that
    // the folder has none.
    EXPECT_TRUE(h.sent("menuShow").empty());
    const Json inner = Json::array(
        {Json{{"id", 900}, {"title", "Innen"}, {"url", nullptr}, {"children", Json::array()}},
         Json{{"id", 901},
              {"title", "Blatt"},
              {"url", "https://blatt.example/"},
              {"children", Json::array()}}});
    // A late answer for another folder must not open a menu under the wrong button.
    h.call("tirvo.setFolder", {302, inner});  // not the folder asked for
    EXPECT_TRUE(h.sent("menuShow").empty());
    h.call("tirvo.setFolder", {301, inner});
    ASSERT_EQ(h.sent("menuShow").size(), 1u);
    const std::string html = h.sent("menuShow")[0]["html"].get<std::string>();
    EXPECT_NE(html.find("data-url=\"https://blatt.example/\""), std::string::npos);
    // The inner folder is marked with its id rather than with an address, and a pick of it is what
    // asks for the next level.
    EXPECT_NE(html.find("data-folder=\"900\""), std::string::npos);
    // A folder inside asks again.
    h.clear_messages();
    h.call("tirvo.menuPick", {Json{{"folder", "900"}}, false});
    // The request for the inner folder need not come within the pick itself, so the test waits for
    // it.
    EXPECT_TRUE(h.spin_until([&] { return !h.sent("bookmarkFolder").empty(); }));
    EXPECT_EQ(h.sent("bookmarkFolder")[0]["id"], 900);
}

TEST_F(MainPage, TabMenuMovesTabsToOtherWorkspaces) {
    set_state(sample_state());
    h.eval(
        "document.querySelector('.tab[data-i=\"1\"]').dispatchEvent(new MouseEvent('contextmenu', "
        "{bubbles: true, cancelable: true, button: 2, clientX: 320, clientY: 30})); null");
    ASSERT_EQ(h.sent("menuShow").size(), 1u);
    const Json show = h.sent("menuShow")[0];
    EXPECT_EQ(show["x"], 320);
    EXPECT_EQ(show["y"], 30);
    // The menu may reach from the pointer at y = 30 down to 24 pixels above the bottom of the
    // window: 760 − 30 − 24 = 706.
    EXPECT_EQ(show["maxH"], 760 - 30 - 24);
    EXPECT_NE(show["html"].get<std::string>().find("Arbeit"), std::string::npos);
    // The pick carries the target workspace as a string and the command as a number. The id is
    // that of the tab under the pointer, 12, although tab 11 is the active one.
    h.call("tirvo.menuPick", {Json{{"move", "1"}}, false});
    EXPECT_EQ(h.sent("moveTab"),
              std::vector<Json>{Json({{"cmd", "moveTab"}, {"id", 12}, {"ws", 1}})});
    h.clear_messages();
    h.eval(
        "document.querySelector('.tab').dispatchEvent(new MouseEvent('contextmenu', {bubbles: "
        "true, cancelable: true, button: 2})); null");
    h.call("tirvo.menuPick", {Json{{"act", "devtools"}}, false});
    // Index 0 holds what opening the menu posted. The devtools command names no tab, so the tab
    // has to be selected before it is sent.
    EXPECT_EQ(h.messages()[1], Json({{"cmd", "selectTab"}, {"id", 11}}));
    EXPECT_EQ(h.messages()[2], Json({{"cmd", "devtools"}}));
}

TEST_F(MainPage, MaximisedLookHidesTheResizeStrips) {
    // Counts the strips by their computed display, so it does not matter which rule or class hides
    // them.
    auto strips = [&] {
        return h.eval(
            "[...document.querySelectorAll('.edge')].filter(e => getComputedStyle(e).display !== "
            "'none').length");
    };
    EXPECT_EQ(strips(), 8);
    h.call("tirvo.setWindow", {Json{{"max", true}}});
    EXPECT_EQ(strips(), 0);
    EXPECT_EQ(h.eval("document.getElementById('win-max').title"), "Verkleinern");
    h.call("tirvo.setWindow", {Json{{"max", false}}});
    // Going back to normal must restore all eight strips, not only change the button's tooltip.
    EXPECT_EQ(strips(), 8);
    EXPECT_EQ(h.eval("document.getElementById('win-max').title"), "Maximieren");
}

TEST_F(MainPage, WindowFrameDragsResizesAndButtons) {
    set_state(sample_state());
    // Eight actions are played and six commands expected. A press on a tab must not drag the
    // window, and a press on an edge with the right button must not resize it; both stay without a
    // command.
    mouse("mousedown", "#tabbar > .flex", 0);
    mouse("mousedown", ".tab", 0);
    mouse("mousedown", "#logo", 0);
    mouse("mousedown", ".edge[data-dir=\"se\"]", 0);
    mouse("mousedown", ".edge[data-dir=\"n\"]", 2);
    h.eval(
        "document.querySelector('#side > .flex').dispatchEvent(new MouseEvent('dblclick', "
        "{bubbles: true, cancelable: true})); null");
    click("#win-min");
    click("#win-close");
    std::vector<std::string> cmds;
    // Joins the command with its direction where there is one, as in "winResize:se", so that order
    // and direction are checked in one comparison.
    for (const Json& m : h.messages())
        cmds.push_back(m["cmd"].get<std::string>() +
                       (m.contains("dir") ? ":" + m["dir"].get<std::string>() : ""));
    EXPECT_EQ(cmds, (std::vector<std::string>{"winDrag", "winDrag", "winResize:se", "winMax",
                                              "winMin", "winClose"}));
}

TEST_F(MainPage, AgentNoticeSettingsDotAndToast) {
    h.call("tirvo.agent", {"browser_click_element"});
    // The tool name is shown without its browser_ prefix and with blanks in place of underscores.
    EXPECT_EQ(text("#agent-text"), "KI steuert: click element");
    EXPECT_EQ(h.eval("document.getElementById('agent-pill').hidden"), false);
    Json state = sample_state();
    state["update"]["status"]["state"] = "ready";
    set_state(state);
    EXPECT_EQ(h.eval("document.getElementById('settings-btn').classList.contains('dot')"), true);
    state["update"]["status"]["state"] = "idle";
    // The update state also arrives on its own, outside a full state push, and the dot has to
    // follow it there too.
    h.call("tirvo.setUpdate", {state["update"]});
    EXPECT_EQ(h.eval("document.getElementById('settings-btn').classList.contains('dot')"), false);
    // The line break, quotes and backslash have to pass through the generated script and come out
    // as the same characters.
    h.call("tirvo.toast", {"Zeile 1\n\"zitiert\" \\ Ende"});
    EXPECT_EQ(text("#toast"), "Zeile 1\n\"zitiert\" \\ Ende");
}

// Hostile texts through every place the page shows state text: nothing may run, and each text
// must come out as the same text.
TEST_F(MainPage, HostileStateTextStaysText) {
    // The first three try to break out into an element or an attribute and would set __pwned if
    // they ran. The last one holds text that already looks escaped, so escaping it too little or
    // twice would change it.
    const std::string hostile[] = {
        "<img src=x onerror=\"window.__pwned=1\">",
        "\"><svg onload=window.__pwned=2>",
        "' onmouseover='window.__pwned=3' x='",
        "Tom & Jerry &amp; &lt;b&gt; </span></button>",
    };
    h.eval("window.__pwned = 0; null");
    for (const std::string& s : hostile) {
        SCOPED_TRACE(s);
        // Each text starts from a fresh sample and is put into all fields at once: names, titles,
        // icons, ids and addresses.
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
        // The pin has to carry the same text as the extension's id, otherwise the button would not
        // be drawn and its checks would have no element.
        state["settings"]["pinned_extensions"] = {s};
        state["downloads"] = Json::array({Json{{"id", 1},
                                               {"name", s},
                                               {"path", s},
                                               {"url", s},
                                               {"received", 1},
                                               {"total", 2},
                                               {"state", "done"}}});
        set_state(state);
        h.call("tirvo.agent", {"browser_" + s});
        h.call("tirvo.toast", {s});

        EXPECT_EQ(h.eval("document.querySelector('#workspaces .ws[data-idx=\"1\"]').title"), s);
        EXPECT_EQ(h.eval("document.querySelector('#workspaces .ws[data-idx=\"1\"]').textContent"),
                  s);
        // Equality with the original text checks both directions: markup that was parsed would be
        // missing from textContent, and text escaped twice would show its entities.
        EXPECT_EQ(text(".tab[data-i=\"0\"] .title"), s);
        EXPECT_EQ(h.eval("document.querySelector('.tab[data-i=\"0\"]').title"), s);
        EXPECT_EQ(text("#bmbar .bm[data-i=\"0\"] span"), s);
        EXPECT_EQ(text("#bmbar .bm[data-i=\"2\"] span"), s);
        EXPECT_EQ(h.eval("document.querySelector('#bmbar .bm[data-i=\"1\"]').title"),
                  "https://b.example/?" + s);
        EXPECT_EQ(h.eval("document.querySelector('#ext-icons [data-ext]').title"), s);
        EXPECT_EQ(h.eval("document.querySelector('#ext-icons [data-ext]').dataset.ext"), s);
        std::string tool = s;  // shown without its prefix, with blanks for underscores
        // Applies the page's own display rule to the expected text, since two underscores occur in
        // the names used by the first three samples.
        for (char& c : tool) c = c == '_' ? ' ' : c;
        EXPECT_EQ(text("#agent-text"), "KI steuert: " + tool);
        EXPECT_EQ(text("#toast"), s);

        // The markup handed to the menu window, parsed as that page would parse it.
        auto menu_texts = [&](const std::string& opener, const std::string& selector) {
            // Opens a menu, takes its markup from the message and parses it in a template element,
            // whose content stays inert: images are not loaded and handlers do not run. Each
            // matching element gives its text, its tooltip and its extension or pin id, joined by
            // bars.
            h.clear_messages();
            h.eval(opener + "; null");
            const auto shows = h.sent("menuShow");
            // Without a menuShow the result is null, which differs from the expected arrays and so
            // fails the caller's comparison.
            if (shows.empty()) return Json();
            // Each opener must find the menu closed, since a second click on the same button would
            // otherwise close it instead of opening it.
            h.call("tirvo.menuClosed");
            return h.eval("(() => { const t = document.createElement('template'); t.innerHTML = " +
                          js_string(shows.back()["html"].get<std::string>()) +
                          "; window.__menuImgs = [...t.content.querySelectorAll('img')].map(i => "
                          "i.getAttribute('src'));"
                          " return [...t.content.querySelectorAll(" +
                          js_string(selector) +
                          ")].map(e => [e.textContent, e.title || '', e.dataset.ext || "
                          "e.dataset.pin || ''].join('|')); })()");
        };
        EXPECT_EQ(menu_texts("document.getElementById('dl-btn').click()", ".dl-name"),
                  Json({s + "|" + s + "|"}));
        EXPECT_EQ(
            menu_texts("document.getElementById('menu-ext').click()", ".item[data-ext], .pin"),
            Json({s + "||" + s, "|Lösen|" + s, "Notizen||ext-b", "|Anpinnen|ext-b"}));
        // Has to come straight after the extensions menu, because each call of menu_texts
        // overwrites the list of image sources.
        EXPECT_EQ(h.eval("window.__menuImgs"), Json({s}));
        EXPECT_EQ(menu_texts("document.querySelector('#bmbar .bm[data-i=\"2\"]').click()", ".item"),
                  Json({s + "|https://rechner.example/|"}));
        // The workspace's icon and name are both set to the text, so the menu entry shows it twice
        // in a row.
        EXPECT_EQ(menu_texts("document.querySelector('.tab').dispatchEvent(new "
                             "MouseEvent('contextmenu', {bubbles: true}))",
                             ".item[data-move]"),
                  Json({s + s + "||"}));
        // An onerror or onload handler would run later than the push, so it gets time to do so
        // before the flag is read.
        h.spin_for(std::chrono::milliseconds(50));
        EXPECT_EQ(h.eval("window.__pwned"), 0);
        // Looks for the elements themselves as well: an injected image or svg is found here even
        // if its handler has not run.
        EXPECT_EQ(h.eval("document.querySelectorAll('img[src=\"x\"], svg[onload]').length"), 0);
    }
}

// A picture of the page with an ordinary session, for a look at the chrome (written to the file
// named by TIRVO_PAGE_SHOT when set).
TEST_F(MainPage, CaptureHasTheWindowSize) {
    Json state = sample_state();
    state["downloads"] = Json::array({Json{{"id", 1},
                                           {"name", "bericht.pdf"},
                                           {"path", "/tmp/bericht.pdf"},
                                           {"url", "https://x/"},
                                           {"received", 600},
                                           {"total", 1000},
                                           {"state", "progress"}}});
    set_state(state);
    h.call("tirvo.setWindow", {Json{{"max", false}}});
    h.call("tirvo.agent", {"browser_navigate"});
    // Lets transitions and the drawing of the pushed state come to an end before the picture is
    // taken.
    h.spin_for(std::chrono::milliseconds(600));
    const std::vector<uint8_t> png = h.capture();
    // The reads below go up to byte 23, the last of the height field.
    ASSERT_GT(png.size(), 24u);
    // PNG stores its numbers with the highest byte first. The bytes 00 00 04 B0 give 4 * 256 + 176
    // = 1200.
    const auto be32 = [&](size_t at) {
        return (uint32_t{png[at]} << 24) | (uint32_t{png[at + 1]} << 16) |
               (uint32_t{png[at + 2]} << 8) | png[at + 3];
    };
    // Width and height start at offsets 16 and 20, after 8 bytes of signature and 8 bytes of chunk
    // length and name.
    EXPECT_EQ(be32(16), 1200u);
    EXPECT_EQ(be32(20), 760u);
    // Without the variable nothing is written, and the test ends with the check of the size.
    if (const char* path = std::getenv("TIRVO_PAGE_SHOT")) {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()),
                   static_cast<std::streamsize>(png.size()));
    }
}

}  // namespace
}  // namespace tirvo::test::pages
