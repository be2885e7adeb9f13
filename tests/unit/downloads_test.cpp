// Downloads of the tab views on the fake platform: ids, the list rule, the page calls and their
// coalescing, the commands of the downloads menu and the two JSON forms.

#include "main/downloads.h"

#include "main/agent_tools.h"
#include "main/ui_state.h"
#include "support/shell_fixture.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <thread>

namespace tirvo {
namespace {

using platform::DownloadSnapshot;
using State = DownloadSnapshot::State;
using test::FakeDownload;

// One setDownloads call into the main UI page: the list and the second argument.
struct SetDownloads {
    Json list;
    Json started;
};

// A started shell with one shown web tab.
struct Downloads : ::testing::Test, test::ShellFixture {
    Downloads() {
        AppState s = default_app_state();
        s.workspaces[0].tabs = {{"https://a.test/", "A"}};
        save(s);
        start();
        platform.fake_system().download_dir = dir / "Downloads";
        std::filesystem::create_directories(dir / "Downloads");
        take_ui_scripts();
    }

    test::FakeWebView& tab() { return *tab_view(0, 0); }

    // The page starts a download; the engine has chosen the file name already.
    std::shared_ptr<FakeDownload> start_download(const std::string& name, int64_t total = 100) {
        auto d = tab().start_download("https://a.test/" + name, total,
                                      (dir / "Downloads" / name).string());
        handle_posted();
        return d;
    }
    // The download goes on: bytes arrive or its state changes, and the loop handles it.
    void step(FakeDownload& d, int64_t received, State state = State::Progress) {
        DownloadSnapshot next = d.state;
        next.received = received;
        next.state = state;
        d.update(next);
        handle_posted();
    }
    std::shared_ptr<FakeDownload> finished_download(const std::string& name,
                                                   const std::string& content) {
        test::write_whole_file(dir / "Downloads" / name, content);
        auto d = start_download(name, static_cast<int64_t>(content.size()));
        step(*d, static_cast<int64_t>(content.size()), State::Done);
        return d;
    }

    // The setDownloads calls since the last look, in order.
    std::vector<SetDownloads> calls() {
        std::vector<SetDownloads> out;
        for (const std::string& s : take_ui_scripts()) {
            const std::string prefix = "tirvo.setDownloads(";
            if (s.rfind(prefix, 0) != 0) continue;
            auto args = parse_json("[" + s.substr(prefix.size(), s.size() - prefix.size() - 1) + "]");
            EXPECT_TRUE(args) << s;
            if (args) out.push_back({(*args)[0], (*args)[1]});
        }
        return out;
    }
    std::vector<uint64_t> listed_ids() const {
        std::vector<uint64_t> ids;
        for (const DownloadRecord& r : app->downloads) ids.push_back(r.id);
        return ids;
    }
    // Time passes: the coalescing waits end and the loop handles what they post.
    void time_passes() {
        platform.fake_loop().run_later();
        handle_posted();
    }
};

// The first download of a run has id 1, the next 2. The counter belongs to the process, so the
// check runs in a process of its own.
TEST(DownloadIds, CountFromOneInEachRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const uint64_t first = take_download_id();
            const uint64_t second = take_download_id();
            std::_Exit(first == 1 && second == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Downloads, ATabsDownloadIsListedAtTheFrontAndUpdatedInPlace) {
    auto a = start_download("a.pdf");
    auto b = start_download("b.pdf");
    ASSERT_EQ(app->downloads.size(), 2u);
    // Ids follow each other; the newest stands first.
    EXPECT_EQ(app->downloads[1].id + 1, app->downloads[0].id);
    EXPECT_EQ(app->downloads[0].name, "b.pdf");
    auto started = calls();
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0].started, "a.pdf");  // a new download names its file for the toast
    EXPECT_EQ(started[1].started, "b.pdf");
    EXPECT_EQ(started[1].list.size(), 2u);

