/*
 * Checks that the tabs' web views follow the app's state, using a fake platform that records what
 * is built, shown and called. Tests change App fields directly and then call sync_webviews, which
 * builds the active tab's view if needed, places it and decides which view shows;
 * set_tab_fullscreen updates the views by itself. In the other direction, view callbacks post
 * events carrying a tab id to the app's queue, which a test either drains by hand or lets
 * handle_posted process.
 */
#include "main/webviews.h"

#include "support/shell_fixture.h"
#include "util/url.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tirvo {
namespace {

using platform::IntRect;
using test::FakeWebView;
using test::ShellFixture;

TEST(Placement, LogicalToPhysicalPixels) {
    struct Case {
        platform::Rect rect;
        double scale;
        IntRect expected;
    };
    // Position and size are each multiplied by the scale and rounded on their own: 118 * 1.5 = 177
    // and 774 * 1.5 = 1161. NaN becomes 0, and values beyond the int32 range stop at its limits,
    // because converting them directly would be undefined behaviour.
    const Case cases[] = {
        {{64, 118, 1328, 774}, 1.5, {96, 177, 1992, 1161}},
        {{64, 118, 1328, 774}, 1.0, {64, 118, 1328, 774}},
        {{0.5, -0.5, 2.5, 1.49}, 1.0, {1, -1, 3, 1}},  // halves away from zero
        {{NAN, 0, 10, 10}, 2.0, {0, 0, 20, 20}},
        {{1e300, -1e300, INFINITY, 1}, 1.0, {INT32_MAX, INT32_MIN, INT32_MAX, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::scale_rect(c.rect, c.scale), c.expected);
}

TEST(UserAgent, MajorVersionTable) {
    const std::string prefix =
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/";
    const std::string suffix = ".0.0.0 Safari/537.36";
    struct Case {
        std::optional<std::string> version;
        std::string major;
    };
    // Only the text before the first dot counts and it must be all digits, so "140.1" gives 140,
    // while "1a.2", ".5" and "-3.1" fall back to 131, as does a missing or empty version. The rest
    // of the version never reaches the string, which always ends in .0.0.0.
    const Case cases[] = {
        {std::nullopt, "131"}, {"", "131"},     {"131.0.2903.86", "131"},
        {"140.1", "140"},      {"99", "99"},    {"1a.2", "131"},
        {".5", "131"},         {"-3.1", "131"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(user_agent_for_version(c.version), prefix + c.major + suffix)
            << c.version.value_or("(none)");
    }
}

// Three restored tabs in the active workspace and one in another.
struct LayoutFixture : ShellFixture {
    App* a = nullptr;
    LayoutFixture() {
        AppState s = default_app_state();
        s.workspaces[0].tabs = {
            {"https://a.test/", ""}, {"https://b.test/", ""}, {"https://c.test/", ""}};
        s.workspaces[1].tabs = {{"https://d.test/", ""}};
        // The state has to be saved before start(), since the tabs are restored from it. The
        // pointer is taken last, once the app exists.
        save(s);
        a = &start();
    }
    // Null as long as the tab has no view, which the tests use to tell whether one was built.
    FakeWebView* view(size_t ws, size_t tab) { return view_of(a->workspaces[ws].tabs[tab].id); }
    // Sets the indices directly instead of sending a command, so the explicit sync is what brings
    // the views in line.
    void select(size_t ws, size_t tab) {
        a->active_workspace = ws;
        a->workspaces[ws].active = tab;
        sync_webviews(*a);
    }
};

TEST(SyncWebviews, ViewsAreBuiltLazilyAndOnlyTheActiveOneShows) {
    LayoutFixture f;
    // No sync is called here: starting the shell has already built the active tab's view.
    ASSERT_TRUE(f.view(0, 0));
    EXPECT_FALSE(f.view(0, 1));
    // In the 1400 by 900 window this leaves 8 pixels free at the right (64 + 1328 = 1392) and at
    // the bottom (118 + 774 = 892).
    EXPECT_EQ(f.view(0, 0)->bounds(), (IntRect{64, 118, 1328, 774}));
    EXPECT_TRUE(f.view(0, 0)->is_visible());
    EXPECT_FALSE(f.view(0, 0)->options.visible);  // built hidden, then shown

    f.select(0, 2);
    ASSERT_TRUE(f.view(0, 2));
    EXPECT_EQ(f.view(0, 2)->options.url, "https://c.test/");
    EXPECT_TRUE(f.view(0, 2)->is_visible());
    EXPECT_FALSE(f.view(0, 0)->is_visible());
    EXPECT_FALSE(f.view(0, 1));

    // Back to the first tab: its view is kept, not rebuilt.
    const size_t built = f.platform.views_built();
    f.select(0, 0);
    EXPECT_EQ(f.platform.views_built(), built);
    EXPECT_TRUE(f.view(0, 0)->is_visible());
    EXPECT_FALSE(f.view(0, 2)->is_visible());

    // Another workspace: its tab gets a view, the others hide.
    f.select(1, 0);
    EXPECT_TRUE(f.view(1, 0)->is_visible());
    EXPECT_FALSE(f.view(0, 0)->is_visible());
}

TEST(SyncWebviews, ContentRectangleEdgeCases) {
    LayoutFixture f;
    // The NaN left edge becomes 0, and the width 0 and height -5 are both raised to 1, so a view
    // never gets an empty or negative size.
    f.a->content_rect = {NAN, 10, 0, -5};
    sync_webviews(*f.a);
    EXPECT_EQ(f.view(0, 0)->bounds(), (IntRect{0, 10, 1, 1}));
    f.a->content_rect = {10.5, 20.4, 300.5, 200};
    sync_webviews(*f.a);
    EXPECT_EQ(f.view(0, 0)->bounds(), (IntRect{11, 20, 301, 200}));
}

TEST(SyncWebviews, OverlayHidesTheActiveTabButNotAFullscreenTab) {
    LayoutFixture f;
    f.a->overlay_shown = true;
    sync_webviews(*f.a);
    EXPECT_FALSE(f.view(0, 0)->is_visible());

    const uint64_t id = f.a->workspaces[0].tabs[0].id;
    // The overlay flag stays set; fullscreen simply takes precedence over it, and the bounds
    // switch from the content rectangle to the whole window.
    set_tab_fullscreen(*f.a, true, id);
    EXPECT_TRUE(f.view(0, 0)->is_visible());
    EXPECT_EQ(f.view(0, 0)->bounds(), (IntRect{0, 0, 1400, 900}));
    EXPECT_TRUE(f.platform.window->fullscreen);
}

TEST(SyncWebviews, FullscreenTabCoversTheWindowEvenWhenAnotherTabIsActive) {
    LayoutFixture f;
    const uint64_t first = f.a->workspaces[0].tabs[0].id;
    set_tab_fullscreen(*f.a, true, first);
    // The fullscreen tab is remembered by id, apart from the active index, so selecting another
    // tab does not end fullscreen.
    f.select(0, 1);
    EXPECT_TRUE(f.view(0, 0)->is_visible());
    EXPECT_EQ(f.view(0, 0)->bounds(), (IntRect{0, 0, 1400, 900}));
    // The active tab's view is built but stays hidden while another tab is fullscreen.
    ASSERT_TRUE(f.view(0, 1));
    EXPECT_FALSE(f.view(0, 1)->is_visible());

    // Leaving fullscreen from any tab clears it and gives back the windowed state.
    set_tab_fullscreen(*f.a, false, f.a->workspaces[0].tabs[1].id);
    EXPECT_FALSE(f.a->fullscreen_tab);
    EXPECT_FALSE(f.platform.window->fullscreen);
    EXPECT_FALSE(f.view(0, 0)->is_visible());
    EXPECT_TRUE(f.view(0, 1)->is_visible());
    EXPECT_EQ(f.view(0, 1)->bounds(), (IntRect{64, 118, 1328, 774}));
}

TEST(SyncWebviews, WindowStateChangesOnlyWhenItDiffers) {
    LayoutFixture f;
    const uint64_t id = f.a->workspaces[0].tabs[0].id;
    set_tab_fullscreen(*f.a, true, id);
    set_tab_fullscreen(*f.a, true, id);
    set_tab_fullscreen(*f.a, false, id);
    set_tab_fullscreen(*f.a, false, id);
    // Four requests give two window calls, because repeating the state already in force is not
    // passed on.
    EXPECT_EQ(f.platform.window->calls, (std::vector<std::string>{"fullscreen", "windowed"}));
}

TEST(SyncWebviews, FailedBuildLeavesTheTabWithoutAViewAndIsTriedAgain) {
    LayoutFixture f;
    f.platform.fail_views_with_prefix = {"https://b.test/"};
    testing::internal::CaptureStderr();
    // Selecting the same tab twice syncs twice, and each sync tries the missing view again, hence
    // the message printed twice below.
    f.select(0, 1);
    f.select(0, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line =
        "Webview konnte nicht erstellt werden: Web-Prozess konnte nicht starten\n";
    EXPECT_EQ(err, line + line);
    EXPECT_FALSE(f.view(0, 1));
    f.platform.fail_views_with_prefix.clear();
    f.select(0, 1);
    EXPECT_TRUE(f.view(0, 1));
}

TEST(TabViews, CallbacksPostEventsWithTheTabId) {
    LayoutFixture f;
    FakeWebView* v = f.view(0, 0);
    const uint64_t id = f.a->workspaces[0].tabs[0].id;
    // The load comes first because the messages are judged by, and carry, the address last loaded.
    v->load_started("https://a.test/");
    // Only the program's own pages may post on a tab's main channel: the web page's message
    // never becomes an event, its init script's does.
    v->page_message("{\"t\":\"x\"}");
    v->init_message("{\"t\":\"sc\"}");
    v->new_window("https://popup.test/");
    v->page_fullscreen(true);
    std::vector<std::string> seen;
    // Taking events by hand keeps the shell from acting on them. std::get throws if an event is
    // not a UserEvent, and kinds not named in the chain are skipped.
    while (auto e = f.a->queue->take()) {
        auto& ue = std::get<UserEvent>(*e);
        if (auto* m = std::get_if<TabIpc>(&ue)) {
            EXPECT_EQ(m->tab_id, id);
            EXPECT_EQ(m->page_url, "https://a.test/");
            seen.push_back(m->from_init_script ? "init:" + m->body : "page:" + m->body);
        } else if (auto* n = std::get_if<OpenInNewTab>(&ue)) {
            seen.push_back("new:" + n->url);
        } else if (auto* fs = std::get_if<Fullscreen>(&ue)) {
            EXPECT_EQ(fs->tab_id, id);
            seen.push_back(fs->on ? "fs:on" : "fs:off");
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"init:{\"t\":\"sc\"}", "new:https://popup.test/",
                                              "fs:on"}));

    // The new-tab page is one of ours.
    v->load_started(newtab_url());
    v->page_message("{\"t\":\"align\"}");
    std::vector<TabIpc> messages;
    while (auto e = f.a->queue->take()) {
        if (auto* m = std::get_if<TabIpc>(&std::get<UserEvent>(*e))) messages.push_back(*m);
    }
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].body, "{\"t\":\"align\"}");
    EXPECT_EQ(messages[0].page_url, newtab_url());
    EXPECT_FALSE(messages[0].from_init_script);
}

TEST(TabViews, DeveloperToolsKeyOpensTheToolsOfItsOwnTabOnly) {
    LayoutFixture f;
    FakeWebView* first = f.view(0, 0);
    f.select(0, 1);
    FakeWebView* second = f.view(0, 1);
    ASSERT_TRUE(first && second);
    first->developer_tools_key();
    f.handle_posted();
    EXPECT_EQ(first->devtools_opened, 1);
    EXPECT_EQ(second->devtools_opened, 0);
    // A key from a tab that is closed before the event is handled opens nothing.
    second->developer_tools_key();
    // The key's event is already queued when the tab closes, so by the time it is handled its id
    // matches no tab. The first tab's count staying at 1 shows that no other tab is used instead.
    const uint64_t id = f.a->workspaces[0].tabs[1].id;
    f.command("{\"cmd\":\"closeTab\",\"id\":" + std::to_string(id) + "}");
    f.handle_posted();
    EXPECT_EQ(first->devtools_opened, 1);
}

}  // namespace
}  // namespace tirvo
