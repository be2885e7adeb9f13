// Downloads a 256 MB setup from a local server through the update check (with its hashing and
// the disk write), beside curl fetching the same file to the same disk in the same run.
//
//   build/bench/update_bench [--benchmark_repetitions=N]
//
// Both read from the same in-process server on 127.0.0.1 and write into one temporary folder;
// the counters give MB/s of each, and a last case their ratios. The check flushes its setup to
// the disk before it counts it, so curl is measured as it is and once more with its file
// flushed.
//
// The check of the setup when it is started at quit (its descriptor hashed again, see
// launch_installer) is timed beside a plain read of the same file through a descriptor, both
// from the page cache; "verify/read" is their ratio and "verify_ms" what quitting costs.

#include "support/temp_dir.h"
#include "support/update_server.h"
#include "updater/update_check.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace tirvo;

constexpr size_t kSetupSize = 256u * 1024 * 1024;

struct Setup {
    test::TempDir dir;
    std::string bytes = test::patterned_bytes(kSetupSize);
    test::UpdateServer server;
    std::string manifest = test::signed_manifest("1.0.3", server.base() + "/u/setup.run", bytes);
    Setup() {
        server.http().Get("/u/latest.json",
                          [this](const httplib::Request&, httplib::Response& res) {
                              res.set_content(manifest, "application/json");
                          });
        server.http().Get("/u/setup.run", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(bytes.size(), "application/octet-stream",
                                     [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                         sink.write(bytes.data() + offset,
                                                    std::min<size_t>(length, 1 << 20));
                                         return true;
                                     });
        });
        ::setenv("TIRVO_UPDATE_URL", (server.base() + "/u/latest.json").c_str(), 1);
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

double g_check_mbps = 0, g_curl_mbps = 0, g_curl_flushed_mbps = 0;

void BM_CheckForUpdate(benchmark::State& state) {
    Setup& s = setup();
    const fs::path updates = s.dir / "updates";
    double seconds = 0;
    for (auto _ : state) {
        fs::remove_all(updates);
        std::string last;
        const auto start = std::chrono::steady_clock::now();
        check_for_update(updates, [&](UpdateStatus st) { last = st.state; });
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (last != "ready") state.SkipWithError("the check did not reach ready");
    }
    g_check_mbps = kSetupSize * state.iterations() / seconds / 1e6;
    state.counters["MB/s"] = g_check_mbps;
    state.SetBytesProcessed(static_cast<int64_t>(kSetupSize) * state.iterations());
}

// curl into a file of the same folder; with flush, its file is flushed to the disk afterwards,
// as the check flushes its setup before it counts it.
double curl_download(benchmark::State& state, bool flush) {
    Setup& s = setup();
    const fs::path out = s.dir / "curl-setup.run";
    const std::string cmd =
        "curl -s -f -o '" + out.string() + "' '" + s.server.base() + "/u/setup.run'";
    double seconds = 0;
    for (auto _ : state) {
        fs::remove(out);
        const auto start = std::chrono::steady_clock::now();
        bool ok = std::system(cmd.c_str()) == 0;
        if (flush) {
            const int fd = ::open(out.c_str(), O_RDONLY);
            ok = ok && fd >= 0 && ::fsync(fd) == 0;
            if (fd >= 0) ::close(fd);
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!ok) state.SkipWithError("curl failed");
    }
    const double mbps = kSetupSize * state.iterations() / seconds / 1e6;
    state.counters["MB/s"] = mbps;
    state.SetBytesProcessed(static_cast<int64_t>(kSetupSize) * state.iterations());
    return mbps;
}

void BM_CurlSameFile(benchmark::State& state) {
    g_curl_mbps = curl_download(state, false);
}

void BM_CurlSameFileFlushed(benchmark::State& state) {
    g_curl_flushed_mbps = curl_download(state, true);
}

void BM_Ratio(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(g_check_mbps);
    state.counters["check/curl"] = g_curl_mbps > 0 ? g_check_mbps / g_curl_mbps : 0;
    state.counters["check/curl+flush"] =
        g_curl_flushed_mbps > 0 ? g_check_mbps / g_curl_flushed_mbps : 0;
}

void BM_VerifyAtLaunchBesideARead(benchmark::State& state) {
    Setup& s = setup();
    const fs::path file = s.dir / "verify.run";
    {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 ||
            ::write(fd, s.bytes.data(), s.bytes.size()) != static_cast<ssize_t>(s.bytes.size()))
            std::abort();
        ::close(fd);
    }
    double verify = 0, read = 0;
    std::string buffer(256 * 1024, '\0');
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        auto hash = fd_sha256(fd);
        ::close(fd);
        verify += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!hash) state.SkipWithError("no hash");
        start = std::chrono::steady_clock::now();
        fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        size_t total = 0;
        for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
            total += static_cast<size_t>(n);
        ::close(fd);
        read += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(total);
    }
    fs::remove(file);
    const double n = static_cast<double>(state.iterations());
    state.counters["verify_ms"] = verify / n * 1e3;
    state.counters["read_ms"] = read / n * 1e3;
    state.counters["verify/read"] = verify / read;
}

BENCHMARK(BM_CheckForUpdate)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CurlSameFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CurlSameFileFlushed)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Ratio)->Iterations(1);
BENCHMARK(BM_VerifyAtLaunchBesideARead)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