    // A change of the older one replaces it where it stands and names nothing.
    const std::vector<uint64_t> order = listed_ids();
    step(*a, 60, State::Done);
    EXPECT_EQ(listed_ids(), order);
    EXPECT_EQ(app->downloads[1].name, "a.pdf");
    EXPECT_EQ(app->downloads[1].state, "done");
    EXPECT_EQ(app->downloads[1].received, 60);
    auto changed = calls();
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_TRUE(changed[0].started.is_null());
    EXPECT_EQ(changed[0].list[1]["state"], "done");
    // Done: the operation is let go, the record stays.
    EXPECT_EQ(app->download_operations->size(), 1u);
}

TEST_F(Downloads, TheListKeepsTheFiftyNewestAndACutRunningOneComesBackAsNew) {
    auto first = start_download("first.bin");
    const uint64_t first_id = app->downloads[0].id;
    for (int i = 0; i < 50; ++i) start_download("f" + std::to_string(i) + ".bin");
    ASSERT_EQ(app->downloads.size(), 50u);
    EXPECT_EQ(app->downloads.back().name, "f0.bin");
    for (const DownloadRecord& r : app->downloads) EXPECT_NE(r.id, first_id);
    // It still runs and can still be cancelled.
    EXPECT_EQ(app->download_operations->size(), 51u);
    calls();

    time_passes();
    step(*first, 10);
    ASSERT_EQ(app->downloads.size(), 50u);
    EXPECT_EQ(app->downloads.front().id, first_id);
    EXPECT_EQ(app->downloads.back().name, "f1.bin");
    auto back = calls();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].started, "first.bin");
}

TEST_F(Downloads, ClearKeepsOnlyTheRunningOnesAndPassesNull) {
    finished_download("x.txt", "x");
    auto running = start_download("running.iso");
    finished_download("y.txt", "y");
    auto failed = start_download("failed.zip");
    step(*failed, 3, State::Failed);
    calls();
    command(R"({"cmd":"dlClear"})");
    ASSERT_EQ(app->downloads.size(), 1u);
    EXPECT_EQ(app->downloads[0].name, "running.iso");
    auto cleared = calls();
    ASSERT_EQ(cleared.size(), 1u);
    EXPECT_TRUE(cleared[0].started.is_null());
    EXPECT_EQ(cleared[0].list.size(), 1u);
}

TEST_F(Downloads, CancelStopsARunningDownloadOnly) {
    auto done = finished_download("fertig.txt", "fertig");
    auto running = start_download("langsam.bin", -1);
    const uint64_t done_id = app->downloads[1].id, running_id = app->downloads[0].id;
    command(R"({"cmd":"dlCancel","dlId":)" + std::to_string(done_id) + "}");
    handle_posted();
    EXPECT_FALSE(done->cancelled);
    EXPECT_EQ(app->downloads[1].state, "done");
    // An id given as a string, a fraction or a negative number is id 0: no download has it.
    for (const char* id : {R"("1")", "1.0", "-1"}) {
        command(std::string(R"({"cmd":"dlCancel","dlId":)") + id + "}");
    }
    EXPECT_FALSE(running->cancelled);

    command(R"({"cmd":"dlCancel","dlId":)" + std::to_string(running_id) + "}");
    handle_posted();
    EXPECT_TRUE(running->cancelled);
    EXPECT_EQ(app->downloads[0].state, "failed");
    EXPECT_EQ(app->downloads[0].total, -1);  // the server sent no length
    EXPECT_EQ(app->download_operations->size(), 0u);
}

TEST_F(Downloads, ProgressReachesThePageAtMostOncePerWaitButStateChangesAtOnce) {
    auto d = start_download("gross.bin", 1000);
    ASSERT_EQ(calls().size(), 1u);  // the first update goes out at once
    for (int received = 1; received <= 300; ++received) step(*d, received);
    // Every update is in the list; the page heard of none of them yet.
    EXPECT_EQ(app->downloads[0].received, 300);
    EXPECT_TRUE(calls().empty());
    time_passes();
    auto due = calls();
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].list[0]["received"], 300);
    // A wait with nothing new ends quietly; the next update then goes out at once.
    time_passes();
    EXPECT_TRUE(calls().empty());
    step(*d, 400);
    EXPECT_EQ(calls().size(), 1u);
    // Within the next wait the final state change still goes out at once.
    step(*d, 500);
    step(*d, 1000, State::Done);
    auto final_call = calls();
    ASSERT_EQ(final_call.size(), 1u);
    EXPECT_EQ(final_call[0].list[0]["state"], "done");
    EXPECT_EQ(final_call[0].list[0]["received"], 1000);
    time_passes();
    EXPECT_TRUE(calls().empty());
}

