/*
 * Checks how the application state survives on disk through load_state, save_state, save_session
 * and restore_tabs. Almost every test works in its own temporary directory, puts the files into a
 * chosen condition, makes one call or a run of calls, and compares the bytes or the list of names
 * left behind. The order of the saves matters, because a save turns the state.json it finds into
 * state.backup.json only if that file can still be read. Loading falls back from state.json to the
 * backup and then to the defaults, and moves an unreadable state.json aside.
 */
#include "state/session.h"
#include "state/state_file.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>

namespace tirvo {
namespace {

namespace fs = std::filesystem;
using test::read_whole_file;
using test::write_whole_file;

// Differs from the defaults in next_id alone, so the number tells which save a file came from.
AppState state_with_next_id(uint64_t next_id) {
    AppState s = default_app_state();
    s.next_id = next_id;
    return s;
}

// Sorted because directory_iterator gives no fixed order, while the tests compare whole lists. The
// list is exact, so a leftover temporary file would fail them too.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(StateStore, FirstStartUsesDefaultsAndWritesNothing) {
    test::TempDir dir;
    EXPECT_EQ(load_state(dir.path()), default_app_state());
    EXPECT_TRUE(entries(dir.path()).empty());

    AppState s = load_state(dir.path());
    // next_id holds the last id handed out, not the next free one: the default is 100, and taking
    // an id increments first, which gives 101.
    EXPECT_EQ(++s.next_id, 101u);  // the first id taken
    save_state(s, dir.path());
    // There was no earlier state.json, so the first save makes no backup.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state.json"});
    EXPECT_EQ(read_whole_file(dir / "state.json"), render_state(s));
}

TEST(StateStore, UnreadableStateFallsBackToBackupOverTwoSaves) {
    test::TempDir dir;
    const AppState backup = state_with_next_id(300);
    // JSON that is cut off after the key, as a half-written file would be.
    write_whole_file(dir / "state.json", "{\"next_id\":");
    write_whole_file(dir / "state.backup.json", render_state(backup));

    AppState loaded = load_state(dir.path());
    EXPECT_EQ(loaded, backup);
    EXPECT_EQ(read_whole_file(dir / "state.defekt.json"), "{\"next_id\":");
    // The unreadable file was moved, not copied, so the next save finds no state.json that it
    // could turn into the backup.
    EXPECT_FALSE(fs::exists(dir / "state.json"));

    AppState first = state_with_next_id(301);
    save_state(first, dir.path());
    EXPECT_EQ(read_whole_file(dir / "state.json"), render_state(first));
    // State 300 is still the backup, as there was nothing at state.json to replace it with. Only
    // the second save, which finds 301 there, moves the backup on to 301.
    EXPECT_EQ(read_whole_file(dir / "state.backup.json"), render_state(backup));

    AppState second = state_with_next_id(302);
    save_state(second, dir.path());
    EXPECT_EQ(read_whole_file(dir / "state.json"), render_state(second));
    EXPECT_EQ(read_whole_file(dir / "state.backup.json"), render_state(first));
    EXPECT_EQ(entries(dir.path()),
              (std::vector<std::string>{"state.backup.json", "state.defekt.json", "state.json"}));
}

TEST(StateStore, BothUnreadableGiveDefaults) {
    test::TempDir dir;
    write_whole_file(dir / "state.json", "kaputt");
    write_whole_file(dir / "state.backup.json", "auch kaputt");
    write_whole_file(dir / "state.defekt.json", "alt");

    EXPECT_EQ(load_state(dir.path()), default_app_state());
    EXPECT_EQ(read_whole_file(dir / "state.defekt.json"), "kaputt");  // replaced the older one
    // Only state.json is set aside. An unreadable backup stays in place until a save has a
    // readable state.json to put over it, which here is the second save.
    EXPECT_EQ(read_whole_file(dir / "state.backup.json"), "auch kaputt");
    EXPECT_FALSE(fs::exists(dir / "state.json"));

    AppState first = state_with_next_id(101);
    save_state(first, dir.path());
    EXPECT_EQ(read_whole_file(dir / "state.backup.json"), "auch kaputt");
    save_state(state_with_next_id(102), dir.path());
    EXPECT_EQ(read_whole_file(dir / "state.backup.json"), render_state(first));
}

TEST(StateStore, AnyEntryNamedStateJsonIsSetAside) {
    test::TempDir dir;
    fs::create_directory(dir / "state.json");
    // The directory is not empty, so setting it aside has to work for a whole tree and not just
    // for a file.
    write_whole_file(dir / "state.json" / "inner", "x");
    EXPECT_EQ(load_state(dir.path()), default_app_state());
    EXPECT_TRUE(fs::is_directory(dir / "state.defekt.json"));
    EXPECT_FALSE(fs::exists(dir / "state.json"));

    test::TempDir dir2;
    fs::create_symlink("nowhere", dir2 / "state.json");  // dangling link
    EXPECT_EQ(load_state(dir2.path()), default_app_state());
    // fs::exists follows links and would report false for a dangling one, so the link itself is
    // tested. Loading must likewise not take such an entry for a missing file.
    EXPECT_TRUE(fs::is_symlink(dir2 / "state.defekt.json"));
}

TEST(StateStore, LoadedStateIsRepaired) {
    test::TempDir dir;
    AppState s = state_with_next_id(500);
    s.workspaces.clear();
    s.bookmarks = {Bookmark{7, "B", "https://b.test/", {}}};
    // The index is out of range for the empty list being saved, but valid for the default
    // workspaces that loading puts in its place. It survives as 2, so the range is judged after
    // the list is refilled.
    s.active_workspace = 2;
    save_state(s, dir.path());
    AppState loaded = load_state(dir.path());
    EXPECT_EQ(loaded.workspaces, default_app_state().workspaces);
    EXPECT_EQ(loaded.bookmarks, s.bookmarks);
    EXPECT_EQ(loaded.next_id, 500u);
    EXPECT_EQ(loaded.active_workspace, 2u);

    s = default_app_state();
    s.active_workspace = 7;
    save_state(s, dir.path());
    // With the default workspaces 2 is the highest index that is kept; 3 and 7 both fall back to
    // 0.
    EXPECT_EQ(load_state(dir.path()).active_workspace, 0u);
    s.active_workspace = 3;
    save_state(s, dir.path());
    EXPECT_EQ(load_state(dir.path()).active_workspace, 0u);
    s.active_workspace = 2;
    save_state(s, dir.path());
    EXPECT_EQ(load_state(dir.path()).active_workspace, 2u);
    // Loading a readable file writes nothing.
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"state.backup.json", "state.json"}));
}

