// The new-tab page in the engine: its data from api/newtab.json, the address rule of its search
// field (real navigations), editing the speed dial, the wallpaper alignment and the clock.

#include "main/page_constants.h"
#include "pages/page_host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace tirvo::test::pages {
namespace {

const char* const kNewtabUrl = "tirvo://app/newtab.html";

Json info(const Json& dial) {
    return Json{
        {"accent", "hsl(200 80% 50%)"},
        {"secondary", nullptr},
        {"dim", 0.4},
        {"search", "http://127.0.0.1:9/s?q=%s&noch=%s"},
        {"wallpaper", {{"url", "default-wallpaper.jpg"}, {"video", false}}},
        {"align", {{"x", 64}, {"y", 118}, {"w", 1128}, {"h", 634}, {"ww", 1200}, {"wh", 760}}},
        {"dial", dial}};
}

Json three() {
    return Json::array({Json{{"title", "Eins"}, {"url", "http://127.0.0.1:9/1"}},
                        Json{{"title", ""}, {"url", "https://www.heise.de/news"}},
                        Json{{"title", "Drei"}, {"url", "ftp://files.example/"}}});
}

class Newtab : public ::testing::Test {
  protected:
    void load(const Json& data) { load_text(to_compact_json(data)); }
    void load_text(const std::string& text) {
        h.set_newtab_json(text);
        h.open("newtab.html");
        // The data arrive with a fetch after the load; the add tile is there either way.
        h.spin_until([&] { return h.eval("!!document.querySelector('#dial .add')") == true; });
        h.spin_for(150ms);
        h.clear_messages();
    }
    Json tiles() {
        return h.eval(
            "[...document.querySelectorAll('#dial a.tile')].map(t => "
            "t.querySelector('.name').textContent + '|' + t.getAttribute('href'))");
    }
    Json last_dial() {
        for (auto it = h.messages().rbegin(); it != h.messages().rend(); ++it) {
            if (it->is_object() && it->value("t", "") == "dial") return (*it)["list"];
        }
        return nullptr;
    }
    size_t dial_messages() {
        size_t n = 0;
        for (const Json& m : h.messages()) n += m.is_object() && m.value("t", "") == "dial";
        return n;
    }
    void click(const std::string& selector) {
        h.eval("document.querySelector(" + js_string(selector) +
               ").dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true})); null");
    }