TEST_F(Downloads, TheStatePushCarriesTheListOnlyWhenThePageLacksIt) {
    auto d = start_download("a.pdf");
    EXPECT_EQ(ui_state_json(*app)["downloads"], downloads_to_json(app->downloads));
    take_ui_scripts();
    // setDownloads gave the page this list already.
    push_state(*app);
    auto scripts = take_ui_scripts();
    ASSERT_FALSE(scripts.empty());
    EXPECT_EQ(scripts[0].find("downloads"), std::string::npos) << scripts[0];
    // A coalesced change the page has not seen goes with the next state push.
    step(*d, 5);
    step(*d, 6);
    push_state(*app);
    scripts = take_ui_scripts();
    EXPECT_NE(scripts.back().find(R"(\"received\":6)"), std::string::npos) << scripts.back();
}

TEST(DownloadJson, BothFormsByteForByte) {
    DownloadRecord r;
    r.id = 3;
    r.url = "https://a.test/q?x=\"1\"";
    r.path = "/home/anna/Downloads/Bericht \xC3\xA4\xFF.pdf";  // not valid UTF-8 at the end
    r.name = "Bericht \xC3\xA4\xEF\xBF\xBD.pdf";
    r.received = 5;
    r.total = -1;
    r.state = "failed";
    r.reason = "Der Netzwerkprozess wurde beendet";
    // The page's object: keys in byte order; the path's invalid byte replaced.
    EXPECT_EQ(to_compact_json(download_record_to_json(r)),
              "{\"id\":3,\"name\":\"Bericht \xC3\xA4\xEF\xBF\xBD.pdf\",\"path\":\"/home/anna/"
              "Downloads/Bericht \xC3\xA4\xEF\xBF\xBD.pdf\",\"reason\":\"Der Netzwerkprozess wurde "
              "beendet\",\"received\":5,\"state\":\"failed\",\"total\":-1,\"url\":\"https://a.test/"
              "q?x=\\\"1\\\"\"}");
    // The agent's list: pretty, members in declaration order.
    EXPECT_EQ(downloads_agent_text({r}),
              "[\n"
              "  {\n"
              "    \"id\": 3,\n"
              "    \"url\": \"https://a.test/q?x=\\\"1\\\"\",\n"
              "    \"path\": \"/home/anna/Downloads/Bericht \xC3\xA4\xEF\xBF\xBD.pdf\",\n"
              "    \"name\": \"Bericht \xC3\xA4\xEF\xBF\xBD.pdf\",\n"
              "    \"received\": 5,\n"
              "    \"total\": -1,\n"
              "    \"state\": \"failed\",\n"
              "    \"reason\": \"Der Netzwerkprozess wurde beendet\"\n"
              "  }\n"
              "]");
    EXPECT_EQ(downloads_agent_text({}), "[]");
}

TEST_F(Downloads, TheAgentListsTheDownloadsOfTheSession) {
    auto d = start_download("a.pdf", -1);
    auto [tx, rx] = make_oneshot<ToolReply>();
    run_agent_tool(*app, McpCall{"browser_downloads", Json::object(), std::move(tx)});
    auto got = rx.receive_for(std::chrono::seconds(0));
    ASSERT_EQ(got.status, OneShotStatus::Received);
    ASSERT_TRUE(got.value->ok());
    EXPECT_EQ(got.value->items().at(0)["text"], downloads_agent_text(app->downloads));
    auto listed = parse_json(got.value->items().at(0)["text"].get<std::string>());
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)[0]["total"], -1);
    EXPECT_EQ((*listed)[0]["url"], "https://a.test/a.pdf");
}

// A hostile page names its download to break out of the script text that carries the name.
TEST_F(Downloads, AHostileFileNameReachesThePageAsText) {
    const std::string name = "a\"); alert(1); (\"\\\xE2\x80\xA8<script>.pdf";
    start_download(name);
    auto got = calls();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].started, name);
    EXPECT_EQ(got[0].list[0]["name"], name);
}

