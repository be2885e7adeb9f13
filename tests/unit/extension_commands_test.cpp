// The shell's extension and import commands, the extension sync that "ready" starts and the
// handling of its answers, against the fake platform with real folders.

#include "main/extension_commands.h"

#include "extensions/engine_sync.h"
#include "main/background_work.h"
#include "main/tabs.h"
#include "main/ui_commands.h"
#include "main/ui_state.h"
#include "support/file_size_limit.h"
#include "support/shell_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <map>

namespace tirvo {
namespace {

namespace fs = std::filesystem;
using test::read_whole_file;
using test::put_file;

// Counts scripts, not occurrences: a script that holds the needle twice still adds one. The
// comparison binds tighter than +=, so its bool is what gets added.
size_t count_containing(const std::vector<std::string>& scripts, const std::string& needle) {
    size_t n = 0;
    for (const auto& s : scripts) n += s.find(needle) != std::string::npos;
    return n;
}

// A started shell with one web tab (so the tab profile has a view) and a home with browsers.
struct Extensions : ::testing::Test, test::ShellFixture {
    // Built from dir, which the ShellFixture base has set up before these members are initialised.
    // config follows home because its initialiser reads it.
    fs::path home = dir / "home";
    fs::path config = home / ".config";

    // These values have to be in place before start(), since the start-up scan for browser
    // profiles already uses them. The user name matters as well: RefreshSourcesScansAgain puts a
    // profile below users/anna.
    Extensions() {
        platform.fake_system().config_dir = config;
        platform.fake_system().environment["HOME"] = home.string();
        platform.fake_system().environment["USER"] = "anna";
    }
    // The state is saved first so that start() loads it with the web tab. Scripts sent during
    // start-up are drained at the end, so a test sees just what its own commands cause. Folders
    // that the start-up listing should find must be written before this call.
    void start_with_tab() {
        AppState s = default_app_state();
        s.workspaces[0].tabs = {{"https://a.test/", "A"}};
        save(s);
        start();
        take_ui_scripts();
    }
    // Reads the context out of the running App, so it can be called only after start(). The casts
    // rely on the fake platform having built that context.
    test::FakeExtensionProfile& profile() { return tab_context().extension_profile; }
    test::FakeContext& tab_context() {
        return static_cast<test::FakeContext&>(*app->chrome.tab_context);
    }
    // Writes nothing but the manifest. The folder decides the state: "extensions" means enabled,
    // "extensions_disabled" means switched off.
    void extension(const std::string& id, const std::string& manifest,
                   const char* folder = "extensions") {
        put_file(dir / folder / id / "manifest.json", manifest);
    }
    // "ready", the engine's answers, and the event they post.
    void ready_and_answer() {
        // The order matters: the command queues the calls to the engine, answer_all() lets the
        // fake reply to them, and handle_posted() runs the event in which the shell takes the
        // replies in. When "ready" starts no sync, the last two steps find nothing to do for it.
        command(R"({"cmd":"ready"})");
        profile().answer_all();
        handle_posted();
    }
    // An id that is not listed gives a null value. Its fields then read as null, which equals
    // neither true nor false, so an expectation on a missing extension fails rather than passing
    // by chance.
    Json listed(std::string_view id) {
        for (const Json& e : extension_list_json(*app)) {
            if (e["id"] == id) return e;
        }
        return nullptr;
    }
};

// A Bookmarks file with one link: the profile offers bookmarks.
constexpr const char* kOneLink =
    R"({"roots":{"bookmark_bar":{"type":"folder","children":[{"type":"url","url":"https://a.test/"}]}}})";

TEST_F(Extensions, StartUpListsExtensionsAndSources) {
    extension("x", R"({"name":"X"})");
    put_file(config / "google-chrome" / "Default" / "Bookmarks", kOneLink);
    start_with_tab();
    ASSERT_EQ(app->installed_extensions.size(), 1u);
    ASSERT_EQ(app->import_sources.size(), 1u);
    EXPECT_EQ(app->import_sources[0].label, "Chrome – Default");
    const Json state = ui_state_json(*app);
    EXPECT_EQ(state["sources"][0]["key"], "0");
    EXPECT_EQ(state["extensions"][0]["name"], "X");
    // Nothing has been reported by the engine yet.
    EXPECT_EQ(state["extensions"][0]["checked"], false);
    // Not loaded and without an error is the state before any answer; a failed load would carry
    // the engine's text in "error" instead.
    EXPECT_EQ(state["extensions"][0]["loaded"], false);
    EXPECT_EQ(state["extensions"][0]["error"], nullptr);
}

TEST_F(Extensions, ReadySyncsAndTheAnswersBecomeTheReport) {
    extension("good", R"({"name":"Good One"})");
    extension("bad", R"({"name":"Bad"})");
    extension("off", R"({"name":"Off"})", "extensions_disabled");
    put_file(dir / "ext_remove.json", R"(["old-engine-id"])");
    start_with_tab();
    // The engine must already know this id, otherwise the entry in ext_remove.json would have
    // nothing to remove. fail_add below is keyed by the folder name, not by the manifest's name.
    profile().extensions = {{"old-engine-id", "Old"}};
    profile().fail_add["bad"] = "Manifest unlesbar";
    profile().loaded_as = [](const fs::path&) {
        return platform::EngineExtension{"abcdefghabcdefghabcdefghabcdefgh", "good one"};
    };
    ready_and_answer();

    // The listing and the removal come first in a fixed order and stay unsorted. The adds follow
    // the order in which the folders were read, which the file system does not promise, so just
    // that tail is sorted. "off" must not show up, as it lies in the disabled folder.
    std::vector<std::string> calls = profile().calls;
    std::sort(calls.begin() + 2, calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"list", "remove old-engine-id", "add bad",
                                               "add good"}));
    // The report has one tab-separated line per extension: FEHLER, folder name and message, or OK,
    // folder name, engine id and engine name.
    const std::string report = read_whole_file(dir / "extensions-loaded.txt");
    EXPECT_NE(report.find("FEHLER\tbad\tManifest unlesbar\n"), std::string::npos) << report;
    EXPECT_NE(report.find("OK\tgood\tabcdefghabcdefghabcdefghabcdefgh\tgood one\n"),
              std::string::npos)
        << report;
    // With its removal carried out the list is deleted, so the next sync does not ask for it
    // again.
    EXPECT_FALSE(fs::exists(dir / "ext_remove.json"));
    // The engine's id is found by the lower-cased name.
    EXPECT_EQ(listed("good")["loaded"], true);
    EXPECT_EQ(listed("good")["checked"], true);
    EXPECT_EQ(listed("bad")["error"], "Manifest unlesbar");
    EXPECT_EQ(listed("off")["loaded"], false);
    EXPECT_EQ(engine_extension_id(*app, "good"), "abcdefghabcdefghabcdefghabcdefgh");
    EXPECT_GE(count_containing(take_ui_scripts(), "tirvo.setState("), 2u);
}

