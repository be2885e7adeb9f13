// Cost of answering the internal scheme on the event-loop thread: an embedded page, the
// new-tab data, a whole-file answer (opened, not read) and a 4 MiB byte range of a video.

#include "protocol/content_server.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Fixture {
    fs::path dir;
    tirvo::SharedContent* shared = nullptr;

    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "tirvo-bench-XXXXXX").string();
        dir = mkdtemp(pattern.data());
        fs::create_directories(dir / "mods" / "id");
        std::ofstream out(dir / "mods" / "id" / "video.mp4", std::ios::binary);
        const std::string block(1 << 20, 'v');
        for (int i = 0; i < 16; ++i) out << block;
        shared = new tirvo::SharedContent(dir);
        shared->set_newtab_json(std::string(2000, ' ') + "{}");
    }
    ~Fixture() {
        delete shared;
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Counts body bytes only where they are produced in memory; a whole-file answer only opens it.
void run(benchmark::State& state, const std::string& uri, const std::string& range,
         bool count_bytes = true) {
    tirvo::ProtocolRequest request;
    request.uri = uri;
    if (!range.empty()) request.headers.emplace_back("Range", range);
    for (auto _ : state) {
        tirvo::ProtocolResponse response =
            tirvo::handle_protocol_request(*fixture().shared, request);
        benchmark::DoNotOptimize(response);
        if (count_bytes) {
            state.SetBytesProcessed(state.bytes_processed() +
                                    static_cast<int64_t>(response.body_size()));
        }
    }
}

void BM_EmbeddedPage(benchmark::State& state) {
    run(state, "tirvo://app/icon.svg", "");
}
void BM_NewtabJson(benchmark::State& state) {
    run(state, "tirvo://app/api/newtab.json", "");
}
void BM_WholeFileOpened(benchmark::State& state) {
    run(state, "tirvo://mod/id/video.mp4", "");
}
void BM_RangePiece4MiB(benchmark::State& state) {
    run(state, "tirvo://mod/id/video.mp4", "bytes=4194304-");
}

BENCHMARK(BM_EmbeddedPage);
BENCHMARK(BM_NewtabJson);
BENCHMARK(BM_WholeFileOpened);
BENCHMARK(BM_RangePiece4MiB);

}  // namespace

BENCHMARK_MAIN();