TEST_F(Downloads, OpenFolderAndRootReachTheDesktopWithTheRightPath) {
    auto& system = platform.fake_system();
    auto done = finished_download("bericht.pdf", "%PDF-1.7");
    const uint64_t id = app->downloads[0].id;
    const std::string path = (dir / "Downloads" / "bericht.pdf").string();
    command(R"({"cmd":"dlOpen","dlId":)" + std::to_string(id) + "}");
    command(R"({"cmd":"dlFolder","dlId":)" + std::to_string(id) + "}");
    command(R"({"cmd":"dlRoot"})");
    EXPECT_EQ(system.opened, (std::vector<std::string>{path, (dir / "Downloads").string()}));
    EXPECT_EQ(system.revealed, (std::vector<std::string>{path}));

    // Nothing for an unknown id, nor without a download folder.
    system.opened.clear();
    system.revealed.clear();
    command(R"({"cmd":"dlOpen","dlId":999})");
    command(R"({"cmd":"dlFolder","dlId":999})");
    system.download_dir.reset();
    command(R"({"cmd":"dlRoot"})");
    EXPECT_TRUE(system.opened.empty());
    EXPECT_TRUE(system.revealed.empty());
}

TEST_F(Downloads, OpenStartsOnlyAFinishedFileThatIsStillThere) {
    auto& system = platform.fake_system();
    auto running = start_download("laeuft.pdf");
    test::write_whole_file(dir / "Downloads" / "laeuft.pdf", "partial");
    auto failed = start_download("kaputt.pdf");
    test::write_whole_file(dir / "Downloads" / "kaputt.pdf", "partial");
    step(*failed, 1, State::Failed);
    auto gone = finished_download("weg.pdf", "x");
    std::filesystem::remove(dir / "Downloads" / "weg.pdf");
    // A named pipe in place of the finished file: opening it must not hang or start anything.
    auto pipe = finished_download("rohr.pdf", "x");
    std::filesystem::remove(dir / "Downloads" / "rohr.pdf");
    ASSERT_EQ(::mkfifo((dir / "Downloads" / "rohr.pdf").c_str(), 0600), 0);
    for (const DownloadRecord& r : app->downloads) {
        command(R"({"cmd":"dlOpen","dlId":)" + std::to_string(r.id) + "}");
    }
    EXPECT_TRUE(system.opened.empty());
    EXPECT_TRUE(system.revealed.empty());
}

// What opens in its program and what only shows in its folder.
TEST_F(Downloads, AFileThatWouldRunAsAProgramIsShownInItsFolderInstead) {
    struct Case {
        std::string name;
        std::string content;
        bool executable_bit;
        bool opened;
    };
    const Case cases[] = {
        {"bericht.pdf", "%PDF-1.7", false, true},
        {"notizen.txt", "# Einkauf\nMilch", false, true},
        {"bild.png", "\x89PNG", false, true},
        {"programm",
         "\x7F"
         "ELF\x02\x01\x01",
         false, false},
        {"programm.pdf",
         "\x7F"
         "ELF\x02\x01\x01",
         false, false},  // the content decides
        {"skript.txt", "#!/bin/sh\nrm -rf ~", false, false},
        {"start.desktop", "x", false, false},
        {"verknuepfung", "# Kommentar\n\n[Desktop Entry]\nExec=sh", false, false},
        {"Tool.AppImage", "x", false, false},
        {"install.SH", "echo", false, false},
        {"setup.bash", "echo", false, false},
        {"treiber.run", "x", false, false},
        {"setup.exe", "MZ", false, false},
        {"werkzeug", "harmlos", true, false},
        {"daten.csv", "a,b", true, false},
        // Windows programs, installers, batch files and links, Java launchers: a desktop with
        // Wine or Java starts them.
        {"setup.bat", "@echo off", false, false},
        {"TOOL.COM", "\xB4\x09", false, false},
        {"Rechnung.lnk", "L\0\0\0", false, false},
        {"paket.msi", "\xD0\xCF\x11\xE0", false, false},
        {"spiel.jar", "PK\x03\x04", false, false},
        {"start.jnlp", "<jnlp>", false, false},
        {"befehl.cmd", "dir", false, false},
        // Forms a list of endings forgets: trailing dots and spaces, content under another name.
        {"setup.exe.", "x", false, false},
        {"setup.exe ", "x", false, false},
        {"rechnung.pdf", "MZ\x90\0", false, false},
        // Only the desktop's type database knows this one.
        {"werkzeug.py", "print(1)", false, false},
        {"com.txt", "kein Programm", false, true},
        {"jar", "kein Programm", false, true},
    };
    auto& system = platform.fake_system();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        system.opened.clear();
        system.revealed.clear();
        finished_download(c.name, c.content);
        const std::filesystem::path path = dir / "Downloads" / c.name;
        if (c.executable_bit) {
            std::filesystem::permissions(path, std::filesystem::perms::owner_exec,
                                         std::filesystem::perm_options::add);
        }
        command(R"({"cmd":"dlOpen","dlId":)" + std::to_string(app->downloads[0].id) + "}");
        const std::vector<std::string> expected = {path.string()};
        EXPECT_EQ(system.opened, c.opened ? expected : std::vector<std::string>{});
        EXPECT_EQ(system.revealed, c.opened ? std::vector<std::string>{} : expected);
    }
    // A file that passes every check of the shell's own was put to the desktop as well.
    EXPECT_NE(
        std::find(system.program_questions.begin(), system.program_questions.end(), "werkzeug.py"),
        system.program_questions.end());
}

