// The agent server and the media bridge under hostile local clients: how long an honest
// request takes while slow-header, idle or keep-alive clients hold connections, how many
// descriptors the server holds meanwhile, and what a header flood of three million lines
// leaves in memory.
//
// Counters: fds is the number of this process's open descriptors during the attack (the
// hostile clients run in a child process); rss_before_kb and rss_kb the resident memory
// before and after twenty floods.

#include "mcp/server.h"
#include "protocol/media_bridge.h"
#include "support/raw_http.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace tirvo;

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kAuth = "Authorization: Bearer " + kToken + "\r\n";
const std::string kPing = R"({"id":1,"method":"ping"})";

struct Servers {
    fs::path dir;
    std::unique_ptr<McpServer> mcp;
    std::unique_ptr<MediaBridge> bridge;

    Servers() {
        std::string pattern = (fs::temp_directory_path() / "tirvo-bench-XXXXXX").string();
        dir = mkdtemp(pattern.data());
        fs::create_directories(dir / "mods" / "id");
        std::ofstream(dir / "mods" / "id" / "a.png", std::ios::binary) << std::string(1000, 'p');
        mcp = std::move(bind_mcp_server(0, kToken, nullptr).value());
        bridge = std::make_unique<MediaBridge>(
            std::move(start_media_bridge(std::make_shared<SharedContent>(dir)).value()));
    }
    ~Servers() {
        mcp.reset();
        bridge.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    std::string honest_mcp() const {
        return "POST /mcp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + kAuth +
               "Content-Length: " + std::to_string(kPing.size()) + "\r\n\r\n" + kPing;
    }
    std::string honest_bridge() const {
        return "GET /" + bridge->key() +
               "/mod/id/a.png HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    }
};

Servers& servers() {
    static Servers s;
    return s;
}

struct Attack {
    int connections;
    const char* opening;
    const char* trickle;
};

// 0: none, 1: 14 slow-header clients, 2: 200 slow-header clients, 3: 200 idle connections,
// 4: 200 idle keep-alive connections, 5: 200 bodies that never come.
const Attack kAttacks[] = {
    {0, "", ""},
    {14, "GET / HTTP/1.1\r\nHost: x\r\n", "X-Slow: 1\r\n"},
    {200, "GET / HTTP/1.1\r\nHost: x\r\n", "X-Slow: 1\r\n"},
    {200, "", ""},
    {200, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", ""},
    {200, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nx", ""},
};

void honest_under_attack(benchmark::State& state, bool bridge) {
    Servers& s = servers();
    const Attack& a = kAttacks[state.range(0)];
    const uint16_t port = bridge ? s.bridge->port() : s.mcp->port();
    const std::string request = bridge ? s.honest_bridge() : s.honest_mcp();
    std::unique_ptr<test::HostileClients> clients;
    if (a.connections > 0) {
        clients = std::make_unique<test::HostileClients>(port, a.connections, a.opening, a.trickle);
        if (clients->wait_connected() <= 0) {
            state.SkipWithError("hostile clients did not connect");
            return;
        }
    }
    size_t most_fds = 0;
    for (auto _ : state) {
        const test::RawResponse r = test::exchange(port, request, std::chrono::seconds(10));
        if (r.status != 200) {
            state.SkipWithError("the honest request was not answered");
            break;
        }
        most_fds = std::max(most_fds, test::open_descriptor_count());
    }
    state.counters["fds"] = static_cast<double>(most_fds);
}

void BM_AgentServerHonestRequest(benchmark::State& state) {
    honest_under_attack(state, false);
}
void BM_MediaBridgeHonestRequest(benchmark::State& state) {
    honest_under_attack(state, true);
}
BENCHMARK(BM_AgentServerHonestRequest)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MediaBridgeHonestRequest)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);

size_t resident_kb() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) / 1024;
}

// One request of up to three million header lines, refused by the server; then an honest
// request.
void BM_AgentServerHeaderFlood(benchmark::State& state) {
    Servers& s = servers();
    std::string batch;
    for (int i = 0; i < 4096; ++i) batch += "X-Flood: 1\r\n";
    double lines_taken = 0;
    state.counters["rss_before_kb"] = static_cast<double>(resident_kb());
    for (auto _ : state) {
        const int fd = test::connect_to(s.mcp->port());
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        bool refused = !test::send_all(fd, "POST /mcp HTTP/1.1\r\nHost: x\r\n" + kAuth);
        int lines = 0;
        while (!refused && lines < 3'000'000) {
            refused = !test::send_all(fd, batch);
            lines += 4096;
        }
        ::close(fd);
        lines_taken = lines;
        if (test::exchange(s.mcp->port(), s.honest_mcp()).status != 200) {
            state.SkipWithError("the honest request was not answered");
            break;
        }
    }
    state.counters["lines_sent"] = lines_taken;
    state.counters["rss_kb"] = static_cast<double>(resident_kb());
    state.counters["fds"] = static_cast<double>(test::open_descriptor_count());
}
BENCHMARK(BM_AgentServerHeaderFlood)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
