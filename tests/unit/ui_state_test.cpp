/*
 * Checks the JSON that the app hands to its UI page and to the new-tab page, and the scripts that
 * carry it. StateFixture saves a prepared state and starts the app on it; the tests then change
 * the app's fields, call a push function or send a page command, and take the scripts that were
 * queued. Taking the scripts empties the queue, so a test drains it before the step it measures.
 * Pushes depend on what the page was sent before, so the order of calls within a test matters.
 */
#include "main/ui_state.h"

#include "main/page_calls.h"

#include "support/shell_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace tirvo {
namespace {

// The script of a push: the value's JSON text handed to JSON.parse as a string.
std::string pushed(const std::string& function, const Json& value) {
    // The value is encoded twice: first as JSON text, then that text as a quoted string. {"a":1}
    // thus goes out as tirvo.f(JSON.parse("{\"a\":1}")).
    return "tirvo." + function + "(JSON.parse(" + js_string(to_compact_json(value)) + "))";
}
// The value a push script carries; null when the script is not a push of that function.
Json pushed_value(const std::string& function, const std::string& script) {
    const std::string head = "tirvo." + function + "(JSON.parse(";
    // The two extra characters are the closing parentheses. Without this length test the
    // subtraction below could wrap around for a script that ends right after the head.
    if (script.rfind(head, 0) != 0 || script.size() < head.size() + 2) return nullptr;
    const Json text = Json::parse(script.substr(head.size(), script.size() - head.size() - 2));
    // The first parse gives back the quoted text, this second one the value inside it.
    return Json::parse(text.get<std::string>());
}

// A state with every kind of tab title and a bookmark of the second tab.
struct StateFixture : test::ShellFixture {
    StateFixture() {
        // The full-state golden pins the update block, so an update address in the fake
        // environment must not get into it.
        platform.fake_system().environment.erase("TIRVO_UPDATE_URL");
        AppState s = default_app_state();
        s.workspaces[0].tabs = {{"tirvo://app/newtab.html", ""},
                                {"https://a.test/\"q\"", ""},
                                {"tirvo://app/newtab.html#x", "Mein Dial"},
                                {"", ""}};
        s.workspaces[0].active_tab = 1;
        s.workspaces[1].name = "Arbeit <b>";
        s.bookmarks = {
            Bookmark{7, "F", std::nullopt, {Bookmark{8, "A", "https://a.test/\"q\"", {}}}}};
        // Lies above the bookmark ids 7 and 8. The goldens show the four tabs numbered from 11 to
        // 14.
        s.next_id = 10;
        save(s);
        // Has to follow save(): the app comes up from the saved state, and later changes to the
        // local s would not reach it.
        start();
    }
};

// Pins how a missing title is filled in: a new-tab page shows "Neuer Tab", a web page its own
// address, a tab without an address stays blank. A given title wins, as "Mein Dial" does. New-tab
// addresses go out as an empty url.
TEST(UiState, TabStateGolden) {
    StateFixture f;
    EXPECT_EQ(
        to_compact_json(tabstate_json(*f.app)),
        R"({"address":"https://a.test/\"q\"","bookmarked":true,"tabs":[)"
        R"({"active":false,"id":11,"loading":false,"title":"Neuer Tab","url":""},)"
        R"({"active":true,"id":12,"loading":false,"title":"https://a.test/\"q\"","url":"https://a.test/\"q\""},)"
        R"({"active":false,"id":13,"loading":false,"title":"Mein Dial","url":""},)"
        R"({"active":false,"id":14,"loading":false,"title":"","url":""}]})");
}

TEST(UiState, TabStateOfANewtabTabAndOfAnEmptyWorkspace) {
    StateFixture f;
    f.app->workspaces[0].active = 0;
    Json t = tabstate_json(*f.app);
    EXPECT_EQ(t["address"], "");
    EXPECT_EQ(t["bookmarked"], false);
    f.app->active_workspace = 2;  // no tabs
    t = tabstate_json(*f.app);
    EXPECT_EQ(to_compact_json(t), R"({"address":"","bookmarked":false,"tabs":[]})");
}

TEST(UiState, FullStateGolden) {
    StateFixture f;
    Json state = ui_state_json(*f.app);
    // The data directory is a temporary folder; check it, then pin the rest.
    EXPECT_EQ(state["data_dir"], f.dir.path().string());
    state.erase("data_dir");
    state.erase("tabstate");  // pinned above
    // Keys come out in alphabetical order, so a new key has to be put in its sorted place here.
    // Folder 7 is listed with empty children although it holds bookmark 8, and workspaces carry a
    // tab count instead of their tabs.
    EXPECT_EQ(
        to_compact_json(state),
        R"({"active_ws":0,"bookmarks":[{"children":[],"id":7,"title":"F","url":null}],)"
        R"("downloads":[],"extensions":[],"mcp":{},"mod":null,"mods":[],)"
        R"("needs_restart":false,"settings":{"active_mod":null,"auto_update":true,"keyboard_sounds":true,)"
        R"("keyboard_volume":0.5,"mcp_enabled":true,"mcp_port":47800,"music_enabled":false,"music_volume":0.3,)"
        R"("pinned_extensions":[],"search_engine":"https://www.google.com/search?q=%s","session_mode":"ask",)"
        R"("show_bookmarks_bar":true,"sounds_enabled":true,"ui_volume":0.6,"wallpaper_dim":0.25,)"
        R"("wallpaper_variant":"dark"},"sources":[],"update":{"enabled":false,"installed":false,)"
        R"("status":{"current":"1.0.2","latest":"","message":"","progress":0.0,"state":"disabled"}},)"
        R"("workspaces":[{"count":4,"icon":"🏠","id":1,"name":"Allgemein"},{"count":0,"icon":"💼","id":2,)"
        R"("name":"Arbeit <b>"},{"count":0,"icon":"🎮","id":3,"name":"Gaming"}]})");
}

TEST(UiState, PushesGoToTheUiPageAndRepublishTheNewtabData) {
    StateFixture f;
    // Throws away what the start itself pushed, so that the counts below cover one push each.
    f.take_ui_scripts();
    // A marker value: push_tabs must leave it alone, push_state must replace it.
    f.app->shared->set_newtab_json("{}");
    push_tabs(*f.app);
    auto scripts = f.take_ui_scripts();
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0], pushed("setTabs", tabstate_json(*f.app)));
    EXPECT_EQ(f.app->shared->newtab_json(), "{}");
    // The page has the tab state already; the first state push brings everything else.
    push_state(*f.app);
    scripts = f.take_ui_scripts();
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0], pushed("setState", ui_state_json_without_tabs(*f.app)));
    EXPECT_NE(f.app->shared->newtab_json(), "{}");
    // A page that loads afresh asks with ready and gets the whole state, tab state included.
    f.command(R"({"cmd":"ready"})");
    scripts = f.take_ui_scripts();
    // Further scripts may follow the answer to ready; just the first one is pinned.
    ASSERT_GE(scripts.size(), 1u);
    EXPECT_EQ(scripts[0], pushed("setState", ui_state_json(*f.app)));
}

