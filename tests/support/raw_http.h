#pragma once

// Raw HTTP over real sockets on 127.0.0.1, for tests that must send what no well-behaved client
// would: odd headers, slow or endless requests, floods of connections.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tirvo::test {

using namespace std::chrono_literals;

struct RawResponse {
    int status = 0;                                   // 0: no complete status line arrived
    std::multimap<std::string, std::string> headers;  // names lower-cased
    std::string body;
    bool complete = false;

    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

// A connected socket, or -1.
int connect_to(uint16_t port);
// Sends everything unless the connection fails; false then.
bool send_all(int fd, const std::string& bytes);
// Reads until the peer ends the stream or the time is up.
std::string read_to_end(int fd, std::chrono::milliseconds limit = 10s);
// Reads until `bytes` has been received, the stream ends or the time is up.
std::string read_until(int fd, const std::string& bytes, std::chrono::milliseconds limit = 10s);
// Whether the peer ends the stream (or resets it) within the time; data before that is
// dropped.
bool ends_within(int fd, std::chrono::milliseconds limit);
// Parses one response; chunked bodies are decoded.
RawResponse parse_response(const std::string& raw);
// One request on a new connection, read until the server closes it (or the time is up).
RawResponse exchange(uint16_t port, const std::string& request,
                     std::chrono::milliseconds limit = 10s);

// How many descriptors this process has open.
size_t open_descriptor_count();

// Hostile clients in a child process of their own, so that their sockets do not count among
// this process's descriptors. Each of `connections` connections sends `opening` once, then
// `trickle` every `interval` (when not empty), and never reads. The clients stay until the
// object goes away.
class HostileClients {
  public:
    HostileClients(uint16_t port, int connections, std::string opening, std::string trickle = "",
                   std::chrono::milliseconds interval = 1000ms);
    ~HostileClients();
    HostileClients(const HostileClients&) = delete;
    HostileClients& operator=(const HostileClients&) = delete;

    // Waits until every connection has been tried; gives how many were made (-1 when the
    // child did not report in time).
    int wait_connected(std::chrono::milliseconds limit = 30s);
    // Whether the child still runs, that is, its clients are still there.
    bool running() const;

  private:
    pid_t pid_ = -1;
    int report_ = -1;
};

// One kind of hostile load: how many connections, what each sends first and then every second,
// and how many connections the server may hold open for them at most.
struct Attack {
    const char* name;
    int connections;
    std::string opening;
    std::string trickle;
    unsigned held;
};

// Runs each attack against the server at `port` and, while its clients are still connected,
// sends the honest request three times. Every answer must come within 5 s and pass `check`, this
// process's descriptors must stay within what the server may hold, and the clients must still
// be there at the end.
void expect_served_under_attack(uint16_t port, const std::vector<Attack>& attacks,
                                const std::string& honest,
                                const std::function<void(const RawResponse&)>& check);

// Sends `opening`, then header lines without end on one connection, until the server refuses
// more or three million lines have gone. The server must refuse long before that, by an
// answer and close or a reset.
void expect_header_flood_refused(uint16_t port, const std::string& opening);

}  // namespace tirvo::test
