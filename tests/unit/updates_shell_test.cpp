/*
 * Drives the shell's update handling from status events to the start of a setup. Most tests write
 * a status straight into app->update_status, send a command or call a function, then look at the
 * UI scripts and at the command lines recorded by the fake system. One test instead runs a real
 * check against a local HTTP server and pumps the posted events until the status is ready. The
 * update URL comes from the process environment, so it has to be set or cleared before the fixture
 * starts the app.
 */
#include "main/updates.h"

#include "main/close.h"
#include "support/shell_fixture.h"
#include "support/update_server.h"
#include "updater/update_status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace tirvo {
namespace {

namespace fs = std::filesystem;

// Starts with a space because it is appended directly to the setup path. Restart and updateNow add
// " /RELAUNCH" after it, while a plain quit expects exactly these.
constexpr const char* kFiveSwitches =
    " /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SP- /CLOSEAPPLICATIONS";

// Sets the variable for one scope. Declare it before the fixture: the app then starts with the URL
// in place, and the reverse order of destruction removes it only after the fixture is gone. The
// destructor unsets the variable and does not restore an earlier value.
struct UpdateUrl {
    explicit UpdateUrl(const std::string& url) { ::setenv("TIRVO_UPDATE_URL", url.c_str(), 1); }
    ~UpdateUrl() { ::unsetenv("TIRVO_UPDATE_URL"); }
};

struct UpdatesFixture : test::ShellFixture {
    UpdatesFixture() {
        // The one-tab state must be saved before start() so that the app comes up with it; the
        // restart test later looks for this tab in the saved state.
        AppState s = default_app_state();
        s.workspaces[0].tabs = {{"https://a.test/", "A"}};
        save(s);
        start();
        // Drops the scripts from startup, so that tests comparing the whole script list see only
        // what they caused themselves.
        take_ui_scripts();
    }
    std::vector<std::string>& spawned() { return platform.fake_system().spawned; }
    static constexpr const char* kSetupBytes = "#!/bin/sh\n";
    // A ready status with a setup file of the given name, verified with kSetupBytes.
    fs::path make_ready(const std::string& name, bool create = true) {
        // With create false the status still says ready and the path is still returned, but no
        // file is there. This stands for a setup deleted after its download.
        fs::path setup = dir / "updates" / name;
        if (create) {
            fs::create_directories(setup.parent_path());
            test::write_whole_file(setup, kSetupBytes);
        }
        // Replaces the whole status without going through a posted event, so fields not set here
        // have their defaults.
        UpdateStatus s;
        s.state = "ready";
        s.latest = "1.0.3";
        s.setup = setup;
        // Hashed from the constant and not from the file, so a test can change the file afterwards
        // and the status keeps the hash of the original bytes.
        s.setup_sha256 = test::sha256_hex(kSetupBytes);
        s.progress = 1;
        app->update_status = s;
        return setup;
    }
};

TEST(Updates, StatusEventsShowTheStatusAndTheToastOnce) {
    UpdatesFixture f;
    auto post = post_update_status(f.app->proxy);
    UpdateStatus checking;
    checking.state = "checking";
    checking.current = "1.0.2";
    checking.message = "Suche nach Updates …";
    post(checking);
    UpdateStatus ready = checking;
    ready.state = "ready";
    ready.latest = "1.0.3";
    ready.message = "Version 1.0.3 wird beim Schließen installiert";
    ready.progress = 1;
    ready.setup = "/x/Tirvo-Browser-Setup-1.0.3.run";
    post(ready);
    post(ready);
    // Delivers the three posted statuses. Each one yields a setUpdate script, but the repeated
    // ready status must not yield a second toast.
    f.handle_posted();
    auto scripts = f.take_ui_scripts();
    std::vector<std::string> toasts, updates;
    for (const auto& s : scripts) {
        // rfind with position 0 can match only at the start of the string, so this is a prefix
        // test.
        if (s.rfind("tirvo.toast(", 0) == 0) toasts.push_back(s);
        if (s.rfind("tirvo.setUpdate(", 0) == 0) updates.push_back(s);
    }
    ASSERT_EQ(updates.size(), 3u);
    EXPECT_NE(updates[0].find(R"("state":"checking")"), std::string::npos) << updates[0];
    EXPECT_NE(updates[1].find(R"("enabled":)"), std::string::npos);
    EXPECT_EQ(updates[1].find("/x/"), std::string::npos) << "the setup path stays in the shell";
    EXPECT_EQ(toasts,
              (std::vector<std::string>{
                  R"(tirvo.toast("Update 1.0.3 geladen – wird beim Schließen installiert"))"}));
    // The path withheld from the UI script must still be in the app's own status, as the installer
    // is started from there.
    EXPECT_EQ(f.app->update_status.setup, ready.setup);
}

TEST(Updates, CheckCommandOfACopyThatCannotUpdate) {
    ::unsetenv("TIRVO_UPDATE_URL");
    UpdatesFixture f;
    EXPECT_EQ(f.app->update_status.state, "disabled");
    f.command(R"({"cmd":"updateCheck"})");
    // Comparing the complete list also shows that no setUpdate script accompanies the toast.
    EXPECT_EQ(
        f.take_ui_scripts(),
        (std::vector<std::string>{
            R"(tirvo.toast("Automatische Updates gibt es nur in der installierten Version."))"}));
}

// The command starts a check thread against a local server; its reports come back as events,
// and a download in progress keeps a second command from starting another.
TEST(Updates, CheckCommandRunsACheckToReady) {
    test::UpdateServer server;
    const std::string setup_bytes = test::patterned_bytes(100000);
    server.http().Get("/latest.json", [&](const httplib::Request&, httplib::Response& res) {
        // The manifest is made from the same bytes that the second handler serves, so the download
        // matches what was announced.
        res.set_content(test::signed_manifest("1.0.3", server.base() + "/s.run", setup_bytes),
                        "application/json");
    });
    server.http().Get("/s.run", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(setup_bytes, "application/octet-stream");
    });
    UpdateUrl url(server.base() + "/latest.json");
    UpdatesFixture f;
    EXPECT_EQ(f.app->update_status.state, "idle");

