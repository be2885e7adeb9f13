// The drawer panels, the close dialog and the toast of the main UI page in the engine, drawn
// from crafted states, with every command they send recorded.

#include "pages/page_host.h"

#include <gtest/gtest.h>

namespace tirvo::test::pages {
namespace {

// Loads the main page anew for each test, so panel, focus and script variables of one test do not
// reach the next. The helpers follow one pattern: bring the page into a state, forget what it sent
// on the way, then act and look at the one command that follows.
class Panels : public ::testing::Test {
  protected:
    void SetUp() override {
        h.open("index.html");
        set_state(sample_state());
    }

    // A push can make the page send by itself; with the bookmarks panel open it asks for the tree
    // again. Those messages are dropped here, so a test that wants to count them calls
    // tirvo.setState directly.
    void set_state(const Json& state) {
        h.call("tirvo.setState", {state});
        h.clear_messages();
    }
    // Opening bookmarks or import sends a request at once, which this clears. Tests that check
    // that request open the panel with h.eval() instead.
    void open_panel(const std::string& name) {
        h.eval("openPanel(" + js_string(name) + "); null");
        h.clear_messages();
    }
    Json eval(const std::string& script) { return h.eval(script); }
    std::string text(const std::string& selector) {
        const Json r = h.eval("(document.querySelector(" + js_string(selector) +
                              ") || {}).textContent ?? null");
        return r.is_string() ? r.get<std::string>() : "<none>";
    }
    // The texts of every element the selector finds in the drawer.
    Json texts(const std::string& selector) {
        // The drawer prefix binds to the first part of a comma list only, so pass a single
        // selector.
        return h.eval("[...document.querySelectorAll('#drawer-body ' + " + js_string(selector) +
                      ")].map(e => e.textContent)");
    }
    bool exists(const std::string& selector) {
        return h.eval("!!document.querySelector(" + js_string(selector) + ")") == Json(true);
    }
    // The event bubbles, so it also reaches handlers on an ancestor of the element. If the
    // selector finds nothing the script throws, and eval() reports that as a test failure.
    void click(const std::string& selector) {
        h.eval("document.querySelector(" + js_string(selector) +
               ").dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true})); null");
    }
    // Sets a form control's value or checked state as the user does and fires its events.
    void change(const std::string& selector, const std::string& assign,
                const std::string& events = "['input', 'change']") {
        // The assign text is pasted behind "e.", so "checked = false" runs as e.checked = false.
        // Setting a property by script fires no event, hence the explicit ones; a test passes a
        // shorter list to imitate half of a gesture, such as a slider still being dragged.
        h.eval("(() => { const e = document.querySelector(" + js_string(selector) + "); e." +
               assign + "; for (const t of " + events +
               ") e.dispatchEvent(new Event(t, {bubbles: true})); })(); null");
    }
    // The one command the page sent since the last clear. The content rectangle that an opened
    // or closed drawer reports on its own is left out.
    Json only_sent() {
        // Does not turn the loop itself: the command has to arrive while the script that caused it
        // is being waited for.
        std::vector<Json> sent;
        for (const auto& m : h.messages()) {
            if (!m.is_object() || m.value("cmd", "") != "rect") sent.push_back(m);
        }
        // The failure text prints the whole list, so an extra command can be seen by name.
        EXPECT_EQ(sent.size(), 1u) << Json(sent).dump();
        h.clear_messages();
        // With nothing sent the result is null, so the caller's comparison fails too instead of
        // reading from an empty list.
        return sent.empty() ? Json() : sent.back();
    }
    // Whether the page sent nothing but content rectangles since the last clear.
    bool nothing_sent() {
        // Unlike only_sent() this leaves the messages in place, so what is allowed here is still
        // there for the next check.
        for (const auto& m : h.messages()) {
            if (!m.is_object() || m.value("cmd", "") != "rect") return false;
        }
        return true;
    }
    // The value may be null, which is how the page asks for no mod.
    static Json setting(const std::string& key, const Json& value) {
        return Json{{"cmd", "setSetting"}, {"key", key}, {"value", value}};
    }

