// The state writer thread: what it writes is what write_state writes, saves queued while one is
// written coalesce into the newest, waits are bounded and truthful, and a kill at any point
// leaves a whole state file holding at least every acknowledged save.

#include "main/close.h"
#include "main/session.h"
#include "main/startup.h"
#include "state/state_file.h"
#include "state/state_writer.h"
#include "support/file_size_limit.h"
#include "support/kill_child.h"
#include "support/shell_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace tirvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

AppState state_with_next_id(uint64_t id) {
    AppState s = default_app_state();
    s.next_id = id;
    s.bookmarks.push_back(Bookmark{id, "Lesezeichen \"" + std::to_string(id) + "\"",
                                   "https://example.test/" + std::to_string(id), {}});
    return s;
}

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Holds the writer inside its outcome callback until released, so that saves can be queued
// while one is being written.
struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<bool> armed{true};
    void pass() {
        if (armed.exchange(false)) opened.wait();
    }
};

struct Outcomes {
    std::mutex mutex;
    std::vector<std::pair<uint64_t, bool>> seen;
    std::atomic<int> queued{0};
    std::atomic<int> count{0};
    void add(uint64_t save, bool ok) {
        std::lock_guard lock(mutex);
        seen.emplace_back(save, ok);
        ++count;
    }
};

TEST(StateWriterThread, WritesTheBytesOfWriteStateAndTheNewestOfTheQueuedSaves) {
    test::TempDir dir;
    Outcomes outcomes;
    Gate gate;
    StateWriterThread writer(
        dir.path(),
        [&](uint64_t save, const Result<void>& r) {
            outcomes.add(save, static_cast<bool>(r));
            gate.pass();
        },
        [&] { ++outcomes.queued; });

    EXPECT_EQ(writer.submit(state_with_next_id(1)), 1u);
    // The first write is held in its outcome; everything submitted meanwhile waits as one.
    while (outcomes.count.load() < 1) std::this_thread::sleep_for(1ms);
    for (uint64_t id = 2; id <= 50; ++id) writer.submit(state_with_next_id(id));
    EXPECT_TRUE(writer.busy());
    EXPECT_FALSE(writer.finish(20ms)) << "a wait that ran out must not report the write done";
    gate.open.set_value();

    auto finished = writer.finish(10s);
    ASSERT_TRUE(finished);
    EXPECT_TRUE(*finished);
    EXPECT_FALSE(writer.busy());
    std::lock_guard lock(outcomes.mutex);
    EXPECT_EQ(outcomes.seen, (std::vector<std::pair<uint64_t, bool>>{{1, true}, {50, true}}));
    EXPECT_EQ(outcomes.queued.load(), 2);

    // Byte for byte what the synchronous writer leaves, backup included.
    test::TempDir plain;
    save_state(state_with_next_id(1), plain.path());
    save_state(state_with_next_id(50), plain.path());
    for (const char* name : {"state.json", "state.backup.json"}) {
        EXPECT_EQ(file_text(dir / name), file_text(plain / name)) << name;
    }
    EXPECT_EQ(file_text(dir / "state.json"), render_state(state_with_next_id(50)));
    EXPECT_FALSE(fs::exists(dir / "state.json.tmp"));
}

// A snapshot shares the last one's bookmark tree only while it is unchanged; any change, however
// deep, is copied, and the state itself is left as it was.
TEST(StateSnapshots, ShareTheBookmarkTreeOnlyWhileItIsUnchanged) {
    struct Case {
        const char* what;
        void (*change)(AppState&);
        bool shared;
    };
    const Case cases[] = {
        {"no change", [](AppState&) {}, true},
        {"a tab", [](AppState& s) { s.workspaces[0].tabs.push_back({"https://neu.test/", ""}); },
         true},
        {"a deep title", [](AppState& s) { s.bookmarks[0].children[0].children[0].title = "x"; },
         false},
        {"a removed link", [](AppState& s) { s.bookmarks[0].children[0].children.pop_back(); },
         false},
        {"an added folder", [](AppState& s) { s.bookmarks.push_back(Bookmark{999, "Neu", {}, {}}); },
         false},
    };
    for (const Case& c : cases) {
        AppState state = state_with_next_id(5);
        state.bookmarks[0].children = {Bookmark{
            6, "Ordner", std::nullopt, {Bookmark{7, "a", "https://a.test/", {}},
                                        Bookmark{8, "b", "https://b.test/", {}}}}};
        StateSnapshots snapshots;
        const StateSnapshot first = snapshots.take(state);
        c.change(state);
        const AppState before = state;
        const StateSnapshot second = snapshots.take(state);
        EXPECT_EQ(state, before) << c.what;
        EXPECT_EQ(first.bookmarks == second.bookmarks, c.shared) << c.what;
        EXPECT_EQ(*second.bookmarks, state.bookmarks) << c.what;
        EXPECT_TRUE(second.state.bookmarks.empty()) << c.what;
        AppState whole = second.state;
        whole.bookmarks = *second.bookmarks;
        EXPECT_EQ(whole, state) << c.what;
    }
}