// A download that starts while the browser shuts down (its App is gone) is stopped.
TEST(DownloadHandler, StopsADownloadNobodyWouldShow) {
    platform::WebViewCallbacks callbacks;
    auto operations = std::make_shared<DownloadOperations>();
    test::FakeSystem system;
    install_download_handler(callbacks, EventProxy{}, operations, system);
    operations.reset();
    auto d = std::make_shared<FakeDownload>();
    callbacks.on_download(d);
    EXPECT_TRUE(d->cancelled);
}

// ---- the journal of running downloads and the repair at the next start

// The journal's entries as the next start would read them: path and total of each.
std::vector<std::pair<std::string, int64_t>> journal_entries(const std::filesystem::path& data) {
    std::vector<std::pair<std::string, int64_t>> out;
    const std::filesystem::path file = data / kDownloadJournalName;
    if (!std::filesystem::exists(file)) return out;
    auto parsed = parse_json(test::read_whole_file(file));
    EXPECT_TRUE(parsed) << "the journal is not JSON";
    if (!parsed) return out;
    for (const Json& e : (*parsed)["downloads"]) {
        out.emplace_back(e["path"].get<std::string>(), e["total"].get<int64_t>());
    }
    return out;
}

size_t toasts_containing(const std::vector<std::string>& scripts, const std::string& text) {
    size_t n = 0;
    for (const std::string& s : scripts) {
        if (s.rfind("tirvo.toast(", 0) == 0 && s.find(text) != std::string::npos) ++n;
    }
    return n;
}

TEST_F(Downloads, TheJournalNotesWhatRunsAndForgetsWhatEnded) {
    // Noted as the download starts, before its event waits in the loop's queue: a kill while
    // it waits still leaves the download for the next start to find.
    auto a =
        tab().start_download("https://a.test/a.bin", 10, (dir / "Downloads" / "a.bin").string());
    EXPECT_EQ(journal_entries(dir.path()).size(), 1u);
    handle_posted();
    auto b = start_download("b.bin", -1);
    const std::string downloads = (dir / "Downloads").string();
    EXPECT_EQ(journal_entries(dir.path()),
              (std::vector<std::pair<std::string, int64_t>>{{downloads + "/a.bin", 10},
                                                            {downloads + "/b.bin", -1}}));
    // Progress changes nothing in it; an end takes the download out.
    step(*a, 5);
    step(*a, 10, State::Done);
    EXPECT_EQ(journal_entries(dir.path()),
              (std::vector<std::pair<std::string, int64_t>>{{downloads + "/b.bin", -1}}));
    // A failure reaches the list with the engine's reason; with nothing running the journal
    // is gone, and no staging copy stays.
    DownloadSnapshot dead = b->state;
    dead.state = State::Failed;
    dead.failure = DownloadSnapshot::Failure::NetworkProcessEnded;
    b->update(dead);
    handle_posted();
    EXPECT_EQ(app->downloads[0].state, "failed");
    EXPECT_EQ(app->downloads[0].reason, kNetworkProcessEnded);
    EXPECT_EQ(calls().back().list[0]["reason"], kNetworkProcessEnded);
    EXPECT_FALSE(std::filesystem::exists(dir / kDownloadJournalName));
    EXPECT_FALSE(
        std::filesystem::exists(dir.path() / (std::string(kDownloadJournalName) + ".tmp")));
}

