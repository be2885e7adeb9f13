// The extension popup on the fake platform: opening and closing by its button, its place over
// the tab area, the reports when it cannot open, and which operations close it.

#include "main/popup.h"

#include "main/agent_tools.h"
#include "main/close.h"
#include "main/tab_messages.h"
#include "support/shell_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

namespace tirvo {
namespace {

using test::FakeWebView;

size_t count_with(const std::vector<std::string>& scripts, const std::string& needle) {
    return static_cast<size_t>(std::count_if(scripts.begin(), scripts.end(), [&](const auto& s) {
        return s.find(needle) != std::string::npos;
    }));
}

extensions::ExtensionInfo extension(std::string id, std::string name,
                                    std::optional<std::string> popup) {
    extensions::ExtensionInfo e;
    e.id = std::move(id);
    e.name = std::move(name);
    e.popup = std::move(popup);
    e.enabled = true;
    return e;
}

// Two web tabs; three extensions, two with a popup, of which the engine has loaded "a" and "b".
struct Popup : test::ShellFixture {
    Popup() {
        AppState s = default_app_state();
        s.workspaces[0].tabs = {{"https://a.test/", "A"}, {"https://b.test/", "B"}};
        save(s);
        start();
        app->installed_extensions = {extension("a", "Werbeblocker", "popup.html"),
                                     extension("b", "Notizen", "ui/pop.html"),
                                     extension("c", "Ohne Popup", std::nullopt),
                                     extension("d", "Neu installiert", "p.html")};
        // The engine names "b" by an id of its own; the name ties it to the folder.
        app->engine_extensions = std::vector<platform::EngineExtension>{
            {"a", "Werbeblocker"}, {"pppppppppppppppppppppppppppppppp", "notizen"}, {"c", "Ohne Popup"}};
        app->content_rect = {64, 118, 1328, 774};
        take_ui_scripts();
    }
    FakeWebView* popup_view() const {
        return app->views.popup ? static_cast<FakeWebView*>(app->views.popup->view.get()) : nullptr;
    }
};

TEST(ExtensionPopup, TheSameButtonOpensAndClosesIt) {
    Popup f;
    const uint64_t next = f.app->app_state.next_id;
    f.command(R"({"cmd":"extPopup","extId":"a"})");
    FakeWebView* view = f.popup_view();
    ASSERT_TRUE(view);
    EXPECT_EQ(f.app->views.popup->ext_id, "a");
    EXPECT_EQ(view->options.url, "chrome-extension://a/popup.html");
    // A view of the tab profile, built like a tab's, shown and focused, with an id of its own.
    EXPECT_EQ(&view->context, static_cast<test::FakeContext*>(f.app->chrome.tab_context.get()));
    EXPECT_EQ(view->options.layer, platform::ViewLayer::Content);
    EXPECT_EQ(view->options.init_script, tab_init_script());
    EXPECT_TRUE(view->is_visible());
    EXPECT_TRUE(view->focused);
    EXPECT_TRUE(view->options.framed);  // an edge against the page below
    EXPECT_EQ(f.app->app_state.next_id, next + 1);
    EXPECT_EQ(count_with(f.take_ui_scripts(), "popupClosed"), 0u);

    const size_t views = f.platform.views().size();
    f.command(R"({"cmd":"extPopup","extId":"a"})");
    EXPECT_FALSE(f.app->views.popup);
    EXPECT_EQ(f.platform.views().size(), views - 1);  // the view is gone
    EXPECT_EQ(f.take_ui_scripts(), std::vector<std::string>{"tirvo.popupClosed()"});
}

TEST(ExtensionPopup, AnotherButtonSwitchesPopups) {
    Popup f;
    f.command(R"({"cmd":"extPopup","extId":"a"})");
    f.take_ui_scripts();
    const size_t views = f.platform.views().size();
    f.command(R"({"cmd":"extPopup","extId":"b"})");
    ASSERT_TRUE(f.popup_view());
    EXPECT_EQ(f.app->views.popup->ext_id, "b");
    // Addressed by the engine's id, with the page as the manifest gives it.
    EXPECT_EQ(f.popup_view()->options.url,
              "chrome-extension://pppppppppppppppppppppppppppppppp/ui/pop.html");
    EXPECT_EQ(f.platform.views().size(), views);
    // The page holds the new one as open already.
    EXPECT_TRUE(f.take_ui_scripts().empty());
}

TEST(ExtensionPopup, PlaceOverTheTabAreasTopRightCorner) {
    struct Case {
        platform::Rect rect;
        platform::IntRect bounds;
    };
    const Case cases[] = {
        {{64, 118, 1328, 774}, {984, 122, 400, 580}},
        {{64, 118, 408, 300}, {64, 122, 400, 580}},   // exactly 408 wide: at the rectangle's left
        {{0, 88, 407, 300}, {0, 92, 400, 580}},       // narrower than 408: at 0
        {{-50, 10, 300, 300}, {0, 14, 400, 580}},
        {{10.4, 20.6, 900, 500}, {502, 25, 400, 580}},  // whole logical pixels
    };
    for (const Case& c : cases) {
        Popup f;
        f.app->content_rect = c.rect;
        f.command(R"({"cmd":"extPopup","extId":"a"})");
        ASSERT_TRUE(f.popup_view());
        EXPECT_EQ(f.popup_view()->options.bounds, c.bounds) << c.rect.x << " " << c.rect.w;
    }
    EXPECT_EQ(popup_bounds({64, 118, 64, 10}).x, 0);
    EXPECT_EQ(popup_bounds({std::nan(""), 118, 64, 10}).x, 0);

    // The popup keeps its place when the content rectangle changes later.
    Popup f;
    f.command(R"({"cmd":"extPopup","extId":"a"})");
    f.command(R"({"cmd":"rect","x":64,"y":118,"w":500,"h":400})");
    ASSERT_TRUE(f.popup_view());
    EXPECT_EQ(f.popup_view()->bounds(), (platform::IntRect{984, 122, 400, 580}));
}

TEST(ExtensionPopup, ReportsWhenItCannotOpen) {
    struct Case {
        const char* id;
        std::vector<std::string> scripts;
    };
    // The page, which took the click for an opening one, hears that none is open.
    const Case cases[] = {
        {"c", {"tirvo.toast(\"Diese Erweiterung hat kein Popup-Fenster.\")", "tirvo.popupClosed()"}},
        // Installed after the engine's last list: not loaded yet.
        {"d",
         {"tirvo.toast(\"„Neu installiert“ ist in der Engine nicht geladen – bitte den Browser "
          "neu starten.\")",
          "tirvo.popupClosed()"}},
        {"unbekannt", {"tirvo.popupClosed()"}},
        {"", {"tirvo.toast(\"Ungültige Erweiterungs-ID – nichts wurde geändert.\")"}},
    };
    for (const Case& c : cases) {
        Popup f;
        const size_t views = f.platform.views().size();
        f.command(std::string(R"({"cmd":"extPopup","extId":")") + c.id + "\"}");
        EXPECT_FALSE(f.app->views.popup) << c.id;
        EXPECT_EQ(f.platform.views().size(), views) << c.id;
        EXPECT_EQ(f.take_ui_scripts(), c.scripts) << c.id;
    }
    // Before the engine's first report no extension counts as loaded.
    Popup f;
    f.app->engine_extensions.reset();
    f.command(R"({"cmd":"extPopup","extId":"a"})");
    EXPECT_FALSE(f.app->views.popup);
    EXPECT_EQ(count_with(f.take_ui_scripts(), "„Werbeblocker“ ist in der Engine nicht geladen"),
              1u);
    // An id that is not installed still closes the open popup of another.
    f.open_fake_popup("a");
    f.command(R"({"cmd":"extPopup","extId":"unbekannt"})");
    EXPECT_FALSE(f.app->views.popup);
    EXPECT_EQ(f.take_ui_scripts(), std::vector<std::string>{"tirvo.popupClosed()"});
}

TEST(ExtensionPopup, WhichCommandsCloseIt) {
    struct Case {
        std::string body;
        bool stays;
    };
    const Case cases[] = {
        {R"({"cmd":"rect","x":64,"y":118,"w":1328,"h":774})", true},
        {R"({"cmd":"ready"})", true},
        {R"({"cmd":"overlay","on":false})", true},
        {R"({"cmd":"winDrag"})", true},
        {R"({"cmd":"winResize","dir":"se"})", true},
        {R"({"cmd":"menuUpdate","html":""})", true},
        {R"({"cmd":"menuShow","html":"","x":1,"y":1,"w":10,"h":10})", true},
        {R"({"cmd":"menuHide"})", true},
        {R"({"cmd":"setSetting","key":"sounds_enabled","value":false})", false},
        {R"({"cmd":"openFolder"})", false},
        {R"({"cmd":"closeCancel"})", false},
        {R"({"cmd":"reload"})", false},
        {R"({"cmd":"extEnable","extId":"zz","on":true})", false},
        {R"({"cmd":"refreshSources"})", false},
    };
    for (const Case& c : cases) {
        Popup f;
        f.command(R"({"cmd":"extPopup","extId":"a"})");
        ASSERT_TRUE(f.app->views.popup);
        f.take_ui_scripts();
        f.command(c.body);
        EXPECT_EQ(f.app->views.popup.has_value(), c.stays) << c.body;
        EXPECT_EQ(count_with(f.take_ui_scripts(), "tirvo.popupClosed()"), c.stays ? 0u : 1u)
            << c.body;
    }
}

// The agent going back, forward or reloading and Ctrl+D in a tab page act as the toolbar's
// buttons do: the popup closes, and the action still happens in the tab below.
TEST(ExtensionPopup, TheAgentsHistoryAndCtrlDInATabCloseIt) {
    struct Case {
        const char* name;
        std::function<void(Popup&)> act;
        std::function<void(Popup&)> check;
    };
    static const auto shown = [](Popup& f) { return f.tab_view(0, f.app->workspaces[0].active); };
    const auto history = [](const char* action) {
        return [action](Popup& f) {
            auto [tx, rx] = make_oneshot<ToolReply>();
            run_agent_tool(*f.app, McpCall{"browser_history", {{"action", action}}, std::move(tx)});
            auto got = rx.receive_for(std::chrono::seconds(0));
            ASSERT_EQ(got.status, OneShotStatus::Received);
            EXPECT_TRUE(got.value->ok());
        };
    };
    const Case cases[] = {
        {"browser_history back", history("back"),
         [](Popup& f) { EXPECT_EQ(shown(f)->navigations, std::vector<std::string>{"back"}); }},
        {"browser_history forward", history("forward"),
         [](Popup& f) { EXPECT_EQ(shown(f)->navigations, std::vector<std::string>{"forward"}); }},
        {"browser_history reload", history("reload"),
         [](Popup& f) { EXPECT_EQ(shown(f)->reloads, 1); }},
        {"Ctrl+D in the tab",
         [](Popup& f) {
             const Workspace& ws = f.app->workspaces[0];
             on_tab_ipc(*f.app, ws.tabs[ws.active].id, R"({"t":"sc","k":"d"})",
                        ws.tabs[ws.active].url, true);
         },
         [](Popup& f) {
             ASSERT_EQ(f.app->app_state.bookmarks.size(), 1u);
             const Workspace& ws = f.app->workspaces[0];
             EXPECT_EQ(f.app->app_state.bookmarks[0].url, ws.tabs[ws.active].url);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Popup f;
        f.app->app_state.bookmarks.clear();
        f.command(R"({"cmd":"extPopup","extId":"a"})");
        ASSERT_TRUE(f.app->views.popup);
        f.take_ui_scripts();
        c.act(f);
        EXPECT_FALSE(f.app->views.popup);
        EXPECT_EQ(count_with(f.take_ui_scripts(), "tirvo.popupClosed()"), 1u);
        c.check(f);
    }
}

TEST(ExtensionPopup, TabAndWorkspaceChangesAndAskingToCloseCloseIt) {
    const std::function<void(Popup&)> closers[] = {
        [](Popup& f) { f.command(R"({"cmd":"newTab"})"); },
        [](Popup& f) {
            f.command(R"({"cmd":"selectTab","id":)" +
                      std::to_string(f.app->workspaces[0].tabs[0].id) + "}");
        },
        [](Popup& f) { f.command(R"({"cmd":"selectWorkspace","idx":1})"); },
        [](Popup& f) { on_close_request(*f.app); },  // session_mode "ask"
    };
    for (const auto& close : closers) {
        Popup f;
        f.command(R"({"cmd":"extPopup","extId":"a"})");
        f.take_ui_scripts();
        close(f);
        EXPECT_FALSE(f.app->views.popup);
        EXPECT_EQ(count_with(f.take_ui_scripts(), "tirvo.popupClosed()"), 1u);
    }
}

// Escape in the popup and a click elsewhere (the focus goes to another view) close it, as other
// browsers' popups close; a page cannot forge the key, and a tab's Escape leaves it open.
TEST(ExtensionPopup, EscapeAndTheFocusLeavingCloseIt) {
    struct Case {
        const char* name;
        std::function<void(Popup&, FakeWebView& popup)> act;
        bool stays;
    };
    const Case cases[] = {
        {"Escape in the popup", [](Popup&, FakeWebView& p) { p.init_message(R"({"t":"esc"})"); },
         false},
        {"Escape forged by the popup's page",
         [](Popup&, FakeWebView& p) { p.page_message(R"({"t":"esc"})"); }, true},
        {"Escape in the tab below",
         [](Popup& f, FakeWebView&) { f.tab_view(0, 0)->init_message(R"({"t":"esc"})"); }, true},
        {"a click into the tab below", [](Popup& f, FakeWebView&) { f.tab_view(0, 0)->focus(); },
         false},
        {"a click into the chrome", [](Popup& f, FakeWebView&) { f.ui().focus(); }, false},
        {"the tab below losing a focus it had not",
         [](Popup& f, FakeWebView&) {
             f.tab_view(0, 0)->callbacks.on_focus_changed(false);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Popup f;
        f.command(R"({"cmd":"extPopup","extId":"a"})");
        FakeWebView* popup = f.popup_view();
        ASSERT_TRUE(popup);
        ASSERT_TRUE(popup->focused);
        f.handle_posted();
        f.take_ui_scripts();
        c.act(f, *popup);
        f.handle_posted();
        EXPECT_EQ(f.app->views.popup.has_value(), c.stays);
        const std::vector<std::string> scripts = f.take_ui_scripts();
        EXPECT_EQ(count_with(scripts, "tirvo.popupClosed("), c.stays ? 0u : 1u);
        // A close for the lost focus says so: the press that took it may be the button's.
        const bool for_focus = std::string(c.name).rfind("a click", 0) == 0;
        if (!c.stays) {
            EXPECT_EQ(count_with(scripts, for_focus ? "tirvo.popupClosed(true)" : "tirvo.popupClosed()"), 1u);
        }
    }
}

// A click on the popup's own button takes the focus from the popup first: that click, which
// the page saw pressed while the popup was open, closes it and does not open it again, however
// late it comes; the next click opens it, however soon it comes.
TEST(ExtensionPopup, ItsButtonClosesItAlsoWhenTheFocusLeftFirst) {
    Popup f;
    f.command(R"({"cmd":"extPopup","extId":"a"})");
    f.handle_posted();
    f.ui().focus();  // the button press
    f.handle_posted();
    ASSERT_FALSE(f.app->views.popup);
    f.take_ui_scripts();
    f.command(R"({"cmd":"extPopup","extId":"a","closing":true})");  // its click
    EXPECT_FALSE(f.app->views.popup);
    // The page, which took its click for the closing one, hears that none is open.
    EXPECT_EQ(f.take_ui_scripts(), std::vector<std::string>{"tirvo.popupClosed()"});
    f.command(R"({"cmd":"extPopup","extId":"a"})");
    ASSERT_TRUE(f.app->views.popup);

    // The popup lost the focus to another click; the button's next click, pressed once the
    // page heard of the close, opens it again at once.
    f.handle_posted();
    f.ui().focus();
    f.handle_posted();
    ASSERT_FALSE(f.app->views.popup);
    f.command(R"({"cmd":"extPopup","extId":"a"})");
    ASSERT_TRUE(f.app->views.popup);
    // A closing click while it is still open (the focus has not left yet) closes it.
    f.take_ui_scripts();
    f.command(R"({"cmd":"extPopup","extId":"a","closing":true})");
    EXPECT_FALSE(f.app->views.popup);
    EXPECT_EQ(f.take_ui_scripts(), std::vector<std::string>{"tirvo.popupClosed()"});

    // Another extension's button opens that one's popup at once.
    f.command(R"({"cmd":"extPopup","extId":"a"})");
    f.handle_posted();
    f.ui().focus();
    f.handle_posted();
    f.command(R"({"cmd":"extPopup","extId":"b"})");
    ASSERT_TRUE(f.app->views.popup);
    EXPECT_EQ(f.app->views.popup->ext_id, "b");
}

TEST(ExtensionPopup, CtrlWInATabLeavesItOpen) {
    Popup f;
    f.command(R"({"cmd":"extPopup","extId":"a"})");
    f.take_ui_scripts();
    const Workspace& ws = f.app->workspaces[0];
    on_tab_ipc(*f.app, ws.tabs[ws.active].id, R"({"t":"sc","k":"w"})", "https://b.test/", true);
    EXPECT_EQ(f.app->workspaces[0].tabs.size(), 1u);  // the tab closed
    EXPECT_TRUE(f.app->views.popup);
    EXPECT_EQ(count_with(f.take_ui_scripts(), "tirvo.popupClosed()"), 0u);
}

}  // namespace
}  // namespace tirvo