TEST_F(Extensions, RemovalListStaysWhenNothingCouldBeRemoved) {
    extension("a", "{}");
    start_with_tab();
    struct Case {
        const char* name;
        std::function<void()> engine;
    } cases[] = {
        {"listing without a list", [&] { profile().list_gives_nothing = true; }},
        {"profile unavailable",
         [&] { tab_context().extension_profile_error = "Diese Engine lädt noch keine Erweiterungen"; }},
    };
    // Both cases run in one App, and what the first sets on the fake stays set for the second. The
    // removal list is written anew for each case, so a pass that wrongly deleted it cannot hide
    // behind the other.
    for (const auto& c : cases) {
        put_file(dir / "ext_remove.json", R"(["gone"])");
        c.engine();
        ready_and_answer();
        EXPECT_EQ(read_whole_file(dir / "ext_remove.json"), R"(["gone"])") << c.name;
        EXPECT_TRUE(fs::exists(dir / "extensions-loaded.txt")) << c.name;
    }
    // This text can come from the second case alone, so the second "ready" did sync again although
    // the first had already written a report. The order of the cases therefore matters here.
    EXPECT_EQ(read_whole_file(dir / "extensions-loaded.txt"),
              "FEHLER\ta\tProfil nicht verfügbar: Diese Engine lädt noch keine Erweiterungen\n");
    EXPECT_EQ(listed("a")["error"],
              "Profil nicht verfügbar: Diese Engine lädt noch keine Erweiterungen");
}