// A push carries what changed since the page's last copy, nothing else.
TEST(UiState, PushesSendOnlyTheKeysThatChanged) {
    StateFixture f;
    // Gives the page a full copy, the baseline against which the first case is compared.
    f.command(R"({"cmd":"ready"})");
    f.take_ui_scripts();
    struct Case {
        const char* what;
        std::function<void(App&)> change;
        std::vector<std::string> keys;
        bool tab_patch = false;  // the tabs that changed go first, in tirvo.patchTabs
    };
    // The cases build on each other, since the app is not reset between them: each is compared
    // with what the previous push left. The keys must be listed in sorted order. After the
    // workspace case, workspace 1 stays active, and the steps behind the loop rely on that.
    const Case cases[] = {
        {"nothing", [](App&) {}, {}},
        {"a title", [](App& a) { a.workspaces[0].tabs[0].title = "Neu"; }, {}, true},
        {"a bookmark of the active tab",
         [](App& a) {
             // The active tab's address was bookmarked already, by bookmark 8, so its bookmarked
             // flag stays true and the tab state does not go out again.
             a.app_state.bookmarks.push_back(Bookmark{20, "L", "https://a.test/\"q\"", {}});
         },
         {"bookmarks"}},
        {"a bookmark deep in a folder",
         [](App& a) {
             // The bar leaves out what a folder holds, so this changes nothing the page has; it
             // fetches folder contents with bookmarkFolder.
             a.app_state.bookmarks[0].children.push_back(Bookmark{21, "T", "https://t.test/", {}});
         },
         {}},
        {"the active workspace", [](App& a) { a.active_workspace = 1; }, {"active_ws", "tabstate"}},
        {"a setting", [](App& a) { a.app_state.settings.wallpaper_dim = 0.5; }, {"settings"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change(*f.app);
        push_state(*f.app);
        const auto scripts = f.take_ui_scripts();
        ASSERT_EQ(scripts.size(), 1u);
        std::string script = scripts[0];
        // One script can hold two calls, patchTabs and then setState. Cutting from setState to the
        // end leaves a text that pushed_value can take apart.
        const size_t state_at = script.find("tirvo.setState(");
        ASSERT_NE(state_at, std::string::npos);
        EXPECT_EQ(script.rfind("tirvo.patchTabs(", 0) == 0, c.tab_patch) << script;
        const Json sent = pushed_value("setState", script.substr(state_at));
        std::vector<std::string> keys;
        // With no change the sent object is empty, yet a setState call still goes out, as the
        // "nothing" case shows.
        for (auto it = sent.begin(); it != sent.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, c.keys);
        const Json whole = ui_state_json(*f.app);
        for (const std::string& k : keys) EXPECT_EQ(sent[k], whole[k]) << k;
    }
    // The tab push also goes out only when the tab state changed.
    push_tabs(*f.app);
    EXPECT_TRUE(f.take_ui_scripts().empty());
    Tab extra;
    extra.url = "https://b.test/";
    extra.title = "B";
    extra.id = 99;
    extra.loading = true;
    f.app->workspaces[1].tabs.push_back(std::move(extra));
    push_tabs(*f.app);
    // The page has this workspace's tabs: only the new one goes.
    const auto scripts = f.take_ui_scripts();
    ASSERT_EQ(scripts.size(), 1u);
    const Json patch = pushed_value("patchTabs", scripts[0]);
    ASSERT_TRUE(patch.is_object()) << scripts[0];
    // The patch reads like a splice: at a position, remove some entries and insert others.
    // Workspace 1 had no tabs, so here it is at 0, remove 0, insert one.
    EXPECT_EQ(patch["insert"], Json::array({tabstate_json(*f.app)["tabs"].back()}));
    EXPECT_EQ(patch["at"], f.app->workspaces[1].tabs.size() - 1);
    EXPECT_EQ(patch["remove"], 0);
    // A page that lost its copy gets the whole tab state again.
    forget_pushed_state(*f.app);
    push_tabs(*f.app);
    EXPECT_EQ(f.take_ui_scripts(),
              std::vector<std::string>{pushed("setTabs", tabstate_json(*f.app))});
}

// The tab state is written as text for speed; it must be the very text of the value.
TEST(UiState, TabStateTextIsTheTextOfTheValue) {
    StateFixture f;
    // Each text strains another part of the escaping: nothing to escape, quotes and backslash,
    // control characters, line separators and an emoji, broken UTF-8, and sheer length. For the
    // broken bytes both writers have to produce the same output.
    const std::string titles[] = {"",
                                  "\"<b>\\",
                                  "Zeile\nTab\t\x01",
                                  "\u2028 \u2029 ✓ 😀",
                                  std::string("kaputt \xC3\x28 \xFF"),
                                  std::string(5000, 'x')};
    auto& tabs = f.app->workspaces[0].tabs;
    for (size_t i = 0; i < std::size(titles); ++i) {
        SCOPED_TRACE(i);
        // Six texts go round four tabs. For i = 5 the title lands in tab 1 and the address in tab
        // 2, loading is false and tab 1 is active.
        tabs[i % tabs.size()].title = titles[i];
        tabs[(i + 1) % tabs.size()].url = titles[i];
        tabs[i % tabs.size()].loading = i % 2 == 0;
        f.app->workspaces[0].active = i % tabs.size();
        EXPECT_EQ(tabstate_text(*f.app), to_compact_json(tabstate_json(*f.app)));
    }
    f.app->active_workspace = 2;
    EXPECT_EQ(tabstate_text(*f.app), R"({"address":"","bookmarked":false,"tabs":[]})");
}

TEST(UiState, BookmarkBarAndFolderContentsAreOneLevelDeep) {
    std::vector<Bookmark> tree;
    // Ids start at 1, so the entry at index 3 has id 4, which the folder put there below keeps.
    for (uint64_t i = 0; i < 250; ++i) tree.push_back(Bookmark{i + 1, "L", "https://l.test/", {}});
    tree[3] = Bookmark{
        4,
        "Ordner",
        std::nullopt,
        {Bookmark{500, "Innen", std::nullopt, {Bookmark{501, "Tief", "https://t.test/", {}}}},
         Bookmark{502, "Blatt", "https://b.test/", {}}}};
    const Json bar = ui_bookmark_bar(tree);
    ASSERT_EQ(bar.size(), kBookmarkBarEntries);
    EXPECT_EQ(to_compact_json(bar[3]), R"({"children":[],"id":4,"title":"Ordner","url":null})");
    EXPECT_EQ(to_compact_json(ui_bookmark_folder(tree, 4)),
              R"([{"children":[],"id":500,"title":"Innen","url":null},)"
              R"({"children":[],"id":502,"title":"Blatt","url":"https://b.test/"}])");
    EXPECT_EQ(to_compact_json(ui_bookmark_folder(tree, 500)),
              R"([{"children":[],"id":501,"title":"Tief","url":"https://t.test/"}])");
    // A link and an unknown id give the same empty array, so the caller cannot tell them apart.
    EXPECT_EQ(ui_bookmark_folder(tree, 502), Json::array());  // a link is no folder
    EXPECT_EQ(ui_bookmark_folder(tree, 9999), Json::array());

    // The page asks for a folder's contents by id.
    StateFixture f;
    f.take_ui_scripts();
    f.command(R"({"cmd":"bookmarkFolder","id":7})");
    // Unlike the state pushes, this call carries the id and the array as plain literals, without
    // JSON.parse.
    EXPECT_EQ(
        f.take_ui_scripts(),
        std::vector<std::string>{
            R"(tirvo.setFolder(7,[{"children":[],"id":8,"title":"A","url":"https://a.test/\"q\""}]))"});
}

TEST(NewtabInfo, GoldenWithDefaultDialFromBookmarks) {
    StateFixture f;
    // The state has no saved dial, so the entries come from the bookmarks, and the link inside
    // folder F is found there.
    EXPECT_EQ(
        f.app->shared->newtab_json(),
        R"({"accent":null,"align":{"h":774.0,"w":1328.0,"wh":900.0,"ww":1400.0,"x":64.0,"y":118.0},)"
        R"("dial":[{"title":"A","url":"https://a.test/\"q\""}],"dim":0.25,)"
        R"("search":"https://www.google.com/search?q=%s","secondary":null,)"
        R"("wallpaper":{"url":"tirvo://app/default-wallpaper.jpg","video":false}})");
}

TEST(NewtabInfo, SavedDialAndNonFiniteLayout) {
    StateFixture f;
    // An empty list counts as a saved dial, unlike no list at all, so the bookmarks do not fill
    // it.
    f.app->app_state.speed_dial = std::vector<Dial>{};
    // The order is x, y, w, h. JSON has no NaN or infinity, so x and w must come out as null while
    // y and h keep their numbers.
    f.app->content_rect = {NAN, 10, INFINITY, 5};
    update_newtab_info(*f.app);
    const Json info = *parse_json(f.app->shared->newtab_json());
    EXPECT_EQ(info["dial"], Json::array());
    EXPECT_EQ(to_compact_json(info["align"]),
              R"({"h":5.0,"w":null,"wh":900.0,"ww":1400.0,"x":null,"y":10.0})");
    // A saved entry without a title keeps it empty, and U+2028 stays the raw character in the
    // text.
    f.app->app_state.speed_dial = std::vector<Dial>{{"", "https://x.test/"}, {"T\u2028", "u"}};
    update_newtab_info(*f.app);
    EXPECT_EQ(
        to_compact_json(parse_json(f.app->shared->newtab_json()).value()["dial"]),
        "[{\"title\":\"\",\"url\":\"https://x.test/\"},{\"title\":\"T\u2028\",\"url\":\"u\"}]");
}

}  // namespace
}  // namespace tirvo
