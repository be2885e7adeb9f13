#include "protocol/loopback_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <system_error>
#include <utility>

namespace tirvo {

namespace {

constexpr int kListenBacklog = 128;

// One open connection, known from its start to its close.
struct ConnectionState {
    int fd = -1;
    bool served = false;                            // has sent a request before
    bool waiting = false;                           // waits for a request
    std::list<ConnectionState*>::iterator in_line;  // its place among the waiting, when waiting
};

}  // namespace

struct LoopbackHttpServer::Impl {
    LoopbackHttpLimits limits;
    LoopbackHttpHandlers handlers;
    MHD_Daemon* daemon = nullptr;
    // Waiting connections, the longest waiting first: those kept alive after an answer, and
    // those that have not sent a request yet. Only the polling thread touches them.
    std::list<ConnectionState*> idle;
    std::list<ConnectionState*> fresh;

    std::list<ConnectionState*>& line_of(const ConnectionState* c) {
        return c->served ? idle : fresh;
    }

    void start_waiting(ConnectionState* c) {
        if (c->waiting) return;
        c->waiting = true;
        std::list<ConnectionState*>& line = line_of(c);
        c->in_line = line.insert(line.end(), c);
    }

    void stop_waiting(ConnectionState* c) {
        if (!c->waiting) return;
        line_of(c).erase(c->in_line);
        c->waiting = false;
    }

    // Closes the longest-waiting connections until the cap holds. The socket is only shut
    // down: the library sees the end of the stream on its next turn and closes it as if the
    // client had gone, so the descriptor is never closed behind its back. This runs on the
    // polling thread, the only one that closes connections, so the descriptor is still the
    // connection's own.
    //
    // Kept-alive connections go first: closing one costs its client only a new connection,
    // while a connection that has just been opened may be a client whose request is on its
    // way. Were both in one line, every answered keep-alive would queue behind such a newcomer
    // and push it out before it could send.
    void drain_waiting() {
        while (idle.size() + fresh.size() > limits.waiting) {
            ConnectionState* oldest = idle.empty() ? fresh.front() : idle.front();
            stop_waiting(oldest);
            ::shutdown(oldest->fd, SHUT_RDWR);
        }
    }

    static void on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                              MHD_ConnectionNotificationCode code) {
        auto* self = static_cast<Impl*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            auto* state = new ConnectionState;
            const MHD_ConnectionInfo* info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            state->fd = info ? info->connect_fd : -1;
            *socket_context = state;
            if (state->fd < 0) return;
            self->start_waiting(state);
            self->drain_waiting();
            return;
        }
        auto* state = static_cast<ConnectionState*>(*socket_context);
        if (!state) return;
        self->stop_waiting(state);
        delete state;
        *socket_context = nullptr;
    }

    static ConnectionState* state_of(MHD_Connection* connection) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info ? static_cast<ConnectionState*>(info->socket_context) : nullptr;
    }

    // The handler is first called once the request line and headers are in: from then on the
    // connection serves a request and is no longer drained.
    static MHD_Result on_access(void* cls, MHD_Connection* connection, const char* url,
                                const char* method, const char* version, const char* upload_data,
                                size_t* upload_data_size, void** request_context) {
        auto* self = static_cast<Impl*>(cls);
        if (ConnectionState* state = state_of(connection)) {
            self->stop_waiting(state);
            state->served = true;
        }
        return self->handlers.access(self->handlers.access_cls, connection, url, method, version,
                                     upload_data, upload_data_size, request_context);
    }

    // After an answer a kept-alive connection waits for its next request; one that is closed
    // leaves the line again at once. The cap is kept here too: when every connection has been
    // answered and kept alive, no new connection may be accepted to trigger it.
    static void on_completed(void* cls, MHD_Connection* connection, void** request_context,
                             MHD_RequestTerminationCode code) {
        auto* self = static_cast<Impl*>(cls);
        if (self->handlers.completed) {
            self->handlers.completed(self->handlers.completed_cls, connection, request_context,
                                     code);
        }
        if (code != MHD_REQUEST_TERMINATED_COMPLETED_OK) return;
        if (ConnectionState* state = state_of(connection)) {
            self->start_waiting(state);
            self->drain_waiting();
        }
    }

    // Request targets are handed over as they came: the handlers compare paths byte for byte
    // and decode what they need themselves.
    static size_t keep_escapes(void*, MHD_Connection*, char* text) { return std::strlen(text); }
};

LoopbackHttpServer::LoopbackHttpServer(std::unique_ptr<Impl> impl, uint16_t port)
    : impl_(std::move(impl)), port_(port) {}

LoopbackHttpServer::~LoopbackHttpServer() {
    stop();
}

void LoopbackHttpServer::stop() {
    if (!impl_ || !impl_->daemon) return;
    MHD_stop_daemon(impl_->daemon);
    impl_->daemon = nullptr;
}

bool request_declares_body(MHD_Connection* connection) {
    if (MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                    MHD_HTTP_HEADER_TRANSFER_ENCODING)) {
        return true;
    }
    const char* length =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (!length) return false;
    for (const char* c = length; *c; ++c) {
        if (*c != '0') return true;
    }
    return false;
}

std::string system_error_text(int code) {
    return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

Result<std::unique_ptr<LoopbackHttpServer>> start_loopback_http(uint16_t port,
                                                                LoopbackHttpLimits limits,
                                                                LoopbackHttpHandlers handlers) {
    // The listening socket is made here rather than by the library, so that a failure is
    // reported with the system's own reason, and so that it gets SO_REUSEADDR only: with
    // SO_REUSEPORT a second server could bind the same port and take part of the connections.
    const auto port_error = [port](int code) {
        return make_error("Port " + std::to_string(port) + ": " + system_error_text(code));
    };
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return port_error(errno);
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, kListenBacklog) != 0) {
        const int code = errno;
        ::close(fd);
        return port_error(code);
    }
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const int code = errno;
        ::close(fd);
        return port_error(code);
    }
    const uint16_t bound = ntohs(addr.sin_port);

    auto impl = std::make_unique<LoopbackHttpServer::Impl>();
    impl->limits = limits;
    impl->handlers = handlers;
    using Impl = LoopbackHttpServer::Impl;

    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL;
    if (handlers.suspend_resume) flags |= MHD_ALLOW_SUSPEND_RESUME;
    // The library's own defaults are spelled out, so that the bounds are visible here.
    impl->daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Impl::on_access, impl.get(), MHD_OPTION_LISTEN_SOCKET, fd,
        MHD_OPTION_CONNECTION_LIMIT, limits.connections, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        limits.memory_per_connection, MHD_OPTION_CONNECTION_TIMEOUT, limits.idle_timeout_s,
        MHD_OPTION_NOTIFY_CONNECTION, &Impl::on_connection, impl.get(), MHD_OPTION_NOTIFY_COMPLETED,
        &Impl::on_completed, impl.get(), MHD_OPTION_UNESCAPE_CALLBACK, &Impl::keep_escapes, nullptr,
        MHD_OPTION_END);
    if (!impl->daemon) {
        ::close(fd);
        return make_error(std::string("Der HTTP-Server auf 127.0.0.1 konnte nicht starten."));
    }
    return std::unique_ptr<LoopbackHttpServer>(new LoopbackHttpServer(std::move(impl), bound));
}

}  // namespace tirvo
