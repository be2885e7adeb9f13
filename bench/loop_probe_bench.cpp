// The loop's longest step while work that grows with outside input runs: the real App on the
// GTK backend (under Xvfb: scripts/with-display.sh build/bench/loop_probe_bench), with a 10 ms
// timer on the loop that records how late each tick comes. Phases, one after the other:
//   idle            nothing runs: the anchor, what the engine's own work costs the loop;
//   import          "importAll" of a Chrome profile with a large Bookmarks file and many
//                   extensions (read, parsed and copied on a worker);
//   mod install     "importModFile" of a large mod archive (unpacked and checked on a worker);
//   storage flood   an extension page sends thousands of chrome.storage.local.set calls
//                   without waiting into an area near its quota (written off the loop);
//   message flood   the same page sends 100,000 messages its worker never answers; the
//                   resident memory of this (the UI) process before and after;
//   30000 rules     the same page replaces its dynamic network rules with 30,000 in one
//                   updateDynamicRules (compiled by the engine, stored off the loop).
// Then, for comparison, the same import functions and one whole-area storage write run directly
// on the loop, as they did before: the length of that one step each.
// Sizes: LOOP_PROBE_BOOKMARKS (default 200000), LOOP_PROBE_EXTENSIONS (30 of 2 MB each),
// LOOP_PROBE_MOD_MB (60).

#include "extension_host/storage_area.h"
#include "extension_host/storage_writer.h"
#include "extensions/bookmark_import.h"
#include "extensions/extension_import.h"
#include "main/app.h"
#include "main/events.h"
#include "main/session.h"
#include "main/startup.h"
#include "main/tabs.h"
#include "main/ui_commands.h"
#include "main/ui_state.h"
#include "mods/mod_import.h"
#include "platform/gtk/gtk_platform.h"
#include "support/mod_fixtures.h"
#include "support/temp_dir.h"
#include "util/json.h"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace tirvo;
using Clock = std::chrono::steady_clock;

namespace {

size_t env_size(const char* name, size_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A Chrome Bookmarks file: n links in folders of 100 under the bar.
std::string bookmarks_file(size_t n) {
    std::string out = R"({"roots":{"bookmark_bar":{"type":"folder","name":"Leiste","children":[)";
    for (size_t f = 0; f * 100 < n; ++f) {
        if (f) out += ',';
        out += R"({"type":"folder","name":"Ordner )" + std::to_string(f) + R"(","children":[)";
        for (size_t i = f * 100; i < std::min(n, f * 100 + 100); ++i) {
            if (i != f * 100) out += ',';
            out += R"({"type":"url","name":"Seite )" + std::to_string(i) + R"(","url":"https://s)" +
                   std::to_string(i) + R"(.example/pfad"})";
        }
        out += "]}";
    }
    return out + "]}}}";
}

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// The GTK platform with a file picker that answers with the prepared mod.
class BenchPlatform : public platform::Platform, public platform::Dialogs {
  public:
    explicit BenchPlatform(fs::path mod)
        : gtk_(platform::make_gtk_platform()), mod_(std::move(mod)) {}
    platform::EventLoop& loop() override { return gtk_->loop(); }
    platform::Dialogs& dialogs() override { return *this; }
    platform::System& system() override { return gtk_->system(); }
    Result<std::unique_ptr<platform::Window>> create_main_window(
        const platform::WindowOptions& o) override {
        return gtk_->create_main_window(o);
    }
    Result<std::unique_ptr<platform::WebContext>> create_context(
        const platform::ContextOptions& o) override {
        return gtk_->create_context(o);
    }
    Result<std::unique_ptr<platform::WebView>> create_web_view(
        platform::WebContext& c, platform::Window& w, const platform::WebViewOptions& o,
        platform::WebViewCallbacks cb) override {
        return gtk_->create_web_view(c, w, o, std::move(cb));
    }
    std::optional<std::string> runtime_version() const override { return gtk_->runtime_version(); }
    bool software_gl() const override { return gtk_->software_gl(); }
    std::optional<fs::path> pick_file(const std::string&, const std::vector<Filter>&) override {
        return mod_;
    }
    std::optional<fs::path> pick_folder(const std::string&) override { return std::nullopt; }
    bool show_error(const std::string& title, const std::string& message) override {
        return gtk_->dialogs().show_error(title, message);
    }

  private:
    std::unique_ptr<platform::Platform> gtk_;
    fs::path mod_;
};