    // The forced "downloading" makes the first command meet a running download. "error" then gives
    // the second command a state from which a check may start.
    f.app->update_status.state = "downloading";
    f.command(R"({"cmd":"updateCheck"})");
    f.app->update_status.state = "error";
    f.command(R"({"cmd":"updateCheck"})");
    // The check runs on its own thread, but its reports reach update_status only through
    // handle_posted, so the loop has to pump events as well as wait. The deadline turns a stuck
    // check into a failure at the assertion below.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (f.app->update_status.state != "ready" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        f.handle_posted();
    }
    ASSERT_EQ(f.app->update_status.state, "ready") << f.app->update_status.message;
    // The local name follows the version, not the URL: /s.run with version 1.0.3 is stored as
    // Tirvo-Browser-Setup-1.0.3.run.
    EXPECT_EQ(f.app->update_status.setup, f.dir / "updates" / "Tirvo-Browser-Setup-1.0.3.run");
    bool toast = false;
    for (const auto& s : f.take_ui_scripts())
        toast |= s == R"(tirvo.toast("Update 1.0.3 geladen – wird beim Schließen installiert"))";
    EXPECT_TRUE(toast);
}

TEST(Updates, ReadyInstallerAndItsExtensionRule) {
    struct Case {
        std::string name;
        bool create;
        std::string state;
        bool ready;
        bool launched;  // by the extension, when the verified bytes are there
    };
    // The two results are independent. ready_installer depends on the state and the file,
    // launch_installer on the name and the bytes. So "downloading" with a good file is not ready
    // yet launches, while ".RUN" is ready but does not launch, because case counts. In
    // std::filesystem terms the bare name ".run" has no extension at all.
    const Case cases[] = {
        {"Tirvo-Browser-Setup-1.0.3.run", true, "ready", true, true},
        {"Tirvo-Browser-Setup-1.0.3.run", false, "ready", false, false},  // deleted since
        {"Tirvo-Browser-Setup-1.0.3.run", true, "downloading", false, true},
        {"Tirvo-Browser-Setup-1.0.3.RUN", true, "ready", true, false},
        {"Tirvo-Browser-Setup-1.0.3.exe", true, "ready", true, false},
        {"Tirvo-Browser-Setup-1.0.3.run.txt", true, "ready", true, false},
        {".run", true, "ready", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.state);
        UpdatesFixture f;
        const fs::path setup = f.make_ready(c.name, c.create);
        // Has to follow make_ready, which sets the state to "ready".
        f.app->update_status.state = c.state;
        auto found = ready_installer(*f.app);
        EXPECT_EQ(found.has_value(), c.ready);
        EXPECT_EQ(launch_installer(f.platform.fake_system(), setup,
                                   f.app->update_status.setup_sha256, false),
                  c.launched);
        EXPECT_EQ(f.spawned().size(), c.launched ? 1u : 0u);
    }
    // A folder of the setup's name is no setup.
    UpdatesFixture f;
    // No file is created, which leaves the name free for the directory made next. The path then
    // exists but is not a regular file.
    const fs::path setup = f.make_ready("Tirvo-Browser-Setup-1.0.3.run", false);
    fs::create_directories(setup);
    EXPECT_FALSE(ready_installer(*f.app));
}