    // The first test to run builds the shared host here; later ones get the same object.
    PageHost& h = PageHost::get();
};

// Holds just the members a tile shows. Extras such as not_applied are added by the test that needs
// them.
Json mod(const std::string& id, const std::string& name, const std::string& author,
         const std::string& version, const Json& icon) {
    return Json{{"id", id}, {"name", name}, {"author", author}, {"version", version},
                {"icon", icon}};
}

// What a mod brings that the browser does not draw is named on its tile and in the summary.
TEST_F(Panels, ModsPanelNamesWhatIsNotApplied) {
    Json state = sample_state();
    // Takes the mod by value, so each list entry gets its own not_applied.
    auto with = [](Json m, Json parts) {
        m["not_applied"] = std::move(parts);
        return m;
    };
    // Covers both parts, each part alone, an empty list and a missing member; the last two must
    // look the same.
    state["mods"] = {with(mod("a", "A", "", "", nullptr), {"shaders", "page_styles"}),
                     with(mod("b", "B", "", "", nullptr), {"page_styles"}),
                     with(mod("c", "C", "", "", nullptr), {"shaders"}),
                     with(mod("d", "D", "", "", nullptr), Json::array()),
                     mod("e", "E", "", "", nullptr)};
    state["settings"]["active_mod"] = "a";
    // The summary below the tiles reads this active mod, not the entry in the list, so the parts
    // are given in both places.
    state["mod"] = Json{{"id", "a"}, {"not_applied", {"shaders", "page_styles"}}};
    set_state(state);
    open_panel("mods");
    // Six texts for five mods: the built-in tile comes first and has no note.
    EXPECT_EQ(eval("[...document.querySelectorAll('.mod')].map(t => (t.querySelector('.mod-note') || {}).textContent || '')"),
              Json({"", "Shader und Seitenstile werden nicht angewendet", "Seitenstile werden nicht angewendet",
                    "Shader werden nicht angewendet", "", ""}));
    // The summary's sentence ends in a full stop, the notes on the tiles do not.
    EXPECT_EQ(text("p.mod-note"), "Shader und Seitenstile werden nicht angewendet.");
}

TEST_F(Panels, ModsPanelTilesActiveModAndCommands) {
    Json state = sample_state();
    // The pair covers both kinds of icon and a missing version. "Wald" has an empty one, so its
    // line must read "Ana" without a separator.
    state["mods"] = {mod("neon", "Neon", "Studio", "2.1", nullptr),
                     mod("wald", "Wald", "Ana", "", "tirvo://app/icon.svg")};
    set_state(state);
    open_panel("mods");
    EXPECT_EQ(text("#drawer-title"), "Mods");
    // The heading counts the two installed mods, while the panel shows three tiles because the
    // built-in look has one as well.
    EXPECT_EQ(texts("h3"), Json({"Installierte Mods (2)"}));
    EXPECT_EQ(texts(".mod .mod-name"), Json({"Tirvo Nacht", "Neon", "Wald"}));
    EXPECT_EQ(texts(".mod .mod-sub"), Json({"Standard · ohne Mod", "Studio · 2.1", "Ana"}));
    EXPECT_EQ(texts(".mod span.mod-ic"), Json({"🎨"}));  // the mod without an icon
    EXPECT_EQ(eval("document.querySelector('.mod[data-mod=\"1\"] img').getAttribute('src')"),
              "tirvo://app/icon.svg");
    // active_mod null: the built-in tile is the active one, and no summary shows.
    EXPECT_EQ(eval("[...document.querySelectorAll('.mod.active')].map(e => e.dataset.mod)"),
              Json({"-1"}));
    EXPECT_FALSE(exists(".mod-sum"));

    // The click lands on the name inside the tile and has to find its way up to it. data-mod is
    // the position in the list, so 1 sends the id "wald".
    click(".mod[data-mod=\"1\"] .mod-name");
    EXPECT_EQ(only_sent(), setting("active_mod", "wald"));
    // Position -1 is the built-in tile, which switches the mod off by sending null.
    click(".mod[data-mod=\"-1\"]");
    EXPECT_EQ(only_sent(), setting("active_mod", nullptr));
    // The button lies within the tile, so the click could select the mod as well; only_sent()
    // fails if a second command goes out.
    click(".mod[data-mod=\"0\"] .mod-x");  // the delete button only removes
    EXPECT_EQ(only_sent(), Json({{"cmd", "removeMod"}, {"modId", "neon"}}));
    for (const char* cmd : {"importOperaMods", "importModFile", "importModFolder"}) {
        click(std::string("[data-cmd=\"") + cmd + "\"]");
        EXPECT_EQ(only_sent(), Json({{"cmd", cmd}}));
    }
    EXPECT_EQ(eval("document.querySelector('[data-cmd=\"importOperaMods\"]').dataset.snd"),
              "IMPORTANT_CLICK");

    // A push while the panel is open redraws it: the active mod with its summary.
    state["settings"]["active_mod"] = "neon";
    // The summary counts sound names and not files: CLICK has two files and HOVER one, yet the
    // line says 2. Music is a plain list, so its three entries count as 3.
    state["mod"] = Json{{"id", "neon"},
                        {"browser_sounds", {{"CLICK", {"a", "b"}}, {"HOVER", {"c"}}}},
                        {"keyboard_sounds", {{"TYPING_LETTER", {"d"}}}},
                        {"music", {"m1", "m2", "m3"}},
                        {"wallpaper", {{"url", "w"}, {"video", true}}}};
    set_state(state);
    EXPECT_EQ(eval("[...document.querySelectorAll('.mod.active')].map(e => e.dataset.mod)"),
              Json({"0"}));
    EXPECT_EQ(texts("h3"), Json({"Installierte Mods (2)", "Aktiver Mod"}));
    EXPECT_EQ(text(".mod-sum"),
              "2 Browser-Sounds · 1 Tastatur-Sounds · 3 Musikstück(e) · Hintergrund: Video");
    state["mod"]["wallpaper"] = {{"url", "w"}, {"video", false}};
    set_state(state);
    // Only the part from the last ": " on is compared, which is the wallpaper word at the end of
    // the summary.
    EXPECT_EQ(text(".mod-sum").substr(text(".mod-sum").rfind(": ")), ": Bild");
    state["mod"]["wallpaper"] = nullptr;
    set_state(state);
    EXPECT_EQ(text(".mod-sum").substr(text(".mod-sum").rfind(": ")), ": keiner");
    // An empty active_mod counts as none as well.
    state["settings"]["active_mod"] = "";
    state["mod"] = nullptr;
    set_state(state);
    EXPECT_EQ(eval("[...document.querySelectorAll('.mod.active')].map(e => e.dataset.mod)"),
              Json({"-1"}));
}

TEST_F(Panels, BookmarksPanelShowsTheWholeTreeAndDeletes) {
    // Cleared by hand, and the panel opened without the helper, because the request that opening
    // sends is the first thing checked.
    h.clear_messages();
    h.eval("openPanel('bookmarks'); null");
    // Opening asks for the tree; until it comes the bar's top level shows.
    EXPECT_EQ(h.sent("bookmarkTree").size(), 1u);
    // The sample's bookmarks as flat rows: the untitled one shows its address, and the folder's
    // child follows the folder.
    EXPECT_EQ(texts(".bm-row span"),
              Json({"Wikipedia", "https://example.org/docs", "Werkzeuge", "Rechner"}));

    // Two levels of folders and an untitled link. The rows come depth first, so rows 0 to 4 carry
    // the ids 1 to 5.
    const Json tree = Json::parse(R"([
      {"id": 1, "title": "Oben", "url": "https://oben.test/", "children": []},
      {"id": 2, "title": "Ordner", "url": null, "children": [
        {"id": 3, "title": "", "url": "https://leer.test/x", "children": []},
        {"id": 4, "title": "Tiefer", "url": null, "children": [
          {"id": 5, "title": "Ganz tief", "url": "https://tief.test/", "children": []}]}]}])");
    h.call("tirvo.setBookmarkTree", {tree});
    EXPECT_EQ(texts(".bm-row span"),
              Json({"Oben", "Ordner", "https://leer.test/x", "Tiefer", "Ganz tief"}));
    // The tooltip is the address; a folder has none, so its tooltip is empty.
    EXPECT_EQ(eval("[...document.querySelectorAll('.bm-row')].map(e => e.title)"),
              Json({"https://oben.test/", "", "https://leer.test/x", "", "https://tief.test/"}));
    // The button's own tooltip tells whether a single link or a whole folder goes.
    EXPECT_EQ(eval("[...document.querySelectorAll('.bm-x')].map(e => e.title)"),
              Json({"Löschen", "Ordner löschen", "Löschen", "Ordner löschen", "Löschen"}));
    // Each level lies 16 px further in.
    EXPECT_EQ(eval("(() => { const x = (s) => document.querySelector(s).getBoundingClientRect().left;"
                   " return [x('[data-bmrow=\"2\"]') - x('[data-bmrow=\"1\"]'),"
                   " x('[data-bmrow=\"4\"]') - x('[data-bmrow=\"3\"]')]; })()"),
              Json({16, 16}));
    // The delete button shows under the pointer only.
    EXPECT_EQ(eval("getComputedStyle(document.querySelector('.bm-x')).visibility"), "hidden");

    h.clear_messages();
    // Row 4 is the deepest link, the one with id 5. Clicking its text opens it in a new tab.
    click("[data-bmrow=\"4\"] span");
    EXPECT_EQ(only_sent(),
              Json({{"cmd", "open"}, {"url", "https://tief.test/"}, {"newTab", true}}));
    click("[data-bmrow=\"1\"] span");  // a folder row opens nothing
    EXPECT_TRUE(nothing_sent());
    // The cross lies in the same row, and it must remove without opening the link too.
    click("[data-bmrow=\"4\"] .bm-x");
    EXPECT_EQ(only_sent(), Json({{"cmd", "removeBookmark"}, {"id", 5}}));
    click("[data-bmrow=\"1\"] .bm-x");
    EXPECT_EQ(only_sent(), Json({{"cmd", "removeBookmark"}, {"id", 2}}));

