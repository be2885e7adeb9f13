#include "main/handler.h"
#include "main/startup.h"

#include "support/shell_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace tirvo {
namespace {

using test::ShellFixture;

// The loop with its dispatcher, as run_event_loop sets them up, but driven step by step.
struct LoopFixture : ShellFixture {
    std::unique_ptr<EventDispatcher> dispatcher;

    App& begin() {
        start();
        dispatcher = std::make_unique<EventDispatcher>(std::move(app));
        return dispatcher->app();
    }
    // Runs what is due, waits for the state writes it led to and runs their outcomes.
    void run() {
        platform.fake_loop().run_pending();
        if (auto& writer = dispatcher->app().saves.state_writer) {
            EXPECT_TRUE(writer->finish(std::chrono::seconds(60)));
            platform.fake_loop().run_pending();
        }
    }
    // The view first built for view_url, once a load of page has run in it to its end.
    test::FakeWebView* loaded(const std::string& view_url, const std::string& page) {
        test::FakeWebView* view = platform.view_for(view_url);
        if (!view) return nullptr;
        view->load_started(page);
        view->url = page;
        view->load_finished();
        run();
        return view;
    }
    Tab& active_tab() {
        App& a = dispatcher->app();
        return a.workspaces[a.active_workspace].tabs[a.workspaces[a.active_workspace].active];
    }
};

TEST(EventQueue, PostsInOrderAndFailsOnceClosed) {
    test::FakeLoop loop;
    auto queue = std::make_shared<EventQueue>(loop);
    EventProxy proxy(queue);
    EventProxy clone = proxy.clone();
    // An empty result means the event was accepted; a refused one comes back as the value.
    EXPECT_FALSE(proxy.post(MenuIpc{"a"}));
    EXPECT_FALSE(clone.post(MenuIpc{"b"}));
    auto first = queue->take();
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<MenuIpc>(std::get<UserEvent>(*first)).body, "a");
    queue->close();
    auto back = proxy.post(MenuIpc{"c"});
    ASSERT_TRUE(back);  // handed back to the caller
    EXPECT_EQ(std::get<MenuIpc>(*back).body, "c");
    // "b" was accepted and never taken, so the empty result shows that a closed queue also yields
    // nothing of what it still held.
    EXPECT_FALSE(queue->take());
}

TEST(EventQueue, PostsFromManyThreadsKeepEachThreadsOrder) {
    test::FakeLoop loop;
    auto queue = std::make_shared<EventQueue>(loop);
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because t changes while the threads run; it
        // travels as the tab id to identify the sender.
        threads.emplace_back([&, t] {
            EventProxy proxy(queue);
            for (int i = 0; i < kEach; ++i)
                proxy.post(TitleChanged{std::to_string(i), static_cast<uint64_t>(t)});
        });
    }
    // Joining first means the queue is complete, so the first empty take() below is really the
    // end.
    for (auto& th : threads) th.join();
    std::vector<int> next(kThreads, 0);
    int count = 0;
    while (auto e = queue->take()) {
        const auto& title = std::get<TitleChanged>(std::get<UserEvent>(*e));
        // next[t] is the number expected from thread t. Events of other threads may come between,
        // but if thread 2 delivered 1 before 0, "1" would meet an expected "0" and fail.
        EXPECT_EQ(title.title, std::to_string(next[title.tab_id]++));
        ++count;
    }
    // 4 * 500 = 2000: order alone would not reveal lost events at the end of a thread's sequence.
    EXPECT_EQ(count, kThreads * kEach);
}

