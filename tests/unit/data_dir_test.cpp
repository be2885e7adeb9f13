// The data directory: its permissions and those of every file the browser keeps there, the lock
// that allows one instance per directory, and entries that are not regular files (named pipes,
// folders, links, sockets) in place of the browser's files.

#include "state/data_dir.h"
#include "main/startup.h"
#include "mcp/token.h"
#include "state/state_file.h"
#include "support/shell_fixture.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <regex>
#include <thread>

extern char** environ;

namespace tirvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_whole_file;
using test::TempDir;
using test::write_whole_file;

// The usual umask of a desktop session, under which a file created with 0666 is readable by
// everybody; restored afterwards.
struct Umask022 {
    mode_t old = ::umask(022);
    ~Umask022() { ::umask(old); }
};

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

mode_t type_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & S_IFMT;
}

void write_with_mode(const fs::path& path, std::string_view bytes, mode_t mode) {
    write_whole_file(path, bytes);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

AppState state_with_next_id(uint64_t next_id) {
    AppState s = default_app_state();
    s.next_id = next_id;
    return s;
}

// ---- Permissions ---------------------------------------------------------------------------

TEST(DataDirMode, NewFolderIsForTheOwnerOnlyAlsoWithATrailingSlash) {
    Umask022 umask;
    TempDir root;
    const std::pair<std::string, std::string> cases[] = {
        {"a/b/TirvoBrowser", "a/b/TirvoBrowser"}, {"data/", "data"}, {"more//", "more"}};
    for (const auto& [given, made] : cases) {
        SCOPED_TRACE(given);
        prepare_data_dir(root.path().string() + "/" + given);
        EXPECT_EQ(type_of(root / made), S_IFDIR);
        EXPECT_EQ(mode_of(root / made), 0700u);
    }
    // Parents are ordinary folders outside the data directory and keep the usual permissions.
    EXPECT_EQ(mode_of(root / "a" / "b"), 0755u);
}

TEST(DataDirMode, AnExistingFolderIsNarrowedButNotThroughALink) {
    Umask022 umask;
    TempDir root;
    fs::create_directory(root / "data");
    ASSERT_EQ(::chmod((root / "data").c_str(), 0755), 0);
    prepare_data_dir(root / "data");
    EXPECT_EQ(mode_of(root / "data"), 0700u);
    // Only access bits are taken off: a sticky bit, as on a shared folder, stays.
    fs::create_directory(root / "shared");
    ASSERT_EQ(::chmod((root / "shared").c_str(), 01777), 0);
    prepare_data_dir(root / "shared");
    EXPECT_EQ(mode_of(root / "shared"), 01700u);

    // A link named as the data directory: the folder it leads to is not ours to change.
    fs::create_directory(root / "elsewhere");
    ASSERT_EQ(::chmod((root / "elsewhere").c_str(), 0755), 0);
    fs::create_directory_symlink(root / "elsewhere", root / "link");
    prepare_data_dir(root / "link");
    EXPECT_EQ(mode_of(root / "elsewhere"), 0755u);
    EXPECT_EQ(type_of(root / "link"), S_IFLNK);
}

TEST(DataDirMode, SavedStateBackupAndTemporaryFileAreForTheOwnerOnly) {
    Umask022 umask;
    TempDir dir;
    save_state(state_with_next_id(1), dir.path());
    save_state(state_with_next_id(2), dir.path());  // the backup as a second name of the file
    EXPECT_EQ(mode_of(dir / "state.json"), 0600u);
    EXPECT_EQ(mode_of(dir / "state.backup.json"), 0600u);

    // A state.json written by somebody else with the usual permissions: the backup made of it
    // is narrowed with it.
    write_with_mode(dir / "other.json", render_state(state_with_next_id(3)), 0644);
    fs::rename(dir / "other.json", dir / "state.json");
    save_state(state_with_next_id(4), dir.path());
    EXPECT_EQ(read_whole_file(dir / "state.backup.json"), render_state(state_with_next_id(3)));
    EXPECT_EQ(mode_of(dir / "state.backup.json"), 0600u);

    // A state.json that is a link to a file elsewhere: the backup is a copy, made for the owner
    // only, and the file the link leads to keeps its permissions.
    TempDir outside;
    write_with_mode(outside / "shared.json", render_state(state_with_next_id(5)), 0644);
    fs::remove(dir / "state.json");
    fs::create_symlink(outside / "shared.json", dir / "state.json");
    save_state(state_with_next_id(6), dir.path());
    EXPECT_EQ(read_whole_file(dir / "state.backup.json"), render_state(state_with_next_id(5)));
    EXPECT_EQ(type_of(dir / "state.backup.json"), S_IFREG);
    EXPECT_EQ(mode_of(dir / "state.backup.json"), 0600u);
    EXPECT_EQ(mode_of(outside / "shared.json"), 0644u);

    // A save whose rename fails is reported and takes its temporary file away again: on a
    // nearly full disk it would keep the space that the next save needs.
    fs::remove(dir / "state.json");
    fs::create_directory(dir / "state.json");
    auto written = write_state(state_with_next_id(7), dir.path());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Is a directory (os error 21)");
    EXPECT_FALSE(fs::exists(dir / "state.json.tmp"));
}

TEST(DataDirMode, StartUpNarrowsTheFolderAndTheFilesAnOlderVersionLeft) {
    Umask022 umask;
    // The program's own folder in the user's data folder, as an older version made it.
    test::ShellFixture f;
    f.platform.fake_system().environment.erase("TIRVO_DATA_DIR");
    f.platform.fake_system().data_dir = f.dir.path();
    const fs::path data = f.dir / "TirvoBrowser";
    fs::create_directory(data);
    TempDir outside;
    const std::string token(64, 'a');
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
    write_with_mode(data / "state.json", "kaputt", 0644);  // set aside at start-up
    write_with_mode(data / "state.backup.json", render_state(state_with_next_id(200)), 0644);
    write_with_mode(data / "mcp-token.txt", token, 0644);
    write_with_mode(outside / "foreign.txt", "fremd", 0644);
    fs::create_symlink(outside / "foreign.txt", data / "state.json.tmp");

    App& app = f.start();
    start_agent_server(app);
    EXPECT_EQ(app.app_state.next_id, 201u);  // the backup's, and one id for the new-tab tab
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(read_whole_file(data / "state.defekt.json"), "kaputt");
    EXPECT_EQ(mode_of(data / "state.defekt.json"), 0600u);
    EXPECT_EQ(mode_of(data / "state.backup.json"), 0600u);
    // The token is kept as it is; only its permissions change.
    EXPECT_EQ(app.mcp_status["token"], token);
    EXPECT_EQ(read_whole_file(data / "mcp-token.txt"), token);
    EXPECT_EQ(mode_of(data / "mcp-token.txt"), 0600u);
    EXPECT_EQ(mode_of(data / kDataDirLockName), 0600u);
    // Nothing outside the data directory is changed, not even through a link inside it.
    EXPECT_EQ(mode_of(outside / "foreign.txt"), 0644u);
    EXPECT_EQ(read_whole_file(outside / "foreign.txt"), "fremd");
}

// A folder the user named with TIRVO_DATA_DIR may be shared on purpose: it keeps the mode its
// owner gave it. What the program creates in it is its own, for its owner only; a folder that
// does not exist yet is created so.
TEST(DataDirMode, AFolderTheUserNamedKeepsItsModeAndWhatTheProgramMakesIsPrivate) {
    Umask022 umask;
    for (const mode_t given : {0755u, 01777u, 0750u, 0u}) {
        SCOPED_TRACE(given);
        test::ShellFixture f;
        const fs::path data = f.dir / "gewaehlt";
        if (given) {
            fs::create_directory(data);
            ASSERT_EQ(::chmod(data.c_str(), given), 0);
        }
        f.platform.fake_system().environment["TIRVO_DATA_DIR"] = data.string();
        App& app = f.start();
        start_agent_server(app);
        save_state(state_with_next_id(3), data);
        EXPECT_EQ(mode_of(data), given ? given : 0700u);
        EXPECT_EQ(mode_of(data / "extensions"), 0700u);
        for (const char* file : {"state.json", "mcp-token.txt", kDataDirLockName}) {
            EXPECT_EQ(mode_of(data / file), 0600u) << file;
        }
        f.app.reset();
    }
}

TEST(DataDirMode, ANewTokenIsWrittenWholeThroughATemporaryFile) {
    Umask022 umask;
    TempDir dir;
    TempDir outside;
    write_with_mode(outside / "foreign.txt", std::string(40, 'f'), 0644);
    // A link is not the token file: the link is replaced, the file it leads to stays as it was.
    fs::create_symlink(outside / "foreign.txt", dir / "mcp-token.txt");
    const std::string token = load_or_create_mcp_token(dir.path());
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(type_of(dir / "mcp-token.txt"), S_IFREG);
    EXPECT_EQ(read_whole_file(dir / "mcp-token.txt"), token);
    EXPECT_EQ(mode_of(dir / "mcp-token.txt"), 0600u);
    EXPECT_FALSE(fs::exists(dir / "mcp-token.txt.tmp"));
    EXPECT_EQ(read_whole_file(outside / "foreign.txt"), std::string(40, 'f'));
    EXPECT_EQ(mode_of(outside / "foreign.txt"), 0644u);
}

// ---- One instance per data directory --------------------------------------------------------

TEST(DataDirLock, ASecondTakerIsRefusedAndALockLetGoWithinTheWaitIsTaken) {
    TempDir dir;
    auto first = std::make_unique<DataDirLock>(lock_data_dir(dir.path(), 0ms));
    ASSERT_EQ(first->state(), DataDirLock::State::Held);
    EXPECT_EQ(lock_data_dir(dir.path(), 0ms).state(), DataDirLock::State::Busy);
    EXPECT_EQ(lock_data_dir(dir.path(), 300ms).state(), DataDirLock::State::Busy);
    // The same folder named with a trailing slash is the same lock.
    EXPECT_EQ(lock_data_dir(dir.path().string() + "/", 0ms).state(), DataDirLock::State::Busy);

    // The first holder lets go while the second waits, as at a restart.
    std::promise<void> waiting;
    std::thread releaser([&] {
        waiting.get_future().wait();
        std::this_thread::sleep_for(300ms);
        first.reset();
    });
    waiting.set_value();
    const DataDirLock second = lock_data_dir(dir.path(), 20s);
    releaser.join();
    EXPECT_EQ(second.state(), DataDirLock::State::Held);
    EXPECT_EQ(lock_data_dir(dir.path(), 0ms).state(), DataDirLock::State::Busy);
}

TEST(DataDirLock, AProgramStartedByTheBrowserDoesNotInheritTheLock) {
    TempDir dir;
    auto lock = std::make_unique<DataDirLock>(lock_data_dir(dir.path(), 0ms));
    ASSERT_EQ(lock->state(), DataDirLock::State::Held);
    pid_t child = 0;
    char arg0[] = "sleep", arg1[] = "30";
    char* argv[] = {arg0, arg1, nullptr};
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
    lock.reset();
    // The child still runs; had it inherited the descriptor, it would hold the lock now.
    EXPECT_EQ(lock_data_dir(dir.path(), 0ms).state(), DataDirLock::State::Held);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(DataDirLock, AStartWithTheFolderTakenIsRefusedBeforeTheStateIsLoaded) {
    test::ShellFixture f;
    write_whole_file(f.dir / "state.json", "kaputt");
    const DataDirLock other = lock_data_dir(f.dir.path(), 0ms);
    ASSERT_EQ(other.state(), DataDirLock::State::Held);

    auto started = start_up(f.platform);
    ASSERT_TRUE(std::holds_alternative<StartupFailure>(started));
    const auto& failure = std::get<StartupFailure>(started);
    EXPECT_EQ(failure.exit_code, 1);
    EXPECT_EQ(failure.message,
              "Tirvo Browser läuft bereits mit diesem Datenordner: " + f.dir.path().string());
    // Loading would have set the damaged file aside; nothing was built.
    EXPECT_EQ(read_whole_file(f.dir / "state.json"), "kaputt");
    EXPECT_FALSE(fs::exists(f.dir / "state.defekt.json"));
    EXPECT_EQ(f.platform.window, nullptr);
}

TEST(DataDirLock, AStartWhileTheOldInstanceEndsWaitsForIt) {
    test::ShellFixture f;
    f.save(state_with_next_id(300));
    auto old_instance = std::make_unique<DataDirLock>(lock_data_dir(f.dir.path(), 0ms));
    ASSERT_EQ(old_instance->state(), DataDirLock::State::Held);
    std::thread ending([&] {
        std::this_thread::sleep_for(500ms);
        old_instance.reset();
    });
    App& app = f.start();
    ending.join();
    EXPECT_EQ(app.data_dir_lock.state(), DataDirLock::State::Held);
    EXPECT_EQ(app.app_state.next_id, 301u);
    // The new instance holds the folder now.
    EXPECT_EQ(lock_data_dir(f.dir.path(), 0ms).state(), DataDirLock::State::Busy);
}

// ---- Entries that are not regular files -----------------------------------------------------

enum class Kind { Fifo, Folder, LinkToFifo, Socket };

const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::Fifo:
            return "named pipe";
        case Kind::Folder:
            return "folder";
        case Kind::LinkToFifo:
            return "link to a named pipe";
        case Kind::Socket:
            return "socket";
    }
    return "";
}

