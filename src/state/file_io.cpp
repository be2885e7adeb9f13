/*
 * Wraps POSIX reads, writes and folder flushes in loops and checks that turn a failed call into an
 * empty or false result. The caller keeps ownership of the descriptors it passes in.
 */
#include "state/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tirvo::state_io {

std::optional<std::string> read_whole_fd(int fd) {
    std::string bytes;
    struct stat st {};
    // One read usually does: size the buffer from the file's length plus one byte to see the end.
    size_t chunk = 65536;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) chunk = static_cast<size_t>(st.st_size) + 1;
    size_t used = 0;
    for (;;) {
        // Grows only when full: a 10-byte file gets 11 bytes, the first read can take 10, and the
        // next finds the end in the spare byte.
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
        // A result of zero counts as failure too, since retrying without progress could loop
        // forever.
        if (n <= 0) return false;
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

}  // namespace tirvo::state_io
