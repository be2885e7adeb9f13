// The spare tab view: built when the loop is idle, kept out of sight, handed to the next
// new-tab tab with the state of its page, and never mistaken for a tab before that.

#include "main/agent_tools.h"
#include "main/handler.h"
#include "main/webviews.h"
#include "support/shell_fixture.h"
#include "util/url.h"

#include <gtest/gtest.h>

namespace tirvo {
namespace {

using platform::IntRect;
using test::FakeWebView;
using test::ShellFixture;

struct SpareFixture : ShellFixture {
    App* a = nullptr;
    explicit SpareFixture(bool enabled = true) {
        if (!enabled) platform.fake_system().environment["TIRVO_SPARE_TAB"] = "0";
        AppState s = default_app_state();
        s.workspaces[0].tabs = {{"https://a.test/", "A"}};
        save(s);
        a = &start();
    }
    // The loop is idle: its tasks run and what they posted is handled.
    void idle() {
        platform.fake_loop().run_idle_tasks();
        handle_posted();
    }
    FakeWebView* spare() const {
        return a->views.spare ? static_cast<FakeWebView*>(a->views.spare->view.get()) : nullptr;
    }
    FakeWebView* address_spare() const {
        return a->views.address_spare
                   ? static_cast<FakeWebView*>(a->views.address_spare->view.get())
                   : nullptr;
    }
    OneShotReceiver<ToolReply> agent(const std::string& tool, Json args) {
        auto [tx, rx] = make_oneshot<ToolReply>();
        run_agent_tool(*a, McpCall{tool, std::move(args), std::move(tx)});
        return std::move(rx);
    }
    size_t tab_count() const { return a->workspaces[0].tabs.size(); }
};

TEST(SpareTab, IsBuiltWhenIdleOutOfSightAtTheContentSize) {
    SpareFixture f;
    EXPECT_FALSE(f.spare());  // not during start-up itself
    ASSERT_EQ(f.platform.fake_loop().idle_tasks.size(), 1u);
    const uint64_t next_id = f.a->app_state.next_id;
    f.idle();
    FakeWebView* spare = f.spare();
    ASSERT_TRUE(spare);
    EXPECT_EQ(spare->options.url, newtab_url());
    EXPECT_EQ(&spare->context, f.platform.contexts[0]);  // the tab profile, a process of its own
    EXPECT_FALSE(spare->options.related_to);
    EXPECT_TRUE(spare->options.browser_keys);
    EXPECT_EQ(f.a->views.spare->id, next_id + 1);
    // Mapped, so that the engine draws its page, but left of the window at the tab area's size.
    EXPECT_TRUE(spare->is_visible());
    const IntRect b = spare->bounds();
    EXPECT_EQ(b.w, 1328);
    EXPECT_EQ(b.h, 774);
    EXPECT_LE(b.x + b.w, 0);
    EXPECT_EQ(f.tab_count(), 1u);
    // Another idle moment builds no second one.
    f.idle();
    EXPECT_EQ(f.platform.views_built(), 4u);  // UI, menu, the tab and the spare

    // The tab area's size changes: the spare follows, still out of sight.
    f.command(R"({"cmd":"rect","x":70,"y":100,"w":900,"h":600})");
    EXPECT_EQ(spare->bounds().w, 900);
    EXPECT_EQ(spare->bounds().h, 600);
    EXPECT_LE(spare->bounds().x + 900, 0);
}

TEST(SpareTab, PageEventsBeforeTheHandOverReachNoTab) {
    SpareFixture f;
    f.idle();
    FakeWebView* spare = f.spare();
    ASSERT_TRUE(spare);
    const auto before = f.saved();
    spare->load_started(newtab_url());
    spare->title_changed("Neuer Tab");
    spare->load_finished();
    spare->page_fullscreen(true);
    f.handle_posted();
    ASSERT_EQ(f.tab_count(), 1u);
    EXPECT_EQ(f.a->workspaces[0].tabs[0].url, "https://a.test/");
    EXPECT_EQ(f.a->workspaces[0].tabs[0].title, "A");
    EXPECT_FALSE(f.a->fullscreen_tab);
    EXPECT_FALSE(f.platform.window->fullscreen);
    // A finished load of the spare is no save point.
    EXPECT_EQ(f.saved().has_value(), before.has_value());
}

TEST(SpareTab, TheNextNewTabTabTakesItWithItsPageState) {
    struct Case {
        const char* name;
        bool finished;  // the spare's page had finished loading before the hand-over
    };
    for (const Case c : {Case{"loaded", true}, Case{"still loading", false}}) {
        SCOPED_TRACE(c.name);
        SpareFixture f;
        f.idle();
        FakeWebView* spare = f.spare();
        ASSERT_TRUE(spare);
        const uint64_t spare_id = f.a->views.spare->id;
        spare->load_started(newtab_url());
        if (c.finished) {
            spare->title_changed("Neuer Tab");
            spare->load_finished();
        }
        f.handle_posted();
        const size_t built = f.platform.views_built();

        f.command(R"({"cmd":"newTab"})");
        ASSERT_EQ(f.tab_count(), 2u);
        const Tab& tab = f.a->workspaces[0].tabs[1];
        EXPECT_EQ(f.a->workspaces[0].active, 1u);
        EXPECT_EQ(tab.id, spare_id);
        EXPECT_EQ(f.a->views.of(tab.id), spare);
        EXPECT_EQ(tab.url, newtab_url());
        EXPECT_EQ(tab.title, c.finished ? "Neuer Tab" : "");
        EXPECT_EQ(tab.loading, !c.finished);
        EXPECT_EQ(f.platform.views_built(), built);  // no view was built for the tab
        EXPECT_EQ(spare->bounds(), (IntRect{64, 118, 1328, 774}));
        EXPECT_TRUE(spare->is_visible());
        EXPECT_FALSE(f.a->views.spare);
        // The saved tab is the new-tab tab with its title.
        auto saved = f.saved();
        ASSERT_TRUE(saved);
        ASSERT_EQ(saved->workspaces[0].tabs.size(), 2u);
        EXPECT_EQ(saved->workspaces[0].tabs[1].url, newtab_url());

        // From now on the view's events are the tab's.
        if (!c.finished) {
            spare->title_changed("Neuer Tab");
            spare->load_finished();
            f.handle_posted();
            EXPECT_FALSE(f.a->workspaces[0].tabs[1].loading);
            EXPECT_EQ(f.a->workspaces[0].tabs[1].title, "Neuer Tab");
        }
        // The next spare is prepared at the next idle moment, with a fresh id.
        f.idle();
        ASSERT_TRUE(f.spare());
        EXPECT_NE(f.spare(), spare);
        EXPECT_GT(f.a->views.spare->id, spare_id);
    }
}

TEST(SpareTab, OnlyNewTabTabsTakeIt) {
    SpareFixture f;
    f.idle();
    FakeWebView* spare = f.spare();
    ASSERT_TRUE(spare);
    f.command(R"({"cmd":"open","url":"https://b.test/","newTab":true})");
    ASSERT_EQ(f.tab_count(), 2u);
    EXPECT_NE(f.a->views.of(f.a->workspaces[0].tabs[1].id), spare);
    EXPECT_EQ(f.a->workspaces[0].tabs[1].url, "https://b.test/");
    EXPECT_EQ(f.spare(), spare);
}

TEST(SpareTab, FollowsTheNewTabPagesReloads) {
    SpareFixture f;
    f.idle();
    FakeWebView* spare = f.spare();
    ASSERT_TRUE(spare);
    // A setting the new-tab pages show reloads them, the spare among them.
    f.command(R"({"cmd":"setSetting","key":"wallpaper_dim","value":0.5})");
    EXPECT_EQ(std::count(spare->scripts.begin(), spare->scripts.end(), "location.reload()"), 1);
    // The spare's own edit of the speed dial does not reload itself.
    spare->init_message(R"({"t":"dial","list":[]})");
    f.handle_posted();
    EXPECT_EQ(std::count(spare->scripts.begin(), spare->scripts.end(), "location.reload()"), 1);
}

TEST(SpareTab, OffWithTheEnvironmentSwitch) {
    SpareFixture f(false);
    f.idle();
    EXPECT_FALSE(f.spare());
    f.command(R"({"cmd":"newTab"})");
    EXPECT_EQ(f.tab_count(), 2u);
    EXPECT_TRUE(f.a->views.of(f.a->workspaces[0].tabs[1].id));
    EXPECT_TRUE(f.platform.fake_loop().idle_tasks.empty());
}

TEST(SpareTab, AFailedBuildLeavesNoneAndTabsStillOpen) {
    SpareFixture f;
    f.platform.fail_views_with_prefix = {newtab_url()};
    testing::internal::CaptureStderr();
    f.idle();
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(f.spare());
    f.platform.fail_views_with_prefix.clear();
    f.command(R"({"cmd":"newTab"})");
    ASSERT_EQ(f.tab_count(), 2u);
    EXPECT_TRUE(f.a->views.of(f.a->workspaces[0].tabs[1].id));
}

TEST(SpareTab, TabsTheAgentOpensAtAnAddressTakeAViewWhoseProcessRuns) {
    SpareFixture f;
    f.idle();
    ASSERT_TRUE(f.spare());
    // Until the agent opens a tab, no second spare costs a process.
    f.command(R"({"cmd":"open","url":"https://b.test/","newTab":true})");
    f.idle();
    EXPECT_FALSE(f.address_spare());

    auto first = f.agent("browser_open_tab", {{"url", "https://c.test/"}});
    EXPECT_EQ(first.receive_for(std::chrono::seconds(0)).status, OneShotStatus::TimedOut);
    ASSERT_EQ(f.tab_count(), 3u);
    EXPECT_FALSE(f.address_spare());  // built when the loop is idle, not during the call
    f.idle();
    FakeWebView* spare = f.address_spare();
    ASSERT_TRUE(spare);
    const uint64_t spare_id = f.a->views.address_spare->id;
    // No page, so that the tab's history begins with its own; out of sight at the tab size.
    EXPECT_EQ(spare->options.url, "");
    EXPECT_EQ(spare->loads, std::vector<std::string>{""});
    // A script that does nothing starts its web process.
    EXPECT_EQ(spare->scripts, std::vector<std::string>{"0"});
    EXPECT_EQ(&spare->context, f.platform.contexts[0]);
    EXPECT_FALSE(spare->options.related_to);
    EXPECT_TRUE(spare->is_visible());
    EXPECT_LE(spare->bounds().x + spare->bounds().w, 0);
    EXPECT_EQ(spare->bounds().w, 1328);
    EXPECT_NE(f.spare(), spare);

    const size_t built = f.platform.views_built();
    auto second = f.agent("browser_open_tab", {{"url", "https://d.test/"}});
    EXPECT_EQ(f.platform.views_built(), built);
    ASSERT_EQ(f.tab_count(), 4u);
    const Tab& tab = f.a->workspaces[0].tabs[f.a->workspaces[0].active];
    EXPECT_EQ(f.a->views.of(tab.id), spare);
    EXPECT_EQ(tab.id, spare_id);
    EXPECT_EQ(tab.url, "https://d.test/");
    EXPECT_TRUE(tab.loading);
    EXPECT_EQ(spare->loads, (std::vector<std::string>{"", "https://d.test/"}));
    EXPECT_EQ(spare->bounds(), (IntRect{64, 118, 1328, 774}));
    EXPECT_FALSE(f.a->views.address_spare);
    // The answer comes with the tab's load, as for any new tab.
    EXPECT_EQ(second.receive_for(std::chrono::seconds(0)).status, OneShotStatus::TimedOut);
    spare->load_started("https://d.test/");
    spare->title_changed("D");
    spare->load_finished();
    f.handle_posted();
    auto answer = second.receive_for(std::chrono::seconds(0));
    ASSERT_EQ(answer.status, OneShotStatus::Received);
    ASSERT_TRUE(answer.value->ok()) << answer.value->error();
    EXPECT_EQ(answer.value->items().at(0)["text"],
              "Geladen (Tab " + std::to_string(spare_id) + "): D – https://d.test/");
    // Its first page has nothing before it.
    f.command(R"({"cmd":"back"})");
    EXPECT_EQ(spare->url, "https://d.test/");

    // The next one waits at the next idle moment; the new-tab spare is still Ctrl+T's.
    f.idle();
    ASSERT_TRUE(f.address_spare());
    EXPECT_NE(f.address_spare(), spare);
    FakeWebView* newtab_spare = f.spare();
    f.command(R"({"cmd":"newTab"})");
    EXPECT_EQ(f.a->views.of(f.a->workspaces[0].tabs[f.a->workspaces[0].active].id), newtab_spare);
    EXPECT_TRUE(f.address_spare());
}

TEST(SpareTab, NoAddressSpareWhenSparesAreOff) {
    SpareFixture f(false);
    f.agent("browser_open_tab", {{"url", "https://c.test/"}});
    f.idle();
    EXPECT_FALSE(f.address_spare());
    EXPECT_TRUE(f.platform.fake_loop().idle_tasks.empty());
}

}  // namespace
}  // namespace tirvo
