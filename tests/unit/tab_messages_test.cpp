/*
 * Feeds JSON messages to the handler of what a tab's page sends and checks what follows: the tabs
 * and workspaces, the scripts run in the UI page and in the fake web views, and the saved state
 * file. A message has two possible senders, the init script and the page itself, and a flag on the
 * call tells them apart; the same text counts from one and is ignored from the other. For the
 * page's own messages the address passed along decides as well. Separate tests look at the text of
 * the init script and at requests for new windows, which take the way through the event loop.
 */
#include "main/tab_messages.h"

#include "main/extension_tabs.h"
#include "main/handler.h"
#include "main/tabs.h"
#include "support/shell_fixture.h"

#include <gtest/gtest.h>

namespace tirvo {
namespace {

using test::FakeWebView;

const std::string kNewtab = "tirvo://app/newtab.html";

// Starts the app with three tabs a, b and c in workspace 0, the first one active. The set-up sits
// in the constructor, so a table test can build a new instance for each row.
struct TabMessages : test::ShellFixture {
    TabMessages() {
        AppState s = default_app_state();
        s.workspaces[0].tabs = {
            {"https://a.test/", "A"}, {"https://b.test/", "B"}, {"https://c.test/", "C"}};
        // The state must be on disk before start(), which is what brings these tabs into the app.
        save(s);
        start();
        // Drops the scripts the start itself caused. Several tests compare the whole list and
        // would otherwise see them.
        take_ui_scripts();
    }
    Workspace& ws() { return app->workspaces[app->active_workspace]; }
    // Sends as the init script, from the active tab. The address stays a.test unless one is given,
    // even when another tab is active.
    void init(const std::string& body, const std::string& url = "https://a.test/") {
        on_tab_ipc(*app, ws().tabs[ws().active].id, body, url, true);
    }
    // Sends as the page's own script. A tab of 0 stands for the active tab, so a test passes an id
    // just where the sender matters.
    void page(const std::string& body, const std::string& url, uint64_t tab = 0) {
        on_tab_ipc(*app, tab ? tab : ws().tabs[ws().active].id, body, url, false);
    }
};

// Each row starts from tab 0 of three. Tab with Shift steps back and wraps from 0 to 2; closing
// tab 0 leaves index 0, which is now b. A workspace shortcut plays its sound even when the
// workspace does not exist, a digit without a tab plays none, and an unknown or missing key, a
// missing type and text that is no JSON change nothing.
TEST(TabMessages, ShortcutTable) {
    struct Case {
        std::string body;
        size_t workspace;   // active workspace afterwards
        size_t tabs;        // tabs in workspace 0 afterwards
        size_t active;      // active tab of workspace 0 afterwards
        std::string sound;  // "" when none
    };
    const Case cases[] = {
        {R"({"t":"sc","k":"tab"})", 0, 3, 1, "SWITCH_TOGGLE"},
        {R"({"t":"sc","k":"tab","shift":true})", 0, 3, 2, "SWITCH_TOGGLE"},
        {R"({"t":"sc","k":"t"})", 0, 4, 1, "TAB_INSERT"},
        {R"({"t":"sc","k":"w"})", 0, 2, 0, "TAB_CLOSE"},
        {R"({"t":"sc","k":"3"})", 0, 3, 2, ""},
        {R"({"t":"sc","k":"5"})", 0, 3, 0, ""},  // only three tabs
        {R"({"t":"sc","k":"0"})", 0, 3, 0, ""},
        {R"({"t":"sc","k":"2","shift":true})", 1, 3, 0, "TAB_SLASH"},
        {R"({"t":"sc","k":"9","shift":true})", 0, 3, 0, "TAB_SLASH"},  // no workspace 9
        {R"({"t":"sc","k":"12"})", 0, 3, 0, ""},
        {R"({"t":"sc","k":"a"})", 0, 3, 0, ""},
        {R"({"t":"sc"})", 0, 3, 0, ""},
        {R"({"k":"t"})", 0, 3, 0, ""},
        {R"(nonsense)", 0, 3, 0, ""},
    };
    for (const auto& c : cases) {
        // A new app for each row, as the shortcuts change tabs and the active workspace and the
        // expected numbers count from the start state.
        TabMessages f;
        f.init(c.body);
        EXPECT_EQ(f.app->active_workspace, c.workspace) << c.body;
        EXPECT_EQ(f.app->workspaces[0].tabs.size(), c.tabs) << c.body;
        EXPECT_EQ(f.app->workspaces[0].active, c.active) << c.body;
        // The loop alone would pass when an expected sound is missing, since it compares just the
        // sounds it finds. The flag catches that case.
        bool played = false;
        for (const auto& s : f.take_ui_scripts()) {
            if (s.rfind("tirvo.sound(", 0) == 0) {
                EXPECT_EQ(s, "tirvo.sound(\"" + c.sound + "\")") << c.body;
                played = true;
            }
        }
        EXPECT_EQ(played, !c.sound.empty()) << c.body;
    }
}

TEST(TabMessages, OtherShortcutsGoToTheExtensionsFromTheInitScriptOnly) {
    TabMessages f;
    auto& profile = static_cast<test::FakeContext&>(*f.app->chrome.tab_context).extension_profile;
    update_extension_tabs(*f.app);  // as after every event of the loop
    ASSERT_TRUE(f.app->extension_browser);
    // The fake profile records a press as the key followed by the id of the shown tab, so the id
    // is needed for the comparison below.
    const uint64_t shown = f.ws().tabs[f.ws().active].id;
    f.init(R"({"t":"ext","k":"Ctrl+Shift+Y"})");
    // A page's own script cannot press a shortcut; an oversized one is no shortcut.
    f.page(R"({"t":"ext","k":"Ctrl+Shift+U"})", "https://a.test/");
    f.init(R"({"t":"ext","k":")" + std::string(100, 'x') + "\"}");
    // One entry for three messages: neither the page's own press nor the key of 100 characters got
    // as far as the profile.
    EXPECT_EQ(profile.pressed, std::vector<std::string>{"Ctrl+Shift+Y " + std::to_string(shown)});
    // A shortcut that clicks the button of an extension no folder holds opens nothing.
    profile.press_answer = {true, "unbekannt"};
    f.init(R"({"t":"ext","k":"Ctrl+B"})");
    EXPECT_FALSE(f.app->views.popup);
}

// The main UI page (address bar, tab strip) reports the same presses as a command of its own;
// one that is no extension's command leaves an open popup open.
TEST(TabMessages, TheMainPagesOtherShortcutsGoToTheExtensionsToo) {
    TabMessages f;
    auto& profile = static_cast<test::FakeContext&>(*f.app->chrome.tab_context).extension_profile;
    update_extension_tabs(*f.app);
    ASSERT_TRUE(f.app->extension_browser);
    const uint64_t shown = f.ws().tabs[f.ws().active].id;
    // The popup has to be open before the presses, or the last check would say nothing about them.
    f.open_fake_popup("abc");
    f.command(R"({"cmd":"extKey","k":"Alt+Shift+P"})");
    f.command(R"({"cmd":"extKey","k":")" + std::string(100, 'x') + "\"}");
    // A command without a key is dropped like the oversized one, so a single press is recorded.
    f.command(R"({"cmd":"extKey"})");
    EXPECT_EQ(profile.pressed, std::vector<std::string>{"Alt+Shift+P " + std::to_string(shown)});
    EXPECT_TRUE(f.app->views.popup);
}