TEST(StateWriterThread, AFailedWriteIsReportedAndLeavesTheLastGoodFile) {
    test::TempDir dir;
    const fs::path data = dir / "data";
    fs::create_directories(data);
    Outcomes outcomes;
    StateWriterThread writer(data, [&](uint64_t save, const Result<void>& r) {
        outcomes.add(save, static_cast<bool>(r));
    });
    writer.submit(state_with_next_id(7));
    ASSERT_TRUE(writer.finish(10s).value_or(Result<void>(make_error("timeout"))));

    // The disk is full: the process may write no more than 64 bytes to a file.
    std::optional<Result<void>> written;
    {
        test::FileSizeLimit full(64);
        const uint64_t save = writer.submit(state_with_next_id(8));
        written = writer.wait_written(save, 10s);
    }
    ASSERT_TRUE(written);
    EXPECT_FALSE(*written);
    EXPECT_FALSE(written->error().empty());
    EXPECT_EQ(read_state_file(data / "state.json")->next_id, 7u);
    std::lock_guard lock(outcomes.mutex);
    EXPECT_EQ(outcomes.seen, (std::vector<std::pair<uint64_t, bool>>{{1, true}, {2, false}}));
}

TEST(StateWriterThread, ItsEndWritesTheNewestSnapshot) {
    test::TempDir dir;
    {
        StateWriterThread writer(dir.path(), {});
        for (uint64_t id = 1; id <= 20; ++id) writer.submit(state_with_next_id(id));
    }
    auto saved = read_state_file(dir / "state.json");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->next_id, 20u);
}

// Quitting writes the last state before the process may end: the file holds it at once, with
// no wait of the test's own.
TEST(StateWriterThread, QuitLeavesTheLastStateOnTheDisk) {
    for (bool keep : {true, false}) {
        test::ShellFixture f;
        f.save(default_app_state());
        App& app = f.start();
        f.command(R"({"cmd":"ready"})");
        app.workspaces[0].tabs.clear();
        for (int i = 0; i < 40; ++i) {
            Tab tab;
            tab.id = take_id(app);
            tab.url = "https://quit.test/" + std::to_string(i);
            app.workspaces[0].tabs.push_back(std::move(tab));
            save_session(app, true);
        }
        quit_app(app, keep);
        ASSERT_TRUE(app.saves.state_writer);
        EXPECT_FALSE(app.saves.state_writer->busy());
        auto saved = read_state_file(f.dir / "state.json");
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->workspaces[0].tabs.size(), keep ? 40u : 0u);
        EXPECT_EQ(saved->next_id, app.app_state.next_id);
        EXPECT_TRUE(app.saves.failing.empty());
    }
}

// A child saves as fast as it can through the writer thread and acknowledges every save the
// writer reports written; it is killed at random points. The file left must be a whole state
// holding at least the last acknowledged save, and the next start removes what a kill left.
TEST(StateWriterThread, KillSoakKeepsEveryAcknowledgedSave) {
    constexpr int kKills = 40;
    std::mt19937_64 random(std::random_device{}());
    std::uniform_int_distribution<int> delay_us(0, 40000);
    int lost_saves = 0, unreadable = 0, kills_after_a_save = 0, leftovers = 0;
    for (int i = 0; i < kKills; ++i) {
        test::TempDir dir;
        // Each round starts from a large state, so that the kills fall inside writes too.
        AppState big = state_with_next_id(1);
        for (int b = 0; b < 3000; ++b) {
            big.bookmarks.push_back(Bookmark{static_cast<uint64_t>(b + 10), "Titel " + std::to_string(b),
                                             "https://soak.test/" + std::to_string(b), {}});
        }
        bool killed = false;
        const uint64_t acked = test::run_and_kill(
            std::chrono::microseconds(delay_us(random)), &killed, [&](int ack_fd) {
                StateWriterThread writer(dir.path(), [ack_fd](uint64_t save, const Result<void>& r) {
                    if (r) (void)!::write(ack_fd, &save, sizeof save);
                });
                for (uint64_t id = 1;; ++id) {
                    big.next_id = id;
                    writer.submit(big);
                    if (id % 8 == 0) std::this_thread::sleep_for(200us);
                }
            });
        ASSERT_TRUE(killed);

        // The save numbers run with next_id in the child: save n wrote next_id n.
        const auto on_disk = read_state_file(dir / "state.json");
        if (acked > 0) {
            ++kills_after_a_save;
            if (!on_disk || on_disk->next_id < acked) ++lost_saves;
        }
        if (fs::exists(dir / "state.json") && !on_disk) ++unreadable;
        repair_data_dir(dir.path());
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            if (entry.path().extension() == ".tmp") ++leftovers;
        }
        EXPECT_EQ(load_state(dir.path()).bookmarks.size(), on_disk ? big.bookmarks.size() : 0u);
    }
    std::printf("state writer kill soak: %d kills, %d after a save, %d acknowledged saves lost\n",
                kKills, kills_after_a_save, lost_saves);
    EXPECT_GT(kills_after_a_save, 0) << "no kill fell after a save";
    EXPECT_EQ(lost_saves, 0);
    EXPECT_EQ(unreadable, 0);
    EXPECT_EQ(leftovers, 0);
}

}  // namespace
}  // namespace tirvo