    // Every push asks again (the browser answers only when the tree changed).
    h.call("tirvo.setState", {Json::object()});
    // An empty state changes nothing, yet the panel asks. The helper set_state() would have
    // cleared the very message counted here.
    EXPECT_EQ(h.sent("bookmarkTree").size(), 1u);
    h.clear_messages();

    // The control gets both an input and a change event but may send its setting only once.
    change("[data-set=\"show_bookmarks_bar\"]", "checked = false");
    EXPECT_EQ(only_sent(), setting("show_bookmarks_bar", false));

    // A tree that has arrived and is empty shows the hint and does not fall back to the bar's
    // bookmarks, which the state still holds.
    h.call("tirvo.setBookmarkTree", {Json::array()});
    EXPECT_EQ(text("#drawer-body .hint"),
              "Keine Lesezeichen. Importiere sie unter ⤓ aus Chrome, Edge oder Opera.");
}

TEST_F(Panels, ALargeTreeIsDrawnInSlicesAsItScrolls) {
    Json tree = Json::array();
    for (int i = 0; i < 1000; ++i) {
        // The ids start at 1000, so a row number cannot be mistaken for an id.
        tree.push_back({{"id", 1000 + i},
                        {"title", "Link " + std::to_string(i)},
                        {"url", "https://l" + std::to_string(i) + ".test/"},
                        {"children", Json::array()}});
    }
    h.eval("openPanel('bookmarks'); null");
    h.call("tirvo.setBookmarkTree", {tree});
    const std::string rows = "document.querySelectorAll('.bm-row').length";
    // One slice is 300 rows, so 300 of the 1000 links are drawn at first.
    EXPECT_EQ(eval(rows), 300);
    // The scroll event is sent by the script itself, so the next slice is there when the
    // evaluation returns, with no wait for the engine's own event.
    const std::string to_end =
        "(b => { b.scrollTop = b.scrollHeight; b.dispatchEvent(new Event('scroll')); })("
        "document.getElementById('drawer-body')); null";
    h.eval(to_end);
    EXPECT_EQ(eval(rows), 600);
    // A push draws as many rows as there were, and they still name their bookmarks.
    h.call("tirvo.setState", {Json::object()});
    EXPECT_EQ(eval(rows), 600);
    h.clear_messages();
    // Row 555 belongs to the second slice and carries id 1000 + 555, which shows that its number
    // still fits after the redraw.
    click("[data-bmrow=\"555\"] .bm-x");
    EXPECT_EQ(only_sent(), Json({{"cmd", "removeBookmark"}, {"id", 1555}}));
    // Two more rounds are needed, 600 to 900 and 900 to 1000; the rest prove that nothing is added
    // past the end.
    for (int i = 0; i < 5; ++i) h.eval(to_end);
    EXPECT_EQ(eval(rows), 1000);
    // The last row holds the last link, so no slice was skipped or drawn twice.
    EXPECT_EQ(text("[data-bmrow=\"999\"] span"), "Link 999");
    // Opened afresh, the panel starts with the first slice again.
    h.eval("closePanel(); openPanel('bookmarks'); null");
    EXPECT_EQ(eval(rows), 300);
}

TEST_F(Panels, ImportPanelSendsTheKeyAsGiven) {
    // The list mixes text keys with a numeric one, to show that the page hands a key back without
    // turning it into text.
    Json state = sample_state();
    state["sources"] = Json::parse(R"([
      {"key": "chrome:Default", "label": "Chrome – Person 1", "has_bookmarks": true, "extensions": 3},
      {"key": 7, "label": "Leer", "has_bookmarks": false, "extensions": 0},
      {"key": "edge", "label": "Edge", "has_bookmarks": false, "extensions": 1}])");
    set_state(state);
    h.clear_messages();
    // Opened directly because the panel must ask for a fresh list of sources by itself.
    h.eval("openPanel('import'); null");
    EXPECT_EQ(h.sent("refreshSources").size(), 1u);
    h.clear_messages();
    EXPECT_EQ(texts(".src b"), Json({"Chrome – Person 1", "Leer", "Edge"}));
    // The line states the bookmarks as there or not, and the extensions as a number, even when
    // that is 0.
    EXPECT_EQ(texts(".src small"),
              Json({"Lesezeichen · 3 Erweiterung(en)", "keine Lesezeichen · 0 Erweiterung(en)",
                    "keine Lesezeichen · 1 Erweiterung(en)"}));
    // A source without bookmarks and extensions offers only "Alles".
    EXPECT_EQ(eval("[...document.querySelectorAll('.src')].map(s => [...s.querySelectorAll('button')]"
                   ".map(b => b.textContent).join(','))"),
              Json({"Alles,Lesezeichen,Erweiterungen", "Alles", "Alles,Erweiterungen"}));
    // data-src is the position in the list; the page looks up the key from it.
    click(".src[data-src=\"0\"] [data-import=\"importAll\"]");
    EXPECT_EQ(only_sent(), Json({{"cmd", "importAll"}, {"key", "chrome:Default"}}));
    click(".src[data-src=\"0\"] [data-import=\"importBookmarks\"]");
    EXPECT_EQ(only_sent(), Json({{"cmd", "importBookmarks"}, {"key", "chrome:Default"}}));
    click(".src[data-src=\"2\"] [data-import=\"importExtensions\"]");
    EXPECT_EQ(only_sent(), Json({{"cmd", "importExtensions"}, {"key", "edge"}}));
    click(".src[data-src=\"1\"] [data-import=\"importAll\"]");
    // The key goes back as the number 7, and "7" as a string would fail this comparison.
    EXPECT_EQ(only_sent(), Json({{"cmd", "importAll"}, {"key", 7}}));
    click("[data-cmd=\"refreshSources\"]");
    EXPECT_EQ(only_sent(), Json({{"cmd", "refreshSources"}}));

    state["sources"] = Json::array();
    set_state(state);
    EXPECT_EQ(text("#drawer-body .empty"), "Kein unterstützter Browser gefunden.");
}

