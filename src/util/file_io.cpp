#include "util/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tirvo::file_io {

std::string os_error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

std::optional<std::string> read_whole_fd(int fd) {
    std::string bytes;
    struct stat st {};
    // One read usually does: size the buffer from the file's length plus one byte to see the end.
    size_t chunk = 65536;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) chunk = static_cast<size_t>(st.st_size) + 1;
    size_t used = 0;
    for (;;) {
        if (bytes.size() == used) bytes.resize(used + chunk);
        ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        used += static_cast<size_t>(n);
        chunk = 65536;
    }
    bytes.resize(used);
    return bytes;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            // No progress and no error: the device has no room, and errno must say so rather
            // than keep whatever an earlier call left in it.
            errno = ENOSPC;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool fsync_dir(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

int open_regular_for_read(const std::filesystem::path& path, bool follow_links) {
    // O_NONBLOCK keeps the open of a named pipe from waiting for a writer; O_NOCTTY keeps a
    // terminal device from becoming the process's controlling terminal.
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (!follow_links) flags |= O_NOFOLLOW;
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    // Reads of a regular file do not depend on the flag; it goes so that nothing later can
    // mistake the descriptor for a non-blocking stream.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

void narrow_to_owner(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) return;
    // Only the group's and others' bits go; a set-group-id or sticky bit stays, since it grants
    // nobody access and taking it off could change how the folder works.
    const mode_t mode = st.st_mode & 07777;
    if ((mode & 077) != 0) ::fchmod(fd, mode & ~mode_t{077});
}

void narrow_file_to_owner(const std::filesystem::path& path) {
    const int fd = open_regular_for_read(path, /*follow_links=*/false);
    if (fd < 0) return;
    narrow_to_owner(fd);
    ::close(fd);
}

int create_fresh(const std::filesystem::path& path) {
    // unlink removes a link itself, never its target, and refuses a folder. O_EXCL with
    // O_NOFOLLOW then only ever creates a new regular file: should another entry appear under
    // the name meanwhile, the open fails instead of writing into it.
    ::unlink(path.c_str());
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool make_private_dir(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno == ENOENT) {
        std::error_code ec;
        if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
        ::mkdir(dir.c_str(), 0700);
    }
    std::error_code ec;
    return std::filesystem::is_directory(dir, ec);
}

bool replace_file_durably(const std::filesystem::path& dir, const std::string& name,
                          std::string_view bytes) {
    const std::filesystem::path temp = dir / (name + ".tmp");
    const int fd = create_fresh(temp);
    if (fd < 0) return false;
    const bool written = write_all(fd, bytes) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || std::rename(temp.c_str(), (dir / name).c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    // The rename itself reaches the disk only with the folder's entries.
    fsync_dir(dir);
    return true;
}

}  // namespace tirvo::file_io
