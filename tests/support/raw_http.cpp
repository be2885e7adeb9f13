/*
 * Speaks HTTP by hand over blocking loopback sockets, and holds many such connections open from a
 * forked child. An exchange connects, sends the bytes as given, collects the reply until the
 * server ends the stream or a deadline passes, and only then parses the whole text. The reading
 * loops poll before each recv against one fixed deadline, so a peer that dribbles bytes cannot
 * stretch the wait. The child reports over a pipe how many connections it made, then keeps them
 * until the parent kills it.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <thread>
#include <vector>

namespace tirvo::test {

namespace {

using Clock = std::chrono::steady_clock;

// Stops at 0 once the deadline has passed, because poll takes a negative timeout as no limit at
// all.
int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

int connect_to(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A server whose queue is full would leave a blocking connect hanging.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // The 5 s send limit stays on the returned socket, so a later send that can make no progress
    // for that long fails too.
    return fd;
}

bool send_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // One send may take only part of the bytes. MSG_NOSIGNAL makes a closed peer show up as
        // EPIPE in errno instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string read_until(int fd, const std::string& bytes, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string out;
    char buf[65536];
    // Searches everything received so far, so a match split between two reads is still found.
    // Empty `bytes` means no match is looked for.
    while (bytes.empty() || out.find(bytes) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, remaining_ms(deadline)) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string read_to_end(int fd, std::chrono::milliseconds limit) {
    return read_until(fd, "", limit);
}

bool ends_within(int fd, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
}

RawResponse parse_response(const std::string& raw) {
    RawResponse r;
    const size_t head_end = raw.find("\r\n\r\n");
    // In "HTTP/1.1 200" the code starts at offset 9 and the line is 12 characters long; a shorter
    // or unfinished head leaves status 0.
    if (head_end == std::string::npos || head_end < 12) return r;
    const std::string head = raw.substr(0, head_end);
    r.status = std::stoi(head.substr(9, 3));
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos < head.size()) {
        const size_t next = head.find("\r\n", pos + 2);
        const std::string line =
            head.substr(pos + 2, next == std::string::npos ? next : next - pos - 2);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.headers.emplace(lower(line.substr(0, colon)), value);
        }
        pos = next;
    }
    std::string rest = raw.substr(head_end + 4);
    if (lower(r.header("transfer-encoding")) == "chunked") {
        size_t at = 0;
        for (;;) {
            const size_t eol = rest.find("\r\n", at);
            if (eol == std::string::npos) return r;
            const size_t size = std::stoul(rest.substr(at, eol - at), nullptr, 16);
            if (size == 0) break;
            r.body += rest.substr(eol + 2, size);
            // Skips the data and its line end: in "5\r\nhello\r\n0\r\n" eol is 1, the data starts
            // at 3 and the next size line at 10. When the data was cut short, `at` lands past the
            // end, the next find fails and complete stays false.
            at = eol + 2 + size + 2;
        }
        r.complete = true;
    } else {
        // A missing Content-Length counts as 0: the body stays empty and the response is complete.
        const size_t length =
            std::stoul(r.header("content-length").empty() ? "0" : r.header("content-length"));
        r.body = rest.substr(0, length);
        r.complete = rest.size() >= length;
    }
    return r;
}

RawResponse exchange(uint16_t port, const std::string& request, std::chrono::milliseconds limit) {
    const int fd = connect_to(port);
    if (fd < 0) return {};
    // The result is ignored because a server may answer and close before it has taken the whole
    // request; that answer is still read.
    send_all(fd, request);
    RawResponse r = parse_response(read_to_end(fd, limit));
    ::close(fd);
    return r;
}

size_t open_descriptor_count() {
    size_t count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count - 1;  // the directory's own descriptor
}

HostileClients::HostileClients(uint16_t port, int connections, std::string opening,
                               std::string trickle, std::chrono::milliseconds interval) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    if (pid_ == 0) {
        // The child keeps only its report pipe: a copy of the server's sockets would keep
        // them open after the server closes them.
        const int report = fds[1];
        for (int fd = 3; fd < 4096; ++fd) {
            if (fd != report) ::close(fd);
        }
        std::vector<int> clients;
        for (int i = 0; i < connections; ++i) {
            const int fd = connect_to(port);
            if (fd < 0) continue;
            if (!opening.empty()) send_all(fd, opening);
            clients.push_back(fd);
        }
        const int made = static_cast<int>(clients.size());
        (void)!::write(report, &made, sizeof made);
        for (;;) {
            std::this_thread::sleep_for(interval);
            if (trickle.empty()) continue;
            for (const int fd : clients) send_all(fd, trickle);
        }
    }
    ::close(fds[1]);
    // With the parent's write end closed, a child that dies before reporting ends the pipe, so
    // wait_connected gives -1 at once instead of waiting out its limit.
    report_ = fds[0];
}

HostileClients::~HostileClients() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
}

// The child reports only once, so a second call after a successful one finds nothing to read.
int HostileClients::wait_connected(std::chrono::milliseconds limit) {
    if (report_ < 0) return -1;
    pollfd p{report_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return -1;
    int made = -1;
    if (::read(report_, &made, sizeof made) != sizeof made) return -1;
    return made;
}

bool HostileClients::running() const {
    // With WNOHANG, waitpid gives 0 only while the child exists and has not ended.
    return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0;
}

}  // namespace tirvo::test
