// Cost of saving the state against the floor of any durable atomic replace of the same bytes:
// write a temporary file, flush it, rename it over the target and flush the folder. Both run
// in a fresh folder under the system's temporary folder.

#include "main/app.h"
#include "main/extension_commands.h"
#include "main/session.h"
#include "state/state_file.h"
#include "state/state_writer.h"
#include "util/json.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace tirvo;

// Each loop function gets its own fresh folder, deleted with its contents when the function ends.
class BenchDir {
  public:
    BenchDir() {
        std::string pattern = (fs::temp_directory_path() / "tirvo-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    ~BenchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

std::string title(size_t i) {
    return "Seite " + std::to_string(i) + " – Nachrichten, Wetter & mehr";
}
std::string url(size_t i) {
    return "https://www.example-news.test/artikel/" + std::to_string(i) + "?ref=startseite&lang=de";
}

// Workspaces with their tabs spread evenly; bookmarks in folders of 50 links, folders grouped
// 10 to a parent folder.
AppState make_state(size_t workspaces, size_t tabs, size_t bookmarks) {
    AppState s = default_app_state();
    s.workspaces.clear();
    // One counter numbers workspaces, groups, folders and links alike, a parent before its
    // children; tabs get no id.
    uint64_t id = 1;
    for (size_t w = 0; w < workspaces; ++w) {
        WorkspaceSave ws{id++, "Arbeitsfläche " + std::to_string(w), "\xF0\x9F\x92\xBC", {}, 0};
        // Deals the tabs out in turn: with 3 workspaces and 90 tabs the first takes 0, 3, 6 and so
        // on to 87, so each gets 30.
        for (size_t t = w; t < tabs; t += workspaces) ws.tabs.push_back({url(t), title(t)});
        s.workspaces.push_back(std::move(ws));
    }
    // Counts links only; group and folder names reuse it as the index of their first link, so the
    // second folder is "Ordner 50".
    size_t made = 0;
    while (made < bookmarks) {
        Bookmark group{id++, "Sammlung " + std::to_string(made), std::nullopt, {}};
        // Each level checks the total again, so the last folder or group may be short: 120 links
        // give folders of 50, 50 and 20.
        for (int f = 0; f < 10 && made < bookmarks; ++f) {
            Bookmark folder{id++, "Ordner " + std::to_string(made), std::nullopt, {}};
            for (int l = 0; l < 50 && made < bookmarks; ++l, ++made) {
                folder.children.push_back(Bookmark{id++, title(made), url(made), {}});
            }
            group.children.push_back(std::move(folder));
        }
        s.bookmarks.push_back(std::move(group));
    }
    s.speed_dial = std::vector<Dial>{{"Start", "https://start.test/"}};
    s.settings.pinned_extensions = {"abcdefghijklmnopabcdefghijklmnop"};
    // The next unused id: in the typical state 3 workspaces, 2 groups, 20 folders and 1000 links
    // use 1 to 1025, which leaves 1026.
    s.next_id = id;
    return s;
}

// Built on the first call and then shared, so repetitions do not build it again.
const AppState& typical_state() {
    static const AppState s = make_state(3, 90, 1000);
    return s;
}
const AppState& large_state() {
    static const AppState s = make_state(20, 2000, 20000);
    return s;
}

void save_loop(benchmark::State& bench, const AppState& s) {
    BenchDir dir;
    // Untimed, so the first save into an empty folder stays out of the figure.
    save_state(s, dir.path());
    for (auto _ : bench) save_state(s, dir.path());
    bench.counters["bytes"] = static_cast<double>(render_state(s).size());
}

// The same bytes replaced durably with nothing else done.
void floor_loop(benchmark::State& bench, const AppState& s) {
    BenchDir dir;
    // Rendered before the loop, so the floor contains file work alone.
    const std::string text = render_state(s);
    const fs::path temp = dir.path() / "state.json.tmp";
    const fs::path target = dir.path() / "state.json";
    for (auto _ : bench) {
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        // A short write counts as failure; flushing before the rename keeps a crash from leaving
        // the target name on incomplete content.
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
            ::fsync(fd) != 0) {
            bench.SkipWithError("write failed");
            break;
        }
        ::close(fd);
        if (std::rename(temp.c_str(), target.c_str()) != 0) {
            bench.SkipWithError("rename failed");
            break;
        }
        // The rename changes an entry in the folder, so the folder needs its own flush to make it
        // durable.
        int dfd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::fsync(dfd);
        ::close(dfd);
    }
    bench.counters["bytes"] = static_cast<double>(text.size());
}

// A save that cannot trust state.json (changed since this process wrote it) parses it again.
void save_after_outside_change_loop(benchmark::State& bench, const AppState& s) {
    BenchDir dir;
    save_state(s, dir.path());
    const fs::path target = dir.path() / "state.json";
    for (auto _ : bench) {
        // Each save writes the file anew, so its times must be changed before every one; the pause
        // keeps that step out of the figure.
        bench.PauseTiming();
        ::utimensat(AT_FDCWD, target.c_str(), nullptr, 0);  // new times: no longer known
        bench.ResumeTiming();
        save_state(s, dir.path());
    }
}

// A profile with 200,000 bookmarks, as a user who imported several browsers has.
const AppState& bookmark_heavy_state() {
    static const AppState s = make_state(3, 90, 200000);
    return s;
}

// What a save costs the event loop. Before: the whole save (render, write, flush, rename) on the
// loop's thread. After: the copy of the records handed to the writer thread, which renders and
// writes them meanwhile; the saves that come while one is written coalesce.
void BM_LoopSaveOnLoop200k(benchmark::State& b) {
    BenchDir dir;
    const AppState& s = bookmark_heavy_state();
    save_state(s, dir.path());
    for (auto _ : b) save_state(s, dir.path());
}
void BM_LoopSaveHandedOver200k(benchmark::State& b) {
    BenchDir dir;
    AppState s = bookmark_heavy_state();
    StateWriterThread writer(dir.path(), {});
    StateSnapshots snapshots;
    writer.submit(snapshots.take(s));  // the first snapshot copies the bookmark tree
    for (auto _ : b) writer.submit(snapshots.take(s));
    // Outside the timed loop: the last write is the writer's cost, not the loop's.
    if (!writer.finish(std::chrono::seconds(30))) b.SkipWithError("the writer did not finish");
}
// A plain copy of the whole state, for comparison with the hand-over.
void BM_Copy200k(benchmark::State& b) {
    const AppState& s = bookmark_heavy_state();
    for (auto _ : b) {
        AppState copy = s;
        benchmark::DoNotOptimize(copy);
    }
}

// What a mark for the removal of an extension (disabling or removing it) costs the event loop,
// with a removal list of range(0) entries already in the data folder. The shell's App is a
// bare one: a data folder and nothing else, so the bench runs without an engine. The marks
// alternate between on and off, so the list keeps its size. Whatever the shell hands to a
// writer is finished outside the timed loop.
void BM_LoopMarkRemoval(benchmark::State& b) {
    BenchDir dir;
    Json list = Json::array();
    for (int64_t i = 0; i < b.range(0); ++i) list.push_back("extension-" + std::to_string(i));
    {
        std::FILE* f = std::fopen((dir.path() / "ext_remove.json").c_str(), "w");
        const std::string text = to_compact_json(list);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    {
        App app;
        app.data_dir = dir.path();
        bool on = true;
        for (auto _ : b) {
            mark_extension_removal(app, "abcdefghijklmnopabcdefghijklmnop", on);
            on = !on;
        }
        (void)finish_saves(app);
    }
}

void BM_SaveTypical(benchmark::State& b) {
    save_loop(b, typical_state());
}
void BM_FloorTypical(benchmark::State& b) {
    floor_loop(b, typical_state());
}
void BM_SaveLarge(benchmark::State& b) {
    save_loop(b, large_state());
}
void BM_FloorLarge(benchmark::State& b) {
    floor_loop(b, large_state());
}
void BM_SaveLargeAfterOutsideChange(benchmark::State& b) {
    save_after_outside_change_loop(b, large_state());
}
void BM_RenderLarge(benchmark::State& b) {
    for (auto _ : b) benchmark::DoNotOptimize(render_state(large_state()));
}
void BM_ReadLarge(benchmark::State& b) {
    // Rendered once outside the loop, so only parsing from memory is timed, without file access.
    const std::string text = render_state(large_state());
    for (auto _ : b) benchmark::DoNotOptimize(read_state_text(text));
}

// Only aggregates of the seven repetitions, such as the median, are reported.
#define STATE_BENCH(name) \
    BENCHMARK(name)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true)

STATE_BENCH(BM_SaveTypical);
STATE_BENCH(BM_FloorTypical);
STATE_BENCH(BM_SaveLarge);
STATE_BENCH(BM_FloorLarge);
STATE_BENCH(BM_SaveLargeAfterOutsideChange);
STATE_BENCH(BM_RenderLarge);
STATE_BENCH(BM_ReadLarge);
STATE_BENCH(BM_LoopSaveOnLoop200k);
STATE_BENCH(BM_LoopSaveHandedOver200k);
STATE_BENCH(BM_Copy200k);
STATE_BENCH(BM_LoopMarkRemoval)->Arg(10)->Arg(2000);

}  // namespace

BENCHMARK_MAIN();
