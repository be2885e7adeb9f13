#include "state/data_dir.h"

#include "util/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <utility>

namespace tirvo {

namespace {

constexpr auto kLockRetry = std::chrono::milliseconds(100);

// The directory without trailing slashes: "/x/data/" has the parent "/x" and is made by mkdir
// like "/x/data", not by the parent step with the usual permissions.
std::filesystem::path without_trailing_slash(const std::filesystem::path& dir) {
    std::string text = dir.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return std::filesystem::path(text);
}

// Opens the lock file, or creates it; -1 when neither works. Only a regular file of that name
// is used: opening a named pipe would block without O_NONBLOCK, and a link could lead outside
// the data directory.
int open_lock_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(),
                    O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            file_io::narrow_to_owner(fd);
            return fd;
        }
        ::close(fd);
    } else if (errno != ELOOP && errno != ENXIO) {
        return -1;
    }
    // A link (ELOOP), a socket (ENXIO) or another kind of entry. No running instance ever locks
    // such an entry, so it can go without breaking anybody's lock.
    return file_io::create_fresh(path);
}

}  // namespace

void prepare_data_dir(const std::filesystem::path& dir, ExistingDataDir existing) {
    const std::filesystem::path target = without_trailing_slash(dir);
    std::error_code ec;
    if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
    if (::mkdir(target.c_str(), 0700) != 0 && errno == EEXIST &&
        existing == ExistingDataDir::Keep) {
        return;
    }
    // An existing directory, perhaps made by an older version with the usual permissions, is
    // narrowed through its own descriptor, so a link in its place is never followed.
    const int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    file_io::narrow_to_owner(fd);
    ::close(fd);
}

DataDirLock::~DataDirLock() {
    // Closing the only descriptor of the open file releases the lock.
    if (fd_ >= 0) ::close(fd_);
}

DataDirLock::DataDirLock(DataDirLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), state_(other.state_) {}

DataDirLock& DataDirLock::operator=(DataDirLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        state_ = other.state_;
    }
    return *this;
}

DataDirLock lock_data_dir(const std::filesystem::path& dir, std::chrono::milliseconds wait) {
    const int fd = open_lock_file(without_trailing_slash(dir) / kDataDirLockName);
    if (fd < 0) return DataDirLock(-1, DataDirLock::State::Unavailable);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return DataDirLock(fd, DataDirLock::State::Held);
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            ::close(fd);
            return DataDirLock(-1, DataDirLock::State::Unavailable);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            ::close(fd);
            return DataDirLock(-1, DataDirLock::State::Busy);
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(kLockRetry, deadline - now));
    }
}

}  // namespace tirvo