// A post that has queued its event and is still waking the loop keeps close() waiting: once
// close() has returned, the loop may be destroyed, and a wake after that would touch freed memory.
TEST(EventQueue, CloseWaitsForAPostStillWakingTheLoop) {
    struct SlowWakeLoop : test::FakeLoop {
        std::promise<void> entered;
        std::shared_future<void> release;
        std::atomic<bool> woke_after_close{false};
        std::atomic<bool> closed{false};
        void wake() override {
            entered.set_value();
            release.wait();
            if (closed) woke_after_close = true;
        }
    };
    std::promise<void> release;
    auto loop = std::make_unique<SlowWakeLoop>();
    loop->release = release.get_future().share();
    auto queue = std::make_shared<EventQueue>(*loop);
    std::thread poster([queue] { EventProxy(queue).post(MenuIpc{"spät"}); });
    loop->entered.get_future().wait();
    std::thread closer([&] {
        queue->close();
        loop->closed = true;
    });
    // Give close() time to return early, if it would.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(loop->closed);
    release.set_value();
    closer.join();
    poster.join();
    EXPECT_TRUE(loop->closed);
    EXPECT_FALSE(loop->woke_after_close);
    loop.reset();
}

// A start-up that fails after its workers have started leaves no worker waking a loop that is
// gone: the App closes the queue when it goes.
TEST(EventQueue, TheAppClosesItsQueueWhenItGoes) {
    ShellFixture f;
    f.start();
    const std::shared_ptr<EventQueue> queue = f.app->queue;
    f.app.reset();
    EXPECT_TRUE(EventProxy(queue).post(MenuIpc{"nach dem Ende"}));
}

TEST(EventLoop, TitleAndLoadEventsUpdateTheTabAndFinishedLoadsSave) {
    LoopFixture f;
    App& app = f.begin();
    const uint64_t id = f.active_tab().id;
    test::FakeWebView* view = f.platform.view_for("tirvo://app/newtab.html");
    ASSERT_NE(view, nullptr);

    view->load_started("https://example.test/");
    f.run();
    EXPECT_TRUE(f.active_tab().loading);
    EXPECT_EQ(f.active_tab().url, "https://example.test/");
    // A started load changes the tab in memory but writes no state file; the finished load below
    // does.
    EXPECT_FALSE(std::filesystem::exists(f.dir / "state.json"));

    // The title event also takes the view's current URL.
    view->url = "https://example.test/final";
    view->title_changed("Beispiel");
    f.run();
    EXPECT_EQ(f.active_tab().title, "Beispiel");
    EXPECT_EQ(f.active_tab().url, "https://example.test/final");

    view->load_finished();
    f.run();
    EXPECT_FALSE(f.active_tab().loading);
    auto saved = read_state_file(f.dir / "state.json");
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->workspaces[0].tabs.size(), 1u);
    EXPECT_EQ(saved->workspaces[0].tabs[0].url, "https://example.test/final");
    EXPECT_EQ(saved->workspaces[0].tabs[0].title, "Beispiel");
    EXPECT_EQ(saved->next_id, app.app_state.next_id);
    (void)id;
}

// A title that arrives after its load has finished is saved too; a page that changes its title
// in a flood costs one save per wait, not one per title.
TEST(EventLoop, TitlesAfterTheLoadAreSavedOncePerWait) {
    LoopFixture f;
    App& app = f.begin();
    test::FakeWebView* view = f.loaded("tirvo://app/newtab.html", "https://late.test/");
    ASSERT_NE(view, nullptr);
    auto title_saved = [&] {
        auto saved = read_state_file(f.dir / "state.json");
        return saved ? saved->workspaces[0].tabs[0].title : std::string("(nothing saved)");
    };
    ASSERT_EQ(title_saved(), "");
    const size_t waits_before = f.platform.fake_loop().later_pending();

    for (int i = 0; i < 500; ++i) view->title_changed("Zähler " + std::to_string(i));
    f.run();
    EXPECT_EQ(f.platform.fake_loop().later_pending(), waits_before + 1);  // one wait for all
    EXPECT_EQ(title_saved(), "");  // not before the wait is over
    f.platform.fake_loop().run_later();
    f.run();
    EXPECT_EQ(title_saved(), "Zähler 499");
    EXPECT_FALSE(app.saves.title_save_pending);

    // The same title again is no change and saves nothing; a new one waits again.
    view->title_changed("Zähler 499");
    f.run();
    EXPECT_FALSE(app.saves.title_save_pending);
    view->title_changed("Fertig");
    f.run();
    EXPECT_TRUE(app.saves.title_save_pending);
    f.platform.fake_loop().run_later();
    f.run();
    EXPECT_EQ(title_saved(), "Fertig");
}