// Puts an entry of the given kind at path. Named pipes are listed in `pipes`, so that a call
// blocked on one can be released.
void make_entry(Kind kind, const fs::path& path, const fs::path& outside,
                std::vector<fs::path>& pipes) {
    switch (kind) {
        case Kind::Fifo:
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            pipes.push_back(path);
            break;
        case Kind::Folder:
            fs::create_directory(path);
            write_whole_file(path / "inner", "x");
            break;
        case Kind::LinkToFifo: {
            const fs::path target = outside / (path.filename().string() + ".fifo");
            ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
            pipes.push_back(target);
            fs::create_symlink(target, path);
            break;
        }
        case Kind::Socket: {
            const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
            ASSERT_GE(s, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            ASSERT_LT(path.string().size(), sizeof addr.sun_path);
            std::strcpy(addr.sun_path, path.c_str());
            ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            ::close(s);  // the entry stays
            break;
        }
    }
}

mode_t entry_type(Kind kind) {
    switch (kind) {
        case Kind::Fifo:
            return S_IFIFO;
        case Kind::Folder:
            return S_IFDIR;
        case Kind::LinkToFifo:
            return S_IFLNK;
        case Kind::Socket:
            return S_IFSOCK;
    }
    return 0;
}

// Runs the call on a thread of its own and fails the test when it has not returned within a
// generous time. A call stuck on a named pipe is then released by opening and closing the pipe's
// ends, so that the test reports the fault instead of hanging.
void returns_without_blocking(const std::function<void()>& call,
                              const std::vector<fs::path>& pipes) {
    std::packaged_task<void()> task(call);
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "the call blocked on an entry that is not a regular file";
        std::vector<int> readers;
        while (done.wait_for(100ms) != std::future_status::ready) {
            for (const fs::path& pipe : pipes) {
                // A reader lets a blocked writer go on (its bytes fit the pipe's buffer); a
                // writer that closes at once lets a blocked reader see the end.
                const int r = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
                if (r >= 0) readers.push_back(r);
                const int w = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
                if (w >= 0) ::close(w);
            }
        }
        runner.join();
        for (int r : readers) ::close(r);
        return;
    }
    runner.join();
}

