#include "main/ui_state.h"

#include "support/shell_fixture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tirvo {
namespace {

// A state with every kind of tab title and a bookmark of the second tab.
struct StateFixture : test::ShellFixture {
    StateFixture() {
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
        s.next_id = 10;
        save(s);
        start();
    }
};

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
    EXPECT_EQ(
        to_compact_json(state),
        R"({"active_ws":0,"bookmarks":[{"children":[{"children":[],"id":8,"title":"A","url":"https://a.test/\"q\""}],)"
        R"("id":7,"title":"F","url":null}],"downloads":[],"extensions":[],"mcp":{},"mod":null,"mods":[],)"
        R"("needs_restart":false,"settings":{"active_mod":null,"auto_update":true,"keyboard_sounds":true,)"
        R"("keyboard_volume":0.5,"mcp_enabled":true,"mcp_port":47800,"music_enabled":false,"music_volume":0.3,)"
        R"("pinned_extensions":[],"search_engine":"https://www.startpage.com/search?q=%s","session_mode":"ask",)"
        R"("show_bookmarks_bar":true,"sounds_enabled":true,"ui_volume":0.6,"wallpaper_dim":0.25,)"
        R"("wallpaper_variant":"dark"},"sources":[],"update":{"enabled":false,"installed":false,)"
        R"("status":{"current":"1.0.2","latest":"","message":"","progress":0.0,"state":"disabled"}},)"
        R"("workspaces":[{"count":4,"icon":"🏠","id":1,"name":"Allgemein"},{"count":0,"icon":"💼","id":2,)"
        R"("name":"Arbeit <b>"},{"count":0,"icon":"🎮","id":3,"name":"Gaming"}]})");
}

TEST(UiState, PushesGoToTheUiPageAndRepublishTheNewtabData) {
    StateFixture f;
    f.take_ui_scripts();
    f.app->shared->set_newtab_json("{}");
    push_tabs(*f.app);
    auto scripts = f.take_ui_scripts();
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0], "tirvo.setTabs(" + to_compact_json(tabstate_json(*f.app)) + ")");
    EXPECT_EQ(f.app->shared->newtab_json(), "{}");
    push_state(*f.app);
    scripts = f.take_ui_scripts();
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0], "tirvo.setState(" + to_compact_json(ui_state_json(*f.app)) + ")");
    EXPECT_NE(f.app->shared->newtab_json(), "{}");
}

TEST(NewtabInfo, GoldenWithDefaultDialFromBookmarks) {
    StateFixture f;
    EXPECT_EQ(
        f.app->shared->newtab_json(),
        R"({"accent":null,"align":{"h":774.0,"w":1328.0,"wh":900.0,"ww":1400.0,"x":64.0,"y":118.0},)"
        R"("dial":[{"title":"A","url":"https://a.test/\"q\""}],"dim":0.25,)"
        R"("search":"https://www.startpage.com/search?q=%s","secondary":null,)"
        R"("wallpaper":{"url":"tirvo://app/default-wallpaper.jpg","video":false}})");
}

TEST(NewtabInfo, SavedDialAndNonFiniteLayout) {
    StateFixture f;
    f.app->app_state.speed_dial = std::vector<Dial>{};
    f.app->content_rect = {NAN, 10, INFINITY, 5};
    update_newtab_info(*f.app);
    const Json info = *parse_json(f.app->shared->newtab_json());
    EXPECT_EQ(info["dial"], Json::array());
    EXPECT_EQ(to_compact_json(info["align"]),
              R"({"h":5.0,"w":null,"wh":900.0,"ww":1400.0,"x":null,"y":10.0})");
    f.app->app_state.speed_dial = std::vector<Dial>{{"", "https://x.test/"}, {"T\u2028", "u"}};
    update_newtab_info(*f.app);
    EXPECT_EQ(
        to_compact_json(parse_json(f.app->shared->newtab_json()).value()["dial"]),
        "[{\"title\":\"\",\"url\":\"https://x.test/\"},{\"title\":\"T\u2028\",\"url\":\"u\"}]");
}

}  // namespace
}  // namespace tirvo