// The window's activation reaches the loop as an event: another program's window taking over
// closes a menu that has been open beyond its grace.
TEST(EventLoop, TheWindowLosingItsActivationClosesTheMenu) {
    LoopFixture f;
    App& app = f.begin();
    test::FakeWebView* menu = f.loaded("tirvo://app/menu.html", "tirvo://app/menu.html");
    ASSERT_NE(menu, nullptr);
    app.proxy.post(UiIpc{R"({"cmd":"menuShow","x":100,"y":50,"html":"<b>x</b>"})"});
    f.run();
    menu->page_message(R"({"t":"size","w":300,"h":200})");
    f.run();
    ASSERT_TRUE(menu->is_visible());
    app.menu_shown_at -= std::chrono::seconds(1);
    f.platform.window->set_active(false);
    f.run();
    EXPECT_FALSE(menu->is_visible());
}

TEST(EventLoop, EventsForAClosedTabChangeNothing) {
    LoopFixture f;
    App& app = f.begin();
    EventProxy proxy = app.proxy.clone();
    // No tab has the id 9999. The false marks a finished load, which would write the state file
    // for an existing tab.
    proxy.post(PageLoad{"https://gone.test/", 9999, false});
    proxy.post(TitleChanged{"Weg", 9999});
    proxy.post(Fullscreen{9999, false});
    proxy.post(Fullscreen{9999, true});
    f.run();
    EXPECT_EQ(f.active_tab().title, "");
    EXPECT_FALSE(app.fullscreen_tab);
    EXPECT_FALSE(f.platform.window->fullscreen);
    EXPECT_FALSE(std::filesystem::exists(f.dir / "state.json"));
}

TEST(EventLoop, FinishedLoadInAnInactiveWorkspaceSaves) {
    LoopFixture f;
    AppState saved = default_app_state();
    saved.workspaces[1].tabs = {{"https://other.test/", "O"}};
    f.save(saved);
    std::filesystem::remove(f.dir / "state.backup.json");
    App& app = f.begin();
    const uint64_t other = app.workspaces[1].tabs[0].id;
    app.proxy.post(PageLoad{"https://other.test/done", other, false});
    f.run();
    auto now = read_state_file(f.dir / "state.json");
    ASSERT_TRUE(now);
    EXPECT_EQ(now->workspaces[1].tabs[0].url, "https://other.test/done");
}

TEST(EventLoop, HandlerNeverNestsWhileABackendCallSpinsTheLoop) {
    LoopFixture f;
    App& app = f.begin();
    const uint64_t id = f.active_tab().id;
    // "unset" tells a hook that never ran from one that ran and saw the still empty title.
    std::string title_seen_inside = "unset";
    f.platform.window->during_state_change = [&] {
        // A nested loop would deliver the queued wake-up now.
        f.run();
        title_seen_inside = f.dispatcher->app().workspaces[0].tabs[0].title;
    };
    app.proxy.post(Fullscreen{id, true});
    app.proxy.post(TitleChanged{"Danach", id});
    // This outer run handles both events: the fullscreen one, whose window call runs the hook, and
    // then the title.
    f.run();
    EXPECT_EQ(title_seen_inside, "");  // the title event waited for the fullscreen handler
    EXPECT_EQ(f.active_tab().title, "Danach");
    EXPECT_EQ(app.fullscreen_tab, id);
}

TEST(EventLoop, QuitEndsTheLoopAfterTheCurrentEventAndPostsFailAfterwards) {
    LoopFixture f;
    App& app = f.begin();
    app.quit_requested = true;  // as quitting sets it
    EventProxy proxy = app.proxy.clone();
    proxy.post(MenuFocusCheck{});
    proxy.post(TitleChanged{"nie", f.active_tab().id});
    f.run();
    EXPECT_EQ(f.platform.fake_loop().quit_code(), 0);
    EXPECT_TRUE(f.dispatcher->finished());
    EXPECT_EQ(f.active_tab().title, "");   // the event after the quit was never handled
    EXPECT_TRUE(proxy.post(MenuFocusCheck{}));  // handed back: the loop has ended
}