TEST_F(Extensions, AMainPageThatLoadsAgainDoesNotLoadThemAgain) {
    extension("a", "{}");
    start_with_tab();
    ready_and_answer();
    // Guards the comparison below: without a completed first sync, an unchanged number of calls
    // would prove nothing.
    ASSERT_TRUE(app->engine_extensions);
    const size_t calls = profile().calls.size();
    ready_and_answer();
    ready_and_answer();
    EXPECT_EQ(profile().calls.size(), calls);
}

TEST_F(Extensions, RefusedListingLeavesEverything) {
    extension("a", "{}");
    put_file(dir / "ext_remove.json", R"(["gone"])");
    start_with_tab();
    // A refused listing differs from one that answers without a list: here not even a report is
    // written, and engine_extensions stays unset, unlike after a completed sync.
    profile().refuse_list = "beschäftigt";
    ready_and_answer();
    EXPECT_FALSE(fs::exists(dir / "extensions-loaded.txt"));
    EXPECT_TRUE(fs::exists(dir / "ext_remove.json"));
    EXPECT_FALSE(app->engine_extensions);
}

TEST_F(Extensions, ReadyWithoutATabViewSyncsNothing) {
    extension("a", "{}");
    start();  // the default state: one new-tab tab, whose view is built
    // Releasing the views leaves the tabs and the tab context in place, so profile() still works
    // below and can show that no call reached it.
    for (auto& ws : app->workspaces) {
        for (auto& tab : ws.tabs) app->views.release(tab.id);
    }
    command(R"({"cmd":"ready"})");
    EXPECT_TRUE(profile().calls.empty());
    // Events are handled before the file is looked for; otherwise a report still waiting in the
    // queue would go unnoticed.
    handle_posted();
    EXPECT_FALSE(fs::exists(dir / "extensions-loaded.txt"));
}

TEST_F(Extensions, EnableDisableAndRemove) {
    extension("x", R"({"name":"Mixed Case"})");
    start_with_tab();
    profile().loaded_as = [](const fs::path&) { return platform::EngineExtension{"eng", "Mixed Case"}; };
    ready_and_answer();
    take_ui_scripts();

    // Without "on" the command enables; x is enabled already, so the move fails with a toast.
    command(R"({"cmd":"extEnable","extId":"x"})");
    auto scripts = take_ui_scripts();
    EXPECT_EQ(count_containing(scripts, "tirvo.toast(\"Fehler: "), 1u);
    // The restart flag is set even though the move failed, and the removal list is written as an
    // empty array where there was no file before.
    EXPECT_TRUE(app->needs_restart);
    EXPECT_EQ(read_whole_file(dir / "ext_remove.json"), "[]");

    command(R"({"cmd":"extEnable","extId":"x","on":false})");
    EXPECT_TRUE(fs::exists(dir / "extensions_disabled" / "x" / "manifest.json"));
    // Disabling marks the extension under three names: its folder "x", its manifest name in lower
    // case ("Mixed Case" becomes "mixed case") and the id "eng" that the engine reported.
    EXPECT_EQ(read_whole_file(dir / "ext_remove.json"), R"(["x","mixed case","eng"])");
    ASSERT_EQ(app->installed_extensions.size(), 1u);
    EXPECT_FALSE(app->installed_extensions[0].enabled);
    EXPECT_EQ(count_containing(take_ui_scripts(), "tirvo.setState("), 1u);

    command(R"({"cmd":"extEnable","extId":"x","on":true})");
    EXPECT_TRUE(fs::exists(dir / "extensions" / "x"));
    // Enabling has to take out all three entries again; one left behind would still mark the
    // extension for removal.
    EXPECT_EQ(read_whole_file(dir / "ext_remove.json"), "[]");

    // Unlike disabling, this drops the folder altogether: a disabled extension would still be
    // listed, as the check after disabling shows, whereas here the list ends up empty.
    command(R"({"cmd":"extRemove","extId":"x"})");
    EXPECT_FALSE(fs::exists(dir / "extensions" / "x"));
    EXPECT_TRUE(app->installed_extensions.empty());
    // The record is gone, so only the id and the engine's id found by id are left to mark.
    EXPECT_EQ(read_whole_file(dir / "ext_remove.json"), R"(["x","mixed case","eng"])");
}