TEST_F(Panels, ExtensionsPanelStatusInItsOrderAndCommands) {
    Json state = sample_state();
    // One entry for each case of the status text. Some carry values that contradict each other, so
    // that the order of the page's checks shows.
    state["extensions"] = Json::parse(R"([
      {"id": "a", "name": "Geladen", "version": "1.0", "icon": null, "enabled": true, "loaded": true, "checked": true, "error": null},
      {"id": "b", "name": "Kaputt", "version": "2.0", "icon": null, "enabled": true, "loaded": false, "checked": true, "error": "Manifest V1"},
      {"id": "c", "name": "Neu", "version": "3.0", "icon": null, "enabled": true, "loaded": false, "checked": true, "error": null},
      {"id": "d", "name": "Ungeprüft", "version": "4.0", "icon": null, "enabled": true, "loaded": false, "checked": false, "error": "x"},
      {"id": "e", "name": "Aus", "version": "5.0", "icon": null, "enabled": false, "loaded": true, "checked": true, "error": null},
      {"id": "f", "name": "Beides", "version": "6.0", "icon": null, "enabled": true, "loaded": true, "checked": true, "error": "alt"}])");
    set_state(state);
    open_panel("extensions");
    EXPECT_FALSE(exists(".banner"));
    // Being loaded wins over an error, as "f" shows. A checked extension with an error is
    // unsupported, and without one it needs a restart. "d" is unchecked and "e" is disabled, so
    // both show the version alone, whatever else they carry.
    EXPECT_EQ(texts(".ext-main small"),
              Json({"1.0 · geladen", "2.0 · wird von der Engine nicht unterstützt",
                    "3.0 · nicht geladen – neu starten", "4.0", "5.0", "6.0 · geladen"}));
    // The row shows a general text; the error itself is in the tooltip.
    EXPECT_EQ(eval("document.querySelector('[data-extrow=\"1\"] .bad').title"), "Manifest V1");
    EXPECT_EQ(eval("getComputedStyle(document.querySelector('.ok')).color"), "rgb(111, 211, 138)");
    EXPECT_EQ(eval("getComputedStyle(document.querySelector('.bad')).color"),
              "rgb(255, 138, 138)");
    // Row 4 is the disabled extension, drawn fainter than the others.
    EXPECT_EQ(eval("getComputedStyle(document.querySelector('[data-extrow=\"4\"]')).opacity"),
              "0.55");
    // Options only for enabled extensions.
    EXPECT_EQ(eval("[...document.querySelectorAll('.ext-row')].map(r => "
                   "[...r.querySelectorAll('[title]')].map(e => e.title).join(','))")[4],
              "Aktiv,Entfernen");

    // The attribute holds the row's position, so 2 is "c" and 4 below is "e". The command carries
    // the id.
    change("[data-extenable=\"2\"]", "checked = false", "['change']");
    EXPECT_EQ(only_sent(), Json({{"cmd", "extEnable"}, {"extId", "c"}, {"on", false}}));
    change("[data-extenable=\"4\"]", "checked = true", "['change']");
    EXPECT_EQ(only_sent(), Json({{"cmd", "extEnable"}, {"extId", "e"}, {"on", true}}));
    click("[data-extrow=\"1\"] [data-extcmd=\"extOptions\"]");
    EXPECT_EQ(only_sent(), Json({{"cmd", "extOptions"}, {"extId", "b"}}));
    click("[data-extrow=\"4\"] [data-extcmd=\"extRemove\"]");
    EXPECT_EQ(only_sent(), Json({{"cmd", "extRemove"}, {"extId", "e"}}));

    state["needs_restart"] = true;
    set_state(state);
    // textContent joins the banner's sentence and its button without a space between them.
    EXPECT_EQ(text(".banner"), "Änderungen werden nach einem Neustart aktiv.Jetzt neu starten");
    click(".banner [data-cmd=\"restart\"]");
    EXPECT_EQ(only_sent(), Json({{"cmd", "restart"}}));

    // This leads to another panel, and the request it sends is the same one that opening import
    // sends elsewhere.
    click("[data-panelopen=\"import\"]");
    EXPECT_EQ(text("#drawer-title"), "Import");
    EXPECT_EQ(only_sent(), Json({{"cmd", "refreshSources"}}));

    state["extensions"] = Json::array();
    set_state(state);
    // The step before left the import panel open, so the extensions panel has to be opened again
    // to show its empty text.
    open_panel("extensions");
    EXPECT_EQ(text("#drawer-body .empty"),
              "Noch keine Erweiterungen. Importiere sie unter ⤓ aus Chrome.");
}

TEST_F(Panels, SettingsSwitchesSlidersAndOptionsSendTheirSetting) {
    open_panel("settings");
    // The headings are compared in order, so a block that moves or goes missing fails here.
    EXPECT_EQ(texts("h3"), Json({"Beim Schließen des Browsers", "Suche", "Sounds & Musik",
                                 "Hintergrund", "Updates", "KI-Steuerung (MCP)", "Daten"}));
    // Each switch sends its key with the new value.
    const std::pair<const char*, bool> switches[] = {
        {"sounds_enabled", true},  {"keyboard_sounds", true}, {"music_enabled", true},
        {"show_bookmarks_bar", false}, {"mcp_enabled", false},
    };
    for (const auto& [key, to] : switches) {
        SCOPED_TRACE(key);
        // The target values are the opposite of the sample's, so each change really flips the
        // switch.
        change(std::string("input[type=checkbox][data-set=\"") + key + "\"]",
               std::string("checked = ") + (to ? "true" : "false"), "['change']");
        EXPECT_EQ(only_sent(), setting(key, to));
    }
    // A form control's value is text, hence the quoted number.
    EXPECT_EQ(eval("document.querySelector('[data-set=\"ui_volume\"]').value"), "0.6");
    // A slider sends nothing while it moves, its number when it is released.
    for (const char* key : {"ui_volume", "keyboard_volume", "music_volume", "wallpaper_dim"}) {
        SCOPED_TRACE(key);
        const std::string sel = std::string("input[type=range][data-set=\"") + key + "\"]";
        // The attributes are compared as text. The step of 0.05 is why the test uses 0.35, a value
        // the slider can hold without rounding.
        EXPECT_EQ(eval("(e => [e.min, e.max, e.step])(document.querySelector(" + js_string(sel) +
                       "))"),
                  Json({"0", "1", "0.05"}));
        // Only the input event, as while the knob is still being dragged.
        change(sel, "value = '0.35'", "['input']");
        EXPECT_TRUE(nothing_sent());
        // The change event marks the release. The page must send the number 0.35 and not the
        // control's text.
        change(sel, "value = '0.35'", "['change']");
        EXPECT_EQ(only_sent(), setting(key, 0.35));
    }

    // session_mode: the chosen option is highlighted; each sends its value.
    EXPECT_EQ(eval("[...document.querySelectorAll('.opt.on')].map(o => o.dataset.val)"),
              Json({"ask", "dark"}));
    for (const char* mode : {"restore", "discard", "ask"}) {
        // The click goes to the small print inside the option and has to count for the whole
        // option.
        click(std::string(".opt[data-val=\"") + mode + "\"] small");
        EXPECT_EQ(only_sent(), setting("session_mode", mode));
    }
    click(".opt[data-val=\"light\"]");
    EXPECT_EQ(only_sent(), setting("wallpaper_variant", "light"));
    Json state = sample_state();
    state["settings"]["wallpaper_variant"] = "light";
    state["settings"]["session_mode"] = "restore";
    set_state(state);
    // The marks follow the pushed state: "restore" and "light" replace the "ask" and "dark" of the
    // sample.
    EXPECT_EQ(eval("[...document.querySelectorAll('.opt.on')].map(o => o.dataset.val)"),
              Json({"restore", "light"}));

    // The search list: five engines, the one equal to the setting chosen.
    EXPECT_EQ(eval("[...document.querySelectorAll('#search-engine option')].map(o => o.textContent "
                   "+ ' ' + o.value)"),
              Json({"Google https://www.google.com/search?q=%s",
                    "DuckDuckGo https://duckduckgo.com/?q=%s",
                    "Bing https://www.bing.com/search?q=%s",
                    "Ecosia https://www.ecosia.org/search?q=%s",
                    "Startpage https://www.startpage.com/do/search?q=%s"}));
    // The sample's search template is the first in the list, so index 0 is chosen.
    EXPECT_EQ(eval("document.getElementById('search-engine').selectedIndex"), 0);
    // Index 3 is the fourth entry, and its template is what gets sent.
    change("#search-engine", "selectedIndex = 3", "['change']");
    EXPECT_EQ(only_sent(), setting("search_engine", "https://www.ecosia.org/search?q=%s"));
    // A template that is none of the five marks no option.
    state["settings"]["search_engine"] = "https://www.startpage.com/search?q=%s";
    // This template looks like the Startpage entry but lacks the "do/" in its path. The page
    // compares whole texts, so nothing is chosen.
    set_state(state);
    EXPECT_EQ(eval("document.getElementById('search-engine').selectedIndex"), -1);

    EXPECT_EQ(text("#drawer-body .path"), "/home/nutzer/.local/share/TirvoBrowser");
    click("[data-cmd=\"openFolder\"]");
    EXPECT_EQ(only_sent(), Json({{"cmd", "openFolder"}}));
}