TEST_F(Downloads, TheJournalKeepsABoundedNumberOfShortEntries) {
    const std::string long_url = "data:text/plain," + std::string(1 << 20, 'x');
    for (size_t i = 0; i < kMaxJournaledDownloads + 6; ++i) {
        tab().start_download(i == 0 ? long_url : "https://a.test/" + std::to_string(i), 1,
                             (dir / "Downloads" / ("f" + std::to_string(i))).string());
    }
    handle_posted();
    const std::string text = test::read_whole_file(dir / kDownloadJournalName);
    EXPECT_EQ(journal_entries(dir.path()).size(), kMaxJournaledDownloads);
    EXPECT_LT(text.size(), kMaxJournalUrlBytes + kMaxJournaledDownloads * 200);
}

// A journal that cannot be written is told once, and the next change writes all that runs.
TEST_F(Downloads, AJournalThatCannotBeWrittenIsToldOnceAndWrittenLater) {
    const std::filesystem::path blocker = dir.path() / (std::string(kDownloadJournalName) + ".tmp");
    std::filesystem::create_directories(blocker / "inside");
    take_ui_scripts();
    start_download("a.bin");
    start_download("b.bin");
    auto scripts = take_ui_scripts();
    EXPECT_EQ(toasts_containing(scripts, "nderungen konnten nicht gespeichert werden: "), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir / kDownloadJournalName));
    std::filesystem::remove_all(blocker);
    start_download("c.bin");
    EXPECT_EQ(journal_entries(dir.path()).size(), 3u);
}

// The journal's writer killed at random points: the journal is always the old one or the new
// one, never a broken one, so the next start finds every download that ran.
TEST(DownloadJournalKills, TheJournalIsWholeAfterEveryKill) {
    constexpr int kKills = 60;
    test::TempDir dir;
    std::mt19937 random(20261231);
    int broken = 0, missing_staging_cleanup = 0, found = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            DownloadJournal journal;
            journal.set_folder(dir.path());
            DownloadRecord r;
            r.state = "progress";
            for (uint64_t id = 1;; ++id) {
                r.id = id;
                r.path = "/home/anna/Downloads/f" + std::to_string(id);
                r.url = "https://a.test/" + std::string(id % 500, 'u');
                r.state = "progress";
                journal.note(r);
                if (id % 3 == 0) {
                    r.id = id - 1;
                    r.state = "done";
                    journal.note(r);
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        const std::filesystem::path file = dir / kDownloadJournalName;
        if (std::filesystem::exists(file)) {
            ++found;
            auto parsed = parse_json(test::read_whole_file(file));
            if (!parsed || !(*parsed)["downloads"].is_array() ||
                (*parsed)["downloads"].size() > kMaxJournaledDownloads) {
                ++broken;
            }
        }
        // A start clears the staging copy a kill may leave.
        test::ShellFixture f;
        f.platform.fake_system().environment["TIRVO_DATA_DIR"] = dir.path().string();
        f.start();
        if (std::filesystem::exists(dir.path() / (std::string(kDownloadJournalName) + ".tmp"))) {
            ++missing_staging_cleanup;
        }
    }
    std::printf(
        "journal kill soak: %d kills, %d journals found, %d broken, %d staging copies left\n",
        kKills, found, broken, missing_staging_cleanup);
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(missing_staging_cleanup, 0);
}

// What a killed run left in the download folder, and what the next start makes of it.
struct DownloadRepair : ::testing::Test, test::ShellFixture {
    std::filesystem::path folder = dir / "Downloads";
    test::TempDir outside;

    DownloadRepair() {
        std::filesystem::create_directories(folder);
        platform.fake_system().download_dir = folder;
    }
    void journal(const std::string& text) {
        test::write_whole_file(dir / kDownloadJournalName, text);
    }
    std::set<std::string> files_in(const std::filesystem::path& where) const {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(where)) {
            names.insert(e.path().filename().string());
        }
        return names;
    }
};