TEST(TabMessages, BookmarkAndAddressShortcuts) {
    TabMessages f;
    f.init(R"({"t":"sc","k":"d"})");
    ASSERT_EQ(f.app->app_state.bookmarks.size(), 1u);
    EXPECT_EQ(f.app->app_state.bookmarks[0].url, "https://a.test/");
    // Clears what the bookmark caused, because the next comparison expects the focus call as the
    // sole script.
    f.take_ui_scripts();
    f.init(R"({"t":"sc","k":"l"})");
    EXPECT_EQ(f.take_ui_scripts(), std::vector<std::string>{"tirvo.focusAddress()"});
    // Running the script is not enough: the UI view itself must have been given the focus too.
    EXPECT_TRUE(f.ui().focused);
}

// The second message carries the new-tab address and is ignored as well, so the channel decides
// here and not the address.
TEST(TabMessages, ShortcutsAndKeysFromThePagesOwnChannelAreIgnored) {
    TabMessages f;
    f.page(R"({"t":"sc","k":"w"})", "https://a.test/");
    f.page(R"({"t":"sc","k":"t"})", kNewtab);
    f.page(R"({"t":"key","k":"enter"})", "https://a.test/");
    EXPECT_EQ(f.ws().tabs.size(), 3u);
    EXPECT_TRUE(f.take_ui_scripts().empty());
}

TEST(TabMessages, MessagesNestedTooDeepAreDroppedWhole) {
    TabMessages f;
    // Balanced brackets, so the text is well-formed JSON and its depth is the one reason to drop
    // it.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // With the file gone, its absence further down shows that the dropped messages saved nothing.
    std::filesystem::remove(f.dir / "state.json");
    // The shortcut in front of the deep part is valid by itself and would open a fourth tab if the
    // message were read in part.
    f.init(R"({"t":"sc","k":"t","x":)" + deep + "}");
    EXPECT_EQ(f.ws().tabs.size(), 3u);
    f.page(R"({"t":"dial","list":)" + deep + "}", kNewtab);
    EXPECT_FALSE(f.app->app_state.speed_dial);
    EXPECT_FALSE(std::filesystem::exists(f.dir / "state.json"));
    // A dial nested within the limit is read, and its entries that are no dial entries dropped.
    f.page(R"({"t":"dial","list":[{"url":"a.test"},)" + std::string(100, '[') +
               std::string(100, ']') + "]}",
           kNewtab);
    // The accepted message is about a hundred levels deep, so the limit lies above that. Of its
    // two entries the nested array is dropped and a.test stays.
    ASSERT_TRUE(f.app->app_state.speed_dial);
    EXPECT_EQ(f.app->app_state.speed_dial->size(), 1u);
}

