#pragma once

// The embedded HTTP/1.1 server that the agent server and the media bridge share: GNU
// libmicrohttpd on 127.0.0.1, bounded so that no local program can lock out the honest clients
// or exhaust the process.
//
// - One internal polling thread (epoll) runs every connection. A connection that trickles its
//   headers, sends nothing or keeps an idle keep-alive costs a descriptor and a few kilobytes,
//   never a thread, so no number of slow clients can stall the others.
// - The library holds at most `connections` connections; past that, new ones wait in the
//   kernel's queue and cost the process nothing.
// - Connections that wait for a request (opened and not yet sent one, or kept alive after an
//   answer) are capped at `waiting`: a new connection beyond the cap closes the oldest waiting
//   one. Slow-header and idle clients therefore cannot fill the server: an honest client, whose
//   request follows its connection at once, always finds room. This is the way busy servers
//   drain reusable connections when they run short.
// - Each connection's request line and headers must fit `memory_per_connection` bytes; a
//   request with more is refused with 431 and its memory is given back with the connection.
// - A connection that moves no byte for `idle_timeout_s` seconds is closed (a body that never
//   comes, an answer that is never read). A connection whose request is set aside for a
//   handler thread (suspended) is not timed out meanwhile.
//
// A per-address connection limit would add nothing here: every client of a loopback-only
// server shares the address 127.0.0.1.
//
// Every callback of the library, and so every access handler, runs on the one polling thread.

#include "util/result.h"

#include <microhttpd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tirvo {

struct LoopbackHttpLimits {
    unsigned connections = 64;
    unsigned waiting = 32;
    unsigned idle_timeout_s = 10;
    size_t memory_per_connection = 32 * 1024;
};

// What a server answers with: an access handler and, for handlers that keep state per
// request, the call that ends each request (called once for every request the handler saw,
// also when the connection broke off).
struct LoopbackHttpHandlers {
    MHD_AccessHandlerCallback access = nullptr;
    void* access_cls = nullptr;
    MHD_RequestCompletedCallback completed = nullptr;
    void* completed_cls = nullptr;
    // Whether the handler may suspend a connection and resume it from another thread.
    bool suspend_resume = false;
};

class LoopbackHttpServer {
  public:
    ~LoopbackHttpServer();  // stops the server
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    // The bound port (the system's choice when 0 was asked for).
    uint16_t port() const { return port_; }

    // Closes the listening socket and every connection and waits for the polling thread. No
    // connection may be suspended any more. Safe to call twice.
    void stop();

    struct Impl;

  private:
    LoopbackHttpServer(std::unique_ptr<Impl> impl, uint16_t port);
    std::unique_ptr<Impl> impl_;
    uint16_t port_ = 0;

    friend Result<std::unique_ptr<LoopbackHttpServer>> start_loopback_http(uint16_t,
                                                                           LoopbackHttpLimits,
                                                                           LoopbackHttpHandlers);
};

// Binds 127.0.0.1 at the port (0: a port of the system's choice) and starts serving. The error
// is "Port {}: {}" with the system's text when the port cannot be bound, or a German text when
// the server cannot start.
Result<std::unique_ptr<LoopbackHttpServer>> start_loopback_http(uint16_t port,
                                                                LoopbackHttpLimits limits,
                                                                LoopbackHttpHandlers handlers);

// Whether the request announces a body (a Content-Length other than 0, or a transfer coding).
// An answer given before such a body is read closes the connection after it, so that the
// unread body can never be taken for the next request; an answer to a request without a body
// is best given on the handler's second call, which keeps the connection alive.
bool request_declares_body(MHD_Connection* connection);

// The system's text for an error number, as the program shows it: "{text} (os error {n})".
std::string system_error_text(int code);

}  // namespace tirvo