TEST_F(DownloadRepair, PartialFilesGoAndTheDownloadsAreListedAsAborted) {
    const std::string f = folder.string();
    test::write_whole_file(folder / "halb.iso", "");
    test::write_whole_file(folder / "halb.iso.wkdownload", std::string(1234, 'h'));
    test::write_whole_file(folder / "leer.bin", "");
    test::write_whole_file(folder / "fertig.pdf", "%PDF ganz");
    test::write_whole_file(folder / "meins.txt", "die Datei des Nutzers");
    test::write_whole_file(folder / "meins.txt.wkdownload", "teil");
    test::write_whole_file(folder / "Bericht \xFF.pdf", "");
    test::write_whole_file(folder / "Bericht \xFF.pdf.wkdownload", "x");
    test::write_whole_file(outside / "fremd", "");
    test::write_whole_file(outside / "fremd.wkdownload", "fremd");
    test::write_whole_file(folder / "ziel", "ziel");
    std::filesystem::create_symlink(folder / "ziel", folder / "link.wkdownload");
    test::write_whole_file(folder / "andere.txt", "bleibt");
    const std::string outside_path = (outside / "fremd").string();
    journal(R"({"downloads":[)"
            R"({"url":"https://a.test/halb","path":")" +
            f +
            R"(/halb.iso","total":5000},)"
            R"({"url":"https://a.test/leer","path":")" +
            f +
            R"(/leer.bin","total":-1},)"
            R"({"url":"https://a.test/fertig","path":")" +
            f +
            R"(/fertig.pdf","total":-1},)"
            R"({"url":"https://a.test/meins","path":")" +
            f +
            R"(/meins.txt","total":9},)"
            R"({"url":"","path":")" +
            f +
            R"(/Bericht %FF.pdf","total":1},)"
            R"({"url":"","path":")" +
            outside_path +
            R"(","total":1},)"
            R"({"url":"","path":")" +
            f +
            R"(/../Downloads/leer.bin","total":1},)"
            R"({"url":"","path":")" +
            f +
            R"(/link","total":1},)"
            R"({"url":"","path":"relativ/x","total":1}]})");
    start();
    // Newest first, as the journal lists them oldest first.
    struct Expect {
        std::string name, state, reason;
        int64_t received;
    };
    const std::vector<Expect> expected = {
        {"x", "failed", kDownloadInterrupted, 0},
        {"link", "failed", kDownloadInterrupted, 0},
        {"leer.bin", "failed", kDownloadInterrupted, 0},
        {"fremd", "failed", kDownloadInterrupted, 0},
        {"Bericht \xEF\xBF\xBD.pdf", "failed", kDownloadInterrupted, 1},
        {"meins.txt", "failed", kDownloadInterrupted, 4},
        {"fertig.pdf", "done", "", 9},
        {"leer.bin", "failed", kDownloadInterrupted, 0},
        {"halb.iso", "failed", kDownloadInterrupted, 1234},
    };
    ASSERT_EQ(app->downloads.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(app->downloads[i].name, expected[i].name);
        EXPECT_EQ(app->downloads[i].state, expected[i].state);
        EXPECT_EQ(app->downloads[i].reason, expected[i].reason);
        EXPECT_EQ(app->downloads[i].received, expected[i].received);
    }
    EXPECT_EQ(app->downloads.back().url, "https://a.test/halb");
    EXPECT_EQ(app->downloads.back().total, 5000);
    // Only the partial files inside the download folder went; the user's files, the finished
    // download, a link and its target and everything outside stay.
    EXPECT_EQ(files_in(folder), (std::set<std::string>{"fertig.pdf", "meins.txt", "ziel",
                                                       "link.wkdownload", "andere.txt"}));
    EXPECT_EQ(test::read_whole_file(folder / "meins.txt"), "die Datei des Nutzers");
    EXPECT_EQ(test::read_whole_file(folder / "ziel"), "ziel");
    EXPECT_EQ(files_in(outside.path()), (std::set<std::string>{"fremd", "fremd.wkdownload"}));
    EXPECT_FALSE(std::filesystem::exists(dir / kDownloadJournalName));
    // The page gets them with the first state push.
    EXPECT_EQ(ui_state_json(*app)["downloads"][0]["reason"], kDownloadInterrupted);
}

