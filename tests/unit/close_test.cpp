#include "main/close.h"

#include "main/handler.h"
#include "main/startup.h"
#include "support/shell_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tirvo {
namespace {

using test::FakeWebView;

// A running loop over a shell with two web tabs and the given session mode.
struct CloseFixture : test::ShellFixture {
    std::unique_ptr<EventDispatcher> loop;
    explicit CloseFixture(const std::string& mode = "ask") {
        AppState s = default_app_state();
        s.settings.session_mode = mode;
        s.workspaces[0].tabs = {{"https://a.test/", "A"}, {"https://b.test/", "B"}};
        save(s);
        start();
        loop = std::make_unique<EventDispatcher>(std::move(app));
        page(R"({"cmd":"ready"})");
        ui_page().scripts.clear();
    }
    App& a() { return loop->app(); }
    FakeWebView& ui_page() { return static_cast<FakeWebView&>(*a().chrome.ui_view); }
    FakeWebView* active_view() {
        return static_cast<FakeWebView*>(a().views.of(a().workspaces[0].tabs[0].id));
    }
    void close_window() {
        platform.window->user_close();
        platform.fake_loop().run_pending();
    }
    void page(const std::string& body) {
        a().proxy.post(UiIpc{body});
        platform.fake_loop().run_pending();
    }
    std::optional<int> exit_code() { return platform.fake_loop().quit_code(); }
};

TEST(Close, AskShowsTheDialogAndCancelGoesBack) {
    CloseFixture f;
    f.close_window();
    EXPECT_TRUE(f.a().overlay_shown);
    EXPECT_FALSE(f.active_view()->is_visible());
    EXPECT_EQ(f.ui_page().scripts.back(), "tirvo.askClose()");
    EXPECT_TRUE(f.ui_page().focused);
    EXPECT_FALSE(f.exit_code());

    f.page(R"({"cmd":"closeCancel"})");
    // Cancelling has to undo both the overlay and the hidden tab view, and the loop must still be
    // running.
    EXPECT_FALSE(f.a().overlay_shown);
    EXPECT_TRUE(f.active_view()->is_visible());
    EXPECT_FALSE(f.exit_code());
}

TEST(Close, AWindowClosedBeforeTheUiPageIsReadyIsAskedOnceItIs) {
    CloseFixture f;
    // The chrome's web process ends while the question shows; the page loads again.
    f.close_window();
    ASSERT_EQ(f.ui_page().scripts.back(), "tirvo.askClose()");
    f.ui_page().web_process(platform::WebProcessState::Ended);
    f.platform.fake_loop().run_pending();
    f.ui_page().scripts.clear();
    f.ui_page().focused = false;
    EXPECT_FALSE(f.a().overlay_shown);
    f.close_window();  // the user closes again before the new page is ready
    EXPECT_TRUE(f.ui_page().scripts.empty()) << "no page function to call yet";
    EXPECT_FALSE(f.exit_code());

    f.page(R"({"cmd":"ready"})");
    EXPECT_EQ(std::count(f.ui_page().scripts.begin(), f.ui_page().scripts.end(),
                         "tirvo.askClose()"),
              1);
    EXPECT_TRUE(f.a().overlay_shown);
    EXPECT_FALSE(f.active_view()->is_visible());
    EXPECT_TRUE(f.ui_page().focused);

    // Answered, the question does not come back with a later ready.
    f.page(R"({"cmd":"closeCancel"})");
    f.ui_page().scripts.clear();
    f.page(R"({"cmd":"ready"})");
    EXPECT_EQ(std::count(f.ui_page().scripts.begin(), f.ui_page().scripts.end(),
                         "tirvo.askClose()"),
              0);
    EXPECT_TRUE(f.active_view()->is_visible());
}

TEST(Close, UnexpectedModeAsksToo) {
    CloseFixture f("sometimes");
    // Comes in through the page's own close command instead of the window, and must reach the same
    // dialog.
    f.page(R"({"cmd":"winClose"})");
    EXPECT_EQ(f.ui_page().scripts.back(), "tirvo.askClose()");
    EXPECT_FALSE(f.exit_code());
}

TEST(Close, AnswersTable) {
    struct Case {
        std::string answer;
        bool tabs_kept;
        std::string mode_after;
    };
    // A keep that is missing or not a boolean counts as true, and such a remember as false: "no"
    // and 1 in the last row keep both tabs and leave the mode at "ask". Only a true remember
    // changes the mode.
    const Case cases[] = {
        {R"({"cmd":"closeAnswer"})", true, "ask"},
        {R"({"cmd":"closeAnswer","keep":false})", false, "ask"},
        {R"({"cmd":"closeAnswer","keep":true,"remember":true})", true, "restore"},
        {R"({"cmd":"closeAnswer","keep":false,"remember":true})", false, "discard"},
        {R"({"cmd":"closeAnswer","keep":"no","remember":1})", true, "ask"},
    };
    for (const auto& c : cases) {
        // Each answer ends its loop, so every row needs a fresh shell and data directory.
        CloseFixture f;
        f.close_window();
        f.page(c.answer);
        EXPECT_EQ(f.exit_code(), 0) << c.answer;
        auto saved = f.saved();
        ASSERT_TRUE(saved) << c.answer;
        EXPECT_EQ(saved->workspaces[0].tabs.size(), c.tabs_kept ? 2u : 0u) << c.answer;
        EXPECT_EQ(saved->workspaces[0].active_tab, 0u);
        EXPECT_EQ(saved->settings.session_mode, c.mode_after) << c.answer;
        // The runtime tabs are not touched by saving without them.
        EXPECT_EQ(f.a().workspaces[0].tabs.size(), 2u);
    }
}

TEST(Close, RememberedModesQuitAtOnce) {
    for (const auto& [mode, kept] :
         {std::pair<std::string, size_t>{"restore", 2}, {"discard", 0}}) {
        CloseFixture f(mode);
        f.close_window();
        EXPECT_EQ(f.exit_code(), 0) << mode;
        EXPECT_TRUE(f.ui_page().scripts.empty()) << mode;  // no dialog
        ASSERT_TRUE(f.saved());
        EXPECT_EQ(f.saved()->workspaces[0].tabs.size(), kept) << mode;
    }
}

TEST(Close, RestoredTabsComeBackAtTheNextStart) {
    {
        CloseFixture f("restore");
        f.page(R"({"cmd":"navigate","url":"https://c.test/"})");
        f.a().proxy.post(PageLoad{"https://c.test/", f.a().workspaces[0].tabs[0].id, false});
        f.close_window();
        ASSERT_EQ(f.exit_code(), 0);
        // The process ends with its loop; only then can the next one take the data directory.
        f.loop.reset();
        test::FakePlatform next;
        // Only the files in the folder carry over to the second platform; f has to stay alive
        // until then, because it removes the folder when it goes.
        next.fake_system().environment["TIRVO_DATA_DIR"] = f.dir.path().string();
        auto started = start_up(next);
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<App>>(started));
        App& again = *std::get<std::unique_ptr<App>>(started);
        ASSERT_EQ(again.workspaces[0].tabs.size(), 2u);
        EXPECT_EQ(again.workspaces[0].tabs[0].url, "https://c.test/");
        EXPECT_EQ(again.workspaces[0].tabs[1].url, "https://b.test/");
    }
}

TEST(Close, ProgramMainEndsWithExitCodeZeroAfterQuit) {
    test::ShellFixture f;
    bool sent = false;
    // program_main does not return before the loop ends, so the test acts from inside it: the
    // first idle call closes and answers, later ones return false.
    f.platform.fake_loop().idle = [&] {
        if (sent) return false;
        sent = true;
        f.platform.window->user_close();
        // The close dialog is answered by the page.
        auto* ui = static_cast<FakeWebView*>(f.platform.view_for("tirvo://app/index.html"));
        ui->load_started(ui->options.url);
        ui->page_message(R"({"cmd":"closeAnswer","keep":true})");
        return true;
    };
    EXPECT_EQ(program_main(f.platform), 0);
    // No view may outlive program_main, so the shell has to be torn down before it returns.
    EXPECT_TRUE(f.platform.views().empty());
    EXPECT_TRUE(std::filesystem::exists(f.dir / "state.json"));
}

}  // namespace
}  // namespace tirvo
