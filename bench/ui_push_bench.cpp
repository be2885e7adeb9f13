// The state push with a large state: 100,000 bookmarks (a bar of 2,000 top-level entries, half
// of them folders of 99 links) and a workspace of 5,000 tabs.
//
// The native side runs on the fake platform, so that its figures are the shell's own: the time
// of each operation that pushes (selecting a tab, a new tab, a title change) and the size of the
// scripts it sends. The same scripts then run in the real main UI page in WebKitGTK, each
// followed by a forced layout, timed until the engine answers; so the figure includes moving the
// script to the web process, parsing it, the page's handling and the layout. The page's first
// load with the first push, the ready answer, shows how soon the chrome is usable after start.
//
// Run under a display: scripts/with-display.sh build/bench/ui_push_bench

#include "main/tabs.h"
#include "main/ui_state.h"
#include "pages/page_host.h"
#include "support/shell_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace tirvo {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

AppState large_state() {
    AppState s = default_app_state();
    uint64_t id = 1;
    s.bookmarks.clear();
    for (int top = 0; top < 2000; ++top) {
        if (top % 2 == 0) {
            s.bookmarks.push_back(Bookmark{id++,
                                           "Lesezeichen " + std::to_string(top),
                                           "https://site" + std::to_string(top) + ".example/",
                                           {}});
            continue;
        }
        Bookmark folder{id++, "Ordner " + std::to_string(top), std::nullopt, {}};
        for (int i = 0; i < 99; ++i) {
            folder.children.push_back(
                Bookmark{id++,
                         "Seite " + std::to_string(i) + " im Ordner " + std::to_string(top),
                         "https://f" + std::to_string(top) + ".example/seite/" + std::to_string(i),
                         {}});
        }
        s.bookmarks.push_back(std::move(folder));
    }
    s.workspaces.resize(1);
    s.workspaces[0].tabs.clear();
    for (int i = 0; i < 5000; ++i) {
        s.workspaces[0].tabs.push_back(
            {"https://tab" + std::to_string(i) + ".example/pfad", "Tab " + std::to_string(i)});
    }
    s.workspaces[0].active_tab = 4999;
    s.next_id = id;
    return s;
}

struct Push {
    std::string what;
    double native_ms = 0;
    size_t bytes = 0;
    std::vector<std::string> scripts;
};

int run() {
    test::ShellFixture f;
    f.save(large_state());
    const auto started = Clock::now();
    App& app = f.start();
    const double startup_ms = ms_since(started);
    std::printf("state: 100000 bookmarks, 5000 tabs; native start-up %.0f ms\n", startup_ms);

    // The answer to the page's "ready": the first push of a run.
    f.take_ui_scripts();
    auto measure = [&](const std::string& what, auto&& op) {
        Push p;
        p.what = what;
        const auto t = Clock::now();
        op();
        p.native_ms = ms_since(t);
        p.scripts = f.take_ui_scripts();
        for (const std::string& s : p.scripts) p.bytes += s.size();
        return p;
    };
    Push first = measure("first push (ready)", [&] { f.command(R"({"cmd":"ready"})"); });

    // The push alone, without the operation around it (a new tab also saves the state).
    std::vector<double> push_only;
    for (int round = 0; round < 10; ++round) {
        app.workspaces[0].tabs[round].title = "Nur der Push " + std::to_string(round);
        const auto t = Clock::now();
        push_state(app);
        push_only.push_back(ms_since(t));
        f.take_ui_scripts();
    }
    std::printf("push_state alone after a title change: native %.1f ms (median of 10)\n",
                median(push_only));

    std::vector<Push> pushes;
    Workspace& ws = app.workspaces[0];
    for (int round = 0; round < 10; ++round) {
        pushes.push_back(measure("select a tab", [&] { select_tab(app, ws.tabs[round * 7].id); }));
        pushes.push_back(measure("title change", [&] {
            ws.tabs[ws.active].title = "Neuer Titel " + std::to_string(round);
            push_tabs(app);
        }));
        pushes.push_back(
            measure("new tab", [&] { new_tab(app, "tirvo://app/newtab.html", true); }));
    }

    // The same scripts in the real page.
    test::pages::PageHost& h = test::pages::PageHost::get();
    const auto load_start = Clock::now();
    h.open("index.html");
    const double load_ms = ms_since(load_start);
    auto page_ms = [&](const Push& p) {
        double total = 0;
        for (const std::string& script : p.scripts) {
            const auto t = Clock::now();
            h.eval(script + "; document.body.offsetHeight; null");
            total += ms_since(t);
        }
        return total;
    };
    const double first_page = page_ms(first);
    std::printf(
        "page load until ready %.0f ms; first push: native %.1f ms, %zu bytes, page %.1f ms\n",
        load_ms, first.native_ms, first.bytes, first_page);
    std::printf("chrome drawn with the first state %.0f ms after the page load began\n",
                load_ms + first.native_ms + first_page);

    for (const char* what : {"select a tab", "title change", "new tab"}) {
        std::vector<double> native, page;
        size_t bytes = 0;
        for (const Push& p : pushes) {
            if (p.what != what) continue;
            native.push_back(p.native_ms);
            page.push_back(page_ms(p));
            bytes = std::max(bytes, p.bytes);
        }
        std::printf(
            "%-13s native %7.1f ms  page %7.1f ms  together %7.1f ms  script %9zu bytes  "
            "(medians of %zu)\n",
            what, median(native), median(page), median(native) + median(page), bytes,
            native.size());
    }
    // The figures are medians of the native and the page side each; every push ran in order.
    return 0;
}

}  // namespace
}  // namespace tirvo

int main() {
    return tirvo::run();
}