// Every file below the folder with its bytes, and every folder (as "path/"), links not followed;
// the state files left out, which the commands may save.
std::map<std::string, std::string> tree_snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string rel = fs::relative(it->path(), root).string();
        // The test is on the path relative to the root, so it skips names at the top level that
        // begin with "state", such as state.json, with anything below them. A file like
        // mods/state.json is still recorded.
        if (rel.rfind("state", 0) == 0) continue;
        // Links are tested first because is_directory() and is_regular_file() follow them: a link
        // to a folder would otherwise be recorded as a folder, and a changed target would not
        // show.
        if (it->is_symlink()) {
            files[rel] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            // The entry makes an empty folder visible, so deleting or creating one changes the
            // snapshot too. The slash keeps it apart from a file of the same name.
            files[rel + "/"] = "";
        } else if (it->is_regular_file()) {
            files[rel] = read_whole_file(it->path());
        }
    }
    return files;
}

TEST_F(Extensions, HostileIdsAreRefusedAndTouchNothing) {
    // The victim has both an options page and a popup, so an id that wrongly resolved to it would
    // open a tab or a popup and be noticed at the end.
    extension("victim", R"({"name":"V","options_page":"o.html","action":{"default_popup":"p.html"}})");
    extension("off", R"({"name":"Off"})", "extensions_disabled");
    // A target for "../outside": joined to the extensions folder, that id would lead here, and the
    // options page would give extOptions something to open.
    put_file(dir / "outside" / "manifest.json", R"({"options_page":"o.html"})");
    put_file(dir / "mods" / "blau" / "manifest.json", "{}");
    put_file(dir / "keep.txt", "bleibt");
    start_with_tab();
    const size_t tabs = app->workspaces[0].tabs.size();
    // Taken after start-up, so that files written by starting do not count as changes made by the
    // commands.
    const auto before = tree_snapshot(dir.path());
    const std::string toast_ext =
        "tirvo.toast(\"Ungültige Erweiterungs-ID – nichts wurde geändert.\")";
    const std::string toast_mod = "tirvo.toast(\"Ungültige Mod-ID – nichts wurde geändert.\")";
    using namespace std::string_literals;
    // The s suffix keeps the embedded NUL bytes. Built from a plain literal, "victim\0" would end
    // at the NUL and become "victim", the id of an extension that exists, and the case would test
    // nothing.
    const std::string ids[] = {
        "", ".", "..", "...", "..\0x"s, "victim\0"s, "\0"s, "../outside", "extensions/victim",
        "a\\b", "c:x", "vic\ntim", "tab\there", "\x7f", "\x1b[2J", "../../../../../../tmp",
    };
    for (const std::string& id : ids) {
        SCOPED_TRACE(Json(id).dump());
        for (const char* cmd : {"extEnable", "extRemove", "extOptions", "extPopup"}) {
            SCOPED_TRACE(cmd);
            // Both values are sent so that extEnable is tried in both directions, enabling and
            // disabling.
            for (const char* on : {"true", "false"}) {
                // dump() quotes and escapes the id, so a newline or NUL reaches the command as
                // part of the id instead of breaking the JSON around it.
                command(std::string(R"({"cmd":")") + cmd + R"(","on":)" + on + R"(,"extId":)" +
                        Json(id).dump() + "}");
                // Comparing the whole list demands that the toast is the one script sent: a
                // refusal does not push a new state either. The mod command below is held just to
                // showing its toast once.
                EXPECT_EQ(take_ui_scripts(), std::vector<std::string>{toast_ext});
            }
        }
        command(R"({"cmd":"removeMod","modId":)" + Json(id).dump() + "}");
        EXPECT_EQ(count_containing(take_ui_scripts(), toast_mod), 1u);
    }
    // A non-string id reads as "" and is refused as well.
    command(R"({"cmd":"extRemove","extId":["victim"]})");
    EXPECT_EQ(take_ui_scripts(), std::vector<std::string>{toast_ext});
    EXPECT_EQ(tree_snapshot(dir.path()), before);
    EXPECT_FALSE(app->needs_restart);
    EXPECT_FALSE(app->views.popup);
    EXPECT_EQ(app->workspaces[0].tabs.size(), tabs);
    // An id that is a plain name but has no folder: the options toast, nothing opened.
    command(R"({"cmd":"extOptions","extId":"nothing"})");
    EXPECT_EQ(count_containing(take_ui_scripts(),
                               "tirvo.toast(\"Diese Erweiterung hat keine Optionsseite.\")"),
              1u);
    EXPECT_EQ(app->workspaces[0].tabs.size(), tabs);
}

TEST_F(Extensions, OptionsPageOpensInANewTabUnderTheEngineId) {
    // The doubled slash at the start of the page checks that leading slashes are dropped:
    // "//opt/page.html" has to end up as a single slash after the id.
    extension("x", R"({"name":"X","options_ui":{"page":"//opt/page.html"}})");
    extension("y", R"({"name":"Y"})");
    start_with_tab();
    command(R"({"cmd":"extOptions","extId":"x"})");
    // Before the engine has reported, the folder name stands for the id.
    EXPECT_EQ(app->workspaces[0].tabs.back().url, "chrome-extension://x/opt/page.html");
    profile().loaded_as = [](const fs::path& p) {
        // The engine reports the manifest's name in another case.
        const std::string f = p.filename().string();
        // The names "x" and "y" match the manifests' "X" and "Y" only when case is ignored, and
        // the id differs from the folder name so that the two URLs can be told apart.
        return platform::EngineExtension{"engine-" + f, f == "x" ? "x" : "y"};
    };
    ready_and_answer();
    command(R"({"cmd":"extOptions","extId":"x"})");
    const auto& tabs = app->workspaces[0].tabs;
    // Searches the whole list because the tab opened earlier, under the folder name, is still
    // there.
    EXPECT_TRUE(std::any_of(tabs.begin(), tabs.end(), [](const Tab& t) {
        return t.url == "chrome-extension://engine-x/opt/page.html";
    }));
    take_ui_scripts();
    command(R"({"cmd":"extOptions","extId":"y"})");
    EXPECT_EQ(count_containing(take_ui_scripts(), "keine Optionsseite"), 1u);
}

// ---- import commands

struct Imports : Extensions {
    fs::path chrome = config / "google-chrome";
    // Lays out an unpacked extension as the browser stores it: an id of 32 letters, a version
    // folder, then the manifest. For 'a' the id is 32 times "a" and the name "Ext a".
    void chrome_extension(char c, const fs::path& profile) {
        put_file(profile / "Extensions" / std::string(32, c) / "1.0_0" / "manifest.json",
            std::string(R"({"name":"Ext )") + c + "\"}");
    }
    // Keeps the order of toasts and sounds and drops other scripts such as state updates. It
    // drains the queue, so a second call returns just what came after the first.
    std::vector<std::string> toasts_and_sounds() {
        std::vector<std::string> out;
        for (const auto& s : take_ui_scripts()) {
            if (s.rfind("tirvo.toast(", 0) == 0 || s.rfind("tirvo.sound(", 0) == 0) out.push_back(s);
        }
        return out;
    }
};

TEST_F(Imports, NothingToImportStillPlaysTheSound) {
    // The bookmarks are there to make the profile a source with key "0"; it has no extensions, so
    // the import finds its source but nothing to copy.
    put_file(chrome / "Default" / "Bookmarks", kOneLink);
    start_with_tab();
    command(R"({"cmd":"importExtensions","key":"0"})");
    EXPECT_EQ(toasts_and_sounds(), (std::vector<std::string>{"tirvo.toast(\"Nichts zu importieren.\")",
                                                             "tirvo.sound(\"LEVEL_UPGRADE\")"}));
    EXPECT_FALSE(app->needs_restart);
}

TEST_F(Imports, FailedBookmarksAndTwoExtensions) {
    // Not JSON, so the bookmark part fails; the extension part must still run and be counted in
    // the same toast.
    put_file(chrome / "Default" / "Bookmarks", "kein json");
    chrome_extension('a', chrome / "Default");
    chrome_extension('b', chrome / "Default");
    // The display name from this file replaces the folder name in the label: "Chrome – Anna"
    // rather than "Chrome – Default".
    put_file(chrome / "Local State", R"({"profile":{"info_cache":{"Default":{"name":"Anna"}}}})");
    start_with_tab();
    command(R"({"cmd":"importAll","key":"0"})");
    const auto out = toasts_and_sounds();
    ASSERT_EQ(out.size(), 2u);
    // Only the start and the end of the toast are compared, as the text between them is the
    // message of the failed bookmark read.
    EXPECT_EQ(out[0].rfind("tirvo.toast(\"Importiert aus Chrome – Anna: Lesezeichen: ", 0), 0u)
        << out[0];
    EXPECT_NE(out[0].find(", 2 Erweiterungen\")"), std::string::npos) << out[0];
    EXPECT_EQ(out[1], "tirvo.sound(\"LEVEL_UPGRADE\")");
    EXPECT_TRUE(app->needs_restart);
    EXPECT_EQ(app->installed_extensions.size(), 2u);
    EXPECT_TRUE(saved().has_value());
}

TEST_F(Imports, AnExtensionThatDoesNotFitIsToldAndTheOthersStillNeedARestart) {
    chrome_extension('a', chrome / "Default");
    chrome_extension('b', chrome / "Default");
    // At 256 KiB this file exceeds the 64 KiB limit set below, so copying 'b' fails midway, while
    // 'a' consists of a small manifest and fits.
    put_file(chrome / "Default" / "Extensions" / std::string(32, 'b') / "1.0_0" / "big.bin",
             std::string(256 * 1024, 'b'));
    // An older copy of 'b' is already installed. The failed import must leave it as it was, which
    // the last check confirms.
    put_file(dir / "extensions" / std::string(32, 'b') / "manifest.json", R"({"name":"Ext b alt"})");
    start_with_tab();
    {
        // The inner block ends the limit before the checks. command() has to see the import
        // through within it, or the copying could run without the limit.
        test::FileSizeLimit full(64 * 1024);
        command(R"({"cmd":"importExtensions","key":"0"})");
    }
    EXPECT_EQ(toasts_and_sounds().at(0),
              "tirvo.toast(\"Importiert aus Chrome – Default: Erweiterungen: 1 von 2 kopiert – "
              "File too large (os error 27)\")");
    EXPECT_TRUE(app->needs_restart);
    // Two entries, although one copy failed: 'a' is new and 'b' is the older copy that was kept.
    ASSERT_EQ(app->installed_extensions.size(), 2u);
    EXPECT_EQ(read_whole_file(dir / "extensions" / std::string(32, 'b') / "manifest.json"),
              R"({"name":"Ext b alt"})");
}

TEST_F(Imports, BookmarksOnlyAndTwice) {
    put_file(chrome / "Default" / "Bookmarks",
        R"({"roots":{"bookmark_bar":{"type":"folder","children":[
            {"type":"url","name":"A","url":"https://a.example/"}]}}})");
    chrome_extension('a', chrome / "Default");
    start_with_tab();
    command(R"({"cmd":"importBookmarks","key":"0"})");
    EXPECT_EQ(toasts_and_sounds().at(0), "tirvo.toast(\"Importiert aus Chrome – Default: 1 Lesezeichen\")");
    EXPECT_TRUE(app->installed_extensions.empty());  // extensions are not touched
    EXPECT_FALSE(app->needs_restart);
    const auto state = saved();
    ASSERT_TRUE(state);
    ASSERT_FALSE(state->bookmarks.empty());
    EXPECT_EQ(state->bookmarks.back().url, "https://a.example/");
    command(R"({"cmd":"importBookmarks","key":"0"})");
    // The toast counts links that were added, not links that were read: the second run meets the
    // same link again and reports 0.
    EXPECT_EQ(toasts_and_sounds().at(0), "tirvo.toast(\"Importiert aus Chrome – Default: 0 Lesezeichen\")");
}