TEST(StateStore, FailedTemporaryFileLeavesEverythingUntouched) {
    test::TempDir dir;
    save_state(state_with_next_id(1), dir.path());
    save_state(state_with_next_id(2), dir.path());
    std::string state = read_whole_file(dir / "state.json");
    std::string backup = read_whole_file(dir / "state.backup.json");
    // A directory under the temporary name keeps the save from creating its file there.
    fs::create_directory(dir / "state.json.tmp");

    save_state(state_with_next_id(3), dir.path());
    EXPECT_EQ(read_whole_file(dir / "state.json"), state);
    // The backup still holds state 1. Had the save renewed it before the temporary file was
    // written, it would now hold state 2.
    EXPECT_EQ(read_whole_file(dir / "state.backup.json"), backup);
    EXPECT_TRUE(fs::is_directory(dir / "state.json.tmp"));
}

TEST(StateStore, FailedBackupCopyKeepsTheOlderBackup) {
    test::TempDir dir;
    save_state(state_with_next_id(1), dir.path());
    save_state(state_with_next_id(2), dir.path());
    std::string backup = read_whole_file(dir / "state.backup.json");
    // Blocks only the backup's temporary file. The new state is still written, so a failed backup
    // costs one generation of backup and not the save.
    fs::create_directory(dir / "state.backup.json.tmp");

    save_state(state_with_next_id(3), dir.path());
    EXPECT_EQ(read_whole_file(dir / "state.backup.json"), backup);
    EXPECT_EQ(read_whole_file(dir / "state.json"), render_state(state_with_next_id(3)));
}

TEST(StateStore, MissingDataDirectoryIsDropped) {
    test::TempDir dir;
    // The directory is not created and the failure does not come out as an exception, which would
    // fail the test.
    save_state(default_app_state(), dir / "missing");
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

// A save that finds state.json changed by someone else since its own last write parses it again
// and keeps the backup when the change made it unreadable, even when size and mtime match.
TEST(StateStore, ChangedStateFileIsCheckedAgain) {
    test::TempDir dir;
    save_state(state_with_next_id(1), dir.path());
    save_state(state_with_next_id(2), dir.path());
    const std::string backup = read_whole_file(dir / "state.backup.json");

    fs::path path = dir / "state.json";
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // Exactly as long as the real file, so the size gives nothing away.
    std::string garbage(read_whole_file(path).size(), 'x');
    {
        // Opened without O_TRUNC and overwritten in place, so the inode stays the same as well.
        int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, garbage.data(), garbage.size(), 0),
                  static_cast<ssize_t>(garbage.size()));
        // Puts both timestamps back. The change time can't be set this way, so it still moves on.
        timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::futimens(fd, times), 0);
        ::close(fd);
    }
    save_state(state_with_next_id(3), dir.path());
    EXPECT_EQ(read_whole_file(dir / "state.backup.json"), backup);
    EXPECT_EQ(read_whole_file(path), render_state(state_with_next_id(3)));

    // Replaced by another readable file: that one becomes the backup.
    std::string other = render_state(state_with_next_id(40));
    write_whole_file(dir / "other.json", other);
    // The rename puts a different inode at the path. The backup must then become state 40, which
    // was found there, and not state 3, which was saved last.
    fs::rename(dir / "other.json", path);
    save_state(state_with_next_id(4), dir.path());
    EXPECT_EQ(read_whole_file(dir / "state.backup.json"), other);
}

