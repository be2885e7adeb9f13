/*
 * Drives the tab and workspace operations of a started shell and checks the model, the views and
 * the scripts that result. Most tests save a state, start the fixture from it, call the operations
 * directly and then compare the tab lists with the views that the fake platform holds. The fixture
 * records scripts per view, so a test drains or clears them before the step it wants to observe.
 * One test replaces fixed steps with seeded random ones and relies on invariants instead of
 * expected values.
 */
#include "main/tabs.h"

#include "main/page_calls.h"
#include "main/ui_commands.h"
#include "main/webviews.h"
#include "support/shell_fixture.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace tirvo {
namespace {

TEST(PageCalls, ArgumentsAreWrittenAsJson) {
    const std::string hostile = "a\"b\\c\nd\u2028e\u2029f</script>😀";
    EXPECT_EQ(js_string(hostile), "\"a\\\"b\\\\c\\nd\\u2028e\\u2029f</script>😀\"");
    EXPECT_EQ(page_call("toast", js_string("x")), "tirvo.toast(\"x\")");
    EXPECT_EQ(page_call("askClose"), "tirvo.askClose()");
    // Invalid UTF-8 does not break the script text.
    EXPECT_EQ(js_string("\xFF"), "\"\xEF\xBF\xBD\"");
}

TEST(PageCalls, NewtabCallsSkipTabsWithoutView) {
    test::ShellFixture f;
    AppState s = default_app_state();
    // Two new-tab tabs and one web tab, of which only the first is shown at start.
    s.workspaces[0].tabs = {
        {"tirvo://app/newtab.html", ""}, {"tirvo://app/newtab.html", ""}, {"https://a.test/", ""}};
    f.save(s);
    App& app = f.start();
    auto* shown = f.tab_view(0, 0);
    ASSERT_TRUE(shown);
    EXPECT_FALSE(f.tab_view(0, 1));  // never shown: no view, no calls
    reload_newtabs(app);
    align_newtabs(app);
    // One script from the reload and one from the align call, both in the single view that exists.
    ASSERT_EQ(shown->scripts.size(), 2u);
    EXPECT_EQ(shown->scripts[0], "location.reload()");
    shown->scripts.clear();
    // The excluded tab is the only new-tab tab with a view, so no script may arrive.
    reload_newtabs_except(app, app.workspaces[0].tabs[0].id);
    EXPECT_TRUE(shown->scripts.empty());
}

// Random sequences of the tab and workspace operations, checked after every step against the
// invariants the operations promise.
TEST(TabsInvariants, RandomOperationSequences) {
    // Fixed seeds make a failure repeatable: the same seed produces the same sequence of draws and
    // operations.
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        test::ShellFixture f;
        App& app = f.start();
        std::mt19937 rng(seed);
        std::set<uint64_t> ids_ever;
        auto pick_id = [&]() -> uint64_t {
            std::vector<uint64_t> ids;
            for (auto& ws : app.workspaces)
                for (auto& t : ws.tabs) ids.push_back(t.id);
            // The empty check has to come first, since the modulo below would otherwise divide by
            // zero. About one draw in eight yields an id that no tab has.
            if (ids.empty() || rng() % 8 == 0) return 999999;  // sometimes an unknown id
            return ids[rng() % ids.size()];
        };
        for (int step = 0; step < 150; ++step) {
            // The range reaches one past the end, so with three workspaces the index 3 also turns
            // up and tests the handling of a bad index.
            const uint64_t ws_index = rng() % (app.workspaces.size() + 1);
            // The modulus has to match the number of cases below; a case added without raising it
            // would not be drawn.
            switch (rng() % 11) {
                case 0:
                    new_tab(app, "https://r" + std::to_string(step) + ".test/", rng() % 2);
                    break;
                case 1:
                    close_tab(app, pick_id());
                    break;
                case 2:
                    select_tab(app, pick_id());
                    break;
                case 3:
                    // Shifts the unsigned draw to -2147483647 up to 2147483648, so steps go both
                    // ways and far beyond the number of tabs.
                    cycle_tab(app, static_cast<int64_t>(rng()) - INT32_MAX);
                    break;
                case 4:
                    select_workspace(app, ws_index);
                    break;
                case 5:
                    new_workspace(app, "", "");
                    break;
                case 6:
                    delete_workspace(app, ws_index);
                    break;
                case 7:
                    move_tab(app, pick_id(), ws_index);
                    break;
                case 8:
                    navigate_active_tab(app, "x" + std::to_string(step));
                    break;
                case 9:
                    edit_workspace(app, ws_index, "E", "");
                    break;
                case 10:
                    on_ui_command(app, R"({"cmd":"newTab"})");
                    break;
            }
            SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
            ASSERT_FALSE(app.workspaces.empty());
            ASSERT_LT(app.active_workspace, app.workspaces.size());
            ASSERT_FALSE(app.workspaces[app.active_workspace].tabs.empty());
            std::set<uint64_t> ids;
            for (auto& ws : app.workspaces) {
                // A workspace in the background may be empty, and its active index then points at
                // nothing. Only the active workspace must have a tab.
                if (!ws.tabs.empty()) {
                    ASSERT_LT(ws.active, ws.tabs.size());
                }
                for (auto& t : ws.tabs) {
                    // The set spans all workspaces, so an id shared by tabs in two different
                    // workspaces fails as well.
                    ASSERT_TRUE(ids.insert(t.id).second) << "tab id twice: " << t.id;
                    // next_id holds the last id handed out, not the next free one, hence less than
                    // or equal.
                    ASSERT_LE(t.id, app.app_state.next_id);
                    ids_ever.insert(t.id);
                }
            }
            // The active tab has a view and it is the only visible tab view.
            const Workspace& active = app.workspaces[app.active_workspace];
            for (size_t w = 0; w < app.workspaces.size(); ++w) {
                for (size_t t = 0; t < app.workspaces[w].tabs.size(); ++t) {
                    const auto& tab = app.workspaces[w].tabs[t];
                    // Each workspace has its own active index, so the workspace must match too;
                    // otherwise a background tab at the same position would count as active.
                    const bool is_active = w == app.active_workspace && t == active.active;
                    if (is_active) {
                        ASSERT_TRUE(app.views.of(tab.id));
                    }
                    // A tab that has not been shown yet may lack a view. If it has one, it must be
                    // hidden unless the tab is active.
                    if (auto* view = app.views.of(tab.id)) {
                        ASSERT_EQ(view->is_visible(), is_active);
                    }
                }
            }
        }
        // Views of closed tabs are released: only UI, menu and living tabs hold views.
        size_t living = 0;
        for (auto& ws : app.workspaces)
            for (auto& t : ws.tabs) living += app.views.of(t.id) ? 1 : 0;
        // With five tabs of which three have views, five views are expected. A view left behind by
        // a closed tab would raise the platform's count.
        EXPECT_EQ(f.platform.views().size(), living + 2);
    }
}