TEST_F(Imports, KeyThatMatchesNoSourceDoesNothing) {
    put_file(chrome / "Default" / "Bookmarks", "{}");
    start_with_tab();
    // Removes the file written by the setup, so that saved() finds a state only if one of the
    // commands below saved it.
    fs::remove(dir / "state.json");
    // With one source, "0" is the valid key. The bodies try an index past the end, a number
    // instead of a string, no key, and a leading space, so the key has to match exactly as text.
    for (const char* body : {R"({"cmd":"importAll","key":"1"})", R"({"cmd":"importAll","key":0})",
                             R"({"cmd":"importBookmarks"})", R"({"cmd":"importExtensions","key":" 0"})"}) {
        command(body);
    }
    EXPECT_TRUE(take_ui_scripts().empty());
    EXPECT_FALSE(saved().has_value());
}

TEST_F(Imports, RefreshSourcesScansAgain) {
    start_with_tab();
    EXPECT_TRUE(app->import_sources.empty());
    // Written after start-up, so only a new scan can find it. The path combines the home folder
    // and the user name that the fixture set in the environment.
    put_file(home / ".wine/drive_c/users/anna/AppData/Roaming/Opera Software/Opera GX Stable/Bookmarks",
        kOneLink);
    command(R"({"cmd":"refreshSources"})");
    ASSERT_EQ(app->import_sources.size(), 1u);
    EXPECT_EQ(app->import_sources[0].label, "Opera GX");
    EXPECT_EQ(count_containing(take_ui_scripts(), "tirvo.setState("), 1u);
}

