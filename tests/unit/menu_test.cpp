// The menu on the fake platform: placing the menu view, the messages of the menu page, the UI
// commands, every way the menu closes, and the focus ticker.

#include "main/menu.h"

#include "main/handler.h"
#include "main/ui_commands.h"
#include "support/shell_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

namespace tirvo {
namespace {

using namespace std::chrono_literals;
using test::FakeWebView;

TEST(PlaceMenu, Table) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr int32_t big = std::numeric_limits<int32_t>::max();
    struct Case {
        double w, h, ax, ay, ww, wh, scale;
        double x, y;
        int32_t dx, dy;
        platform::IntRect view;
    };
    const Case cases[] = {
        // Room enough: 12 px up and left of the anchor, for the shadow.
        {300, 200, 100, 50, 1000, 700, 1, 88, 38, 88, 38, {88, 38, 300, 200}},
        // Near the right and bottom edges: moved in, 4 px may overhang.
        {300, 200, 950, 690, 1000, 700, 1, 704, 504, 704, 504, {704, 504, 300, 200}},
        // Close to the left and top edges: never before the client area.
        {300, 200, 5, 3, 1000, 700, 1, 0, 0, 0, 0, {0, 0, 300, 200}},
        // A menu larger than the window starts at its origin.
        {1200, 900, 500, 400, 1000, 700, 1, 0, 0, 0, 0, {0, 0, 1200, 900}},
        // Device pixels: halves away from zero, back to logical pixels for the backend.
        {100, 100, 13.25, 12.75, 1000, 700, 2, 1.25, 0.75, 3, 2, {2, 1, 100, 100}},
        {100, 100, 112, 62, 1000, 700, 1.5, 100, 50, 150, 75, {100, 50, 100, 100}},
        // A room that is not a number leaves the anchor's side alone.
        {100, 100, 400, 300, nan, nan, 1, 388, 288, 388, 288, {388, 288, 100, 100}},
        // Far beyond the 32-bit range: saturated.
        {100, 100, 1e12, 1e12, inf, inf, 1, 1e12 - 12, 1e12 - 12, big, big, {big, big, 100, 100}},
        // A scale that is not a number gives device offsets of 0.
        {100, 100, 400, 300, 1000, 700, nan, 388, 288, 0, 0, {0, 0, 100, 100}},
        // The view is at least 1 × 1.
        {0, -5, 50, 50, 1000, 700, 1, 38, 38, 38, 38, {38, 38, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " at " << c.ax << "," << c.ay
                                        << " in " << c.ww << "x" << c.wh << " scale " << c.scale);
        const MenuPlacement p = place_menu(c.w, c.h, c.ax, c.ay, {c.ww, c.wh}, c.scale);
        EXPECT_DOUBLE_EQ(p.x, c.x);
        EXPECT_DOUBLE_EQ(p.y, c.y);
        EXPECT_EQ(p.device_x, c.dx);
        EXPECT_EQ(p.device_y, c.dy);
        EXPECT_EQ(p.view, c.view);
    }
}

TEST(JsNumber, WholeNumbersWithoutFraction) {
    EXPECT_EQ(js_number(220.0), "220");
    EXPECT_EQ(js_number(0), "0");
    EXPECT_EQ(js_number(-3), "-3");
    EXPECT_EQ(js_number(2.5), "2.5");
    EXPECT_EQ(js_number(std::numeric_limits<double>::infinity()), "0");
    EXPECT_EQ(js_number(std::numeric_limits<double>::quiet_NaN()), "0");
    EXPECT_EQ(js_number(1e300), "1e+300");
}

bool contains(const std::vector<std::string>& scripts, const std::string& needle) {
    for (const auto& s : scripts) {
        if (s.find(needle) != std::string::npos) return true;
    }
    return false;
}

// A started shell with its menu page and a tab.
struct Menu : test::ShellFixture, ::testing::Test {
    FakeWebView* menu = nullptr;
    Menu() {
        start();
        menu = platform.view_for("tirvo://app/menu.html");
        if (!menu) throw std::runtime_error("no menu view");
        menu->load_started("tirvo://app/menu.html");
        menu->load_finished();
        static_cast<test::FakeWindow&>(*app->chrome.main_window).size = {1000, 700};
        take_ui_scripts();
        handle_posted();
    }
    test::FakeWindow& window() { return static_cast<test::FakeWindow&>(*app->chrome.main_window); }
    std::vector<std::string> take_menu_scripts() { return std::exchange(menu->scripts, {}); }
    // The page asks for a menu at (x, y), and the menu page answers with its size.
    void open(double x = 100, double y = 50, const std::string& size = R"({"t":"size","w":300,"h":200})") {
        command(R"({"cmd":"menuShow","x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(y) +
                R"(,"html":"<b>x</b>"})");
        menu->page_message(size);
        handle_posted();
    }
    void tick() {
        on_menu_focus_check(*app);
    }
    void shown_ago(std::chrono::milliseconds ago) {
        app->menu_shown_at = std::chrono::steady_clock::now() - ago;
    }
    void window_event(WindowEvent e) {
        ControlFlow flow;
        handle_event(*app, LoopEvent(e), flow);
    }
    // Waits until the condition holds, up to a generous limit.
    static bool wait_for(const std::function<bool()>& condition) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
};

TEST_F(Menu, ShowRunsThePageFunctionWithItsArguments) {
    struct Case {
        const char* command;
        const char* script;
    };
    const Case cases[] = {
        {R"({"cmd":"menuShow","x":10,"y":20,"html":"<i>a</i>","vars":{"--accent":"red"},"width":220.0,"maxH":480})",
         R"(menu.show("<i>a</i>",{"--accent":"red"},220,480))"},
        // Defaults: empty markup, vars null, numbers 0.
        {R"({"cmd":"menuShow"})", R"(menu.show("",null,0,0))"},
        // Text that would end a script or a literal stays inside the string.
        {R"({"cmd":"menuShow","html":"</script>\u2028'\"","width":"wide","maxH":12.5})",
         R"(menu.show("</script>\u2028'\"",null,0,12.5))"},
        {R"({"cmd":"menuUpdate","html":"<p>neu</p>"})", R"(menu.update("<p>neu</p>"))"},
        {R"({"cmd":"menuUpdate"})", R"(menu.update(""))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        command(c.command);
        EXPECT_EQ(take_menu_scripts(), std::vector<std::string>{c.script});
        // The view shows only once the menu page has measured the menu.
        EXPECT_FALSE(menu->is_visible());
    }
    EXPECT_EQ(*app->menu_anchor, (std::pair{0.0, 0.0}));
    EXPECT_TRUE(take_ui_scripts().empty());
}

TEST_F(Menu, SizeMessagesPlaceAndShowTheView) {
    struct Case {
        const char* size;
        bool shown;
        platform::IntRect bounds;
    };
    const Case cases[] = {
        {R"({"t":"size","w":300,"h":200})", true, {88, 38, 300, 200}},
        {R"({"t":"size"})", true, {88, 38, 200, 100}},  // 200 × 100 without a size
        {R"({"t":"size","w":"300","h":null})", true, {88, 38, 200, 100}},
        {R"({"t":"size","w":300,"h":30})", false, {0, 0, 300, 200}},  // nothing to show
        {R"({"t":"size","w":300,"h":-1})", false, {0, 0, 300, 200}},
        {R"({"t":"size","w":300,"h":31})", true, {88, 38, 300, 31}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        menu->set_bounds({0, 0, 300, 200});
        ui().focus();
        open(100, 50, c.size);
        EXPECT_EQ(menu->is_visible(), c.shown);
        EXPECT_EQ(menu->bounds(), c.bounds);
        EXPECT_EQ(menu->has_focus(), c.shown);
        command(R"({"cmd":"menuHide"})");
    }
}

TEST_F(Menu, RightEdgeAnchorsAtTheWindowsSize) {
    open(950, 50);
    EXPECT_EQ(menu->bounds().x, 704);
    command(R"({"cmd":"menuHide"})");
    open(5, 50);
    EXPECT_EQ(menu->bounds().x, 0);
    // The scale of the window does not change logical placement at a whole factor.
    command(R"({"cmd":"menuHide"})");
    window().scale = 2;
    open(950, 50);
    EXPECT_EQ(menu->bounds().x, 704);
}

TEST_F(Menu, ALateSizeNeverReopensAClosedMenu) {
    // Hidden between the request and the answer.
    command(R"({"cmd":"menuShow","x":100,"y":50,"html":"<b>x</b>"})");
    command(R"({"cmd":"menuHide"})");
    menu->page_message(R"({"t":"size","w":300,"h":200})");
    handle_posted();
    EXPECT_FALSE(menu->is_visible());
    // An answer with no request at all.
    on_menu_ipc(*app, R"({"t":"size","w":300,"h":200})");
    EXPECT_FALSE(menu->is_visible());
}

TEST_F(Menu, PicksGoToTheUiPageAndLeaveTheMenuOpen) {
    open();
    take_ui_scripts();
    struct Case {
        const char* message;
        const char* script;  // "" for nothing
    };
    const Case cases[] = {
        {R"({"t":"pick","data":{"move":"1"},"ctrl":false})", R"(tirvo.menuPick({"move":"1"},false))"},
        {R"({"t":"pick","data":{"url":"https://a/"},"ctrl":true})",
         R"(tirvo.menuPick({"url":"https://a/"},true))"},
        {R"({"t":"pick"})", "tirvo.menuPick(null,false)"},
        {R"({"t":"pick","data":"x","ctrl":"yes"})", R"(tirvo.menuPick("x",false))"},
        // Hostile texts stay JSON: a line separator is escaped, a quote cannot end the call.
        {R"({"t":"pick","data":{"a":"\u2028');alert(1);//"}})",
         R"(tirvo.menuPick({"a":"\u2028');alert(1);//"},false))"},
        {R"({"t":"other"})", ""},
        {"not json", ""},
        {R"({"t":1})", ""},
        {"[]", ""},
    };
    // Nested deeper than any reader takes: dropped whole.
    const std::string deep = R"({"t":"pick","data":)" + std::string(500, '[') + std::string(500, ']') + "}";
    menu->page_message(deep);
    handle_posted();
    EXPECT_TRUE(take_ui_scripts().empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        menu->page_message(c.message);
        handle_posted();
        const auto scripts = take_ui_scripts();
        if (*c.script) {
            EXPECT_EQ(scripts, std::vector<std::string>{c.script});
        } else {
            EXPECT_TRUE(scripts.empty());
        }
        EXPECT_TRUE(menu->is_visible());
        EXPECT_TRUE(app->menu_anchor.has_value());
    }
}

TEST_F(Menu, HidingTellsTheUiPageOnlyWhenTheBrowserClosedIt) {
    // The UI page closed it: no notice back.
    open();
    take_menu_scripts();
    take_ui_scripts();
    command(R"({"cmd":"menuHide"})");
    EXPECT_FALSE(menu->is_visible());
    EXPECT_FALSE(app->menu_anchor.has_value());
    EXPECT_EQ(take_menu_scripts(), std::vector<std::string>{"menu.update('')"});
    EXPECT_TRUE(take_ui_scripts().empty());
    // menuHide with nothing open sends nothing to either page.
    command(R"({"cmd":"menuHide"})");
    EXPECT_TRUE(take_menu_scripts().empty());
    EXPECT_TRUE(take_ui_scripts().empty());
    // Asked for but not shown yet: still cleared.
    command(R"({"cmd":"menuShow","html":"x"})");
    take_menu_scripts();
    command(R"({"cmd":"menuHide"})");
    EXPECT_EQ(take_menu_scripts(), std::vector<std::string>{"menu.update('')"});
    // The menu page's Escape: closed with notice, the keys go back to the UI page.
    open();
    take_menu_scripts();
    ASSERT_TRUE(menu->has_focus());
    menu->page_message(R"({"t":"close"})");
    handle_posted();
    EXPECT_FALSE(menu->is_visible());
    EXPECT_TRUE(ui().has_focus());
    EXPECT_EQ(take_menu_scripts(), std::vector<std::string>{"menu.update('')"});
    EXPECT_EQ(take_ui_scripts(), std::vector<std::string>{"tirvo.menuClosed()"});
    // A second close finds nothing to close.
    menu->page_message(R"({"t":"close"})");
    handle_posted();
    EXPECT_TRUE(take_ui_scripts().empty());
}

TEST_F(Menu, WindowChangesOverlaysAndClosingCloseIt) {
    app->app_state.settings.session_mode = "ask";
    const std::vector<std::pair<const char*, std::function<void()>>> ways = {
        {"resized", [&] { window_event(WindowEvent::Resized); }},
        {"moved", [&] { window_event(WindowEvent::Moved); }},
        {"overlay", [&] { command(R"({"cmd":"overlay","on":true})"); }},
        {"close request", [&] { window_event(WindowEvent::CloseRequested); }},
        {"menu process ended", [&] {
             menu->web_process(platform::WebProcessState::Ended);
             handle_posted();
         }},
    };
    for (const auto& [name, way] : ways) {
        SCOPED_TRACE(name);
        command(R"({"cmd":"overlay","on":false})");
        open();
        take_ui_scripts();
        way();
        EXPECT_FALSE(menu->is_visible());
        EXPECT_FALSE(app->menu_anchor.has_value());
        EXPECT_TRUE(contains(take_ui_scripts(), "tirvo.menuClosed()"));
    }
}

TEST_F(Menu, ASecondShowWhileOpenReplacesTheMenu) {
    open(100, 50);
    const size_t checks = platform.fake_loop().later_pending();
    take_menu_scripts();
    command(R"({"cmd":"menuShow","x":400,"y":300,"html":"<b>zwei</b>"})");
    EXPECT_EQ(take_menu_scripts(), std::vector<std::string>{R"(menu.show("<b>zwei</b>",null,0,0))"});
    // Still the first menu's place until the page has measured the new one.
    EXPECT_EQ(menu->bounds(), (platform::IntRect{88, 38, 300, 200}));
    menu->page_message(R"({"t":"size","w":250,"h":120})");
    handle_posted();
    EXPECT_EQ(menu->bounds(), (platform::IntRect{388, 288, 250, 120}));
    EXPECT_TRUE(menu->is_visible());
    // Re-placed, not shown again: no new grace begins.
    EXPECT_EQ(platform.fake_loop().later_pending(), checks);
}

TEST_F(Menu, FocusRuleKeepsAFreshMenuAndClosesALaterOne) {
    FakeWebView* tab = tab_view(0, 0);
    ASSERT_TRUE(tab);
    struct Case {
        const char* what;
        std::chrono::milliseconds ago;
        bool focus_elsewhere;
        bool window_active;
        bool closes;
    };
    const Case cases[] = {
        {"click into the tab 100 ms after it appeared", 100ms, true, true, false},
        {"click into the tab 300 ms after", 300ms, true, true, true},
        {"the window lost its activation", 300ms, false, false, true},
        {"focus still in the menu", 300ms, false, true, false},
        {"window inactive right after it appeared", 100ms, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        window().active = true;
        open();
        take_ui_scripts();
        ASSERT_TRUE(menu->has_focus());
        if (c.focus_elsewhere) tab->focus();
        window().active = c.window_active;
        shown_ago(c.ago);
        // The check arrives as the grace's end posts it.
        app->proxy.post(MenuFocusCheck{});
        handle_posted();
        EXPECT_EQ(menu->is_visible(), !c.closes);
        const auto scripts = take_ui_scripts();
        EXPECT_EQ(contains(scripts, "tirvo.menuClosed()"), c.closes);
        // The view that took the focus keeps it.
        if (c.focus_elsewhere) {
            EXPECT_TRUE(tab->has_focus());
        }
        command(R"({"cmd":"menuHide"})");
    }
    // No menu: a tick does nothing.
    tab->focus();
    shown_ago(1s);
    tick();
    EXPECT_TRUE(take_ui_scripts().empty());
}

// Once the UI page is ready and the loop idle, the menu view is shown unseen for a moment, so
// that the engine sets up its compositor before the first menu; a menu asked for meanwhile is
// shown as any other, and nothing reaches the pages. The view is drawn only where a strip of it
// lies inside the window, over the chrome above the tab.
TEST(MenuPreparation, TheViewIsPreparedUnseenBeforeTheFirstMenu) {
    struct Fresh : Menu {
        void TestBody() override {}
    };
    enum class Meanwhile { Nothing, AMenu, AResize };
    struct Case {
        const char* what;
        Meanwhile meanwhile;
        const char* content;       // the content rectangle the UI page reported
        platform::IntRect bounds;  // where the view is prepared
    };
    const Case cases[] = {
        {"nothing meanwhile", Meanwhile::Nothing, R"("x":0,"y":80,"w":1000,"h":620)",
         {0, -150, 240, 160}},
        {"a menu while it is shown", Meanwhile::AMenu, R"("x":0,"y":80,"w":1000,"h":620)",
         {0, -150, 240, 160}},
        {"the window resized while it is shown", Meanwhile::AResize,
         R"("x":0,"y":80,"w":1000,"h":620)", {0, -150, 240, 160}},
        {"chrome less high than the strip", Meanwhile::Nothing, R"("x":0,"y":4.7,"w":1000,"h":695)",
         {0, -156, 240, 160}},
        {"a tab in fullscreen", Meanwhile::Nothing, R"("x":0,"y":0,"w":1000,"h":700)",
         {0, -160, 240, 160}},
        {"a rectangle that is no number", Meanwhile::Nothing, R"("x":0,"y":"oben","w":1,"h":1)",
         {0, -160, 240, 160}},
    };
    for (const Case& c : cases) {
        const bool menu_shown = c.meanwhile == Meanwhile::AMenu;
        SCOPED_TRACE(c.what);
        Fresh f;
        f.command(std::string(R"({"cmd":"rect",)") + c.content + "}");
        f.command(R"({"cmd":"ready"})");
        f.handle_posted();
        f.take_ui_scripts();
        f.take_menu_scripts();
        EXPECT_FALSE(f.menu->is_visible());
        f.platform.fake_loop().run_idle_tasks();  // the loop is idle
        f.handle_posted();
        ASSERT_TRUE(f.menu->is_visible());
        EXPECT_TRUE(f.menu->unseen);
        EXPECT_EQ(f.menu->bounds(), c.bounds);
        EXPECT_FALSE(f.menu->has_focus());  // the keys stay where they were
        if (c.meanwhile == Meanwhile::AMenu) f.open();
        if (c.meanwhile == Meanwhile::AResize) f.window_event(WindowEvent::Resized);
        f.platform.fake_loop().run_later();  // its moment is over
        f.handle_posted();
        EXPECT_EQ(f.menu->is_visible(), menu_shown);
        EXPECT_FALSE(f.menu->unseen);  // the user's menus are seen
        if (menu_shown) {
            EXPECT_EQ(f.menu->bounds(), (platform::IntRect{88, 38, 300, 200}));
        }
        EXPECT_FALSE(contains(f.take_ui_scripts(), "tirvo.menuClosed()"));
        // Once is enough: a page that loads again does not prepare it again.
        f.command(R"({"cmd":"ready"})");
        f.platform.fake_loop().run_idle_tasks();
        f.handle_posted();
        EXPECT_EQ(f.menu->is_visible(), menu_shown);
    }
}

// Nothing polls: the menu closes from the focus events themselves, and a focus lost during the
// grace is looked at once more when the grace is over. (The window's activation: see the loop's
// tests, whose dispatcher takes the window's events.)
TEST_F(Menu, FocusEventsCloseItWithoutPolling) {
    FakeWebView* tab = tab_view(0, 0);
    ASSERT_TRUE(tab);
    struct Case {
        const char* what;
        std::function<void()> act;
    };
    const Case cases[] = {
        {"a click into the tab", [&] { tab->focus(); }},
        {"a click into the chrome", [&] { ui().focus(); }},
    };
    auto shown_and_focused = [&] {
        window().set_active(true);
        open();
        handle_posted();
        take_ui_scripts();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        shown_and_focused();
        // Shown and focused, it stays while nothing happens: nothing comes into the queue.
        EXPECT_FALSE(app->queue->take().has_value());
        EXPECT_TRUE(menu->is_visible());

        // After the grace, the event alone closes it.
        shown_ago(300ms);
        c.act();
        handle_posted();
        EXPECT_FALSE(menu->is_visible());
        EXPECT_TRUE(contains(take_ui_scripts(), "tirvo.menuClosed()"));

        // Within the grace the event leaves it open; the grace's end closes it.
        shown_and_focused();
        c.act();
        handle_posted();
        EXPECT_TRUE(menu->is_visible());
        shown_ago(300ms);
        platform.fake_loop().run_later();
        handle_posted();
        EXPECT_FALSE(menu->is_visible());
        EXPECT_TRUE(contains(take_ui_scripts(), "tirvo.menuClosed()"));
    }
    // With the focus in the menu the grace's end changes nothing.
    window().set_active(true);
    open();
    handle_posted();
    shown_ago(300ms);
    platform.fake_loop().run_later();
    handle_posted();
    EXPECT_TRUE(menu->is_visible());
}

}  // namespace
}  // namespace tirvo
