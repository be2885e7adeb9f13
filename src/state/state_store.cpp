// Saving and loading state.json with its companion files in the data directory.

#include "state/file_io.h"
#include "state/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
// parsing the file it wrote itself a moment ago. Saves come from the event-loop thread; the
// lock only keeps the map sound should that ever change.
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

// Everything save_state writes can be read back, except a non-finite settings number, which
// the file can only hold as null.
bool renders_readable(const AppState& s) {
    const Settings& t = s.settings;
    return std::isfinite(t.ui_volume) && std::isfinite(t.keyboard_volume) &&
           std::isfinite(t.music_volume) && std::isfinite(t.wallpaper_dim);
}

// Closes a descriptor when it goes out of scope.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// Writes bytes to a new or truncated file and flushes them to the disk. The descriptor stays
// open for the caller (-1 on failure, with nothing left open).
int write_durable(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    if (!state_io::write_all(fd, bytes) || ::fsync(fd) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Copies the current state.json over state.backup.json, but only when it is readable: a bad
// file must never replace a good backup. The copy goes through its own temporary file, so a
// failed copy leaves the older backup whole.
void back_up_current(const std::filesystem::path& dir) {
    int fd = ::open((dir / kStateName).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    std::optional<std::string> bytes = state_io::read_whole_fd(fd);
    ::close(fd);
    if (!bytes) return;
    bool readable = known_readable().contains(dir, FileIdentity::of(st)) ||
                    read_state_text(*bytes).has_value();
    if (!readable) return;

    std::filesystem::path temp = dir / kBackupTempName;
    int out = write_durable(temp, *bytes);
    if (out < 0) {
        ::unlink(temp.c_str());
        return;
    }
    ::close(out);
    if (std::rename(temp.c_str(), (dir / kBackupName).c_str()) != 0) ::unlink(temp.c_str());
}

std::optional<AppState> read_and_remember(const std::filesystem::path& dir) {
    std::filesystem::path path = dir / kStateName;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    bool have_stat = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    std::optional<std::string> bytes = state_io::read_whole_fd(fd);
    ::close(fd);
    if (!bytes) return std::nullopt;
    std::optional<AppState> state = read_state_text(*bytes);
    if (state && have_stat) known_readable().remember(dir, FileIdentity::of(st));
    return state;
}

}  // namespace

void save_state(const AppState& state, const std::filesystem::path& data_dir) {
    try {
        std::string text = render_state(state);
        std::filesystem::path temp = data_dir / kTempName;
        int fd = write_durable(temp, text);
        if (fd < 0) return;
        // Kept open until after the rename to learn the identity state.json then has.
        FdCloser closer{fd};

        back_up_current(data_dir);

        if (std::rename(temp.c_str(), (data_dir / kStateName).c_str()) == 0) {
            // The rename itself reaches the disk only with the folder's entries.
            state_io::fsync_dir(data_dir);
            // Taken after the rename, which changes the file's change time.
            struct stat st {};
            if (renders_readable(state) && ::fstat(fd, &st) == 0) {
                known_readable().remember(data_dir, FileIdentity::of(st));
            } else {
                known_readable().forget(data_dir);
            }
        }
    } catch (...) {
        // Saving never reports; the previous files stay in place.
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