TEST(EventLoop, ResizeGivesTheUiViewTheNewSizeButTabsKeepTheirRectangle) {
    LoopFixture f;
    App& app = f.begin();
    test::FakeWebView* ui = f.platform.view_for("tirvo://app/index.html");
    test::FakeWebView* tab = f.platform.view_for("tirvo://app/newtab.html");
    f.platform.window->user_resize(1000, 700);
    f.run();
    EXPECT_EQ(ui->bounds(), (platform::IntRect{0, 0, 1000, 700}));
    // The right edge, 64 + 1328 = 1392, lies beyond the new width of 1000, so the rectangle was
    // not derived from the resize.
    EXPECT_EQ(tab->bounds(), (platform::IntRect{64, 118, 1328, 774}));
    // A window smaller than a pixel still gives the view one pixel.
    f.platform.window->user_resize(0, 0);
    f.run();
    EXPECT_EQ(ui->bounds(), (platform::IntRect{0, 0, 1, 1}));
    (void)app;
}

TEST(EventLoop, AgentCallsAreRunOnTheLoopAndWaitersAnsweredByTheLoad) {
    LoopFixture f;
    App& app = f.begin();
    auto [list_sender, list_receiver] = make_oneshot<ToolReply>();
    app.proxy.post(McpCall{"browser_list_tabs", Json::object(), std::move(list_sender)});
    f.run();
    auto listed = list_receiver.receive_for(std::chrono::seconds(0));
    ASSERT_EQ(listed.status, OneShotStatus::Received);
    EXPECT_TRUE(listed.value->ok());

    // A waiter for the tab's next finished load is answered by the PageLoad event, and one for
    // a tab that closes meanwhile is answered at once.
    const uint64_t id = f.active_tab().id;
    auto [wait_sender, wait_receiver] = make_oneshot<ToolReply>();
    LoadWaiter waiter;
    waiter.tab_id = id;
    waiter.reply = std::move(wait_sender);
    app.agent.load_waiters.push_back(std::move(waiter));
    app.proxy.post(PageLoad{"https://done.test/", id, false, 1});
    f.run();
    // The page has no title: its answer waits a moment for one, then goes without.
    f.platform.fake_loop().run_later();
    EXPECT_EQ(wait_receiver.receive_for(std::chrono::seconds(0)).status, OneShotStatus::Received);
    EXPECT_TRUE(app.agent.load_waiters.empty());

    auto [closed_sender, closed_receiver] = make_oneshot<ToolReply>();
    LoadWaiter closing;
    closing.tab_id = id;
    closing.reply = std::move(closed_sender);
    app.agent.load_waiters.push_back(std::move(closing));
    app.proxy.post(UiIpc{R"({"cmd":"closeTab","id":)" + std::to_string(id) + "}"});
    f.run();
    auto closed = closed_receiver.receive_for(std::chrono::seconds(0));
    ASSERT_EQ(closed.status, OneShotStatus::Received);
    EXPECT_FALSE(closed.value->ok());
    EXPECT_EQ(closed.value->error(),
              "Tab " + std::to_string(id) + " wurde geschlossen, bevor er fertig geladen war");
}

TEST(EventLoop, RunEventLoopReturnsTheQuitCode) {
    ShellFixture f;
    f.start();
    // Answers true once and false from then on; the flag lives inside the lambda, which therefore
    // has to be mutable.
    f.platform.fake_loop().idle = [&, asked = false]() mutable {
        if (asked) return false;
        asked = true;
        return true;
    };
    // Without a quit the fake loop runs dry and reports -1; the App is released afterwards.
    EXPECT_EQ(run_event_loop(std::move(f.app)), -1);
    // The platform belongs to the fixture and outlives the App, so it can still be asked whether
    // the views are gone.
    EXPECT_TRUE(f.platform.views().empty());
}

}  // namespace
}  // namespace tirvo