// The file can hold a non-finite number only as null, which it cannot read back: such a file
// must not become the backup.
TEST(StateStore, UnreadableOwnFileIsNotBackedUp) {
    test::TempDir dir;
    save_state(state_with_next_id(1), dir.path());
    AppState odd = state_with_next_id(2);
    odd.settings.ui_volume = std::numeric_limits<double>::quiet_NaN();
    save_state(odd, dir.path());
    EXPECT_NE(read_whole_file(dir / "state.json").find("\"ui_volume\": null"), std::string::npos);
    // This is state 1. The next save must not take state.json for readable merely because the
    // program wrote it itself.
    std::string backup = read_whole_file(dir / "state.backup.json");
    save_state(state_with_next_id(3), dir.path());
    EXPECT_EQ(read_whole_file(dir / "state.backup.json"), backup);
}

// The first workspace has active_tab 1, so a reset to 0 shows when the tabs are dropped.
std::vector<WorkspaceSave> runtime_workspaces() {
    return {
        WorkspaceSave{
            1, "Allgemein", "A", {{"https://a.test/", "A"}, {"tirvo://app/newtab.html", ""}}, 1},
        WorkspaceSave{104, "Neu", "N", {{"https://n.test/", "N"}}, 0},
    };
}

TEST(StateStore, SaveSessionKeepingTabs) {
    test::TempDir dir;
    AppState s = state_with_next_id(200);
    s.bookmarks = {Bookmark{150, "B", "https://b.test/", {}}};
    ASSERT_TRUE(save_session(s, dir.path(), 1, runtime_workspaces(), true));
    // save_session also updates the state passed in, so memory and file agree afterwards.
    EXPECT_EQ(s.workspaces, runtime_workspaces());
    EXPECT_EQ(s.active_workspace, 1u);
    std::optional<AppState> saved = read_state_file(dir / "state.json");
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, s);
}

TEST(StateStore, SaveSessionDroppingTabs) {
    test::TempDir dir;
    AppState s = state_with_next_id(200);
    std::vector<WorkspaceSave> runtime = runtime_workspaces();
    ASSERT_TRUE(save_session(s, dir.path(), 1, runtime, false));
    EXPECT_EQ(runtime, runtime_workspaces());  // the runtime tabs are not changed
    std::optional<AppState> saved = read_state_file(dir / "state.json");
    ASSERT_TRUE(saved);
    // Asserted, not expected, because the loop indexes both entries.
    ASSERT_EQ(saved->workspaces.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(saved->workspaces[i].id, runtime[i].id);
        EXPECT_EQ(saved->workspaces[i].name, runtime[i].name);
        EXPECT_EQ(saved->workspaces[i].icon, runtime[i].icon);
        EXPECT_TRUE(saved->workspaces[i].tabs.empty());
        // With no tabs left, the old index 1 would point at nothing.
        EXPECT_EQ(saved->workspaces[i].active_tab, 0u);
    }
    EXPECT_EQ(saved->active_workspace, 1u);
    EXPECT_EQ(saved->next_id, 200u);
}

TEST(StateStore, RestoreTabsTakesIdsInOrder) {
    AppState s = default_app_state();
    std::vector<SavedTab> saved = {
        {"https://a.test/", "A"}, {"https://b.test/", "B"}, {"tirvo://app/newtab.html", ""}};
    std::vector<RestoredTab> tabs = restore_tabs(saved, s);
    EXPECT_EQ(tabs, (std::vector<RestoredTab>{{101, "https://a.test/", "A"},
                                              {102, "https://b.test/", "B"},
                                              {103, "tirvo://app/newtab.html", ""}}));
    // Three tabs took 101 to 103 and next_id stays at the last one taken. An empty list takes no
    // id.
    EXPECT_EQ(s.next_id, 103u);
    EXPECT_TRUE(restore_tabs({}, s).empty());
    EXPECT_EQ(s.next_id, 103u);
}

}  // namespace
}  // namespace tirvo