TEST(Tabs, CloseRules) {
    test::ShellFixture f;
    AppState s = default_app_state();
    s.workspaces[0].tabs = {
        {"https://a.test/", ""}, {"https://b.test/", ""}, {"https://c.test/", ""}};
    s.workspaces[0].active_tab = 2;
    s.workspaces[1].tabs = {{"https://d.test/", ""}};
    f.save(s);
    App& app = f.start();
    auto& ws = app.workspaces[0];
    // The id is copied because the tab's position changes when an earlier tab closes.
    const uint64_t c = ws.tabs[2].id;
    close_tab(app, ws.tabs[0].id);  // before the active one: the same tab stays active
    // The active index has to drop from 2 to 1 here, as the tabs behind the closed one move down.
    EXPECT_EQ(ws.tabs[ws.active].id, c);
    close_tab(app, c);  // the active last tab: the one before it
    EXPECT_EQ(ws.active, 0u);
    EXPECT_EQ(ws.tabs[0].url, "https://b.test/");
    // The only tab of another workspace: that workspace stays empty until it is selected.
    close_tab(app, app.workspaces[1].tabs[0].id);
    EXPECT_TRUE(app.workspaces[1].tabs.empty());
    select_workspace(app, 1);
    ASSERT_EQ(app.workspaces[1].tabs.size(), 1u);
    EXPECT_EQ(app.workspaces[1].tabs[0].url, "tirvo://app/newtab.html");
    // The only tab of the active workspace: a fresh new-tab tab with the address focused.
    f.take_ui_scripts();
    close_tab(app, app.workspaces[1].tabs[0].id);
    ASSERT_EQ(app.workspaces[1].tabs.size(), 1u);
    // The earlier scripts were drained, so this one stems from the close, and it must be the last
    // one sent.
    EXPECT_EQ(f.take_ui_scripts().back(), "tirvo.focusAddress()");
}

TEST(Tabs, ClosingTheFullscreenTabLeavesFullscreen) {
    test::ShellFixture f;
    App& app = f.start();
    new_tab(app, "https://v.test/", false);
    // The new tab lands right behind the active first tab, at index 1.
    const uint64_t id = app.workspaces[0].tabs[1].id;
    set_tab_fullscreen(app, true, id);
    close_tab(app, id);
    // Both the app's record of the fullscreen tab and the window itself must be reset, or the
    // window would stay fullscreen for a tab that is gone.
    EXPECT_FALSE(app.fullscreen_tab);
    EXPECT_FALSE(f.platform.window->fullscreen);
}

}  // namespace
}  // namespace tirvo