TEST_F(Panels, SwitchesAndImportantButtonsPlayTheirSounds) {
    Json state = sample_state();
    // The automatic update switch shows only where updates are enabled, and this test needs it.
    state["update"]["enabled"] = true;
    state["sources"] = {{{"key", "k"}, {"label", "L"}, {"has_bookmarks", true}, {"extensions", 0}}};
    // Starts the second extension switched off, so that the test can switch it on and the first
    // one off.
    state["extensions"][1]["enabled"] = false;
    state["mods"] = {mod("neon", "Neon", "", "", nullptr)};
    set_state(state);
    // Replaces the page's sound function with one that notes names, so no audio is needed and the
    // order can be compared.
    h.eval("window.__sounds = []; window.sound = (name) => window.__sounds.push(name); null");
    open_panel("settings");
    change("[data-set=\"sounds_enabled\"]", "checked = true", "['change']");
    // Drops the command of the first switch, so that the check below sees only the one for
    // auto_update.
    h.clear_messages();
    change("[data-set=\"auto_update\"]", "checked = false", "['change']");
    EXPECT_EQ(only_sent(), setting("auto_update", false));
    open_panel("extensions");
    change("[data-extenable=\"1\"]", "checked = true", "['change']");
    change("[data-extenable=\"0\"]", "checked = false", "['change']");
    open_panel("import");
    click("[data-import=\"importAll\"]");
    open_panel("mods");
    click(".mod[data-mod=\"0\"]");
    // Six actions in order: two switches in the settings, two extensions, an import and a mod
    // tile. On and off have sounds of their own, and the last two share the one for important
    // clicks.
    EXPECT_EQ(eval("window.__sounds"),
              Json({"FEATURE_SWITCH_ON", "FEATURE_SWITCH_OFF", "FEATURE_SWITCH_ON",
                    "FEATURE_SWITCH_OFF", "IMPORTANT_CLICK", "IMPORTANT_CLICK"}));
}

TEST_F(Panels, SettingsRedrawKeepsTheScrollPosition) {
    // A low drawer makes the settings longer than the visible part; otherwise there would be
    // nothing to scroll.
    h.eval("document.getElementById('drawer').style.height = '300px'; null");
    open_panel("settings");
    h.eval("document.getElementById('drawer-body').scrollTop = 250; null");
    // Read back and not assumed to be 250, since the engine limits the position to what the
    // content allows.
    const Json before = eval("document.getElementById('drawer-body').scrollTop");
    // At position 0 the comparison at the end would hold even if the redraw lost the position, so
    // the test stops here.
    ASSERT_GT(before.get<double>(), 0);
    Json state = sample_state();
    state["settings"]["music_enabled"] = true;
    set_state(state);
    // Proves that the panel was drawn anew from the pushed state, without which an unchanged
    // position would say nothing.
    EXPECT_EQ(eval("document.querySelector('[data-set=\"music_enabled\"]').checked"), true);
    EXPECT_EQ(eval("document.getElementById('drawer-body').scrollTop"), before);
    h.eval("document.getElementById('drawer').style.height = ''; null");
}

TEST_F(Panels, UpdateBlockFollowsTheStatus) {
    // One row per status the block can show, with the line, buttons and bar expected from it.
    struct Case {
        const char* name;
        bool enabled;
        const char* state;
        const char* message;
        double progress;
        const char* line;      // the version line
        const char* buttons;   // the block's buttons, "!" marking a disabled one
        const char* bar;       // width of the progress bar, "" for none
    };
    // The bar shows only while downloading, and its width is rounded to whole percent: 0.426 gives
    // 43%. The search button is disabled while a search or download runs. An idle status without a
    // message reads as never searched, whereas "latest" leaves its empty message as it is.
    const Case cases[] = {
        {"not installed", false, "idle", "", 0,
         "Version 1.0.2. Automatische Updates gibt es nur in der installierten Version (Setup).",
         "", ""},
        {"never checked", true, "idle", "", 0, "Version 1.0.2 · noch nicht gesucht", "Jetzt suchen", ""},
        {"checking", true, "checking", "Suche …", 0, "Version 1.0.2 · Suche …", "!Jetzt suchen", ""},
        {"downloading", true, "downloading", "Lade 1.1.0", 0.426, "Version 1.0.2 · Lade 1.1.0",
         "!Jetzt suchen", "43%"},
        {"ready", true, "ready", "1.1.0 bereit", 1, "Version 1.0.2 · 1.1.0 bereit",
         "Jetzt suchen,Jetzt neu starten und installieren", ""},
        {"latest", true, "latest", "", 0, "Version 1.0.2 · ", "Jetzt suchen", ""},
    };
    // Opened once for the whole table; each setUpdate call must redraw the open panel by itself.
    open_panel("settings");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Enabled and installed go together here, so the first row stands for a copy that was not
        // installed and gets no updates.
        const Json info = {{"enabled", c.enabled},
                           {"installed", c.enabled},
                           {"status",
                            {{"state", c.state},
                             {"current", "1.0.2"},
                             {"latest", ""},
                             {"message", c.message},
                             {"progress", c.progress}}}};
        h.call("tirvo.setUpdate", {info});
        // Everything between the "Updates" heading and the next one.
        const Json block = eval(R"((() => {
          const hs = [...document.querySelectorAll('#drawer-body h3')];
          const start = hs.find(x => x.textContent === 'Updates');
          const out = {lines: [], buttons: [], bar: '', switch: false};
          for (let e = start.nextElementSibling; e && e.tagName !== 'H3'; e = e.nextElementSibling) {
            if (e.tagName === 'P') out.lines.push(e.textContent);
            if (e.matches('.sw')) out.switch = e.querySelector('input').dataset.set;
            if (e.matches('.bar')) out.bar = e.firstElementChild.style.width;
            e.querySelectorAll('button').forEach(b => out.buttons.push((b.disabled ? '!' : '') + b.textContent));
          }
          out.buttons = out.buttons.join(',');
          return out; })())");
        // A list of one means that the version line is the only paragraph in the block.
        EXPECT_EQ(block["lines"], Json({c.line}));
        EXPECT_EQ(block["buttons"], c.buttons);
        EXPECT_EQ(block["bar"], c.bar);
        // Without updates the block has no switch, and the script's initial false is what comes
        // back.
        EXPECT_EQ(block["switch"], c.enabled ? Json("auto_update") : Json(false));
        h.clear_messages();
        if (std::string(c.state) == "ready") {
            click("[data-cmd=\"updateNow\"]");
            EXPECT_EQ(only_sent(), Json({{"cmd", "updateNow"}}));
        }
        if (std::string(c.state) == "checking") {
            click("[data-cmd=\"updateCheck\"]");  // disabled: nothing
            EXPECT_TRUE(nothing_sent());
        }
    }
    // The loop ended with the "latest" row, whose search button is enabled, so the same click now
    // sends its command.
    click("[data-cmd=\"updateCheck\"]");
    EXPECT_EQ(only_sent(), Json({{"cmd", "updateCheck"}}));
}