// The 10 ms probe: how late each tick comes, gathered per phase.
struct Probe {
    std::string phase = "start";
    gint64 last = 0;
    std::vector<std::pair<std::string, std::vector<double>>> phases;
    void begin(const std::string& name) {
        phase = name;
        phases.push_back({name, {}});
        last = g_get_monotonic_time();
    }
    static gboolean tick(gpointer data) {
        auto* p = static_cast<Probe*>(data);
        const gint64 now = g_get_monotonic_time();
        if (!p->phases.empty()) p->phases.back().second.push_back((now - p->last) / 1000.0 - 10.0);
        p->last = now;
        return G_SOURCE_CONTINUE;
    }
};

// The steps of the run, each on the loop, each starting when the one before says it is done.
struct Driver {
    EventProxy proxy;
    Probe* probe;
    std::vector<std::pair<std::string, std::function<bool(App&)>>> steps;  // true: done
    size_t next = 0;
    Clock::time_point started;
    std::vector<std::string> notes;

    void poll() {
        proxy.post(AgentStep{[this](App& app) {
            if (next >= steps.size()) {
                app.quit_requested = true;
                return;
            }
            auto& [name, step] = steps[next];
            if (step(app)) {
                ++next;
                if (next < steps.size()) probe->begin(steps[next].first);
            }
            g_timeout_add(
                20,
                [](gpointer d) {
                    static_cast<Driver*>(d)->poll();
                    return G_SOURCE_REMOVE;
                },
                this);
        }});
    }
};

}  // namespace

