#include "util/folder_swap.h"

#include "util/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

namespace tirvo::folders {

namespace fs = std::filesystem;
using file_io::os_error_text;

namespace {

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// The folder a path names its entry in: "." for a bare name.
fs::path parent_of(const fs::path& path) {
    fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

bool exists_no_follow(const fs::path& path, struct stat* out = nullptr) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (out) *out = st;
    return true;
}

// One walk over the tree: with start_only, the writeback of every file is started and nothing is
// waited for; otherwise every file and folder is flushed and waited for. Starting all first lets
// the disk write the whole tree at once instead of one file after the other.
Result<void> sync_at(int dirfd, bool start_only) {
    const int listing = ::dup(dirfd);
    if (listing < 0) return make_error(os_error_text(errno));
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        const int e = errno;
        ::close(listing);
        return make_error(os_error_text(e));
    }
    Result<void> result;
    while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        struct stat st {};
        if (::fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            Fd sub(::openat(dirfd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.fd < 0) {
                result = make_error(os_error_text(errno));
                break;
            }
            result = sync_at(sub.fd, start_only);
            if (!result) break;
        } else if (S_ISREG(st.st_mode)) {
            Fd file(::openat(dirfd, entry->d_name,
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            if (file.fd < 0) {
                result = make_error(os_error_text(errno));
                break;
            }
            if (start_only) {
                ::sync_file_range(file.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
            } else if (::fsync(file.fd) != 0) {
                result = make_error(os_error_text(errno));
                break;
            }
        }
    }
    ::closedir(dir);
    if (result && !start_only && ::fsync(dirfd) != 0) result = make_error(os_error_text(errno));
    return result;
}

// The marker's record: the target's name, and the device and inode of the staging folder that
// was complete when the marker was written. A folder keeps its inode through a rename, so the
// record tells the finished new copy apart from the old one that an exchange left under the
// staging name.
struct Record {
    std::string name;
    dev_t dev = 0;
    ino_t ino = 0;
};

std::string record_text(std::string_view name, const struct stat& st) {
    return std::string(name) + "\n" + std::to_string(static_cast<unsigned long long>(st.st_dev)) +
           " " + std::to_string(static_cast<unsigned long long>(st.st_ino)) + "\n";
}

std::optional<Record> read_record(const fs::path& marker) {
    const int fd = file_io::open_regular_for_read(marker, /*follow_links=*/false);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> text = file_io::read_whole_fd(fd);
    ::close(fd);
    if (!text || text->size() > 4096) return std::nullopt;
    const size_t line = text->find('\n');
    if (line == std::string::npos) return std::nullopt;
    Record record;
    record.name = text->substr(0, line);
    if (!is_plain_name(record.name)) return std::nullopt;
    unsigned long long dev = 0, ino = 0;
    char end = 0;
    if (std::sscanf(text->c_str() + line + 1, "%llu %llu%c", &dev, &ino, &end) != 3 || end != '\n')
        return std::nullopt;
    record.dev = static_cast<dev_t>(dev);
    record.ino = static_cast<ino_t>(ino);
    return record;
}

bool is_recorded(const fs::path& path, const Record& record) {
    struct stat st {};
    return exists_no_follow(path, &st) && S_ISDIR(st.st_mode) && st.st_dev == record.dev &&
           st.st_ino == record.ino;
}

void remove_marker(const StagingPlace& place) {
    ::unlink(place.marker.c_str());
    ::unlink((place.marker.string() + ".tmp").c_str());
    file_io::fsync_dir(parent_of(place.marker));
}

// Puts the staging folder at target: one rename when there is no target, an exchange when there
// is one (the old copy then sits under the staging name), else the old copy is moved aside.
Result<void> put_in(const StagingPlace& place, const fs::path& target, std::string_view name) {
    std::error_code ec;
    file_io::make_private_dir(parent_of(target));
    if (!exists_no_follow(target)) {
        if (std::rename(place.staging.c_str(), target.c_str()) != 0)
            return make_error(os_error_text(errno));
    } else if (::renameat2(AT_FDCWD, place.staging.c_str(), AT_FDCWD, target.c_str(),
                           RENAME_EXCHANGE) != 0) {
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return make_error(os_error_text(errno));
        // A file system without the exchange: two renames, the old copy kept aside between them.
        file_io::make_private_dir(place.aside);
        const fs::path aside = place.aside / std::string(name);
        remove_tree(aside);
        if (std::rename(target.c_str(), aside.c_str()) != 0) return make_error(os_error_text(errno));
        file_io::fsync_dir(place.aside);
        if (std::rename(place.staging.c_str(), target.c_str()) != 0) {
            const int e = errno;
            // Should the old copy not go back either, it stays aside for the repair at the
            // next start.
            if (std::rename(aside.c_str(), target.c_str()) == 0) remove_tree(place.aside);
            return make_error(os_error_text(e));
        }
        file_io::fsync_dir(parent_of(target));
        remove_tree(place.aside);
    }
    file_io::fsync_dir(parent_of(target));
    file_io::fsync_dir(parent_of(place.staging));
    return {};
}

}  // namespace

void remove_tree_at(int dirfd, const char* name) {
    if (::unlinkat(dirfd, name, 0) == 0) return;
    const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        remove_tree_at(::dirfd(dir), entry->d_name);
    }
    ::closedir(dir);
    ::unlinkat(dirfd, name, AT_REMOVEDIR);
}

bool is_plain_name(std::string_view name) {
    if (name.empty()) return false;
    if (name.find_first_not_of('.') == std::string_view::npos) return false;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
    }
    return true;
}

void remove_tree(const fs::path& path) {
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return;
    const int fd = ::open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    remove_tree_at(fd, name.c_str());
    ::close(fd);
}

fs::path removal_trash(const fs::path& data_dir) { return data_dir / "tmp-removed"; }

bool remove_through_trash(const fs::path& root, std::string_view name, const fs::path& trash) {
    if (!is_plain_name(name)) return false;
    const std::string entry(name);
    Fd from(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (from.fd < 0) return false;
    struct stat st {};
    if (::fstatat(from.fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (file_io::make_private_dir(trash)) {
        Fd to(::open(trash.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // Two removals of the same name may overlap (a reinstall removed again at once), and a
        // killed run may have left its entries: each rename takes a name nobody holds.
        static std::atomic<uint64_t> counter{0};
        for (int attempt = 0; to.fd >= 0 && attempt < 100; ++attempt) {
            const std::string unique = entry + "." + std::to_string(::getpid()) + "." +
                                       std::to_string(counter.fetch_add(1));
            if (::renameat2(from.fd, entry.c_str(), to.fd, unique.c_str(), RENAME_NOREPLACE) == 0) {
                // The entry's absence reaches the disk before the long removal starts.
                ::fsync(from.fd);
                remove_tree_at(to.fd, unique.c_str());
                return true;
            }
            if (errno != EEXIST) break;
        }
    }
    remove_tree_at(from.fd, entry.c_str());
    return ::fstatat(from.fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
}

Result<void> sync_tree(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0) return make_error(os_error_text(errno));
    if (auto started = sync_at(fd.fd, /*start_only=*/true); !started) return started;
    if (auto synced = sync_at(fd.fd, /*start_only=*/false); !synced) return synced;
    if (!file_io::fsync_dir(parent_of(path))) return make_error(os_error_text(errno));
    return {};
}

Result<void> swap_in_staged(const StagingPlace& place, const fs::path& root,
                            std::string_view name) {
    auto fail = [&](Result<void> error) {
        remove_tree(place.staging);
        remove_marker(place);
        return error;
    };
    if (!is_plain_name(name)) return fail(make_error("Ungültiger Ordnername"));
    if (auto synced = sync_tree(place.staging); !synced) return fail(synced);
    struct stat st {};
    if (!exists_no_follow(place.staging, &st) || !S_ISDIR(st.st_mode))
        return fail(make_error(os_error_text(ENOENT)));
    if (!file_io::replace_file_durably(parent_of(place.marker), place.marker.filename().string(),
                                       record_text(name, st))) {
        return fail(make_error(os_error_text(errno ? errno : EIO)));
    }
    if (auto placed = put_in(place, root / std::string(name), name); !placed) return fail(placed);
    // From here the new copy is in place; the marker goes before the old copy, which an exchange
    // left under the staging name.
    remove_marker(place);
    remove_tree(place.staging);
    return {};
}

void repair_staged_swap(const StagingPlace& place, const fs::path& root) {
    // After a clean end none of the swap's own entries is there: nothing to repair, and no flush
    // of the folder either, which would wait for the disk on every start before the window is
    // shown.
    if (!exists_no_follow(place.marker) && !exists_no_follow(place.marker.string() + ".tmp") &&
        !exists_no_follow(place.staging) && !exists_no_follow(place.aside)) {
        return;
    }
    const std::optional<Record> record = read_record(place.marker);
    bool staged_ready = record && is_recorded(place.staging, *record);

    // Old copies moved aside by the two-rename form: each comes back unless its target is there
    // again; a finished new copy of the same name takes its place instead.
    std::error_code ec;
    fs::directory_iterator it(place.aside, ec);
    bool aside_left = false;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const fs::path target = root / name;
        // A name that no swap gives (it could name no target) is nothing to put back.
        if (!is_plain_name(name)) continue;
        if (!exists_no_follow(target)) {
            file_io::make_private_dir(root);
            if (staged_ready && record->name == name &&
                std::rename(place.staging.c_str(), target.c_str()) == 0) {
                staged_ready = false;
            } else if (std::rename(it->path().c_str(), target.c_str()) != 0) {
                aside_left = true;  // never delete the only copy
                continue;
            }
            file_io::fsync_dir(root);
        }
    }
    if (staged_ready) (void)put_in(place, root / record->name, record->name);
    remove_marker(place);
    remove_tree(place.staging);
    if (!aside_left) remove_tree(place.aside);
    file_io::fsync_dir(parent_of(place.staging));
}

}  // namespace tirvo::folders