// A journal damaged, replaced, or made huge by another program: start-up neither hangs nor
// lists more than a journal can hold, and the journal's place is cleared.
TEST_F(DownloadRepair, AHostileJournalNeitherHangsNorFloods) {
    std::string many = R"({"downloads":[)";
    for (int i = 0; i < 1000; ++i) {
        many += std::string(i ? "," : "") + R"({"url":"u","path":")" + folder.string() + "/f" +
                std::to_string(i) + R"(","total":1})";
    }
    many += "]}";
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> make;
        size_t listed;
    };
    const Case cases[] = {
        {"garbage", [](const auto& p) { test::write_whole_file(p, "{\"downloads\":[{"); }, 0},
        {"wrong types",
         [](const auto& p) {
             test::write_whole_file(p, R"({"downloads":[1,"x",{"path":7},{"path":"%G0"}]})");
         },
         0},
        {"deeply nested",
         [](const auto& p) {
             test::write_whole_file(p, std::string(100000, '[') + std::string(100000, ']'));
         },
         0},
        {"huge", [](const auto& p) { test::write_whole_file(p, std::string(3 << 20, ' ')); }, 0},
        {"named pipe", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, 0},
        {"link",
         [this](const auto& p) {
             test::write_whole_file(outside / "j.json", R"({"downloads":[{"path":"/x"}]})");
             std::filesystem::create_symlink(outside / "j.json", p);
         },
         0},
        {"a thousand entries", [&](const auto& p) { test::write_whole_file(p, many); },
         kMaxJournaledDownloads},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make(dir / kDownloadJournalName);
        start();
        EXPECT_EQ(app->downloads.size(), std::min(c.listed, kMaxListedDownloads));
        std::error_code ec;
        EXPECT_FALSE(std::filesystem::exists(
            std::filesystem::symlink_status(dir / kDownloadJournalName, ec)));
        app.reset();
    }
    EXPECT_EQ(test::read_whole_file(outside / "j.json"), R"({"downloads":[{"path":"/x"}]})");
}

// Quitting stops what still runs; the next start lists it, as it does after a kill.
TEST_F(DownloadRepair, ADownloadThatQuittingStopsIsListedAtTheNextStart) {
    AppState s = default_app_state();
    s.workspaces[0].tabs = {{"https://a.test/", "A"}};
    save(s);
    start();
    auto& view = *tab_view(0, 0);
    test::write_whole_file(folder / "lang.iso", "");
    auto d = view.start_download("https://a.test/lang.iso", 100, (folder / "lang.iso").string());
    handle_posted();
    test::write_whole_file(folder / "lang.iso.wkdownload", "angefangen");
    app.reset();
    d.reset();
    start();
    ASSERT_EQ(app->downloads.size(), 1u);
    EXPECT_EQ(app->downloads[0].name, "lang.iso");
    EXPECT_EQ(app->downloads[0].state, "failed");
    EXPECT_EQ(app->downloads[0].reason, kDownloadInterrupted);
    EXPECT_TRUE(files_in(folder).empty());
}

// ---- downloads the page starts by itself

TEST_F(Downloads, APageLoadStartsOneDownloadWithoutAClick) {
    auto automatic = [&](const std::string& name) {
        auto d = tab().start_download("https://a.test/" + name, 1,
                                      (dir / "Downloads" / name).string(), false);
        handle_posted();
        return d;
    };
    auto first = automatic("eins.bin");
    // A flood from the same page: stopped at once, never listed, told once.
    std::vector<std::shared_ptr<FakeDownload>> flood;
    for (int i = 0; i < 600; ++i) flood.push_back(automatic("flut" + std::to_string(i) + ".bin"));
    EXPECT_FALSE(first->cancelled);
    for (const auto& d : flood) EXPECT_TRUE(d->cancelled);
    ASSERT_EQ(app->downloads.size(), 1u);
    EXPECT_EQ(app->downloads[0].name, "eins.bin");
    EXPECT_EQ(app->download_operations->size(), 1u);
    auto scripts = take_ui_scripts();
    EXPECT_EQ(toasts_containing(scripts, "Weitere Downloads ohne Klick blockiert"), 1u);
    EXPECT_EQ(toasts_containing(scripts, "flut0.bin"), 1u);
    // What the user clicks still downloads.
    tab().start_download("https://a.test/klick.bin", 1, (dir / "Downloads" / "klick.bin").string(),
                         true);
    handle_posted();
    EXPECT_EQ(app->downloads.size(), 2u);
    // The next load of the page may again start one by itself, and is told again.
    tab().reload();
    auto after_reload = automatic("zwei.bin");
    EXPECT_FALSE(after_reload->cancelled);
    EXPECT_TRUE(automatic("drei.bin")->cancelled);
    EXPECT_EQ(app->downloads.size(), 3u);
    EXPECT_EQ(toasts_containing(take_ui_scripts(), "Weitere Downloads ohne Klick blockiert"), 1u);
}

}  // namespace
}  // namespace tirvo