// A key that is missing or is no string is passed on as "letter", so 7 and no key at all give the
// same call. The sender's address plays no part.
TEST(TabMessages, TypedKeysReachTheUiPage) {
    TabMessages f;
    f.init(R"({"t":"key","k":"backspace"})");
    f.init(R"({"t":"key"})");
    f.init(R"({"t":"key","k":7})");
    f.init(R"({"t":"key","k":"space"})", kNewtab);
    EXPECT_EQ(f.take_ui_scripts(),
              (std::vector<std::string>{R"(tirvo.key("backspace"))", R"(tirvo.key("letter"))",
                                        R"(tirvo.key("letter"))", R"(tirvo.key("space"))"}));
}

TEST(TabMessages, DialIsStoredOnlyFromTheNewtabPageAndCappedAt60) {
    TabMessages f;
    f.init(R"({"t":"sc","k":"t"})");  // a new-tab tab with a view, the sender
    f.init(R"({"t":"sc","k":"t"})");  // a second one, to be reloaded
    // New tabs go behind the active one: the first lands at index 1, the second at 2 and becomes
    // active. The sender is therefore tab 2 and the other new-tab page tab 1.
    const uint64_t sender = f.ws().tabs[f.ws().active].id;
    FakeWebView* other = f.tab_view(0, 1);
    ASSERT_TRUE(other);
    // The writer thread may still be writing what the new tabs changed; only then is the file
    // gone for good.
    ASSERT_TRUE(f.finish_state_writes());
    std::filesystem::remove(f.dir / "state.json");

    // From an ordinary page: ignored.
    f.page(R"({"t":"dial","list":[{"url":"x.test"}]})", "https://evil.test/" + kNewtab);
    // Waits for the writer before looking for the file; a save still under way would otherwise go
    // unnoticed.
    ASSERT_TRUE(f.finish_state_writes());
    EXPECT_FALSE(f.app->app_state.speed_dial);
    EXPECT_FALSE(std::filesystem::exists(f.dir / "state.json"));

    // Three entries that are no dial entries: a blank address, a number as address and a bare
    // string. They must not use up places among the 60.
    std::string list = R"([{"url":"  "},{"url":5},"x",)";
    // 70 valid entries against a cap of 60: site0 to site59 stay, the last ten are cut.
    for (int i = 0; i < 70; ++i)
        list += R"({"url":"site)" + std::to_string(i) + R"(.test","title":" T "},)";
    // Takes off the comma behind the last entry, which JSON does not allow.
    list.pop_back();
    list += "]";
    // Both views have run scripts since they were made; clearing them leaves just what the dial
    // message causes.
    other->scripts.clear();
    FakeWebView* sender_view = f.tab_view(0, f.ws().active);
    sender_view->scripts.clear();
    f.page(R"({"t":"dial","list":)" + list + "}", kNewtab + "?x", sender);
    ASSERT_TRUE(f.app->app_state.speed_dial);
    ASSERT_EQ(f.app->app_state.speed_dial->size(), 60u);
    // The address was sent without a scheme and gets https, and the title " T " loses its blanks.
    EXPECT_EQ(f.app->app_state.speed_dial->front().url, "https://site0.test");
    EXPECT_EQ(f.app->app_state.speed_dial->front().title, "T");
    EXPECT_EQ(f.app->app_state.speed_dial->back().url, "https://site59.test");
    ASSERT_TRUE(f.saved());
    EXPECT_EQ(f.saved()->speed_dial->size(), 60u);
    EXPECT_NE(f.app->shared->newtab_json().find("site59.test"), std::string::npos);
    // The other new-tab page reloads, the sender does not.
    EXPECT_EQ(other->scripts, std::vector<std::string>{"location.reload()"});
    EXPECT_TRUE(sender_view->scripts.empty());

    // A list that is not an array empties the dial; it does not go back to the default.
    f.page(R"({"t":"dial","list":{}})", kNewtab, sender);
    // The optional must hold a value: an empty list is a dial the user has emptied, while no value
    // stands for a dial never set.
    ASSERT_TRUE(f.app->app_state.speed_dial);
    EXPECT_TRUE(f.app->app_state.speed_dial->empty());
}

