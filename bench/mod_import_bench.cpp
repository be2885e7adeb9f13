// Mod import of a 200 MB archive beside unzip(1) of the same archive into the same disk in the
// same run, with the peak resident memory the import adds; and the mod list over 200 mods.
//   build/bench/mod_import_bench
// The archive is made once in the temporary folder: four incompressible "videos" of 40 MB
// (stored, as real video files compress no further), 40 MB of sound-like data (deflated), and
// 500 small pictures and sounds. TMPDIR chooses the disk.

#include "mods/mod_import.h"
#include "mods/mod_list.h"

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path& work_dir() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("tirvo-mod-bench-" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

std::string random_bytes(size_t size, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (size_t i = 0; i + 4 <= size; i += 4) {
        const uint32_t v = gen();
        std::memcpy(&s[i], &v, 4);
    }
    return s;
}

// A wave-like signal with some noise: deflate packs it to about half.
std::string sound_bytes(size_t size, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 % 251) ^ (gen() & 0x0f));
    return s;
}

const fs::path& archive() {
    static const fs::path path = [] {
        const fs::path p = work_dir() / "big-mod.zip";
        std::vector<std::string> contents;  // libzip reads the buffers at zip_close
        contents.reserve(600);
        int error = 0;
        zip_t* zip = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        auto add = [&](const std::string& name, std::string bytes, bool deflate) {
            contents.push_back(std::move(bytes));
            const std::string& b = contents.back();
            zip_source_t* src = zip_source_buffer(zip, b.data(), b.size(), 0);
            const auto i = static_cast<zip_uint64_t>(zip_file_add(zip, name.c_str(), src, 0));
            zip_set_file_compression(zip, i, deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 6);
        };
        add("manifest.json",
            R"({"name":"Gross","version":"1","mod":{"payload":{"wallpaper":{"dark":{"image":"v0.webm"}}}}})",
            true);
        for (int i = 0; i < 4; ++i)
            add("v" + std::to_string(i) + ".webm", random_bytes(40u << 20, i), false);
        add("music/long.wav", sound_bytes(40u << 20, 9), true);
        for (int i = 0; i < 500; ++i)
            add("small/s" + std::to_string(i) + ".png", random_bytes(16 << 10, 100 + i), false);
        zip_close(zip);
        return p;
    }();
    return path;
}

long status_kib(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    }
    return 0;
}

void BM_ImportModArchive(benchmark::State& state) {
    const fs::path file = archive();
    const fs::path data = work_dir() / "data";
    double peak_above = 0;
    for (auto _ : state) {
        fs::remove_all(data);
        fs::create_directories(data);
        // Resets the peak resident size to the current one, so VmHWM is the import's own peak.
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        const long idle = status_kib("VmRSS:");
        const auto start = std::chrono::steady_clock::now();
        auto id = tirvo::mods::import_mod_file(data, file);
        const auto end = std::chrono::steady_clock::now();
        if (!id) state.SkipWithError(id.error().c_str());
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        peak_above = std::max(peak_above, (status_kib("VmHWM:") - idle) / 1024.0);
    }
    state.counters["archive_MB"] = fs::file_size(file) / 1e6;
    state.counters["peak_above_idle_MB"] = peak_above;
}
BENCHMARK(BM_ImportModArchive)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_UnzipSameArchive(benchmark::State& state) {
    const fs::path file = archive();
    const fs::path out = work_dir() / "unzipped";
    const std::string command = "unzip -q -o '" + file.string() + "' -d '" + out.string() + "'";
    for (auto _ : state) {
        fs::remove_all(out);
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) state.SkipWithError("unzip failed");
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}
BENCHMARK(BM_UnzipSameArchive)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// 200 installed mods, each with a wallpaper, colours, ten sounds and two tracks.
void BM_ListMods200(benchmark::State& state) {
    const fs::path data = work_dir() / "list";
    if (!fs::exists(data / "mods")) {
        for (int i = 0; i < 200; ++i) {
            const fs::path m = data / "mods" / ("mod" + std::to_string(i));
            fs::create_directories(m / "s");
            std::string sounds;
            for (int k = 0; k < 10; ++k) {
                std::ofstream(m / "s" / (std::to_string(k) + ".wav")) << "x";
                sounds += (k ? "," : "") + std::string("\"S") + std::to_string(k) + "\":[\"s/" +
                          std::to_string(k) + ".wav\"]";
            }
            std::ofstream(m / "w.webm") << "x";
            std::ofstream(m / "icon.png") << "x";
            std::ofstream(m / "manifest.json")
                << R"({"name":"Mod )" << i << R"(","version":"1","mod":{"payload":{)"
                << R"("wallpaper":{"dark":{"image":"w.mp4"}},)"
                << R"("theme":{"dark":{"gx_accent":{"h":1,"s":2,"l":3}}},)"
                << R"("browser_sounds":{)" << sounds << R"(},"background_music":["s/1.wav","s/2.wav"]}}})";
        }
    }
    for (auto _ : state) {
        auto mods = tirvo::mods::list_mods(data, "dark");
        if (mods.size() != 200) state.SkipWithError("not 200 mods");
        benchmark::DoNotOptimize(mods);
    }
}
BENCHMARK(BM_ListMods200)->Unit(benchmark::kMillisecond);

struct CleanUp {
    ~CleanUp() {
        std::error_code ec;
        fs::remove_all(work_dir(), ec);
    }
} clean_up;

}  // namespace

BENCHMARK_MAIN();
