/*
 * Sends JSON messages to a started shell as its UI page would and checks the effects on tabs,
 * workspaces, bookmarks, settings and window. Each test builds the fixture with a known state,
 * sends commands, and then looks at four places: the app model, the fake views and window, the
 * scripts pushed to the UI, and the saved state file. The scripts collect until they are taken,
 * and the state file is removed after start, so both show only what the commands caused. The field
 * readers and the index arithmetic for cycling are also tested directly, without a shell.
 */
#include "main/ui_commands.h"

#include "main/tabs.h"
#include "support/shell_fixture.h"

#include <gtest/gtest.h>

namespace tirvo {
namespace {

using test::FakeWebView;

// Looks for the needle anywhere inside a script, so a test can name just the call or one member of
// its argument. An empty list gives false.
bool contains(const std::vector<std::string>& scripts, const std::string& needle) {
    for (const auto& s : scripts) {
        if (s.find(needle) != std::string::npos) return true;
    }
    return false;
}

// A started shell whose active workspace holds three web tabs, the second one active.
struct Commands : test::ShellFixture {
    Commands() {
        AppState s = default_app_state();
        s.workspaces[0].tabs = {
            {"https://a.test/", "A"}, {"https://b.test/", "B"}, {"https://c.test/", ""}};
        s.workspaces[0].active_tab = 1;
        save(s);
        std::filesystem::remove(dir / "state.json");
        save(s);
        start();
        // Drops the scripts pushed during start, so that a test sees only those its own commands
        // cause.
        take_ui_scripts();
        // With the file gone, its existence later proves that a command saved the state.
        std::filesystem::remove(dir / "state.json");
    }
    // Looked up anew on each call, so it stays correct after workspaces are added or deleted. A
    // reference kept across such a change might not.
    Workspace& ws(size_t i = 0) { return app->workspaces[i]; }
    // Reads from workspace 0, whichever workspace is active. The id has to be fetched again after
    // tabs have moved, since the index then names another tab.
    uint64_t tab_id(size_t i) { return ws().tabs[i].id; }
};

TEST(FieldReaders, Table) {
    // "big" is the largest unsigned 64-bit value and "huge" is one more, which pins the upper
    // limit exactly.
    const Json m =
        *parse_json(R"({"s":"x","u":5,"neg":-1,"frac":5.0,"exp":5e0,"big":18446744073709551615,
        "huge":18446744073709551616,"b":true,"n":2.5,"str":"7","nul":null})");
    EXPECT_EQ(json_str(m, "s"), "x");
    EXPECT_EQ(json_str(m, "u"), "");
    EXPECT_EQ(json_uint(m, "u"), 5u);
    EXPECT_EQ(json_uint(m, "neg"), 0u);
    // How the number is written decides: 5.0 and 5e0 are whole in value but count as fractional
    // numbers, so the reader falls back to 0.
    EXPECT_EQ(json_uint(m, "frac"), 0u);
    EXPECT_EQ(json_uint(m, "exp"), 0u);
    EXPECT_EQ(json_uint(m, "big"), UINT64_MAX);
    EXPECT_EQ(json_uint(m, "huge"), 0u);
    EXPECT_EQ(json_uint(m, "str"), 0u);
    EXPECT_EQ(json_int(m, "neg", 9), -1);
    // The signed reader takes its fallback from the caller, here 9, while the unsigned one falls
    // back to 0.
    EXPECT_EQ(json_int(m, "frac", 9), 9);
    EXPECT_EQ(json_int(m, "big", 9), 9);  // does not fit signed 64 bits
    // The floating-point reader also accepts integers and converts them, but not a number inside a
    // string.
    EXPECT_EQ(json_num(m, "u", 0), 5.0);
    EXPECT_EQ(json_num(m, "n", 0), 2.5);
    EXPECT_EQ(json_num(m, "str", 1), 1.0);
    EXPECT_EQ(json_flag(m, "b", false), true);
    // No truthiness as in JavaScript: the number 5 is not a flag and gives the fallback.
    EXPECT_EQ(json_flag(m, "u", false), false);
    EXPECT_EQ(json_any(m, "missing"), Json(nullptr));
    EXPECT_EQ(json_any(m, "n"), Json(2.5));
    // A message that is not an object has no members.
    EXPECT_EQ(json_uint(Json::array({1}), "0"), 0u);
}

// A message that parses as JSON closes the popup even if its command is unknown or it is no object
// at all. The exceptions are the commands marked true below, and text that cannot be parsed.
TEST(UiCommands, PopupClosingRule) {
    struct Case {
        std::string body;
        bool popup_stays;
    };
    const Case cases[] = {
        {"not json", true},
        {R"({"cmd":"nonsense"})", false},
        {R"({"nocmd":1})", false},
        {R"([1,2])", false},
        {R"({"cmd":"menuShow","x":1})", true},
        {R"({"cmd":"menuHide"})", true},
        {R"({"cmd":"rect","x":1,"y":2,"w":3,"h":4})", true},
        {R"({"cmd":"winDrag"})", true},
        {R"({"cmd":"overlay"})", true},
        {R"({"cmd":"zoom","value":2})", false},
        {R"({"cmd":"setSetting","key":"x"})", false},
    };
    for (const auto& c : cases) {
        // A fresh shell per case, because a case that closes the popup would leave nothing open
        // for the next one.
        Commands f;
        FakeWebView* popup = f.open_fake_popup("abc");
        // Counted with the popup open, so one view less afterwards means that the popup's view was
        // released and not just forgotten.
        const size_t views = f.platform.views().size();
        f.command(c.body);
        EXPECT_EQ(f.app->views.popup.has_value(), c.popup_stays) << c.body;
        const auto scripts = f.take_ui_scripts();
        // The UI must be told exactly when the popup closes: a missing call fails here, and so
        // does a needless one.
        EXPECT_EQ(contains(scripts, "tirvo.popupClosed()"), !c.popup_stays) << c.body;
        if (!c.popup_stays) {
            EXPECT_EQ(f.platform.views().size(), views - 1) << c.body;
        }
        (void)popup;
    }
}

TEST(UiCommands, BadInputChangesNothing) {
    Commands f;
    // Covers unreadable text, JSON without a command, ids of the wrong kind, a missing id and a
    // command name in the wrong case, since names are compared exactly.
    for (const char* body :
         {"", "{", "null", R"({"cmd":"selectTab","id":"1"})", R"({"cmd":"selectTab","id":-5})",
          R"({"cmd":"selectTab","id":1.5})", R"({"cmd":"closeTab"})", R"({"cmd":"NEWTAB"})"}) {
        f.command(body);
    }
    EXPECT_EQ(f.ws().tabs.size(), 3u);
    EXPECT_EQ(f.ws().active, 1u);
    // Not even a save may happen. The fixture removed the file, so it would exist again if one of
    // the messages had written the state.
    EXPECT_FALSE(std::filesystem::exists(f.dir / "state.json"));
}

TEST(UiCommands, MessagesNestedTooDeepAreDroppedWhole) {
    Commands f;
    // Builds a valid newTab command with an extra member of nested empty arrays; depth 2 gives
    // "x":[[]]. The enclosing object adds one more level to the arrays.
    const auto nested = [](int depth) {
        return R"({"cmd":"newTab","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    // Beyond the nesting limit the text counts as unreadable and does nothing at all.
    f.command(nested(100000));
    // Together with the enclosing object this is one level more than the constant.
    f.command(nested(kMaxJsonDepth));
    EXPECT_EQ(f.ws().tabs.size(), 3u);
    // Within it the command is read as usual.
    f.command(nested(kMaxJsonDepth - 2));
    // The nested member does not disturb the command, which adds its one tab.
    EXPECT_EQ(f.ws().tabs.size(), 4u);
}

TEST(UiCommands, NewTabOpenAndNavigate) {
    Commands f;
    f.command(R"({"cmd":"newTab"})");
    ASSERT_EQ(f.ws().tabs.size(), 4u);
    EXPECT_EQ(f.ws().active, 2u);  // right after the active tab
    EXPECT_EQ(f.ws().tabs[2].url, "tirvo://app/newtab.html");
    EXPECT_TRUE(f.ws().tabs[2].loading);
    EXPECT_TRUE(f.tab_view(0, 2)->is_visible());
    auto scripts = f.take_ui_scripts();
    EXPECT_TRUE(contains(scripts, "tirvo.setState("));
    EXPECT_EQ(scripts.back(), "tirvo.focusAddress()");
    // Script focus on the address field is not enough: the UI view itself must hold the keyboard
    // focus, or typing would go to the tab.
    EXPECT_TRUE(f.ui().focused);
    ASSERT_TRUE(f.saved());
    EXPECT_EQ(f.saved()->workspaces[0].tabs.size(), 4u);

    // open with newTab: the text is used as it is, and the new tab's page gets the focus.
    f.command(R"({"cmd":"open","url":"example .test","newTab":true})");
    // The space is still in the URL, unlike with navigate below, which trims the text and puts a
    // scheme in front.
    EXPECT_EQ(f.ws().tabs[3].url, "example .test");
    EXPECT_TRUE(f.tab_view(0, 3)->focused);

    // navigate: the typed text is normalised, the view loads it, only the tabs are pushed.
    std::filesystem::remove(f.dir / "state.json");
    // Clears the scripts and, with the line before, the saved file, so that the checks below see
    // only what navigate does.
    f.take_ui_scripts();
    f.command(R"({"cmd":"navigate","url":"  shop.test/x "})");
    EXPECT_EQ(f.ws().tabs[3].url, "https://shop.test/x");
    EXPECT_TRUE(f.ws().tabs[3].loading);
    EXPECT_EQ(f.tab_view(0, 3)->loads.back(), "https://shop.test/x");
    scripts = f.take_ui_scripts();
    ASSERT_EQ(scripts.size(), 1u);
    // A search backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(scripts[0].rfind("tirvo.patchTabs(", 0), 0u);  // the page has the other tabs
    // Starting a navigation does not write the state file.
    EXPECT_FALSE(std::filesystem::exists(f.dir / "state.json"));
}

TEST(UiCommands, ActiveTabCommands) {
    Commands f;
    // The view of the active tab; the commands below carry no id and act on it.
    FakeWebView* v = f.tab_view(0, 1);
    f.command(R"({"cmd":"back"})");
    f.command(R"({"cmd":"forward"})");
    f.command(R"({"cmd":"stop"})");
    // The engine's own calls, never a script that the page could have replaced.
    EXPECT_EQ(v->navigations, (std::vector<std::string>{"back", "forward", "stop"}));
    EXPECT_TRUE(v->scripts.empty());
    f.command(R"({"cmd":"reload"})");
    EXPECT_EQ(v->reloads, 1);
    f.command(R"({"cmd":"devtools"})");
    EXPECT_EQ(v->devtools_opened, 1);

    struct Zoom {
        const char* body;
        double expected;
    };
    // The cases share one view and build on each other, so their order matters. Zero and negative
    // values are ignored and leave 1.5 in place. The string sets the zoom back to 1.0, and the 3
    // is there so that the last case, with no value, visibly returns to 1.0.
    const Zoom zooms[] = {
        {R"({"cmd":"zoom","value":1.5})", 1.5},
        {R"({"cmd":"zoom","value":0})", 1.5},
        {R"({"cmd":"zoom","value":-2})", 1.5},
        {R"({"cmd":"zoom","value":"2"})", 1.0},
        {R"({"cmd":"zoom","value":1e999})", 1.0},
        {R"({"cmd":"zoom","value":3})", 3.0},
        {R"({"cmd":"zoom"})", 1.0},
    };
    for (const auto& z : zooms) {
        f.command(z.body);
        EXPECT_EQ(v->zoom(), z.expected) << z.body;
    }
}

TEST(UiCommands, WindowCommands) {
    Commands f;
    auto* w = f.platform.window;
    // Unknown directions fall back to the south-west edge, as the last entry shows.
    const std::pair<const char*, int> edges[] = {
        {"e", (int)platform::ResizeEdge::East},       {"n", (int)platform::ResizeEdge::North},
        {"ne", (int)platform::ResizeEdge::NorthEast}, {"nw", (int)platform::ResizeEdge::NorthWest},
        {"s", (int)platform::ResizeEdge::South},      {"se", (int)platform::ResizeEdge::SouthEast},
        {"w", (int)platform::ResizeEdge::West},       {"sw", (int)platform::ResizeEdge::SouthWest},
        {"x", (int)platform::ResizeEdge::SouthWest},
    };
    for (const auto& [dir, edge] : edges) {
        w->calls.clear();
        f.command(std::string(R"({"cmd":"winResize","dir":")") + dir + "\"}");
        EXPECT_EQ(w->calls, std::vector<std::string>{"resize_drag:" + std::to_string(edge)}) << dir;
    }
    w->calls.clear();
    // A dir that is not a string ends at the same fallback edge instead of being refused.
    f.command(R"({"cmd":"winResize","dir":5})");
    f.command(R"({"cmd":"winDrag"})");
    EXPECT_EQ(w->calls, (std::vector<std::string>{
                            "resize_drag:" + std::to_string((int)platform::ResizeEdge::SouthWest),
                            "move_drag"}));

    f.take_ui_scripts();
    // The same command maximises and restores, and the UI is told the new state each time.
    f.command(R"({"cmd":"winMax"})");
    EXPECT_TRUE(w->maximized);
    EXPECT_EQ(f.take_ui_scripts(), std::vector<std::string>{R"(tirvo.setWindow({"max":true}))"});
    w->calls.clear();
    f.command(R"({"cmd":"winResize","dir":"e"})");  // no drag while maximised
    EXPECT_TRUE(w->calls.empty());
    f.command(R"({"cmd":"winMax"})");
    EXPECT_FALSE(w->maximized);
    EXPECT_EQ(f.take_ui_scripts(), std::vector<std::string>{R"(tirvo.setWindow({"max":false}))"});
    f.command(R"({"cmd":"winMin"})");
    EXPECT_TRUE(w->minimized);
}

TEST(UiCommands, RectReadyAndOverlay) {
    Commands f;
    f.command(R"({"cmd":"newTab"})");  // a new-tab tab with a view, to receive the align call
    FakeWebView* newtab = f.tab_view(0, 2);
    f.take_ui_scripts();
    f.command(R"({"cmd":"rect","x":70,"y":120.5,"w":900,"h":600})");
    // The content rectangle keeps the fraction, while the view gets whole pixels: 120.5 is rounded
    // to 121.
    EXPECT_EQ(f.app->content_rect, (platform::Rect{70, 120.5, 900, 600}));
    EXPECT_EQ(newtab->bounds(), (platform::IntRect{70, 121, 900, 600}));
    // Compared as exact text: the keys are in alphabetical order and whole numbers carry ".0". A
    // change in how the JSON is written breaks this even if the values are equal.
    const std::string align = R"({"h":600.0,"w":900.0,"wh":900.0,"ww":1400.0,"x":70.0,"y":120.5})";
    // The test in front of the call keeps a page that has not defined the function from raising an
    // error.
    EXPECT_EQ(newtab->scripts.back(), "window.__tirvoAlign && __tirvoAlign(" + align + ")");
    EXPECT_NE(f.app->shared->newtab_json().find("\"align\":" + align), std::string::npos);
    // The rectangle came from the UI, so nothing is pushed back to it.
    EXPECT_TRUE(f.take_ui_scripts().empty());

    f.command(R"({"cmd":"ready"})");
    auto scripts = f.take_ui_scripts();
    // The full state comes first and the window state second, and nothing else is sent.
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_EQ(scripts[0].rfind("tirvo.setState(", 0), 0u);
    EXPECT_EQ(scripts[1], R"(tirvo.setWindow({"max":false}))");

    f.command(R"({"cmd":"overlay","on":true})");
    // The overlay hides the view of the active tab, here the new-tab tab, without closing it.
    EXPECT_FALSE(newtab->is_visible());
    f.command(R"({"cmd":"overlay","on":"yes"})");  // not a bool: off
    EXPECT_TRUE(newtab->is_visible());
}

TEST(UiCommands, TabCommandsByIdAndCycle) {
    Commands f;
    f.command(R"({"cmd":"selectTab","id":)" + std::to_string(f.tab_id(0)) + "}");
    EXPECT_EQ(f.ws().active, 0u);
    EXPECT_TRUE(f.tab_view(0, 0)->focused);
    // Without a dir the step is one forward, from index 0 to 1.
    f.command(R"({"cmd":"cycleTab"})");
    EXPECT_EQ(f.ws().active, 1u);
    f.command(R"({"cmd":"cycleTab","dir":-1})");
    f.command(R"({"cmd":"cycleTab","dir":-1})");
    // Two steps back from index 1 go to 0 and then wrap around to the last tab, 2.
    EXPECT_EQ(f.ws().active, 2u);
    EXPECT_TRUE(contains(f.take_ui_scripts(), R"(tirvo.sound("SWITCH_TOGGLE"))"));
    f.command(R"({"cmd":"cycleTab","dir":-9223372036854775808})");
    // 2^63 leaves 2 when divided by 3, so this is (2 + 3 - 2) % 3 = 0. Adding the count first
    // keeps the unsigned subtraction from going below zero.
    EXPECT_EQ(f.ws().active, (2 + 3 - (9223372036854775808ull % 3)) % 3);
    f.command(R"({"cmd":"closeTab","id":)" + std::to_string(f.tab_id(0)) + "}");
    EXPECT_EQ(f.ws().tabs.size(), 2u);
    ASSERT_TRUE(f.saved());
    EXPECT_EQ(f.saved()->workspaces[0].tabs.size(), 2u);
}

// Adding the step directly could overflow, and INT64_MIN has no positive counterpart, so it cannot
// simply be negated. The step has to be reduced by the count first: for INT64_MIN and three tabs
// the remainder is 2, and index 0 moves to (3 - 2) % 3 = 1.
TEST(CycledIndex, NeverOverflows) {
    struct Case {
        size_t active;
        int64_t delta;
        size_t count;
        size_t expected;
    };
    const Case cases[] = {
        {0, -1, 3, 2},
        {2, 1, 3, 0},
        {1, 7, 3, 2},
        {0, INT64_MIN, 3, static_cast<size_t>((3 - (9223372036854775808ull % 3)) % 3)},
        {2, INT64_MAX, 3, static_cast<size_t>((2 + 9223372036854775807ull % 3) % 3)},
        {0, INT64_MIN, 1, 0},
        {4, -4, 5, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cycled_index(c.active, c.delta, c.count), c.expected) << c.delta;
}

TEST(UiCommands, Bookmarks) {
    Commands f;
    // On the active web tab: added with its title, at the end of the top level.
    f.command(R"({"cmd":"toggleBookmark"})");
    ASSERT_EQ(f.app->app_state.bookmarks.size(), 1u);
    EXPECT_EQ(f.app->app_state.bookmarks[0].title, "B");
    EXPECT_EQ(f.app->app_state.bookmarks[0].url, "https://b.test/");
    // The bookmark takes its id from the shared counter, which holds the id handed out last.
    EXPECT_EQ(f.app->app_state.bookmarks[0].id, f.app->app_state.next_id);
    ASSERT_TRUE(f.saved());
    EXPECT_EQ(f.saved()->bookmarks.size(), 1u);
    // The push carries the state as a JSON text in a string.
    EXPECT_TRUE(contains(f.take_ui_scripts(), R"(\"bookmarked\":true)"));

    // Toggling again removes it.
    f.command(R"({"cmd":"toggleBookmark"})");
    EXPECT_TRUE(f.app->app_state.bookmarks.empty());

    // A tab without title is bookmarked under its URL.
    f.command(R"({"cmd":"selectTab","id":)" + std::to_string(f.tab_id(2)) + "}");
    f.command(R"({"cmd":"toggleBookmark"})");
    EXPECT_EQ(f.app->app_state.bookmarks.at(0).title, "https://c.test/");

    // A bookmark deep in a folder is found and removed with the toggle.
    Bookmark folder{1, "F", std::nullopt, {Bookmark{2, "X", "https://a.test/", {}}}};
    // Placed straight into the state, as a folder without a URL that holds one bookmark for the
    // first tab's address.
    f.app->app_state.bookmarks.push_back(folder);
    f.command(R"({"cmd":"selectTab","id":)" + std::to_string(f.tab_id(0)) + "}");
    f.command(R"({"cmd":"toggleBookmark"})");
    // Only the nested bookmark goes; the emptied folder stays.
    EXPECT_TRUE(f.app->app_state.bookmarks.back().children.empty());

    f.command(R"({"cmd":"removeBookmark","id":1})");
    // The folder was removed by its id, and the bookmark for c.test remains.
    EXPECT_EQ(f.app->app_state.bookmarks.size(), 1u);

    // The new-tab page cannot be bookmarked; new-tab tabs are reloaded after a change.
    f.command(R"({"cmd":"newTab"})");
    const size_t before = f.app->app_state.bookmarks.size();
    f.command(R"({"cmd":"toggleBookmark"})");
    EXPECT_EQ(f.app->app_state.bookmarks.size(), before);
    // The active tab was at index 0, so the new tab opened at index 1.
    FakeWebView* newtab = f.tab_view(0, 1);
    f.command(R"({"cmd":"removeBookmark","id":12345})");
    // The reload happens even though no bookmark has the id 12345.
    EXPECT_EQ(newtab->scripts.back(), "location.reload()");
}

TEST(UiCommands, SetSettingTable) {
    struct Case {
        std::string value;  // JSON text, or "" for no value member
        std::string key;
        std::function<bool(const Settings&)> check;
    };
    // 65536 is one above the highest port and is refused, as are fractions and strings; the
    // setting then reads 47800. The volume, in contrast, is not limited, so 7 is stored as it is.
    // A key in different case matches no setting, which is why the last entry leaves the bookmarks
    // bar on.
    const Case cases[] = {
        {"1234", "mcp_port", [](const Settings& s) { return s.mcp_port == 1234; }},
        {"65536", "mcp_port", [](const Settings& s) { return s.mcp_port == 47800; }},
        {"4.5", "mcp_port", [](const Settings& s) { return s.mcp_port == 47800; }},
        {"\"80\"", "mcp_port", [](const Settings& s) { return s.mcp_port == 47800; }},
        {"\"x\"", "ui_volume", [](const Settings& s) { return s.ui_volume == 0.6; }},
        {"", "ui_volume", [](const Settings& s) { return s.ui_volume == 0.6; }},
        {"7", "ui_volume", [](const Settings& s) { return s.ui_volume == 7.0; }},
        // The mod list is reloaded, and no installed mod has the id "m": it is cleared again.
        {"\"m\"", "active_mod", [](const Settings& s) { return !s.active_mod; }},
        {"null", "show_bookmarks_bar", [](const Settings& s) { return s.show_bookmarks_bar; }},
        {"false", "Show_Bookmarks_Bar", [](const Settings& s) { return s.show_bookmarks_bar; }},
    };
    for (const auto& c : cases) {
        // Each case starts from fresh settings, so a value left by one case cannot make the next
        // one pass.
        Commands f;
        std::string body = R"({"cmd":"setSetting","key":")" + c.key + "\"";
        // An empty value leaves the member out, which is a different case from sending null.
        if (!c.value.empty()) body += ",\"value\":" + c.value;
        body += "}";
        f.command(body);
        EXPECT_TRUE(c.check(f.app->app_state.settings)) << body;
        // Pushed and saved in every case.
        EXPECT_TRUE(contains(f.take_ui_scripts(), "tirvo.setState(")) << body;
        // A refused value is followed by a save too, so the file must match the settings in
        // memory.
        ASSERT_TRUE(f.saved()) << body;
        EXPECT_EQ(f.saved()->settings, f.app->app_state.settings) << body;
    }
    // Clearing the active mod with no value.
    Commands f;
    // Set directly, because the command would clear an id that belongs to no installed mod.
    f.app->app_state.settings.active_mod = "x";
    f.command(R"({"cmd":"setSetting","key":"active_mod"})");
    EXPECT_FALSE(f.app->app_state.settings.active_mod);
}

TEST(UiCommands, WallpaperDimReloadsNewtabPages) {
    Commands f;
    f.command(R"({"cmd":"newTab"})");
    FakeWebView* newtab = f.tab_view(0, 2);
    newtab->scripts.clear();
    f.command(R"({"cmd":"setSetting","key":"wallpaper_dim","value":0.5})");
    // Exactly one reload: the page has to load again to show the changed dimming.
    EXPECT_EQ(newtab->scripts, std::vector<std::string>{"location.reload()"});
    newtab->scripts.clear();
    f.command(R"({"cmd":"setSetting","key":"ui_volume","value":0.5})");
    // The volume does not concern the new-tab page, so it must not be reloaded.
    EXPECT_TRUE(newtab->scripts.empty());
    EXPECT_NE(f.app->shared->newtab_json().find("\"dim\":0.5"), std::string::npos);
}

TEST(UiCommands, Workspaces) {
    Commands f;
    f.command(R"({"cmd":"newWorkspace","name":"","icon":""})");
    ASSERT_EQ(f.app->workspaces.size(), 4u);
    // An empty name is replaced by one numbered after the new count of workspaces, here 4.
    EXPECT_EQ(f.app->workspaces[3].name, "Arbeitsfläche 4");
    EXPECT_EQ(f.app->workspaces[3].icon, "\xE2\xAD\x90");
    EXPECT_EQ(f.app->active_workspace, 3u);
    ASSERT_EQ(f.app->workspaces[3].tabs.size(), 1u);                      // its new-tab tab
    EXPECT_LT(f.app->workspaces[3].id, f.app->workspaces[3].tabs[0].id);  // id taken first
    EXPECT_EQ(f.take_ui_scripts().back(), "tirvo.focusAddress()");
    ASSERT_TRUE(f.saved());
    EXPECT_EQ(f.saved()->workspaces.size(), 4u);
    EXPECT_EQ(f.saved()->active_workspace, 3u);

    f.command(R"({"cmd":"editWorkspace","idx":3,"name":"Neu","icon":""})");
    // The name changes while the empty icon leaves the star in place.
    EXPECT_EQ(f.app->workspaces[3].name, "Neu");
    EXPECT_EQ(f.app->workspaces[3].icon, "\xE2\xAD\x90");
    f.command(R"({"cmd":"editWorkspace","idx":99,"name":"x"})");  // pushes and saves anyway
    EXPECT_TRUE(contains(f.take_ui_scripts(), "tirvo.setState("));

    // Deleting the active workspace activates workspace 0.
    f.command(R"({"cmd":"deleteWorkspace","idx":3})");
    EXPECT_EQ(f.app->workspaces.size(), 3u);
    EXPECT_EQ(f.app->active_workspace, 0u);

    f.command(R"({"cmd":"deleteWorkspace","idx":5})");
    // An index past the end gets the same message as an attempt to delete the last workspace.
    EXPECT_TRUE(contains(f.take_ui_scripts(),
                         R"(tirvo.toast("Die letzte Arbeitsfläche kann nicht gelöscht werden."))"));
    f.command(R"({"cmd":"deleteWorkspace","idx":1})");
    // The same index again, because the workspace behind the deleted one has moved down to 1.
    f.command(R"({"cmd":"deleteWorkspace","idx":1})");
    ASSERT_EQ(f.app->workspaces.size(), 1u);
    f.take_ui_scripts();
    f.command(R"({"cmd":"deleteWorkspace","idx":0})");
    // The last workspace is refused and stays, so there is always one to show.
    EXPECT_EQ(f.app->workspaces.size(), 1u);
    EXPECT_TRUE(contains(f.take_ui_scripts(), "tirvo.toast("));
}

// Deleting a workspace keeps the shown one shown, wherever the deleted one lies; only deleting
// the shown one itself shows the first.
TEST(UiCommands, DeleteWorkspaceKeepsTheShownOne) {
    struct Case {
        const char* name;
        size_t shown;
        size_t deleted;
        const char* shown_after;  // name of the workspace shown afterwards
    };
    // Four workspaces W0 … W3.
    const Case cases[] = {
        {"before the shown one", 2, 0, "W2"},
        {"just before the shown last one", 3, 2, "W3"},
        {"before the shown last one", 3, 0, "W3"},
        {"the shown one", 2, 2, "W0"},
        {"the shown last one", 3, 3, "W0"},
        {"the shown first one", 0, 0, "W1"},
        {"after the shown one", 1, 2, "W1"},
        {"the last one, the first shown", 0, 3, "W0"},
    };
    // The active index must follow the shift. With W2 shown and W0 deleted, W2 moves from index 2
    // to 1, and the active index has to become 1 too. When the shown workspace itself is deleted,
    // index 0 is shown, which is W1 if W0 was the one deleted.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Commands f;
        while (f.app->workspaces.size() < 4) f.command(R"({"cmd":"newWorkspace"})");
        // The names identify the workspaces after the deletion, when their indexes have changed.
        for (size_t i = 0; i < 4; ++i) f.ws(i).name = "W" + std::to_string(i);
        // Creating a workspace also activates it, so the one to be shown has to be selected
        // explicitly.
        f.command(R"({"cmd":"selectWorkspace","idx":)" + std::to_string(c.shown) + "}");
        ASSERT_EQ(f.app->active_workspace, c.shown);
        f.take_ui_scripts();
        f.command(R"({"cmd":"deleteWorkspace","idx":)" + std::to_string(c.deleted) + "}");
        ASSERT_EQ(f.app->workspaces.size(), 3u);
        ASSERT_LT(f.app->active_workspace, 3u);
        EXPECT_EQ(f.ws(f.app->active_workspace).name, c.shown_after);
        // The saved session shows the same workspace.
        ASSERT_TRUE(f.saved());
        // Compares indexes, which works only if the state was saved after both the list and the
        // active index were updated.
        EXPECT_EQ(f.saved()->active_workspace, f.app->active_workspace);
        // Its active tab is the visible one.
        const Workspace& shown = f.ws(f.app->active_workspace);
        ASSERT_FALSE(shown.tabs.empty());
        FakeWebView* view = f.tab_view(f.app->active_workspace, shown.active);
        ASSERT_TRUE(view);
        EXPECT_TRUE(view->is_visible());
    }
}

TEST(UiCommands, MoveTab) {
    Commands f;
    // Kept by value, since the index of this tab may change with the moves below.
    const uint64_t first = f.tab_id(0);
    FakeWebView* moved_view = f.tab_view(0, 1);
    // Moving the active tab: the index stays 1 and now points at the former third tab.
    f.command(R"({"cmd":"moveTab","id":)" + std::to_string(f.tab_id(1)) + R"(,"ws":2})");
    EXPECT_EQ(f.ws().tabs.size(), 2u);
    EXPECT_EQ(f.ws().active, 1u);
    EXPECT_EQ(f.ws().tabs[1].url, "https://c.test/");
    ASSERT_EQ(f.ws(2).tabs.size(), 1u);
    EXPECT_EQ(f.ws(2).tabs[0].url, "https://b.test/");
    // The very same view object, so the page is not loaded again by the move.
    EXPECT_EQ(f.view_of(f.ws(2).tabs[0].id), moved_view);  // keeps its view, hidden
    EXPECT_FALSE(moved_view->is_visible());
    ASSERT_TRUE(f.saved());
    EXPECT_EQ(f.saved()->workspaces[2].tabs.size(), 1u);

    // Invalid moves do nothing.
    f.command(R"({"cmd":"moveTab","id":)" + std::to_string(first) + R"(,"ws":0})");
    // Both targets are refused: workspace 0 already holds the tab, and index 3 is one past the
    // three workspaces.
    f.command(R"({"cmd":"moveTab","id":)" + std::to_string(first) + R"(,"ws":3})");
    EXPECT_EQ(f.ws().tabs.size(), 2u);

    // Emptying the active workspace gives it a new-tab tab.
    f.command(R"({"cmd":"moveTab","id":)" + std::to_string(f.tab_id(0)) + R"(,"ws":1})");
    // The id is looked up again, so this moves the tab that has slid to index 0 and leaves the
    // workspace empty.
    f.command(R"({"cmd":"moveTab","id":)" + std::to_string(f.tab_id(0)) + R"(,"ws":1})");
    ASSERT_EQ(f.ws().tabs.size(), 1u);
    EXPECT_EQ(f.ws().tabs[0].url, "tirvo://app/newtab.html");
    // Both tabs arrived in the target, so the replacement tab did not take the place of a moved
    // one.
    EXPECT_EQ(f.ws(1).tabs.size(), 2u);
}

}  // namespace
}  // namespace tirvo