// The active tab is the second new-tab page, so it is the sender, and it gets the script too. The
// dial message differs there: it leaves its sender out.
TEST(TabMessages, AlignReachesEveryNewtabTab) {
    TabMessages f;
    f.init(R"({"t":"sc","k":"t"})");
    f.init(R"({"t":"sc","k":"t"})");
    FakeWebView* a = f.tab_view(0, 1);
    FakeWebView* b = f.tab_view(0, 2);
    a->scripts.clear();
    b->scripts.clear();
    // Sent from a new-tab tab but with the address of an ordinary page: the address that came with
    // the message decides, not what the tab is.
    f.page(R"({"t":"align"})", "https://a.test/");
    EXPECT_TRUE(a->scripts.empty());
    f.page(R"({"t":"align"})", kNewtab);
    ASSERT_EQ(a->scripts.size(), 1u);
    // The call is guarded by a test for the function, so a page that has not defined it raises no
    // error.
    EXPECT_EQ(a->scripts[0].rfind("window.__tirvoAlign && __tirvoAlign({", 0), 0u);
    EXPECT_EQ(b->scripts, a->scripts);
}

// Looks for pieces of the script's text and does not run it. A rewording of the script breaks
// these checks even when it behaves the same.
TEST(TabInitScript, IsGuardedAndReportsOnlyTheShortcutKeys) {
    const std::string& s = tab_init_script();
    EXPECT_NE(s.find("window.top !== window || window.__tirvo"), std::string::npos);
    EXPECT_NE(s.find("window.ipc.postMessage(JSON.stringify(o))"), std::string::npos);
    EXPECT_NE(s.find("'t', 'w', 'l', 'd', 'tab', '1', '2', '3', '4', '5', '6', '7', '8', '9'"),
              std::string::npos);
    EXPECT_NE(s.find("stopImmediatePropagation"), std::string::npos);
    EXPECT_NE(s.find("e.repeat || e.altKey"), std::string::npos);
    EXPECT_TRUE(is_all_digits("0123"));
    EXPECT_FALSE(is_all_digits("1a"));
}

// Which address may open depends on the scheme and, for extension pages and blobs, on the asking
// tab. The last row has an opener without an address, and the blob is refused although the same
// one opens from seite.test.
TEST(NewWindowRequests, OnlyWebAddressesOpenATab) {
    const std::string ext = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";
    struct Case {
        std::string url;
        bool opens;
        std::string opener = "https://seite.test/a";  // the asking tab's address
    };
    const Case cases[] = {
        {"https://popup.test/", true},
        {"HTTP://x.test/", true},
        {"about:blank", true},
        {"file:///etc/passwd", false},
        {"data:text/html,hi", false},
        {"javascript:alert(1)", false},
        {"tirvo://app/index.html", false},
        {"", false},
        // An extension's pages open its own pages and their blobs, as in Chrome; a web page
        // opens none of an extension's pages and no blob of another origin.
        {ext + "/seite.html", true, ext + "/popup.html"},
        {ext + "/seite.html", false},
        {"chrome-extension://ppppppppppppppppppppppppppppppppp/x.html", false, ext + "/popup.html"},
        {"blob:" + ext + "/0f1e2d", true, ext + "/popup.html"},
        {"blob:https://seite.test/0f1e2d", true},
        {"blob:https://andere.test/0f1e2d", false},
        {"blob:https://seite.test/0f1e2d", false, ""},
    };
    for (const auto& c : cases) {
        TabMessages f;
        // The dispatcher takes the app over, so f.app is empty from here on and the app is reached
        // through the reference below.
        EventDispatcher dispatcher(std::move(f.app));
        App& app = dispatcher.app();
        Tab& opener = app.workspaces[0].tabs[0];
        opener.url = c.opener;
        // The id is copied into the message now. The reference must not be used once the loop has
        // run, because inserting a tab can move the elements of the vector.
        app.proxy.post(OpenInNewTab{c.url, opener.id});
        // Posting just queues the event; it is handled here, on the test's own thread.
        f.platform.fake_loop().run_pending();
        auto& ws = app.workspaces[0];
        EXPECT_EQ(ws.tabs.size(), c.opens ? 4u : 3u) << c.url;
        if (c.opens) {
            EXPECT_EQ(ws.tabs[1].url, c.url);
            EXPECT_EQ(ws.active, 1u);
            EXPECT_TRUE(static_cast<FakeWebView*>(app.views.of(ws.tabs[1].id))->focused);
            EXPECT_EQ(static_cast<FakeWebView&>(*app.chrome.ui_view).scripts.back(),
                      R"(tirvo.sound("TAB_INSERT"))");
        }
    }
}

}  // namespace
}  // namespace tirvo