TEST_F(Panels, AgentBlockMasksTheTokenUntilAskedAndCopiesTheRealText) {
    struct Case {
        const char* name;
        Json mcp;
        const char* status;
        const char* colour;
    };
    // The status depends on three members: not enabled is off, enabled and running shows the
    // address, and enabled without running is an error, with "unbekannt" where no text came with
    // it.
    const Case cases[] = {
        {"running", {{"enabled", true}, {"running", true}, {"error", ""}, {"url", "http://127.0.0.1:8765/mcp"}, {"token", ""}},
         "Status: läuft auf http://127.0.0.1:8765/mcp", "ok"},
        {"failed", {{"enabled", true}, {"running", false}, {"error", "Port belegt"}, {"url", ""}, {"token", ""}},
         "Status: Fehler: Port belegt", "bad"},
        {"failed silently", {{"enabled", true}, {"running", false}, {"error", ""}, {"url", ""}, {"token", ""}},
         "Status: Fehler: unbekannt", "bad"},
        {"off", {{"enabled", false}, {"running", false}, {"error", ""}, {"url", ""}, {"token", ""}},
         "Status: aus", ""},
    };
    open_panel("settings");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json state = sample_state();
        state["mcp"] = c.mcp;
        set_state(state);
        EXPECT_EQ(text(".mcp-status"), c.status);
        // The coloured span is missing in the "off" row, and the script then gives an empty class
        // name.
        EXPECT_EQ(eval("(document.querySelector('.mcp-status span') || {}).className ?? ''"),
                  c.colour);
        // Without a token only the switch and the status line.
        EXPECT_FALSE(exists("#mcp-cmd"));
        EXPECT_FALSE(exists("[data-agent]"));
    }

    const std::string token = "geheim-0123456789abcdef";
    const std::string url = "http://127.0.0.1:8765/mcp";
    // The expected command is put together here from the address and the token, and later compared
    // with both the shown and the copied text.
    const std::string command = "claude mcp add --transport http tirvo " + url +
                                " --header \"Authorization: Bearer " + token + "\"";
    Json state = sample_state();
    state["mcp"]["token"] = token;
    set_state(state);
    // Only the token is replaced by dots; the address stays readable.
    EXPECT_EQ(text("#mcp-cmd"), "claude mcp add --transport http tirvo " + url +
                                    " --header \"Authorization: Bearer ••••••••••••••••\"");
    // Searches the text of the whole drawer, so the token may not show up in any other line
    // either.
    EXPECT_EQ(eval("document.getElementById('drawer-body').textContent.includes(" +
                   js_string(token) + ")"),
              false);
    EXPECT_EQ(eval("[...document.querySelectorAll('[data-agent]')].map(b => b.textContent)"),
              Json({"Anzeigen", "Befehl kopieren", "Nur Token kopieren"}));
    // The last hint in the panel. It names a placeholder instead of the token, so it stays the
    // same when the token is revealed.
    EXPECT_EQ(eval("[...document.querySelectorAll('#drawer-body .hint')].pop().textContent"),
              "Andere Agenten: HTTP-MCP-Server " + url +
                  " mit Header Authorization: Bearer <Token>.");

    // Copying takes the real text even while it is masked.
    h.eval("window.__copied = []; document.execCommand = (c) => { window.__copied.push(c + ':' + "
           "document.querySelector('body > textarea').value); return true; }; null");
    click("[data-agent=\"copyCommand\"]");
    click("[data-agent=\"copyToken\"]");
    EXPECT_EQ(eval("window.__copied"), Json({"copy:" + command, "copy:" + token}));
    EXPECT_EQ(text("#toast"), "Kopiert");

    click("[data-agent=\"reveal\"]");
    EXPECT_EQ(text("#mcp-cmd"), command);
    EXPECT_EQ(text("[data-agent=\"reveal\"]"), "Verbergen");
    // The redraw must not hide the command again while the user is copying it by hand.
    set_state(state);  // a push keeps it shown
    EXPECT_EQ(text("#mcp-cmd"), command);
    // Closed and opened again, it is masked again.
    h.eval("closePanel(); openPanel('settings'); null");
    // Looks for the token itself, so the check does not depend on how the mask is drawn.
    EXPECT_EQ(text("#mcp-cmd").find(token), std::string::npos);
    // Reopening the settings sends no command of its own, unlike bookmarks and import.
    EXPECT_TRUE(nothing_sent());
}

