// Cost of the program's JSON readers against a plain nlohmann::json::parse of the same text,
// measured side by side in every iteration of one run:
// - parse_json (the depth-limited reader of everything that comes from outside) on flat, wide
//   and limit-deep texts of 1 KB to 50 MB; the counter "ratio" is its time over the plain
//   parse's.
// - import_bookmarks (the real import of another browser's profile) on a generated Bookmarks
//   file of 1,000,000 links in folders of 1,000; "ratio" is the import's time over the plain
//   parse of that file.
// Run:  build/bench/json_parse_bench

#include "extensions/bookmark_import.h"
#include "extensions/import_sources.h"
#include "util/json.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Texts of about `bytes` bytes.
// flat: one array of numbers and strings, one level deep.
std::string flat_text(size_t bytes) {
    std::string text = "[";
    for (size_t i = 0; text.size() < bytes; ++i) {
        if (i) text += ',';
        text += i % 2 ? std::to_string(i * 7919) : "\"entry " + std::to_string(i) + "\"";
    }
    return text + "]";
}

// wide: an array of empty objects, the form that made the callback parser quadratic, and
// objects with a few members.
std::string wide_text(size_t bytes) {
    std::string text = "[";
    for (size_t i = 0; text.size() < bytes; ++i) {
        if (i) text += ',';
        text += i % 4 ? "{}" : "{\"id\":" + std::to_string(i) + ",\"on\":true}";
    }
    return text + "]";
}

// limit-deep: arrays nested to the limit, each level holding a run of small values, so the
// whole size sits at every depth up to the deepest one the reader accepts.
std::string deep_text(size_t bytes) {
    // Two levels go to the object and its array inside the deepest array.
    const int levels = tirvo::kMaxJsonDepth - 2;
    const size_t per_level = bytes / static_cast<size_t>(levels) + 1;
    std::string run;
    while (run.size() < per_level) run += "{\"k\":[1,2]},";
    std::string text;
    for (int i = 0; i < levels; ++i) text += "[" + run;
    text += "0";
    text += std::string(static_cast<size_t>(levels), ']');
    return text;
}

void parse_side_by_side(benchmark::State& state, const std::string& text) {
    double ours = 0, plain = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto value = tirvo::parse_json(text);
        const double t = seconds_since(start);
        if (!value) {
            state.SkipWithError("refused");
            return;
        }
        benchmark::DoNotOptimize(value);
        start = Clock::now();
        auto reference = nlohmann::json::parse(text);
        plain += seconds_since(start);
        benchmark::DoNotOptimize(reference);
        ours += t;
        state.SetIterationTime(t);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["bytes"] = static_cast<double>(text.size());
    state.counters["plain_ms"] = plain / n * 1e3;
    state.counters["ours_ms"] = ours / n * 1e3;
    state.counters["ratio"] = ours / plain;
}

template <std::string (*Make)(size_t)>
void BM_ParseJson(benchmark::State& state) {
    const std::string text = Make(static_cast<size_t>(state.range(0)));
    parse_side_by_side(state, text);
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(1 << 10)->Arg(1 << 20)->Arg(50 << 20)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK_TEMPLATE(BM_ParseJson, flat_text)->Apply(sizes)->Name("ParseJson/flat");
BENCHMARK_TEMPLATE(BM_ParseJson, wide_text)->Apply(sizes)->Name("ParseJson/wide");
BENCHMARK_TEMPLATE(BM_ParseJson, deep_text)->Apply(sizes)->Name("ParseJson/limit-deep");

// A Chromium Bookmarks file: the bar with folders of 1,000 links each, and a few in "other".
std::string bookmarks_text(size_t links) {
    std::string children;
    size_t made = 0;
    for (size_t folder = 0; made < links; ++folder) {
        if (folder) children += ',';
        children += "{\"type\":\"folder\",\"name\":\"Ordner " + std::to_string(folder) +
                    "\",\"date_added\":\"13300000000000000\",\"children\":[";
        for (size_t i = 0; i < 1000 && made < links; ++i, ++made) {
            if (i) children += ',';
            children +=
                "{\"type\":\"url\",\"name\":\"Seite " + std::to_string(made) +
                "\",\"date_added\":\"13300000000000000\",\"guid\":\"00000000-0000-4000-8000-" +
                std::to_string(100000000000 + made) + "\",\"url\":\"https://example.org/p/" +
                std::to_string(made) + "\"}";
        }
        children += "]}";
    }
    return "{\"checksum\":\"0\",\"roots\":{\"bookmark_bar\":{\"type\":\"folder\",\"name\":"
           "\"Lesezeichenleiste\",\"children\":[" +
           children +
           "]},\"other\":{\"type\":\"folder\",\"name\":\"Weitere\",\"children\":[]},"
           "\"synced\":{\"type\":\"folder\",\"name\":\"Mobil\",\"children\":[]}},\"version\":1}";
}

struct Profile {
    fs::path dir;
    std::string text;
    explicit Profile(size_t links) {
        std::string pattern = (fs::temp_directory_path() / "tirvo-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        text = bookmarks_text(links);
        std::ofstream(dir / "Bookmarks", std::ios::binary) << text;
    }
    ~Profile() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

void BM_ImportBookmarks(benchmark::State& state) {
    const size_t links = static_cast<size_t>(state.range(0));
    Profile profile(links);
    tirvo::extensions::ImportSource source;
    source.label = "Chromium";
    source.path = profile.dir;
    double ours = 0, plain = 0;
    for (auto _ : state) {
        tirvo::AppState app_state;
        auto start = Clock::now();
        auto added = tirvo::extensions::import_bookmarks(source, app_state);
        const double t = seconds_since(start);
        if (!added || *added != links) {
            state.SkipWithError("wrong count");
            return;
        }
        start = Clock::now();
        auto reference = nlohmann::json::parse(profile.text);
        plain += seconds_since(start);
        benchmark::DoNotOptimize(reference);
        ours += t;
        state.SetIterationTime(t);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["bytes"] = static_cast<double>(profile.text.size());
    state.counters["plain_parse_ms"] = plain / n * 1e3;
    state.counters["import_ms"] = ours / n * 1e3;
    state.counters["ratio"] = ours / plain;
}

BENCHMARK(BM_ImportBookmarks)
    ->Arg(1000000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