class NonRegularEntry : public testing::TestWithParam<Kind> {
  protected:
    TempDir root;
    fs::path dir = root / "data";
    fs::path outside = root / "outside";
    std::vector<fs::path> pipes;

    void SetUp() override {
        fs::create_directory(dir);
        fs::create_directory(outside);
    }
    void put(const std::string& name) { make_entry(GetParam(), dir / name, outside, pipes); }
    bool is_folder() const { return GetParam() == Kind::Folder; }
};

TEST_P(NonRegularEntry, AsStateFileAtStartUpIsSetAsideAndTheBackupLoaded) {
    const AppState backup = state_with_next_id(300);
    write_whole_file(dir / "state.backup.json", render_state(backup));
    put("state.json");
    AppState loaded;
    returns_without_blocking([&] { loaded = load_state(dir); }, pipes);
    EXPECT_EQ(loaded, backup);
    // Whatever kind of entry it is, it is set aside under its own kind.
    EXPECT_EQ(type_of(dir / "state.defekt.json"), entry_type(GetParam()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "state.json")));
}

TEST_P(NonRegularEntry, AsBackupAtStartUpGivesTheDefaultsAndStays) {
    put("state.backup.json");
    AppState loaded;
    returns_without_blocking([&] { loaded = load_state(dir); }, pipes);
    EXPECT_EQ(loaded, default_app_state());
    EXPECT_EQ(type_of(dir / "state.backup.json"), entry_type(GetParam()));
}

