// Cost of scanning other browsers' profiles for import at start-up (find_import_sources)
// against the floor of the same work done bare in the same run: listing every folder with
// std::filesystem down to the version folders and reading each manifest.json once.
//
// The home holds 6 browsers with 4 profiles each and 40 extensions per profile, each extension
// with its manifest, a locale and an icon. Run:  build/bench/import_sources_bench
// With --write-home DIR the home is written to DIR (for the start-up benchmark) and nothing is
// timed.

#include "extensions/import_sources.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace tirvo::extensions;

constexpr const char* kBrowsers[] = {"google-chrome", "chromium", "microsoft-edge",
                                     "BraveSoftware/Brave-Browser", "vivaldi", "opera"};
constexpr int kProfiles = 4, kExtensions = 40;

void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string ext_id(int browser, int profile, int n) {
    std::string id(32, 'a');
    id[0] = static_cast<char>('a' + browser);
    id[1] = static_cast<char>('a' + profile);
    id[2] = static_cast<char>('a' + n % 16);
    id[3] = static_cast<char>('a' + n / 16);
    return id;
}

// .config/<browser>/{Local State, Default, Profile 1..3}/{Bookmarks, Extensions/<id>/1.2.3_0}
void write_home(const fs::path& config) {
    for (int b = 0; b < 6; ++b) {
        const fs::path root = config / kBrowsers[b];
        std::string cache;
        for (int p = 0; p < kProfiles; ++p) {
            const std::string name = p == 0 ? "Default" : "Profile " + std::to_string(p);
            const fs::path profile = root / name;
            put(profile / "Bookmarks", R"({"roots":{"bookmark_bar":{"type":"folder","children":[]}}})");
            cache += (cache.empty() ? "\"" : ",\"") + name + "\":{\"name\":\"Person " +
                     std::to_string(p) + "\"}";
            for (int e = 0; e < kExtensions; ++e) {
                const fs::path version = profile / "Extensions" / ext_id(b, p, e) / "1.2.3_0";
                put(version / "manifest.json",
                    R"({"manifest_version":3,"name":"__MSG_extName__","version":"1.2.3",)"
                    R"("default_locale":"en","description":"__MSG_extDesc__",)"
                    R"("icons":{"16":"icons/16.png","48":"icons/48.png","128":"icons/128.png"},)"
                    R"("action":{"default_popup":"popup.html"},"background":{"service_worker":"bg.js"},)"
                    R"("permissions":["storage","tabs"],"host_permissions":["<all_urls>"]})");
                put(version / "_locales" / "en" / "messages.json",
                    R"({"extName":{"message":"Extension"},"extDesc":{"message":"Description"}})");
                put(version / "icons" / "16.png", "png");
            }
        }
        put(root / "Local State", "{\"profile\":{\"info_cache\":{" + cache + "}}}");
    }
}

struct Home {
    fs::path dir;
    Home() {
        std::string pattern = (fs::temp_directory_path() / "tirvo-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        write_home(dir / ".config");
    }
    ~Home() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::vector<BrowserRoot> roots() const {
        std::vector<BrowserRoot> r;
        for (const char* b : kBrowsers) r.push_back({b, dir / ".config" / b});
        return r;
    }
};

Home& home() {
    static Home h;
    return h;
}

void BM_FindImportSources(benchmark::State& state) {
    const auto roots = home().roots();
    size_t extensions = 0;
    for (auto _ : state) {
        auto sources = find_import_sources(roots);
        extensions = 0;
        for (const auto& s : sources) extensions += s.extensions;
        benchmark::DoNotOptimize(sources);
    }
    if (extensions != 6 * kProfiles * kExtensions) state.SkipWithError("wrong count");
}

// The floor: the same folders listed and each manifest read, nothing parsed or checked.
void BM_BareWalk(benchmark::State& state) {
    const auto roots = home().roots();
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (const auto& root : roots) {
            for (const auto& profile : fs::directory_iterator(root.user_data)) {
                if (!profile.is_directory()) continue;
                std::error_code ec;
                fs::directory_iterator ids(profile.path() / "Extensions", ec);
                if (ec) continue;
                for (const auto& id : ids) {
                    for (const auto& version : fs::directory_iterator(id.path())) {
                        std::ifstream in(version.path() / "manifest.json", std::ios::binary);
                        std::string text((std::istreambuf_iterator<char>(in)), {});
                        bytes += text.size();
                    }
                }
            }
        }
        benchmark::DoNotOptimize(bytes);
    }
}

BENCHMARK(BM_FindImportSources)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWalk)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--write-home") == 0) {
        write_home(fs::path(argv[2]) / ".config");
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