int main() {
    const size_t n_bookmarks = env_size("LOOP_PROBE_BOOKMARKS", 200000);
    const size_t n_extensions = env_size("LOOP_PROBE_EXTENSIONS", 30);
    const size_t mod_mb = env_size("LOOP_PROBE_MOD_MB", 60);

    const fs::path root =
        fs::temp_directory_path() / ("tirvo-loop-probe-" + std::to_string(getpid()));
    const fs::path chrome = root / "config" / "google-chrome" / "Default";
    write_file(chrome / "Bookmarks", bookmarks_file(n_bookmarks));
    for (size_t e = 0; e < n_extensions; ++e) {
        std::string id(32, 'a');
        for (size_t i = 0, v = e; i < 4; ++i, v /= 16) id[31 - i] = static_cast<char>('a' + v % 16);
        const fs::path folder = chrome / "Extensions" / id / "1.0_0";
        write_file(folder / "manifest.json",
                   R"({"name":"Ext )" + std::to_string(e) + R"(","version":"1.0"})");
        for (int f = 0; f < 100; ++f)
            write_file(folder / ("datei" + std::to_string(f) + ".js"),
                       test::patterned_bytes(20 * 1024));
    }
    std::vector<test::ZipEntry> entries = test::gx_mod_entries("Grosser Mod");
    for (size_t i = 0; i < mod_mb / 10; ++i)
        entries.push_back({"media/video" + std::to_string(i) + ".webm",
                           test::patterned_bytes(10 << 20), test::ZipEntry::File, false});
    for (int i = 0; i < 300; ++i)
        entries.push_back(
            {"media/klein" + std::to_string(i) + ".png", test::patterned_bytes(4096)});
    const fs::path mod = root / "gross.crx";
    write_file(mod, test::make_crx3(test::make_zip(entries), 64));
    // The extension that floods, installed in the browser's own folder.
    const fs::path data = root / "data";
    write_file(
        data / "extensions" / "flut" / "manifest.json",
        R"({"manifest_version":3,"name":"Flut","version":"1","background":{"service_worker":"worker.js"}})");
    write_file(data / "extensions" / "flut" / "worker.js",
               "chrome.runtime.onMessage.addListener((m, s, answer) => { if (m.hold) return true; "
               "answer('da'); });");
    write_file(data / "extensions" / "flut" / "seite.html", "<!DOCTYPE html><title>Flut</title>");

    setenv("TIRVO_DATA_DIR", data.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("TIRVO_SPARE_TAB", "0", 1);

    BenchPlatform platform(mod);
    auto started = start_up(platform);
    if (auto* failure = std::get_if<StartupFailure>(&started)) {
        std::fprintf(stderr, "%s\n", failure->message.c_str());
        return 1;
    }
    std::unique_ptr<App> app = std::move(std::get<std::unique_ptr<App>>(started));
    Probe probe;
    g_timeout_add(10, &Probe::tick, &probe);
    Driver driver{app->proxy.clone(), &probe, {}, 0, Clock::now(), {}};

    using Step = std::function<bool(App&)>;
    auto& steps = driver.steps;
    Clock::time_point phase_start;
    auto elapsed = [&] {
        return std::chrono::duration<double>(Clock::now() - phase_start).count();
    };
    std::string flut_id;

    steps.push_back({"start", [&](App& a) {
                         if (!a.ui_ready || !a.engine_extensions) return false;
                         for (const auto& e : *a.engine_extensions) {
                             if (e.name == "Flut") flut_id = e.id;
                         }
                         return !flut_id.empty();
                     }});
    auto wait = [&](double seconds) -> Step {
        auto first = std::make_shared<std::optional<Clock::time_point>>();
        return [first, seconds](App&) {
            if (!*first) *first = Clock::now();
            return Clock::now() - **first >= std::chrono::duration<double>(seconds);
        };
    };
    auto command = [&](std::string body, std::string name) -> Step {
        auto sent = std::make_shared<bool>(false);
        return [&, body, name, sent](App& a) {
            if (!*sent) {
                *sent = true;
                phase_start = Clock::now();
                on_ui_command(a, body);
                return false;
            }
            if (a.import_running) return false;
            driver.notes.push_back(name + " took " + std::to_string(elapsed()) + " s");
            return true;
        };
    };
    // Runs the async script in the flood page; done when it answers.
    std::optional<uint64_t> flood_tab;
    auto in_page = [&](std::string name, std::string body, std::function<void()> before,
                       std::function<void()> after) -> Step {
        auto state = std::make_shared<int>(0);  // 0 not sent, 1 running, 2 done
        return [&, name, body, before, after, state](App& a) {
            if (*state == 2) return true;
            if (*state == 1) return false;
            if (!flood_tab) {
                new_tab(a, "chrome-extension://" + flut_id + "/seite.html", true);
                flood_tab = a.workspaces[a.active_workspace].tabs.back().id;
                return false;
            }
            auto pos = find_tab(a, *flood_tab);
            if (!pos) return false;
            Tab& tab = a.workspaces[pos->first].tabs[pos->second];
            if (!a.views.of(tab.id) || tab.loading) return false;
            *state = 1;
            if (before) before();
            phase_start = Clock::now();
            a.views.of(tab.id)->evaluate_user_script(
                "(async () => { " + body + " })()", [&, name, after, state](Result<std::string> r) {
                    driver.notes.push_back(name + " took " + std::to_string(elapsed()) +
                                           " s: " + (r ? *r : "FEHLER " + r.error()));
                    if (after) after();
                    *state = 2;
                });
            return false;
        };
    };

    steps.push_back({"idle", wait(3)});
    steps.push_back({"import", command(R"({"cmd":"importAll","key":"0"})", "import")});
    steps.push_back({"mod install", command(R"({"cmd":"importModFile"})", "mod install")});
    steps.push_back(
        {"open the flood page", in_page("open the flood page", "return 0;", nullptr, nullptr)});
    steps.push_back({"idle again", wait(2)});
    steps.push_back({"storage flood", in_page("storage flood", R"(
        const writes = [];
        for (let i = 0; i < 20000; ++i)
            writes.push(chrome.storage.local.set({['k' + (i % 2000)]: i + ':' + 'y'.repeat(4000)}));
        await Promise.all(writes);
        return (await chrome.storage.local.getBytesInUse(null));)",
                                              nullptr, nullptr)});
    long rss_before = 0, rss_after = 0;
    // Messages the worker keeps unanswered, sent without waiting; the refused ones are counted.
    auto message_flood = [](size_t count) {
        return "let refused = 0;"
               "for (let i = 0; i < " +
               std::to_string(count) +
               "; ++i)"
               "  chrome.runtime.sendMessage({hold: true, pad: 'x'.repeat(1000)}, () => {"
               "    if (chrome.runtime.lastError) ++refused;"
               "  });"
               "await new Promise(done => setTimeout(done, 3000));"
               "return refused;";
    };
    steps.push_back(
        {"message flood", in_page(
                              "message flood", message_flood(100000),
                              [&] { rss_before = rss_kib(); }, [&] { rss_after = rss_kib(); })});
    long rss_after_large = 0;
    steps.push_back({"message flood x3", in_page("message flood x3", message_flood(300000), nullptr,
                                                 [&] { rss_after_large = rss_kib(); })});
    // Every rule of its own address, so that the engine compiles 30,000 distinct ones.
    steps.push_back({"30000 rules", in_page("30000 rules", R"(
        const rules = [];
        for (let i = 1; i <= 30000; ++i)
            rules.push({id: i, action: {type: 'block'},
                        condition: {urlFilter: '||r' + i + '.example/pfad', resourceTypes: ['image']}});
        await chrome.declarativeNetRequest.updateDynamicRules({addRules: rules});
        return (await chrome.declarativeNetRequest.getDynamicRules()).length;)",
                                            nullptr, nullptr)});
    steps.push_back({"settle", wait(5)});
    long rss_settled = 0;
    steps.push_back({"rss", [&](App&) {
                         rss_settled = rss_kib();
                         return true;
                     }});
    // The former way, for comparison: each call is one step of the loop.
    std::vector<std::pair<std::string, double>> direct;
    steps.push_back(
        {"direct on the loop", [&](App& a) {
             auto time = [&](const std::string& name, const std::function<void()>& fn) {
                 const auto t0 = Clock::now();
                 fn();
                 direct.push_back(
                     {name, std::chrono::duration<double, std::milli>(Clock::now() - t0).count()});
             };
             extensions::ImportSource source;
             source.path = chrome;
             source.label = "Chrome";
             AppState scratch;
             time("import_bookmarks", [&] { (void)extensions::import_bookmarks(source, scratch); });
             time("import_extensions",
                  [&] { (void)extensions::import_extensions(source, root / "direct"); });
             time("import_picked_mod_file",
                  [&] { (void)mods::import_picked_mod_file(root / "direct", mod); });
             exthost::StorageArea area(10 << 20);
             Json items = Json::object();
             for (int i = 0; i < 2000; ++i) items["k" + std::to_string(i)] = std::string(4000, 'y');
             (void)area.set(items);
             time("one whole-area storage write", [&] {
                 (void)exthost::StorageWriter::write_file(root / "direct" / "storage", "local.json",
                                                          to_compact_json(area.values()));
             });
             // The rules' file as it was written before: turned into text and synced on the loop.
             Json rules = Json::array();
             for (int i = 1; i <= 30000; ++i)
                 rules.push_back({{"id", i},
                                  {"action", {{"type", "block"}}},
                                  {"condition",
                                   {{"urlFilter", "||r" + std::to_string(i) + ".example/pfad"},
                                    {"resourceTypes", {"image"}}}}});
             time("30000 rules' file written", [&] {
                 (void)exthost::StorageWriter::write_file(
                     root / "direct" / "storage", "dnr.json",
                     to_compact_json(Json{{"dynamic", rules}, {"enabled", Json::array()}}));
             });
             // What stays on the loop after an import: the state push and the state file's save,
             // both of the whole bookmark tree.
             time("push_state (after the import)", [&] { push_state(a); });
             time("save_session (after the import)", [&] { save_session(a, true); });
             return true;
         }});

    probe.begin(steps[0].first);
    driver.poll();
    run_event_loop(std::move(app));

    std::printf(
        "loop probe: 10 ms timer on the loop; lateness of a tick = the loop step that held it\n");
    for (auto& [name, late] : probe.phases) {
        if (late.empty()) continue;
        std::vector<double> sorted = late;
        std::sort(sorted.begin(), sorted.end());
        const double p99 = sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
        std::printf("  %-20s ticks %6zu  longest step %8.1f ms  p99 %6.1f ms\n", name.c_str(),
                    sorted.size(), sorted.back(), p99);
    }
    for (const auto& note : driver.notes) std::printf("  %s\n", note.c_str());
    std::printf(
        "  UI process RSS under the message flood: %ld MiB before, %ld MiB after 100,000 "
        "messages, %ld MiB after 300,000 more, %ld MiB 5 s later\n",
        rss_before / 1024, rss_after / 1024, rss_after_large / 1024, rss_settled / 1024);
    std::printf("the same work directly on the loop (one step each):\n");
    for (const auto& [name, ms] : direct) std::printf("  %-30s %8.1f ms\n", name.c_str(), ms);
    std::printf("sizes: %zu bookmarks, %zu extensions of 2 MB, mod of %zu MB\n", n_bookmarks,
                n_extensions, mod_mb);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