// What runs is what was verified: the setup is opened once without following links, that
// descriptor is hashed, and the program is started from it. A file swapped, replaced by a link
// or by a pipe since the check is not started, and restart falls back to a new instance.
TEST(Updates, OnlyTheVerifiedBytesRun) {
    struct Case {
        const char* what;
        // Runs between make_ready and the command, when the status already holds the hash of the
        // original bytes.
        std::function<void(const fs::path& setup, const fs::path& dir)> change;
        bool launched;
    };
    const Case cases[] = {
        {"as verified", [](const fs::path&, const fs::path&) {}, true},
        {"swapped for other bytes",
         [](const fs::path& setup, const fs::path& dir) {
             test::write_whole_file(dir / "other.run", "#!/bin/sh\nrm -rf ~\n");
             // The rename puts a different file under the setup's name, whereas the next case
             // keeps the file and changes only its contents.
             fs::rename(dir / "other.run", setup);
         },
         false},
        {"rewritten in place",
         [](const fs::path& setup, const fs::path&) {
             test::write_whole_file(setup, "#!/bin/sh\n#\n");
         },
         false},
        {"a link to the verified bytes",
         [](const fs::path& setup, const fs::path& dir) {
             // The target holds the right bytes, so the hash alone would accept it; the case
             // passes only if the link itself is refused.
             test::write_whole_file(dir / "elsewhere.run", UpdatesFixture::kSetupBytes);
             fs::remove(setup);
             fs::create_symlink(dir / "elsewhere.run", setup);
         },
         false},
        {"a named pipe",
         [](const fs::path& setup, const fs::path&) {
             fs::remove(setup);
             // Opening a pipe for reading normally blocks until a writer appears, so this case
             // also covers that the launch does not hang. A failed ASSERT here leaves only the
             // lambda, not the test.
             ASSERT_EQ(::mkfifo(setup.c_str(), 0600), 0);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UpdatesFixture f;
        const fs::path setup = f.make_ready("Tirvo-Browser-Setup-1.0.3.run");
        c.change(setup, f.dir.path());
        f.command(R"({"cmd":"updateNow"})");
        // Both outcomes start exactly one program, so only the command line tells the setup from
        // the fallback.
        ASSERT_EQ(f.spawned().size(), 1u);
        if (c.launched) {
            EXPECT_EQ(f.spawned()[0], setup.string() + kFiveSwitches + " /RELAUNCH");
            EXPECT_EQ(f.platform.fake_system().spawned_bytes.at(0), UpdatesFixture::kSetupBytes);
        } else {
            EXPECT_EQ(f.spawned()[0], running_executable()->string());
        }
    }
    // A status without a verified hash starts nothing.
    UpdatesFixture f;
    const fs::path setup = f.make_ready("Tirvo-Browser-Setup-1.0.3.run");
    // The file and its name are good here, so the empty hash is the sole reason for refusal.
    EXPECT_FALSE(launch_installer(f.platform.fake_system(), setup, "", false));
    EXPECT_TRUE(f.spawned().empty());
}

// The periodic check asks for the setting each time it is due, and a change of the setting
// reaches it.
TEST(Updates, AutoUpdateSettingIsReadWhenTheCheckDecides) {
    UpdatesFixture f;
    // Fetched once and called again after each command, so a value captured at this point would
    // fail the later expectations.
    const AutoUpdateSetting setting = auto_update_setting(*f.app);
    EXPECT_TRUE(setting());
    f.command(R"({"cmd":"setSetting","key":"auto_update","value":false})");
    EXPECT_FALSE(f.app->app_state.settings.auto_update);
    EXPECT_FALSE(setting());
    f.command(R"({"cmd":"setSetting","key":"auto_update","value":true})");
    EXPECT_TRUE(setting());
}

TEST(Updates, RestartWithAndWithoutAReadySetup) {
    struct Case {
        std::string setup;  // "" for none
        bool create;
        bool relaunches_setup;
    };
    const Case cases[] = {
        {"Tirvo-Browser-Setup-1.0.3.run", true, true},
        {"Tirvo-Browser-Setup-1.0.3.run", false, false},
        {"Tirvo-Browser-Setup-1.0.3.RUN", true, false},
        {"", false, false},
    };
    // Both commands must behave alike in every case. The copy into std::string lets the name be
    // joined with the literals below.
    for (const std::string cmd : {"restart", "updateNow"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(cmd + " " + c.setup);
            UpdatesFixture f;
            fs::path setup;
            // Without a name the status stays as startup left it. With ".RUN" the status is ready
            // but the launch is refused, so the command must still fall back to a new instance.
            if (!c.setup.empty()) setup = f.make_ready(c.setup, c.create);
            f.command(R"({"cmd":")" + cmd + R"("})");
            EXPECT_TRUE(f.app->quit_requested);
            ASSERT_EQ(f.spawned().size(), 1u);
            if (c.relaunches_setup) {
                EXPECT_EQ(f.spawned()[0], setup.string() + kFiveSwitches + " /RELAUNCH");
            } else {
                // A new instance of the program itself, without arguments.
                EXPECT_EQ(f.spawned()[0], running_executable()->string());
            }
            // The tabs are saved for the next start.
            auto saved = f.saved();
            ASSERT_TRUE(saved);
            ASSERT_EQ(saved->workspaces[0].tabs.size(), 1u);
            EXPECT_EQ(saved->workspaces[0].tabs[0].url, "https://a.test/");
        }
    }
}

TEST(Updates, QuitStartsAReadySetupSilently) {
    {
        UpdatesFixture f;
        const fs::path setup = f.make_ready("Tirvo-Browser-Setup-1.0.3.run");
        quit_app(*f.app, true);
        EXPECT_TRUE(f.app->quit_requested);
        // No " /RELAUNCH" here: after a quit the setup is not asked to start the program again.
        EXPECT_EQ(f.spawned(), (std::vector<std::string>{setup.string() + kFiveSwitches}));
    }
    {
        // Deleted since it was ready: quit starts nothing.
        UpdatesFixture f;
        f.make_ready("Tirvo-Browser-Setup-1.0.3.run", false);
        quit_app(*f.app, false);
        EXPECT_TRUE(f.app->quit_requested);
        EXPECT_TRUE(f.spawned().empty());
    }
}

}  // namespace
}  // namespace tirvo