TEST_F(Panels, NewWorkspaceSendsTheTrimmedNameAndMarkedIcon) {
    // The test follows the keyboard focus, so the view must really have it before the form opens.
    ASSERT_TRUE(h.focus_page());
    h.clear_messages();
    click("#ws-add");
    EXPECT_EQ(text("#drawer-title"), "Neue Arbeitsfläche");
    // The form puts the focus into the name field, so the user can type straight away.
    EXPECT_EQ(eval("document.activeElement.id"), "ws-name");
    EXPECT_EQ(eval("document.getElementById('ws-name').placeholder"), "z. B. Schule, Streaming …");
    EXPECT_EQ(eval("document.getElementById('ws-name').value"), "");
    EXPECT_EQ(eval("[...document.querySelectorAll('.ws-icon')].map(b => b.textContent).join('')"),
              "🏠💼🎮🎵📚🛒💬🎬🧪💻⭐🔥🐉🌙⚽✈️🍕🎨");
    // The computed style lists one width per column, so the number of parts is the number of
    // columns.
    EXPECT_EQ(eval("getComputedStyle(document.querySelector('.ws-icons')).gridTemplateColumns"
                   ".split(' ').length"),
              6);
    // A new workspace starts with the star marked, so one saved without a choice still has an
    // icon.
    EXPECT_EQ(texts(".ws-icon.on"), Json({"⭐"}));
    EXPECT_EQ(eval("[...document.querySelectorAll('[data-ws]')].map(b => b.textContent)"),
              Json({"Erstellen"}));

    // The spaces stay in the field while the user types and are cut only on saving.
    change("#ws-name", "value = '  Schule  '", "['input']");
    // A push while the name field has the focus draws nothing: the typing stays.
    Json state = sample_state();
    // Changes something the state really shows, so the push gives the page a reason to redraw.
    state["workspaces"][0]["name"] = "Anders";
    h.call("tirvo.setState", {state});
    EXPECT_EQ(eval("document.getElementById('ws-name').value"), "  Schule  ");
    // Picking an icon moves the focus away; a push then redraws, keeping name and icon.
    h.eval("document.querySelectorAll('.ws-icon')[4].focus(); null");
    // A scripted click does not move the focus as a real one would, which is why the icon is
    // focused first. Index 4 is the fifth icon, the books.
    click(".ws-icon[data-wsicon=\"4\"]");
    h.call("tirvo.setState", {state});
    EXPECT_EQ(eval("document.getElementById('ws-name').value"), "  Schule  ");
    EXPECT_EQ(texts(".ws-icon.on"), Json({"📚"}));
    h.clear_messages();
    click("[data-ws=\"save\"]");
    // The two spaces on either side are gone, and the icon is the one picked and not the star
    // marked at first.
    EXPECT_EQ(only_sent(), Json({{"cmd", "newWorkspace"}, {"name", "Schule"}, {"icon", "📚"}}));
    EXPECT_EQ(eval("document.getElementById('drawer').hidden"), true);
}

TEST_F(Panels, EditingAWorkspaceSavesWithEnterAndDeletes) {
    // The second argument is the workspace's position, and the commands below carry it as idx; the
    // id 102 is not used for this.
    h.eval("openPanel('workspace', 1); null");
    EXPECT_EQ(text("#drawer-title"), "Arbeitsfläche bearbeiten");
    EXPECT_EQ(eval("document.getElementById('ws-name').value"), "Arbeit");
    EXPECT_EQ(texts(".ws-icon.on"), Json({"💼"}));
    EXPECT_EQ(eval("[...document.querySelectorAll('[data-ws]')].map(b => b.textContent)"),
              Json({"Speichern", "Löschen"}));
    h.clear_messages();
    // The focus script also fills the field and fires an input event, because the page learns of a
    // text set by script only through that event. The true result means that the page handled
    // Enter itself.
    EXPECT_TRUE(h.press_key("Enter", false, false,
                            "(e => { e.focus(); e.value = ' Büro '; e.dispatchEvent(new "
                            "Event('input', {bubbles: true})); })(document.getElementById('ws-name'))"));
    EXPECT_EQ(only_sent(),
              Json({{"cmd", "editWorkspace"}, {"idx", 1}, {"name", "Büro"}, {"icon", "💼"}}));
    EXPECT_EQ(eval("document.getElementById('drawer').hidden"), true);

    // Saving closed the drawer, so the form is opened again for the delete button.
    h.eval("openPanel('workspace', 1); null");
    h.clear_messages();
    click("[data-ws=\"delete\"]");
    EXPECT_EQ(only_sent(), Json({{"cmd", "deleteWorkspace"}, {"idx", 1}}));
    EXPECT_EQ(eval("document.getElementById('drawer').hidden"), true);

    // The only workspace cannot be deleted.
    Json state = sample_state();
    // Cuts the list down to its first workspace, which leaves nothing to fall back to after a
    // deletion.
    state["workspaces"] = {state["workspaces"][0]};
    set_state(state);
    h.eval("openPanel('workspace', 0); null");
    EXPECT_EQ(eval("[...document.querySelectorAll('[data-ws]')].map(b => b.textContent)"),
              Json({"Speichern"}));
}

TEST_F(Panels, CloseDialogAskAnswersAndCancel) {
    ASSERT_TRUE(h.focus_page());
    // Ticked beforehand, so that the check below shows that opening the dialog unticks it.
    h.eval("document.getElementById('close-remember').checked = true; null");
    h.call("tirvo.askClose");
    EXPECT_EQ(eval("document.getElementById('modal').hidden"), false);
    EXPECT_EQ(eval("document.getElementById('close-remember').checked"), false);
    // The answer that keeps the websites has the focus, so pressing Enter by reflex loses nothing.
    EXPECT_EQ(eval("document.activeElement.id"), "close-keep");
    EXPECT_EQ(text("#modal h2"), "Browser schließen?");
    h.clear_messages();
    click("#close-keep");
    EXPECT_EQ(only_sent(), Json({{"cmd", "closeAnswer"}, {"keep", true}, {"remember", false}}));
    // The first answer was sent without the tick; this one shows that the box is read at the
    // moment of the click.
    h.eval("document.getElementById('close-remember').checked = true; null");
    click("#close-discard");
    EXPECT_EQ(only_sent(), Json({{"cmd", "closeAnswer"}, {"keep", false}, {"remember", true}}));
    // The answers leave the dialog up: the browser quits.
    EXPECT_EQ(eval("document.getElementById('modal').hidden"), false);
    click("#close-cancel");
    // Cancelling is a command of its own and, unlike the answers, takes the dialog down.
    EXPECT_EQ(only_sent(), Json({{"cmd", "closeCancel"}}));
    EXPECT_EQ(eval("document.getElementById('modal').hidden"), true);
}

TEST_F(Panels, ToastHidesFourSecondsAfterTheLastCall) {
    // The page's timers are recorded instead of waited for.
    h.eval(R"(window.__timers = []; window.__cleared = [];
      window.__realSetTimeout = window.setTimeout; window.__realClearTimeout = window.clearTimeout;
      window.setTimeout = (f, ms) => { window.__timers.push({f, ms}); return window.__timers.length; };
      window.clearTimeout = (id) => { window.__cleared.push(id); }; null)");
    // Two calls in a row, so that the second finds a timer of the first still pending.
    h.call("tirvo.toast", {"Eins"});
    h.call("tirvo.toast", {"Zwei"});
    const Json timers = eval(
        "(() => { const r = [window.__timers.map(t => t.ms), window.__cleared.slice(-1)[0]];"
        " window.setTimeout = window.__realSetTimeout; window.clearTimeout = "
        "window.__realClearTimeout; return r; })()");
    EXPECT_EQ(timers[0], Json({4000, 4000}));
    EXPECT_EQ(timers[1], 1);  // the first call's timer is dropped by the second
    EXPECT_EQ(text("#toast"), "Zwei");
    EXPECT_EQ(eval("document.getElementById('toast').hidden"), false);
    // Runs the second call's timer by hand, as if its four seconds were over; the toast must then
    // be gone.
    h.eval("window.__timers[1].f(); null");
    EXPECT_EQ(eval("document.getElementById('toast').hidden"), true);
}

