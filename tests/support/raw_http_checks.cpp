// The attack checks of raw_http.h, apart from the plain socket helpers so that the benchmark can
// use those without GoogleTest.

#include "support/raw_http.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tirvo::test {

void expect_served_under_attack(uint16_t port, const std::vector<Attack>& attacks,
                                const std::string& honest,
                                const std::function<void(const RawResponse&)>& check) {
    for (const Attack& a : attacks) {
        SCOPED_TRACE(a.name);
        const size_t before = open_descriptor_count();
        HostileClients clients(port, a.connections, a.opening, a.trickle);
        // With no client connected the check would prove nothing, so it stops here, skipping the
        // remaining attacks; the destructor still ends the child.
        ASSERT_GT(clients.wait_connected(), 0);
        for (int round = 0; round < 3; ++round) {
            check(exchange(port, honest, 5s));
            // The clients' own sockets live in the child, but the parent's end of the report pipe
            // counts here and has to fit in the slack of 4.
            EXPECT_LE(open_descriptor_count(), before + a.held + 4);
        }
        EXPECT_TRUE(clients.running());
    }
}

void expect_header_flood_refused(uint16_t port, const std::string& opening) {
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string batch;
    for (int i = 0; i < 4096; ++i) batch += "X-Flood: 1\r\n";
    bool refused = !send_all(fd, opening);
    int lines = 0;
    // Each batch is 4096 lines of 12 bytes, 49,152 bytes in all, so a server that never refuses is
    // given up on after 733 batches.
    while (!refused && lines < 3'000'000) {
        refused = !send_all(fd, batch);
        lines += 4096;
    }
    // Saved before the assertions, which may change errno. It separates a real refusal from a send
    // that merely timed out, which also makes send_all return false but with another error.
    const int error = errno;
    EXPECT_TRUE(refused);
    EXPECT_LT(lines, 3'000'000);
    EXPECT_TRUE(error == EPIPE || error == ECONNRESET) << std::strerror(error);
    ::close(fd);
}

}  // namespace tirvo::test