TEST_P(NonRegularEntry, AsTokenFileIsUnreadableAndReplacedByANewToken) {
    put("mcp-token.txt");
    std::string token;
    returns_without_blocking([&] { token = load_or_create_mcp_token(dir); }, pipes);
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
    EXPECT_FALSE(fs::exists(dir / "mcp-token.txt.tmp"));
    if (is_folder()) {
        // A folder cannot be renamed over: the token serves this run only.
        EXPECT_EQ(type_of(dir / "mcp-token.txt"), S_IFDIR);
    } else {
        EXPECT_EQ(type_of(dir / "mcp-token.txt"), S_IFREG);
        EXPECT_EQ(read_whole_file(dir / "mcp-token.txt"), token);
        EXPECT_EQ(mode_of(dir / "mcp-token.txt"), 0600u);
    }
}

TEST_P(NonRegularEntry, AsTemporaryFileIsRemovedAndTheSaveGoesThrough) {
    save_state(state_with_next_id(1), dir);
    put("state.json.tmp");
    returns_without_blocking([&] { save_state(state_with_next_id(2), dir); }, pipes);
    if (is_folder()) {
        // A folder is never deleted with what it holds: this save cannot happen.
        EXPECT_EQ(read_whole_file(dir / "state.json"), render_state(state_with_next_id(1)));
        EXPECT_EQ(type_of(dir / "state.json.tmp"), S_IFDIR);
    } else {
        EXPECT_EQ(read_whole_file(dir / "state.json"), render_state(state_with_next_id(2)));
        EXPECT_EQ(mode_of(dir / "state.json"), 0600u);
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "state.json.tmp")));
    }
}

