// Saving and loading state.json with its companion files in the data directory.

#include "state/state_file.h"
#include "util/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>

namespace tirvo {

namespace {

constexpr const char* kStateName = "state.json";
constexpr const char* kTempName = "state.json.tmp";
constexpr const char* kBackupName = "state.backup.json";
constexpr const char* kBackupTempName = "state.backup.json.tmp";
constexpr const char* kDefektName = "state.defekt.json";

// Which file a stat describes, precisely enough to tell that a state.json is still the one
// this process wrote or read: any write, truncation, rename over it or metadata change alters
// the inode, the size, or the modification or change time.
struct FileIdentity {
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime;
    timespec ctime;

    static FileIdentity of(const struct stat& st) {
        return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    }
    bool operator==(const FileIdentity& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
               ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

// The state.json of each data directory that is known to be readable, so that a save can skip
// parsing the file it wrote itself a moment ago. The shell's saves come from its writer thread
// and its loads from the loop; the lock keeps the map sound between them.
class KnownReadable {
  public:
    bool contains(const std::filesystem::path& dir, const FileIdentity& id) {
        std::lock_guard lock(mutex_);
        auto it = files_.find(dir.lexically_normal().string());
        return it != files_.end() && it->second == id;
    }
    void remember(const std::filesystem::path& dir, const FileIdentity& id) {
        std::lock_guard lock(mutex_);
        files_.insert_or_assign(dir.lexically_normal().string(), id);
    }
    void forget(const std::filesystem::path& dir) {
        std::lock_guard lock(mutex_);
        files_.erase(dir.lexically_normal().string());
    }

  private:
    std::mutex mutex_;
    std::map<std::string, FileIdentity> files_;
};

KnownReadable& known_readable() {
    static KnownReadable known;
    return known;
}

// Closes a descriptor when it goes out of scope.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// Everything save_state writes can be read back, except a non-finite settings number, which
// the file can only hold as null.
bool renders_readable(const AppState& s) {
    const Settings& t = s.settings;
    return std::isfinite(t.ui_volume) && std::isfinite(t.keyboard_volume) &&
           std::isfinite(t.music_volume) && std::isfinite(t.wallpaper_dim);
}

// Writes bytes to a new file, readable by its owner only, and flushes them to the disk. Whatever
// entry had the name before is removed first (a leftover of an earlier save, or a named pipe
// that would block the open). The descriptor stays open for the caller (-1 on failure, with
// nothing left open).
int write_durable(const std::filesystem::path& path, std::string_view bytes) {
    int fd = file_io::create_fresh(path);
    if (fd < 0) return -1;
    if (!file_io::write_all(fd, bytes) || ::fsync(fd) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Keeps the current state.json as state.backup.json, but only when it is readable: a bad file
// must never replace a good backup. The backup is made under its own temporary name and renamed
// into place, so a failure leaves the older backup whole.
//
// The backup is a second name for the current file rather than a copy of its bytes: save_state
// never writes into state.json but replaces it by rename, so once the rename below is done the
// old file is reachable only as the backup, with exactly the content a copy would have. That
// spares reading and writing the whole text on every save. Where the file system has no hard
// links the bytes are copied instead.
void back_up_current(const std::filesystem::path& dir) {
    const std::filesystem::path current = dir / kStateName;
    // Only a regular file can be a readable state; anything else is never backed up.
    int fd = file_io::open_regular_for_read(current, /*follow_links=*/true);
    if (fd < 0) return;
    FdCloser closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;

    std::optional<std::string> bytes;
    if (!known_readable().contains(dir, FileIdentity::of(st))) {
        bytes = file_io::read_whole_fd(fd);
        if (!bytes || !read_state_text(*bytes)) return;
    }
    // A file written by someone else may not be on the disk yet.
    ::fsync(fd);

    const std::filesystem::path temp = dir / kBackupTempName;
    const std::filesystem::path backup = dir / kBackupName;
    ::unlink(temp.c_str());  // a leftover of an interrupted save
    if (::link(current.c_str(), temp.c_str()) == 0) {
        // The name may have moved on to another file since it was opened; only the file that
        // was checked may become the backup.
        struct stat linked {};
        if (::lstat(temp.c_str(), &linked) == 0 && linked.st_dev == st.st_dev &&
            linked.st_ino == st.st_ino) {
            // The backup shares the file's permissions. The match shows that state.json is
            // that file itself, not a link to one elsewhere, so narrowing it touches nothing
            // outside the data directory.
            file_io::narrow_to_owner(fd);
            if (std::rename(temp.c_str(), backup.c_str()) != 0) ::unlink(temp.c_str());
            return;
        }
        ::unlink(temp.c_str());
    }

    if (!bytes) {
        if (::lseek(fd, 0, SEEK_SET) != 0) return;
        bytes = file_io::read_whole_fd(fd);
        if (!bytes) return;
    }
    int out = write_durable(temp, *bytes);
    if (out < 0) {
        ::unlink(temp.c_str());
        return;
    }
    ::close(out);
    if (std::rename(temp.c_str(), backup.c_str()) != 0) ::unlink(temp.c_str());
}

std::optional<AppState> read_and_remember(const std::filesystem::path& dir) {
    std::filesystem::path path = dir / kStateName;
    int fd = file_io::open_regular_for_read(path, /*follow_links=*/true);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    bool have_stat = ::fstat(fd, &st) == 0;
    std::optional<std::string> bytes = file_io::read_whole_fd(fd);
    ::close(fd);
    if (!bytes) return std::nullopt;
    std::optional<AppState> state = read_state_text(*bytes);
    if (state && have_stat) known_readable().remember(dir, FileIdentity::of(st));
    return state;
}

}  // namespace

Result<void> write_state(const AppState& state, const std::filesystem::path& data_dir) {
    return write_state(state, state.bookmarks, data_dir);
}

Result<void> write_state(const AppState& state, const std::vector<Bookmark>& bookmarks,
                         const std::filesystem::path& data_dir) {
    try {
        // Saves follow nearly every change; reusing the buffer spares growing a fresh one
        // (and faulting its pages in) each time. It holds one state text between saves.
        thread_local std::string text;
        render_state_into(state, bookmarks, text);
        std::filesystem::path temp = data_dir / kTempName;
        errno = 0;
        int fd = write_durable(temp, text);
        if (fd < 0) {
            const int e = errno ? errno : EIO;
            // What was written of the text would only keep the disk full.
            ::unlink(temp.c_str());
            return make_error(file_io::os_error_text(e));
        }
        // Kept open until after the rename to learn the identity state.json then has.
        FdCloser closer{fd};

        back_up_current(data_dir);

        if (std::rename(temp.c_str(), (data_dir / kStateName).c_str()) != 0) {
            const int e = errno;
            ::unlink(temp.c_str());
            return make_error(file_io::os_error_text(e));
        }
        // The rename itself reaches the disk only with the folder's entries.
        file_io::fsync_dir(data_dir);
        // Taken after the rename, which changes the file's change time.
        struct stat st {};
        if (renders_readable(state) && ::fstat(fd, &st) == 0) {
            known_readable().remember(data_dir, FileIdentity::of(st));
        } else {
            known_readable().forget(data_dir);
        }
        return {};
    } catch (const std::exception& e) {
        // The previous files stay in place.
        return make_error(e.what());
    }
}

void save_state(const AppState& state, const std::filesystem::path& data_dir) {
    (void)write_state(state, data_dir);
}

void narrow_state_files(const std::filesystem::path& data_dir) {
    for (const char* name : {kStateName, kTempName, kBackupName, kBackupTempName, kDefektName}) {
        file_io::narrow_file_to_owner(data_dir / name);
    }
}

AppState load_state(const std::filesystem::path& data_dir) {
    std::optional<AppState> state;
    try {
        state = read_and_remember(data_dir);
        if (!state) {
            std::filesystem::path current = data_dir / kStateName;
            struct stat st {};
            if (::lstat(current.c_str(), &st) == 0) {
                // Set the damaged file aside where the user can still find it.
                std::rename(current.c_str(), (data_dir / kDefektName).c_str());
            }
            state = read_state_file(data_dir / kBackupName);
        }
    } catch (...) {
        state.reset();
    }
    if (!state) state = default_app_state();
    if (state->workspaces.empty()) state->workspaces = default_app_state().workspaces;
    if (state->active_workspace >= state->workspaces.size()) state->active_workspace = 0;
    return std::move(*state);
}

}  // namespace tirvo