    PageHost& h = PageHost::get();
};

TEST_F(Newtab, AddressRuleOfTheSearchField) {
    // Targets on the relay in front of the media bridge answer (with 404), so each navigation
    // commits and the view's URL shows where the page went.
    const std::string port = h.mod_base().substr(17, h.mod_base().find('/', 17) - 17);
    const std::string host = "127.0.0.1:" + port;
    Json data = info(three());
    data["search"] = "http://" + host + "/s?q=%s&noch=%s";
    const std::pair<std::string, std::string> cases[] = {
        {"localhost:" + port + "/x", "http://localhost:" + port + "/x"},
        {"  zwei wörter ", "http://" + host + "/s?q=zwei%20w%C3%B6rter&noch=%s"},
        {"nur.ein punkt", "http://" + host + "/s?q=nur.ein%20punkt&noch=%s"},
        {"HTTP://" + host + "/Gross", "http://" + host + "/Gross"},
        {"a&b=c", "http://" + host + "/s?q=a%26b%3Dc&noch=%s"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        load(data);
        h.eval("document.getElementById('q').value = " + js_string(input) +
               "; document.getElementById('search').requestSubmit(); null");
        EXPECT_TRUE(h.spin_until([&] { return h.url() != kNewtabUrl; })) << h.url();
        EXPECT_EQ(h.url(), expected);
    }
    // An empty query goes nowhere.
    load(info(three()));
    h.eval(
        "document.getElementById('q').value = '   '; "
        "document.getElementById('search').requestSubmit(); null");
    h.spin_for(200ms);
    EXPECT_EQ(h.url(), kNewtabUrl);
}

TEST_F(Newtab, DataGiveTheThemeAndTheDial) {
    Json data = info(three());
    data["wallpaper"] = {{"url", h.mod_url("clip.webm")},
                         {"video", true},
                         {"first_frame", h.mod_url("poster.png")},
                         {"text_color", "#102030"}};
    load(data);
    EXPECT_EQ(h.eval("document.title"), "Neuer Tab");
    EXPECT_EQ(
        h.eval("getComputedStyle(document.documentElement).getPropertyValue('--accent').trim()"),
        "hsl(200 80% 50%)");
    EXPECT_EQ(h.eval("document.getElementById('dim').style.opacity"), "0.4");
    EXPECT_EQ(h.eval("(() => { const v = document.querySelector('#bg video'); return "
                     "[v.getAttribute('src'), v.poster, v.loop, v.muted]; })()"),
              Json({h.mod_url("clip.webm"), h.mod_url("poster.png"), true, true}));
    EXPECT_EQ(h.eval("getComputedStyle(document.body).color"), "rgb(16, 32, 48)");
    EXPECT_EQ(h.eval("document.activeElement.id"), "q");
    // Labels: the title, else the host without "www."; letters from the same, upper-cased.
    EXPECT_EQ(tiles(), Json({"Eins|http://127.0.0.1:9/1", "heise.de|https://www.heise.de/news",
                             "Drei|null"}));
    EXPECT_EQ(h.eval("[...document.querySelectorAll('#dial a.tile .ico')].map(i => "
                     "(i.querySelector('img') || {}).dataset?.letter ?? i.textContent)"),
              Json({"E", "H", "D"}));
    EXPECT_EQ(h.eval("document.querySelector('#dial .add').title"), "Kachel hinzufügen");
}

TEST_F(Newtab, TilesOfOtherSchemesAreShownButOpenNothing) {
    // The default dial is built from bookmarks, and bookmarks may be imported from another
    // browser with script or data addresses: such a tile must not run anything in this page.
    const char* hostile[] = {"javascript:document.title='gekapert'", "data:text/html,<b>x</b>",
                             "JAVASCRIPT:document.title='gekapert'", "tirvo://app/index.html"};
    Json dial = Json::array();
    for (const char* url : hostile) dial.push_back(Json{{"title", "T"}, {"url", url}});
    dial.push_back(Json{{"title", "ok"}, {"url", "about:blank"}});
    load(info(dial));
    EXPECT_EQ(tiles(), Json({"T|null", "T|null", "T|null", "T|null", "ok|about:blank"}));
    for (size_t i = 0; i < std::size(hostile); ++i) {
        const std::string tile = "#dial a.tile[data-i=\"" + std::to_string(i) + "\"]";
        click(tile);
        click(tile + " .name");
    }
    h.spin_for(200ms);
    EXPECT_EQ(h.url(), kNewtabUrl);
    EXPECT_EQ(h.eval("document.title"), "Neuer Tab");
    click("#dial a.tile[data-i=\"4\"]");
    EXPECT_TRUE(h.spin_until([&] { return h.url() == "about:blank"; })) << h.url();
}

TEST_F(Newtab, UnreadableDataLeaveAnEmptyDialAndTheDefaults) {
    load_text("{kaputt");
    EXPECT_EQ(h.eval("document.querySelectorAll('#dial .tile').length"), 1);  // the add tile
    EXPECT_EQ(h.eval("getComputedStyle(document.getElementById('dim')).opacity"), "0.25");
    EXPECT_EQ(
        h.eval("getComputedStyle(document.documentElement).getPropertyValue('--accent').trim()"),
        "hsl(352 90% 58%)");
    h.eval(
        "document.getElementById('q').value = 'zwei wörter'; "
        "document.getElementById('search').requestSubmit(); null");
    EXPECT_TRUE(h.spin_until([&] { return h.url() != kNewtabUrl; }));
    // Without data the template is the settings' default one.
    EXPECT_EQ(h.url(), "https://www.google.com/search?q=zwei%20w%C3%B6rter");
    h.set_newtab_json("{}");
}

// The defaults and the rule for which tiles are links come from the browser's core
// (api/constants.js): a page served other constants uses those where its data give no value or
// cannot be read.
TEST_F(Newtab, FallsBackToTheConstantsTheBrowserServes) {
    const std::string port = h.mod_base().substr(17, h.mod_base().find('/', 17) - 17);
    const std::string host = "127.0.0.1:" + port;
    Json constants = page_constants();
    constants["defaults"]["wallpaper_dim"] = 0.7;
    constants["defaults"]["search_engine"] = "http://" + host + "/k?q=%s";
    constants["openable"] = Json::array({"about:"});
    h.set_page_constants(constants);
    struct Restore {
        ~Restore() {
            PageHost::get().set_page_constants(page_constants());
            PageHost::get().set_newtab_json("{}");
        }
    } restore;
    Json dial = three();
    dial.push_back(Json{{"title", "ok"}, {"url", "about:blank"}});
    const std::pair<std::string, Json> cases[] = {
        {"{kaputt", Json::array()},
        {to_compact_json(Json{{"dial", dial}}),
         Json({"Eins|null", "heise.de|null", "Drei|null", "ok|about:blank"})},
    };
    for (const auto& [data, links] : cases) {
        SCOPED_TRACE(data);
        load_text(data);
        EXPECT_EQ(h.eval("getComputedStyle(document.getElementById('dim')).opacity"), "0.7");
        EXPECT_EQ(tiles(), links);
        h.eval("document.getElementById('q').value = 'zwei wörter'; "
               "document.getElementById('search').requestSubmit(); null");
        EXPECT_TRUE(h.spin_until([&] { return h.url() != kNewtabUrl; })) << h.url();
        EXPECT_EQ(h.url(), "http://" + host + "/k?q=zwei%20w%C3%B6rter");
    }
}

TEST_F(Newtab, AddEditRemoveAndReorderTilesSendTheWholeDial) {
    load(info(three()));
    // Add: a bare dotted host gets https in front; an empty name shows the host.
    click("#dial .add");
    EXPECT_EQ(h.eval("[document.getElementById('edit').hidden, "
                     "document.getElementById('ed-title').textContent,"
                     " getComputedStyle(document.getElementById('ed-del')).visibility, "
                     "document.activeElement.id]"),
              Json({false, "Kachel hinzufügen", "hidden", "ed-url"}));
    h.eval(
        "document.getElementById('ed-url').value = ' www.beispiel.de '; "
        "document.getElementById('ed-form').requestSubmit(); null");
    EXPECT_EQ(
        last_dial(),
        Json::parse(
            R"([{"url":"http://127.0.0.1:9/1","title":"Eins"},{"url":"https://www.heise.de/news","title":""},
        {"url":"ftp://files.example/","title":"Drei"},{"url":"https://www.beispiel.de","title":""}])"));
    EXPECT_EQ(tiles()[3], "beispiel.de|https://www.beispiel.de");
    EXPECT_EQ(h.eval("document.getElementById('edit').hidden"), true);

    // Edit in place through the pencil; the link is not followed.
    click("#dial a.tile[data-i=\"1\"] .ed");
    EXPECT_EQ(h.eval("[document.getElementById('ed-title').textContent, "
                     "document.getElementById('ed-url').value]"),
              Json({"Kachel bearbeiten", "https://www.heise.de/news"}));
    h.eval(
        "document.getElementById('ed-name').value = '  Heise  '; "
        "document.getElementById('ed-form').requestSubmit(); null");
    EXPECT_EQ(last_dial()[1], Json({{"url", "https://www.heise.de/news"}, {"title", "Heise"}}));
    EXPECT_EQ(h.url(), kNewtabUrl);

    // Escape and a click on the dark layer close without a change.
    const size_t before = dial_messages();
    h.eval(
        "document.querySelector('#dial a.tile').dispatchEvent(new MouseEvent('contextmenu', "
        "{bubbles: true, cancelable: true})); null");
    EXPECT_EQ(h.eval("document.getElementById('edit').hidden"), false);
    // An Escape that the page made itself does not count; the user's own does.
    h.eval(
        "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); "
        "null");
    EXPECT_EQ(h.eval("document.getElementById('edit').hidden"), false);
    h.press_key("Escape", false);
    EXPECT_EQ(h.eval("document.getElementById('edit').hidden"), true);
    click("#dial .add");
    h.eval(
        "document.getElementById('edit').dispatchEvent(new MouseEvent('mousedown', {bubbles: "
        "true})); null");
    EXPECT_EQ(h.eval("document.getElementById('edit').hidden"), true);
    EXPECT_EQ(dial_messages(), before);

    // Remove: the cross at once, "Entfernen" from the dialog.
    click("#dial a.tile[data-i=\"2\"] .rm");
    EXPECT_EQ(last_dial().size(), 3u);
    EXPECT_EQ(last_dial()[2]["url"], "https://www.beispiel.de");
    click("#dial a.tile[data-i=\"0\"] .ed");
    click("#ed-del");
    EXPECT_EQ(
        last_dial(),
        Json::parse(
            R"([{"url":"https://www.heise.de/news","title":"Heise"},{"url":"https://www.beispiel.de","title":""}])"));

    // Reorder: the first tile dropped on the third makes the order second, third, first.
    load(info(three()));
    auto drag = [&](int from, int to) {
        h.eval(
            "(() => { const t = i => document.querySelector('#dial a.tile[data-i=\"' + i + '\"]');"
            " const ev = (type, el) => el.dispatchEvent(new DragEvent(type, {bubbles: true, "
            "cancelable: true}));"
            " const src = t(" +
            std::to_string(from) + "), dst = t(" + std::to_string(to) +
            ");"
            " ev('dragstart', src); ev('dragover', dst); ev('drop', dst); ev('dragend', src); "
            "})(); null");
    };
    drag(0, 0);
    EXPECT_EQ(dial_messages(), 0u);
    drag(0, 2);
    EXPECT_EQ(
        last_dial(),
        Json::parse(
            R"([{"url":"https://www.heise.de/news","title":""},{"url":"ftp://files.example/","title":"Drei"},
        {"url":"http://127.0.0.1:9/1","title":"Eins"}])"));
    EXPECT_EQ(tiles()[2], "Eins|http://127.0.0.1:9/1");
}

TEST_F(Newtab, WallpaperLinesUpWithTheMainPage) {
    // Where the main UI page draws its wallpaper, in window coordinates.
    h.open("index.html");
    const Json main_rect = h.eval(
        "(() => { const r = document.querySelector('#wall-media img').getBoundingClientRect(); "
        "return [r.x, r.y, r.width, r.height]; })()");
    load(info(three()));
    // The new-tab page sits at the content rectangle (64, 118); its wallpaper layer, shifted by
    // that much, covers the same window area with the same picture.
    const Json r = h.eval(
        "(() => { const r = document.querySelector('#bg img').getBoundingClientRect(); return [r.x "
        "+ 64, r.y + 118, r.width, r.height]; })()");
    EXPECT_EQ(r, main_rect);
    EXPECT_EQ(h.eval("document.querySelector('#bg img').getAttribute('src')"),
              "default-wallpaper.jpg");

    auto bg = [&] {
        return h.eval(
            "(() => { const s = document.getElementById('bg').style; return [s.left, s.top, "
            "s.width, s.height]; })()");
    };
    h.eval("__tirvoAlign({x: 10, y: 20, w: 5, h: 5, ww: 800, wh: 600}); null");
    EXPECT_EQ(bg(), Json({"-10px", "-20px", "800px", "600px"}));
    h.eval(
        "__tirvoAlign({x: 1, y: 2, ww: 0, wh: 5}); __tirvoAlign({x: 1, y: 2, ww: null, wh: 5}); "
        "__tirvoAlign(null); null");
    EXPECT_EQ(bg(), Json({"-10px", "-20px", "800px", "600px"}));

    // A resize asks the browser to align.
    h.clear_messages();
    h.eval("window.dispatchEvent(new Event('resize')); null");
    EXPECT_TRUE(h.spin_until([&] {
        for (const Json& m : h.messages())
            if (m == Json({{"t", "align"}})) return true;
        return false;
    }));
}

TEST_F(Newtab, ClockShowsGermanTimeAndDate) {
    load(info(Json::array()));
    const std::string clock =
        h.eval("document.getElementById('clock').textContent").get<std::string>();
    EXPECT_TRUE(clock.size() == 5 && clock[2] == ':' && isdigit(clock[0]) && isdigit(clock[4]))
        << clock;
    const std::string date =
        h.eval("document.getElementById('date').textContent").get<std::string>();
    bool weekday = false;
    for (const char* d :
         {"Montag", "Dienstag", "Mittwoch", "Donnerstag", "Freitag", "Samstag", "Sonntag"}) {
        weekday = weekday || date.starts_with(d);
    }
    EXPECT_TRUE(weekday) << date;
    EXPECT_EQ(
        h.eval(
            "document.getElementById('date').textContent === new "
            "Date().toLocaleDateString('de-DE', {weekday: 'long', day: 'numeric', month: 'long'})"),
        true);
}

// The page's geometry where it has least room: the tab area of the smallest window (640 x 420
// less the chrome around it), and an ordinary one. Nothing may be cut off or scroll sideways, the
// search symbol must lie above the blurred field, and the tiles sit centred under the field.
TEST_F(Newtab, FitsTheSmallestWindowWithTheSymbolOnTopAndTheTilesCentred) {
    Json many = Json::array();
    for (int i = 0; i < 9; ++i)
        many.push_back({{"title", "Kachel " + std::to_string(i)},
                        {"url", "https://k" + std::to_string(i) + ".example/"}});
    struct Case {
        int w, h;
        Json dial;
    };
    const Case cases[] = {
        {568, 294, three()}, {568, 294, many}, {1200, 760, three()}, {1200, 760, many}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + ", " +
                     std::to_string(c.dial.size()) + " tiles");
        h.set_newtab_json(to_compact_json(info(c.dial)));
        h.open_sized("newtab.html", c.w, c.h);
        ASSERT_TRUE(h.spin_until([&] {
            return h.eval("document.querySelectorAll('#dial .tile').length") == c.dial.size() + 1 &&
                   h.eval("innerWidth") == c.w && h.eval("innerHeight") == c.h;
        }));
        h.spin_for(200ms);
        const Json g = h.eval(R"JS((() => {
          const page = document.getElementById('page');
          page.scrollTop = 0;
          const r = (el) => el.getBoundingClientRect();
          const tiles = [...document.querySelectorAll('#dial .tile')].map(r);
          const row = tiles.filter((t) => Math.abs(t.top - tiles[0].top) < 1);
          const svg = document.querySelector('#search svg');
          const s = r(svg);
          svg.style.pointerEvents = 'auto';  // hit-testing follows the painting order
          const hit = document.elementFromPoint(s.left + s.width / 2, s.top + s.height / 2);
          svg.style.pointerEvents = '';
          return {
            clockTop: r(document.getElementById('clock')).top,
            sideways: page.scrollWidth - page.clientWidth, docSideways: document.documentElement.scrollWidth - innerWidth,
            symbolOnTop: !!hit && svg.contains(hit) || hit === svg,
            rowMid: (row[0].left + row[row.length - 1].right) / 2,
            searchMid: (r(document.getElementById('search')).left + r(document.getElementById('search')).right) / 2,
            searchRight: r(document.getElementById('search')).right,
            canReachBottom: page.scrollHeight <= page.clientHeight || (page.scrollTop = page.scrollHeight, r(document.querySelector('#dial .add')).bottom <= innerHeight + 0.5),
          };
        })())JS");
        EXPECT_GE(g["clockTop"].get<double>(), 0) << g.dump();
        EXPECT_LE(g["sideways"].get<double>(), 0) << g.dump();
        EXPECT_LE(g["docSideways"].get<double>(), 0) << g.dump();
        EXPECT_LE(g["searchRight"].get<double>(), c.w) << g.dump();
        EXPECT_EQ(g["symbolOnTop"], true);
        EXPECT_NEAR(g["rowMid"].get<double>(), g["searchMid"].get<double>(), 1.0) << g.dump();
        EXPECT_EQ(g["canReachBottom"], true);
        // A picture of each size for a look (files named by TIRVO_PAGE_SHOT_DIR when set).
        if (const char* dir = std::getenv("TIRVO_PAGE_SHOT_DIR")) {
            h.eval("document.getElementById('page').scrollTop = 0; null");
            h.spin_for(300ms);
            const std::vector<uint8_t> png = h.capture();
            std::ofstream(std::string(dir) + "/newtab-" + std::to_string(c.w) + "x" +
                              std::to_string(c.h) + "-" + std::to_string(c.dial.size()) + ".png",
                          std::ios::binary)
                .write(reinterpret_cast<const char*>(png.data()),
                       static_cast<std::streamsize>(png.size()));
        }
    }
}

// Ten seconds after the last input the caret rests: the field lets go of the focus but keeps
// its look, and the next key brings the focus back before the key is handled.
TEST_F(Newtab, CaretRestsAfterTenSecondsAndTheNextKeyTypesOn) {
    load(info(three()));
    ASSERT_TRUE(h.focus_page());
    h.eval("document.getElementById('q').focus(); null");
    const std::string look = "getComputedStyle(document.getElementById('q')).borderTopColor";
    // The focused look fades in; it is read once the field's transitions have ended.
    ASSERT_TRUE(h.spin_until([&] {
        return h.eval("document.getElementById('q').getAnimations().length") == 0;
    }));
    const Json focused = h.eval(look);
    EXPECT_EQ(h.eval("document.activeElement.id"), "q");
    ASSERT_TRUE(h.spin_until([&] { return h.eval("document.activeElement.id") != "q"; }, 15000ms));
    EXPECT_EQ(h.eval("document.getElementById('q').classList.contains('resting')"), true);
    EXPECT_EQ(h.eval(look), focused);
    // A key the page made itself does nothing; the user's own brings the focus back and types.
    h.eval(
        "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'a', code: 'KeyA', bubbles: "
        "true})); null");
    EXPECT_NE(h.eval("document.activeElement.id"), "q");
    h.press_key("KeyA", false, false, "null");
    EXPECT_EQ(h.eval("document.activeElement.id"), "q");
    EXPECT_EQ(h.eval("document.getElementById('q').value"), "a");
    EXPECT_EQ(h.eval("document.getElementById('q').classList.contains('resting')"), false);
    // A click elsewhere ends the focused look for good.
    h.eval(
        "document.getElementById('q').blur(); document.body.dispatchEvent(new "
        "MouseEvent('mousedown', {bubbles: true})); null");
    EXPECT_EQ(h.eval("document.getElementById('q').classList.contains('resting')"), false);
}

// The field shows its ring only while the page holds the keyboard focus: a new tab opened with
// Ctrl+T leaves the focus in the address bar, and the page behind it, focused field or resting
// one, must not show a second ring.
TEST_F(Newtab, OnlyAPageWithTheKeyboardFocusShowsTheFieldsRing) {
    // The ring is the accent-coloured border; the data give the accent hsl(200 80% 50%).
    const std::string ring =
        "getComputedStyle(document.getElementById('q')).borderTopColor === 'rgb(26, 162, 230)'";
    auto shows_ring = [&] { return h.spin_until([&] { return h.eval(ring) == true; }, 2000ms); };
    auto shows_none = [&] { return h.spin_until([&] { return h.eval(ring) == false; }, 2000ms); };
    load(info(three()));
    ASSERT_TRUE(h.focus_page());
    h.eval("document.getElementById('q').focus(); null");
    EXPECT_TRUE(shows_ring());
    ASSERT_TRUE(h.focus_other_view());
    EXPECT_TRUE(shows_none());
    EXPECT_EQ(h.eval("document.activeElement.id"), "q");  // it comes back with the focus
    ASSERT_TRUE(h.focus_page());
    EXPECT_TRUE(shows_ring());

    // A page that was never focused (the prepared spare page) rests unseen: no ring either.
    ASSERT_TRUE(h.focus_other_view());
    load(info(three()));
    h.spin_for(10500ms);
    EXPECT_TRUE(shows_none());
    // Once focused, the resting field looks focused and the next key types on.
    ASSERT_TRUE(h.focus_page());
    EXPECT_TRUE(shows_ring());
    h.press_key("KeyB", false, false, "null");
    EXPECT_EQ(h.eval("document.getElementById('q').value"), "b");
}

}  // namespace
}  // namespace tirvo::test::pages