// Hostile texts in every member a panel, the toast or the dialog shows: nothing may run, and
// each text comes out as the same text, in the text and in the commands sent back.
TEST_F(Panels, HostileStateTextStaysText) {
    // Each text aims at another place: the first at plain markup, the second at a double-quoted
    // attribute, the third at a single-quoted one. The last holds an ampersand, ready-made
    // entities, closing tags and a template expression, which must come out neither decoded nor
    // doubly escaped.
    const std::string hostile[] = {
        "<img src=x onerror=\"window.__pwned=1\">",
        "\"><svg onload=window.__pwned=2>",
        "' onmouseover='window.__pwned=3' x='",
        "Tom & Jerry &amp; &lt;b&gt; </span></button>${1+1}`",
    };
    // The scripts in the texts would set this to another number if one of them ran.
    h.eval("window.__pwned = 0; null");
    for (const std::string& s : hostile) {
        SCOPED_TRACE(s);
        Json state = sample_state();
        // The same text serves as id, name, author, version and icon, so it reaches element text,
        // an attribute and the command.
        state["mods"] = {mod(s, s, s, s, s)};
        state["settings"]["active_mod"] = s;
        state["mod"] = Json{{"id", s},
                            {"browser_sounds", {{s, {s}}}},
                            {"keyboard_sounds", Json::object()},
                            {"music", {s}},
                            {"wallpaper", {{"url", s}, {"video", false}}}};
        state["sources"] = {{{"key", s}, {"label", s}, {"has_bookmarks", true}, {"extensions", 1}}};
        // Enabled, checked and not loaded, with an error: this is the one status that shows the
        // error as a tooltip.
        state["extensions"] = {{{"id", s}, {"name", s}, {"version", s}, {"icon", s},
                                {"enabled", true}, {"loaded", false}, {"checked", true},
                                {"error", s}}};
        state["settings"]["search_engine"] = s;
        state["mcp"] = {{"enabled", true}, {"running", false}, {"error", s}, {"url", s},
                        {"token", s}};
        state["update"] = {{"enabled", true},
                           {"installed", true},
                           {"status", {{"state", "idle"}, {"current", s}, {"message", s},
                                       {"progress", 0}}}};
        state["data_dir"] = s;
        state["workspaces"][1]["name"] = s;
        state["workspaces"][1]["icon"] = s;
        set_state(state);

        open_panel("mods");
        EXPECT_EQ(texts(".mod-name"), Json({"Tirvo Nacht", s}));
        // Entry 0 is the built-in tile, so the mod's author and version are in entry 1.
        EXPECT_EQ(texts(".mod-sub")[1], s + " · " + s);
        // getAttribute() returns the text as written, where the src property would resolve it into
        // an address.
        EXPECT_EQ(eval("document.querySelector('.mod[data-mod=\"0\"] img').getAttribute('src')"), s);
        click(".mod[data-mod=\"0\"]");
        EXPECT_EQ(only_sent(), setting("active_mod", s));
        click(".mod-x");
        EXPECT_EQ(only_sent(), Json({{"cmd", "removeMod"}, {"modId", s}}));

        open_panel("bookmarks");
        // Sent after the panel has opened, since the tree arrives separately from the state. The
        // folder and the link inside it take two different ways of drawing a row.
        h.call("tirvo.setBookmarkTree",
               {Json::array({Json{{"id", 9}, {"title", s}, {"url", nullptr},
                                  {"children", Json::array({Json{{"id", 10},
                                                                 {"title", s},
                                                                 {"url", "https://x.test/" + s},
                                                                 {"children", Json::array()}}})}}})});
        EXPECT_EQ(texts(".bm-row span"), Json({s, s}));
        EXPECT_EQ(eval("document.querySelector('[data-bmrow=\"1\"]').title"), "https://x.test/" + s);
        // Drops what the tree push may have caused, so that the click's command stands alone.
        h.clear_messages();
        click("[data-bmrow=\"1\"] span");
        EXPECT_EQ(only_sent(),
                  Json({{"cmd", "open"}, {"url", "https://x.test/" + s}, {"newTab", true}}));

        open_panel("import");
        EXPECT_EQ(texts(".src b"), Json({s}));
        click("[data-import=\"importAll\"]");
        EXPECT_EQ(only_sent(), Json({{"cmd", "importAll"}, {"key", s}}));

        open_panel("extensions");
        EXPECT_EQ(texts(".ext-main b"), Json({s}));
        EXPECT_EQ(texts(".ext-main small"), Json({s + " · wird von der Engine nicht unterstützt"}));
        EXPECT_EQ(eval("document.querySelector('.ext-main .bad').title"), s);
        click("[data-extcmd=\"extRemove\"]");
        EXPECT_EQ(only_sent(), Json({{"cmd", "extRemove"}, {"extId", s}}));

        open_panel("settings");
        // The text equals none of the offered templates, so no engine is chosen.
        EXPECT_EQ(eval("document.getElementById('search-engine').selectedIndex"), -1);
        EXPECT_EQ(text(".mcp-status"), "Status: Fehler: " + s);
        EXPECT_EQ(text("#drawer-body .path"), s);
        EXPECT_EQ(text(".upd-line"), "Version " + s + " · " + s);
        // The token has to be revealed to be checked as shown text. Each round can click this
        // once, because opening the panel afresh masks it again.
        click("[data-agent=\"reveal\"]");
        EXPECT_EQ(text("#mcp-cmd"), "claude mcp add --transport http tirvo " + s +
                                        " --header \"Authorization: Bearer " + s + "\"");

        h.eval("openPanel('workspace', 1); null");
        // The text goes into a field's value here, which is compared as a property and not as
        // markup.
        EXPECT_EQ(eval("document.getElementById('ws-name').value"), s);
        h.eval("document.activeElement.blur(); null");
        h.clear_messages();
        click("[data-ws=\"save\"]");
        // An icon that is none of the offered ones goes back as it was.
        EXPECT_EQ(only_sent(),
                  Json({{"cmd", "editWorkspace"}, {"idx", 1}, {"name", s}, {"icon", s}}));

        h.call("tirvo.toast", {s});
        EXPECT_EQ(text("#toast"), s);
        h.call("tirvo.askClose");
        // The dialog's wording is fixed and must not take up anything from the state.
        EXPECT_EQ(text("#modal p"),
                  "Sollen deine geöffneten Websites gespeichert bleiben und beim nächsten Start "
                  "wieder da sein?");
        // Takes the dialog down so that the next text starts from the plain page.
        click("#close-cancel");
        h.clear_messages();

        // An image's error handler runs only after its load has failed, so the loop turns a little
        // before the mark is read.
        h.spin_for(std::chrono::milliseconds(50));
        EXPECT_EQ(eval("window.__pwned"), 0);
        // Looks for the elements and attributes the texts would have become if one had been parsed
        // as markup, which catches a case where no script had run yet.
        EXPECT_EQ(eval("document.querySelectorAll('img[src=\"x\"], svg[onload], [onmouseover]')"
                       ".length"),
                  0);
    }
}

}  // namespace
}  // namespace tirvo::test::pages
