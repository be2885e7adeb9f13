/*
 * Runs start-up against a fake platform and checks what it leaves behind: the data directory, the
 * window, the profiles, the views, the tabs and, on failure, the exit code and message. Most tests
 * prepare files, a saved state or failure switches on a ShellFixture and then call start(); that
 * order matters, because start-up acts on what it finds at that moment. The data directory tests
 * call their functions directly, and the failure test calls start_up and program_main itself. The
 * agent server takes a separate call after start().
 */
#include "main/startup.h"
#include "state/data_dir.h"

#include "support/shell_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tirvo {
namespace {

using test::FakePlatform;
using test::FakeWebView;
using test::ShellFixture;

// The environment variable wins if it is set, not empty and valid UTF-8, and is then the whole
// path, with no TirvoBrowser folder added. Otherwise the folder goes under the user's data
// directory, or under the current directory if there is none. The bytes FF and FE never occur in
// valid UTF-8, so that row falls back like the empty one.
TEST(DataDir, ChoiceTable) {
    struct Case {
        std::optional<std::string> env;
        std::optional<std::filesystem::path> user_data;
        std::filesystem::path expected;
    };
    const Case cases[] = {
        {"/tmp/x y", "/home/u/.local/share", "/tmp/x y"},
        {"relative/dir", "/home/u/.local/share", "relative/dir"},  // used unchanged
        {"", "/home/u/.local/share", "/home/u/.local/share/TirvoBrowser"},
        {"\xFF\xFE", "/home/u/.local/share", "/home/u/.local/share/TirvoBrowser"},
        {std::nullopt, "/home/u/.local/share", "/home/u/.local/share/TirvoBrowser"},
        {std::nullopt, std::nullopt, "./TirvoBrowser"},
    };
    for (const auto& c : cases) {
        test::FakeSystem system;
        // Left out of the map when the row has no value, so that an unset variable and an empty
        // one are tested as separate cases.
        if (c.env) system.environment["TIRVO_DATA_DIR"] = *c.env;
        system.data_dir = c.user_data;
        EXPECT_EQ(choose_data_dir(system), c.expected);
    }
}

TEST(DataDir, CreatedWithParentsAndOwnerOnlyMode) {
    test::TempDir dir;
    // Neither a nor b exists yet, so the call has to create the whole chain and not just the last
    // folder.
    const auto target = dir / "a" / "b" / "TirvoBrowser";
    prepare_data_dir(target);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries. What remains must be exactly
    // read, write and enter for the owner and nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Startup, FirstStartWithEmptyDataDir) {
    ShellFixture f;
    App& app = f.start();

    ASSERT_EQ(app.workspaces.size(), 3u);
    EXPECT_EQ(app.workspaces[0].name, "Allgemein");
    EXPECT_EQ(app.active_workspace, 0u);
    // The empty active workspace got its new-tab tab; the others stay empty.
    ASSERT_EQ(app.workspaces[0].tabs.size(), 1u);
    const Tab& tab = app.workspaces[0].tabs[0];
    EXPECT_EQ(tab.url, "tirvo://app/newtab.html");
    EXPECT_EQ(tab.title, "");
    EXPECT_TRUE(tab.loading);
    // next_id holds the last id given out, not the next free one: it starts at 100, is raised to
    // 101, and the tab gets that same 101.
    EXPECT_EQ(tab.id, 101u);
    EXPECT_EQ(app.app_state.next_id, 101u);
    EXPECT_TRUE(app.workspaces[1].tabs.empty());
    // While the browser runs, the workspaces live in app.workspaces. The list inside app_state is
    // empty, so code that looks for tabs must not read it there.
    EXPECT_TRUE(app.app_state.workspaces.empty());

    // The tab area leaves 8 at the right and at the bottom of the 1400 by 900 window: 64 + 1328 =
    // 1392 and 118 + 774 = 892.
    EXPECT_EQ(app.content_rect, (platform::Rect{64, 118, 1328, 774}));
    // Nothing is saved during start-up.
    EXPECT_FALSE(std::filesystem::exists(f.dir / "state.json"));
    EXPECT_TRUE(std::filesystem::is_directory(f.dir / "extensions"));

    // The window, the two profiles and the audio name.
    ASSERT_NE(f.platform.window, nullptr);
    EXPECT_EQ(f.platform.window->options.title, "Tirvo Browser");
    EXPECT_EQ(f.platform.window->options.initial_size, (platform::Size{1400, 900}));
    EXPECT_EQ(f.platform.window->options.minimum_size, (platform::Size{640, 420}));
    EXPECT_FALSE(f.platform.window->options.decorated);
    EXPECT_TRUE(f.platform.window->shown);
    // The order counts: the tab profile is at index 0 and the UI profile at index 1, and the view
    // tests pick them by index. Separate directories keep the data of web pages apart from that of
    // the browser's own pages.
    ASSERT_EQ(f.platform.contexts.size(), 2u);
    EXPECT_EQ(f.platform.contexts[0]->options.data_dir, f.dir / "webview");
    EXPECT_EQ(f.platform.contexts[1]->options.data_dir, f.dir / "webview-ui");
    EXPECT_EQ(f.platform.fake_system().audio_name, "Tirvo Browser");
}

// What a killed run leaves in the data directory is gone after the next start, and only that:
// the scratch folders of imports and installs and the updater's partial downloads.
TEST(Startup, LeftoversOfAKilledRunAreRemoved) {
    ShellFixture f;
    // A trailing slash stands for an empty folder, the other entries for files whose parent
    // folders are created with them.
    const std::string leftovers[] = {"tmp-import/a/manifest.json", "tmp-install/x.bin",
                                     "tmp-ext-install/manifest.json", "tmp-ext-replaced/",
                                     "tmp-replaced/", "tmp-install.ready.tmp",
                                     "updates/Tirvo-Browser-Setup-9.9.9.part",
                                     "state.json.tmp", "ext_remove.json.tmp",
                                     "tmp-removed/blau.12.0/manifest.json"};
    // Near misses of the names above: a .run file beside the .part file, and a file that shares
    // the tmp- prefix. Cleaning by prefix or emptying the updates folder would lose them.
    const std::string kept[] = {"updates/Tirvo-Browser-Setup-9.9.9.run", "extensions/x/manifest.json",
                                "mods/m/manifest.json", "tmp-notes.txt"};
    for (const std::string& path : leftovers) {
        if (path.back() == '/') {
            std::filesystem::create_directories(f.dir / path);
        } else {
            test::put_file(f.dir / path, std::string(1000, 'x'));
        }
    }
    for (const std::string& path : kept) test::put_file(f.dir / path, "bleibt");
    f.start();
    for (const std::string& path : leftovers) {
        // The whole scratch folder goes, not just the file in it.
        const std::string first = std::filesystem::path(path).begin()->string();
        // For tmp-import/a/manifest.json this is tmp-import, so the folder itself has to be gone.
        // The updates folder stays because it holds a file to keep, so there the single path is
        // checked.
        const auto top = first == "updates" ? f.dir / path : f.dir / first;
        EXPECT_FALSE(std::filesystem::exists(top)) << path;
    }
    // Reading the text back also catches a file that was emptied or replaced and still exists.
    for (const std::string& path : kept) EXPECT_EQ(test::read_whole_file(f.dir / path), "bleibt");
}

TEST(Startup, UiMenuAndTabViewsHaveTheirSettings) {
    ShellFixture f;
    App& app = f.start();
    // The UI, the menu and one tab. The loop's idle tasks have not run here, so no spare view is
    // counted.
    ASSERT_EQ(f.platform.views().size(), 3u);

    FakeWebView* ui = f.platform.view_for("tirvo://app/index.html");
    FakeWebView* menu = f.platform.view_for("tirvo://app/menu.html");
    FakeWebView* tab = f.platform.view_for("tirvo://app/newtab.html");
    // All three are dereferenced below, so a missing one has to end the test here.
    ASSERT_TRUE(ui && menu && tab);

    // The browser's own pages use the second profile, the tab further down the first.
    EXPECT_EQ(&ui->context, f.platform.contexts[1]);
    EXPECT_EQ(ui->options.layer, platform::ViewLayer::Base);
    EXPECT_EQ(ui->bounds(), (platform::IntRect{0, 0, 1400, 900}));
    EXPECT_TRUE(ui->is_visible());
    EXPECT_TRUE(ui->options.developer_tools);
    EXPECT_FALSE(ui->options.zoom_keys);
    EXPECT_FALSE(ui->options.transparent);
    EXPECT_FALSE(ui->options.accelerated_compositing);
    EXPECT_FALSE(ui->options.user_agent);
    // The UI and the menu are confined to the browser's own pages; the tab's list at the end of
    // this test is empty, as tabs open other addresses.
    EXPECT_EQ(ui->options.allowed_url_prefixes, std::vector<std::string>{"tirvo://app/"});
    // The window and the UI view show the chrome's dark background before the page draws.
    EXPECT_EQ(ui->options.background, kChromeBackground);
    EXPECT_EQ(f.platform.window->options.background, kChromeBackground);
    // The chrome is dark: so are the native parts under it.
    EXPECT_TRUE(f.platform.window->options.prefer_dark);
    EXPECT_FALSE(ui->options.browser_keys);

    EXPECT_EQ(&menu->context, f.platform.contexts[1]);
    EXPECT_EQ(menu->options.layer, platform::ViewLayer::Top);
    // The menu refers to the UI view, so the UI view has to be built before it.
    EXPECT_EQ(menu->options.related_to, app.chrome.ui_view.get());
    EXPECT_EQ(menu->bounds(), (platform::IntRect{0, 0, 300, 200}));
    EXPECT_FALSE(menu->is_visible());
    EXPECT_TRUE(menu->options.transparent);
    EXPECT_TRUE(menu->options.accelerated_compositing);  // only so does it blend
    EXPECT_FALSE(menu->options.developer_tools);
    EXPECT_EQ(menu->options.allowed_url_prefixes, std::vector<std::string>{"tirvo://app/"});

    EXPECT_EQ(&tab->context, f.platform.contexts[0]);
    EXPECT_EQ(tab->options.layer, platform::ViewLayer::Content);
    // The same numbers as content_rect on a first start, here as whole pixels.
    EXPECT_EQ(tab->bounds(), (platform::IntRect{64, 118, 1328, 774}));
    EXPECT_TRUE(tab->is_visible());
    EXPECT_TRUE(tab->options.developer_tools);
    EXPECT_TRUE(tab->options.zoom_keys);
    EXPECT_TRUE(tab->options.browser_keys);
    EXPECT_TRUE(tab->options.accelerated_compositing);
    EXPECT_EQ(tab->options.user_agent,
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/131.0.0.0 Safari/537.36");
    EXPECT_TRUE(tab->options.allowed_url_prefixes.empty());
}

// Each pass gets its own fixture, and the flag is set before start() because the tab view is built
// during it.
TEST(Startup, TabViewsComposeInSoftwareOnlyWithoutACompositor) {
    for (bool software : {false, true}) {
        ShellFixture f;
        f.platform.software_renderer = software;
        f.start();
        FakeWebView* tab = f.platform.view_for("tirvo://app/newtab.html");
        ASSERT_TRUE(tab);
        EXPECT_EQ(tab->options.accelerated_compositing, !software) << software;
    }
}

TEST(Startup, ChromeBackgroundIsThePageBackgroundOfTheUiStylesheet) {
    // Reads the stylesheet from the source tree, so the test needs that tree at the path compiled
    // in as TIRVO_SOURCE_DIR.
    const std::string css =
        test::read_whole_file(std::filesystem::path(TIRVO_SOURCE_DIR) / "ui/app.css");
    // Room for the hash sign, six hex digits and the closing zero.
    char hex[8];
    // Two lower-case digits per channel, with a leading zero where needed: 10 becomes 0a. The
    // search is plain text, so the stylesheet has to write the colour in this very form, not in
    // capitals or shortened to three digits.
    std::snprintf(hex, sizeof hex, "#%02x%02x%02x", kChromeBackground.r, kChromeBackground.g,
                  kChromeBackground.b);
    // The body rule of the stylesheet carries the same colour as the window.
    const size_t body = css.find("body {");
    ASSERT_NE(body, std::string::npos);
    // Cut off at the first closing brace, so that the same colour in a later rule cannot satisfy
    // the check.
    const std::string rule = css.substr(body, css.find('}', body) - body);
    EXPECT_NE(rule.find(std::string("background: ") + hex), std::string::npos) << rule;
}

TEST(Startup, RestoredTabsGetFreshIdsAndClampedActiveTab) {
    ShellFixture f;
    AppState saved = default_app_state();
    // Saved tabs carry an address and a title but no id. Ids are given out anew from this counter,
    // so the first restored tab gets 501.
    saved.next_id = 500;
    saved.workspaces[0].tabs = {
        {"https://a.test/", "A"}, {"https://b.test/", "B"}, {"https://c.test/", "C"}};
    // With three tabs the last valid index is 2, and that is what 9 has to become; unchecked, it
    // would index past the list.
    saved.workspaces[0].active_tab = 9;  // beyond the list
    saved.workspaces[2].tabs = {{"https://d.test/", "D"}, {"https://e.test/", "E"}};
    saved.workspaces[2].active_tab = 1;
    f.save(saved);

    App& app = f.start();
    std::vector<uint64_t> ids;
    // Walks the workspaces in order and their tabs in order, which is also the order the ids are
    // given out in: 501 to 503 in the first workspace, 504 and 505 in the third.
    for (const auto& ws : app.workspaces)
        for (const auto& t : ws.tabs) ids.push_back(t.id);
    EXPECT_EQ(ids, (std::vector<uint64_t>{501, 502, 503, 504, 505}));
    EXPECT_EQ(app.app_state.next_id, 505u);
    EXPECT_EQ(app.workspaces[0].active, 2u);
    EXPECT_EQ(app.workspaces[2].active, 1u);
    EXPECT_EQ(app.workspaces[0].tabs[0].title, "A");
    // A restored tab without a view has nothing under way, unlike the new-tab tab of a first
    // start, which is loading.
    EXPECT_FALSE(app.workspaces[0].tabs[0].loading);

    // Only the active tab of the active workspace has a view.
    EXPECT_EQ(f.platform.views().size(), 3u);
    EXPECT_TRUE(f.view_of(app.workspaces[0].tabs[2].id));
    EXPECT_FALSE(f.view_of(app.workspaces[0].tabs[0].id));
    // Active in its own workspace, but that workspace is not the active one, so no view is built
    // for it.
    EXPECT_FALSE(f.view_of(app.workspaces[2].tabs[1].id));
}

TEST(Startup, ActiveWorkspaceWithoutTabsInAStateWithTabsElsewhere) {
    ShellFixture f;
    AppState saved = default_app_state();
    // Points at a workspace without tabs, while the saved tab is in another one. The new-tab tab
    // has to go to the active workspace, even though the state as a whole is not empty.
    saved.active_workspace = 1;
    saved.workspaces[0].tabs = {{"https://a.test/", "A"}};
    f.save(saved);
    App& app = f.start();
    EXPECT_EQ(app.active_workspace, 1u);
    ASSERT_EQ(app.workspaces[1].tabs.size(), 1u);
    EXPECT_EQ(app.workspaces[1].tabs[0].id, 102u);  // after the restored tab 101
    EXPECT_EQ(app.workspaces[1].tabs[0].url, "tirvo://app/newtab.html");
}

TEST(Startup, FailuresGiveTheirExitCodesAndTexts) {
    struct Case {
        bool fail_window;
        // Empty means that no view is made to fail; the code below then leaves the failure list
        // alone.
        std::string fail_view_prefix;
        int exit_code;
        std::string message_start;
    };
    const Case cases[] = {
        {true, "", 101, "Fenster konnte nicht erstellt werden: Keine Anzeige verfügbar"},
        {false, "tirvo://app/index.html", 1, "Error: Web-Prozess konnte nicht starten"},
        {false, "tirvo://app/menu.html", 1, "Error: Web-Prozess konnte nicht starten"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        FakePlatform platform;
        // Points start-up at the temporary folder, so that the run does not touch the real data
        // directory.
        platform.fake_system().environment["TIRVO_DATA_DIR"] = dir.path().string();
        platform.fail_main_window = c.fail_window;
        if (!c.fail_view_prefix.empty()) platform.fail_views_with_prefix = {c.fail_view_prefix};

        auto started = start_up(platform);
        // Has to hold before std::get below, which throws if the variant contains the other type.
        ASSERT_TRUE(std::holds_alternative<StartupFailure>(started)) << c.exit_code;
        const auto& failure = std::get<StartupFailure>(started);
        EXPECT_EQ(failure.exit_code, c.exit_code);
        EXPECT_EQ(failure.message, c.message_start);
        // Whatever was built is released again, and nothing was saved.
        EXPECT_TRUE(platform.views().empty());
        EXPECT_FALSE(std::filesystem::exists(dir / "state.json"));

        // The message goes to the standard error stream and, for a user who started the
        // browser from the desktop, into a dialog; without a display to the stream alone.
        for (const bool display : {true, false}) {
            testing::internal::CaptureStderr();
            // The same platform goes through another run with its failure switches still set. It
            // gets a fresh folder so that nothing from the run before can influence it.
            test::TempDir dir2;
            platform.fake_system().environment["TIRVO_DATA_DIR"] = dir2.path().string();
            // Emptied before each run, so that the comparison below sees the dialogs of this run
            // alone.
            platform.fake_dialogs().errors.clear();
            platform.fake_dialogs().has_display = display;
            EXPECT_EQ(program_main(platform), c.exit_code);
            // Compares the whole stream, so a second line or a repeated message fails as well. It
            // also ends the capture, which has to happen before the next pass starts a new one.
            EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message_start + "\n");
            using Shown = std::vector<std::pair<std::string, std::string>>;
            EXPECT_EQ(platform.fake_dialogs().errors, (Shown{{"Tirvo Browser", c.message_start}}));
        }
    }
}

// Unlike the UI and menu views, whose failure ends start-up with exit code 1, a tab view that
// cannot be built is only reported. The tab stays in its workspace without a view, and the two
// views counted at the end are the UI and the menu.
TEST(Startup, TabViewFailureIsReportedAndStartUpGoesOn) {
    ShellFixture f;
    f.platform.fail_views_with_prefix = {"tirvo://app/newtab.html"};
    testing::internal::CaptureStderr();
    App& app = f.start();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Webview konnte nicht erstellt werden: Web-Prozess konnte nicht starten\n");
    EXPECT_FALSE(f.view_of(app.workspaces[0].tabs[0].id));
    EXPECT_EQ(f.platform.views().size(), 2u);
}

}  // namespace
}  // namespace tirvo

namespace tirvo {
namespace {

TEST(Startup, AgentServerOffStillMakesTheTokenAndTheStatus) {
    test::ShellFixture f;
    AppState s = default_app_state();
    s.settings.mcp_enabled = false;
    // Differs from the default of 47800, so the address and port in the status must come from the
    // saved settings.
    s.settings.mcp_port = 47999;
    f.save(s);
    App& app = f.start();
    // Called although the server is switched off: it still has to fill in the status and create
    // the token.
    start_agent_server(app);
    const Json& status = app.mcp_status;
    EXPECT_EQ(status["enabled"], false);
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["url"], "http://127.0.0.1:47999/mcp");
    EXPECT_EQ(status["port"], 47999);
    // Checked first because get<std::string>() throws on a value that is not a string.
    ASSERT_TRUE(status["token"].is_string());
    // The file holds exactly the token; even a line break at its end would make the two differ.
    EXPECT_EQ(status["token"].get<std::string>(), test::read_whole_file(f.dir / "mcp-token.txt"));
    // Being switched off is not a failure, so the key is absent altogether rather than present and
    // empty.
    EXPECT_FALSE(status.contains("error"));
}

}  // namespace
}  // namespace tirvo