// The import runs on a worker: until its result has been taken in on the loop, the loop goes on
// handing out ids and taking commands, and a second import is refused, not run beside it.
TEST_F(Imports, RunsOffTheLoopOneAtATime) {
    // Two links and one folder: the toast is expected to say 2, as folders are not counted as
    // bookmarks.
    put_file(chrome / "Default" / "Bookmarks",
             R"({"roots":{"bookmark_bar":{"type":"folder","children":[
            {"type":"url","name":"A","url":"https://a.example/"},
            {"type":"folder","name":"F","children":[
                {"type":"url","name":"B","url":"https://b.example/"}]}]}}})");
    chrome_extension('a', chrome / "Default");
    start_with_tab();
    // Called directly instead of through command(), which would also wait for the worker and take
    // its result in. This way the import is still open in the lines that follow.
    on_ui_command(*app, R"({"cmd":"importAll","key":"0"})");
    EXPECT_TRUE(app->import_running);
    // The loop's own work while the import runs.
    new_tab(*app, "https://c.example/", false);
    // The mod imports are refused by the same rule as the browser imports, so one flag covers the
    // different kinds of import.
    for (const char* second :
         {R"({"cmd":"importBookmarks","key":"0"})", R"({"cmd":"importAll","key":"0"})",
          R"({"cmd":"importModFile"})", R"({"cmd":"importOperaMods"})"}) {
        SCOPED_TRACE(second);
        on_ui_command(*app, second);
        EXPECT_EQ(toasts_and_sounds(),
                  std::vector<std::string>{"tirvo.toast(\"Ein Import läuft bereits. Warte, bis er "
                                           "fertig ist.\")"});
    }
    // importModFile needs a file picker, so the refusal has to come before the dialog opens, not
    // after the user has chosen a file.
    EXPECT_TRUE(platform.fake_dialogs().titles.empty());  // no picker for a refused import
    finish_background();
    EXPECT_FALSE(app->import_running);
    EXPECT_EQ(toasts_and_sounds().at(0),
              "tirvo.toast(\"Importiert aus Chrome – Default: 2 Lesezeichen, 1 Erweiterungen\")");
    // Every id stays unique, also against the tab opened while the import ran.
    std::set<uint64_t> ids;
    size_t count = 0;
    uint64_t highest = 0;
    // A std::function, because the lambda calls itself by name for the children; a lambda held in
    // auto could not refer to itself in its own initialiser.
    std::function<void(const std::vector<Bookmark>&)> walk =
        [&](const std::vector<Bookmark>& list) {
            for (const Bookmark& b : list) {
                ids.insert(b.id);
                highest = std::max(highest, b.id);
                ++count;
                walk(b.children);
            }
        };
    walk(app->app_state.bookmarks);
    for (const Workspace& ws : app->workspaces) {
        for (const Tab& t : ws.tabs) {
            ids.insert(t.id);
            highest = std::max(highest, t.id);
            ++count;
        }
    }
    // The set drops repeated ids while count does not, so the two agree only if no bookmark,
    // folder or tab shares an id with another.
    EXPECT_EQ(ids.size(), count);
    // The counter must have moved past the ids given to imported entries; if it lagged behind, a
    // later tab could be given an id already in use.
    EXPECT_LE(highest, app->app_state.next_id);
    // The next import may start now.
    command(R"({"cmd":"importBookmarks","key":"0"})");
    EXPECT_EQ(toasts_and_sounds().at(0),
              "tirvo.toast(\"Importiert aus Chrome – Default: 0 Lesezeichen\")");
}