TEST_P(NonRegularEntry, InPlaceOfTheStateFileWhileRunningIsNeverBackedUp) {
    save_state(state_with_next_id(1), dir);
    save_state(state_with_next_id(2), dir);
    fs::remove(dir / "state.json");
    put("state.json");
    returns_without_blocking([&] { save_state(state_with_next_id(3), dir); }, pipes);
    EXPECT_EQ(read_whole_file(dir / "state.backup.json"), render_state(state_with_next_id(1)));
    if (is_folder()) {
        EXPECT_EQ(type_of(dir / "state.json"), S_IFDIR);
    } else {
        EXPECT_EQ(type_of(dir / "state.json"), S_IFREG);
        EXPECT_EQ(read_whole_file(dir / "state.json"), render_state(state_with_next_id(3)));
    }
}

TEST_P(NonRegularEntry, IsLeftAloneWhenStartUpNarrowsTheFiles) {
    for (const char* name : {"state.json", "state.backup.json", "state.defekt.json",
                             "state.json.tmp", "state.backup.json.tmp"}) {
        put(name);
    }
    returns_without_blocking([&] { narrow_state_files(dir); }, pipes);
    EXPECT_EQ(type_of(dir / "state.json"), entry_type(GetParam()));
}

TEST_P(NonRegularEntry, AsLockFileIsReplacedOrGivesNoLockButNeverBlocks) {
    put(kDataDirLockName);
    DataDirLock lock;
    returns_without_blocking([&] { lock = lock_data_dir(dir, 0ms); }, pipes);
    if (is_folder()) {
        // A folder cannot be replaced without deleting what it holds: the start goes on
        // without the guard, as it would on a read-only data directory.
        EXPECT_EQ(lock.state(), DataDirLock::State::Unavailable);
    } else {
        EXPECT_EQ(lock.state(), DataDirLock::State::Held);
        EXPECT_EQ(type_of(dir / kDataDirLockName), S_IFREG);
        EXPECT_EQ(mode_of(dir / kDataDirLockName), 0600u);
        EXPECT_EQ(lock_data_dir(dir, 0ms).state(), DataDirLock::State::Busy);
        // A link is replaced itself; what it led to stays as it was.
        if (GetParam() == Kind::LinkToFifo) {
            EXPECT_EQ(type_of(outside / (std::string(kDataDirLockName) + ".fifo")), S_IFIFO);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, NonRegularEntry,
                         testing::Values(Kind::Fifo, Kind::Folder, Kind::LinkToFifo, Kind::Socket),
                         [](const testing::TestParamInfo<Kind>& info) {
                             std::string name = kind_name(info.param);
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace tirvo