// An extension removed while the import ran is not listed again from the worker's old listing.
TEST_F(Imports, AnEditDuringTheImportIsNotUndone) {
    put_file(chrome / "Default" / "Bookmarks", "{}");
    chrome_extension('a', chrome / "Default");
    extension("mine", R"({"name":"Mine"})");
    start_with_tab();
    ASSERT_EQ(app->installed_extensions.size(), 1u);
    // Not command(), since that would take the import's result in before the removal below could
    // come between.
    on_ui_command(*app, R"({"cmd":"importExtensions","key":"0"})");
    // The worker may have listed already; the removal comes after that.
    ASSERT_TRUE(app->background_jobs->wait_idle(std::chrono::seconds(60)));
    // By now the import's answer waits unhandled. A listing made before this removal would hold
    // both "mine" and the imported extension; taking it over unchanged would bring "mine" back.
    on_ui_command(*app, R"({"cmd":"extRemove","extId":"mine"})");
    // The removal runs on a worker too: both answers are on the queue before they are handled.
    ASSERT_TRUE(app->background_jobs->wait_idle(std::chrono::seconds(60)));
    handle_posted();
    ASSERT_EQ(app->installed_extensions.size(), 1u);
    EXPECT_EQ(app->installed_extensions[0].id, std::string(32, 'a'));
}

}  // namespace
}  // namespace tirvo
