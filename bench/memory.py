#!/usr/bin/env python3
"""Memory of the running browser with all its engine processes, for 1, 10 and 30 tabs, beside
WebKitGTK's MiniBrowser with the same pages in the same run, and the prepared spare tab view
counted apart.

Every tab shows the same small local page; the browser also carries its UI and menu views. Tab
views are built when a tab is first shown, so each run selects every tab once through the agent
server (on a free port, never the default one) and then the first again. The tab runs go without
the spare tab view (TIRVO_SPARE_TAB=0); what the spare costs is the one-tab run with it less the
one-tab run without it. A further run has pages that hold 16 MiB of script data, as a web
application does, and lets each of 10 tabs go on to a second such page of its site before the
next tab is shown, so that every hidden tab has a page to go back to: what the back/forward
caches hold counts there.

MiniBrowser opens the same pages (one web process each, as the browser's tabs have), given on
its command line. The figure is the proportional set size (Pss from /proc/PID/smaps_rollup)
summed over the program and every process below it, read once every page has loaded and the
processes have settled. The cost of an extra tab is the difference to the one-tab run, divided
by the number of extra tabs. Each run has a data directory of its own; the medians are over the
runs, the builds and MiniBrowser taking turns in each round.

--before PATH measures a second build of the browser beside this one (e.g. one built from the
main branch), for a figure before and after a change in the same run.
Run it under an X display:  scripts/with-display.sh bench/memory.py [--runs N] [--before PATH]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import BROWSER, MINIBROWSER, BenchBrowser, descendants, remove_tree, serve_page, web_processes
PAGE = b"<!doctype html><html><head><title>Messseite</title></head><body><h1>Hallo</h1>" + \
    b"<p>" + b"Lorem ipsum dolor sit amet. " * 200 + b"</p></body></html>"
# 16 MiB of numbers that the page keeps.
HEAVY_PAGE = PAGE.replace(b"</body>", b"<script>window.kept = [0, 1].map(i => new Float64Array(1 << 20).fill(i));"
                          b"</script></body>")
SETTLE_SECONDS = 6
TAB_COUNTS = (1, 10, 30)
NAVIGATED_TABS = 10
LOAD_LIMIT_SECONDS = 90


def pss_kib(pid):
    total = 0
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def wait_for(condition, what):
    deadline = time.monotonic() + LOAD_LIMIT_SECONDS
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError(what)
        time.sleep(0.2)


def measure_browser(program, url, tab_count, spare=False, next_page=None):
    """PSS in KiB and the number of processes. With next_page, each tab goes on to that page
    once its own has loaded, before the next tab is shown."""
    tabs = [{"url": f"{url}?tab={i}", "title": ""} for i in range(tab_count)]
    b = BenchBrowser({"workspaces": [{"id": 1, "name": "Messung", "tabs": tabs}]},
                     env=None if spare else {"TIRVO_SPARE_TAB": "0"}, program=program)
    try:
        client = b.mcp()
        ids = [t["tab_id"] for t in b.tabs()]
        for tab_id in ids[1:] + ids[:1]:
            client.call("browser_select_tab", {"tab_id": tab_id})
            if next_page:
                wait_for(lambda: next(t for t in b.tabs() if t["tab_id"] == tab_id)["title"] == "Messseite",
                         "a tab did not load its page")
                client.call("browser_navigate", {"tab_id": tab_id, "url": f"{next_page}?tab={tab_id}"}, timeout=60)
        # Every tab has had its page load: its title arrives with the finished load.
        wait_for(lambda: all(t["title"] == "Messseite" for t in b.tabs()), "not every tab loaded its page")
        if next_page:
            wait_for(lambda: all(t["url"].startswith(next_page) for t in b.tabs()),
                     "not every tab went on to its next page")
        time.sleep(SETTLE_SECONDS)
        return pss_kib(b.proc.pid), len(descendants(b.proc.pid))
    finally:
        b.stop()


def measure_minibrowser(url, tab_count):
    home = tempfile.mkdtemp(prefix="minibrowser-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=home, XDG_CACHE_HOME=home, XDG_CONFIG_HOME=home)
    urls = [f"{url}?tab={i}" for i in range(tab_count)]
    proc = subprocess.Popen([MINIBROWSER] + urls, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # One web process per page; the pages are small, so a process that is there has its
        # page soon after.
        wait_for(lambda: proc.poll() is not None or len(web_processes(proc.pid)) >= tab_count,
                 "MiniBrowser did not open every page")
        time.sleep(SETTLE_SECONDS)
        if proc.poll() is not None:
            raise RuntimeError(f"MiniBrowser ended early with {proc.returncode}")
        return pss_kib(proc.pid), len(descendants(proc.pid))
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        remove_tree(home)


def median_mib(samples):
    return statistics.median(p for p, _ in samples) / 1024


def spread(samples):
    """The lowest and highest of the runs: other programs that map the same libraries shift
    every process's share of them."""
    if len(samples) < 2:
        return ""
    return f" (runs {min(p for p, _ in samples) / 1024:.1f}–{max(p for p, _ in samples) / 1024:.1f})"


def report_tabs(label, samples):
    """Prints the tab counts and the cost per extra tab; returns the median MiB by tab count."""
    mib = {n: median_mib(samples[n]) for n in TAB_COUNTS}
    for n in TAB_COUNTS:
        print(f"{label}, {n:2d} tabs: median PSS {mib[n]:7.1f} MiB{spread(samples[n])} ({samples[n][0][1]} processes)")
    first = TAB_COUNTS[0]
    for n in TAB_COUNTS[1:]:
        print(f"{label}, per extra tab from {first} to {n}: {(mib[n] - mib[first]) / (n - first):.1f} MiB")
    return mib


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--before", help="another build of the browser, measured beside this one")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        print("needs an X display: scripts/with-display.sh bench/memory.py", file=sys.stderr)
        return 2

    server, base = serve_page(PAGE)
    url = base + "/page.html"
    heavy_server, heavy_base = serve_page(HEAVY_PAGE)

    builds = [("tirvo-browser", BROWSER)]
    if args.before:
        builds.insert(0, ("tirvo-browser before", args.before))
    tabs = {label: {n: [] for n in TAB_COUNTS} for label, _ in builds + [("MiniBrowser", None)]}
    spare = {label: [] for label, _ in builds}
    navigated = {label: [] for label, _ in builds}
    for _ in range(args.runs):
        for label, program in builds:
            for n in TAB_COUNTS:
                tabs[label][n].append(measure_browser(program, url, n))
            spare[label].append(measure_browser(program, url, 1, spare=True))
            navigated[label].append(measure_browser(program, heavy_base + "/app.html", NAVIGATED_TABS,
                                                    next_page=heavy_base + "/next.html"))
        for n in TAB_COUNTS:
            tabs["MiniBrowser"][n].append(measure_minibrowser(url, n))
    server.shutdown()
    heavy_server.shutdown()

    print(f"median over {args.runs} runs; the browser's tab runs without the spare tab view")
    mini = report_tabs("MiniBrowser", tabs["MiniBrowser"])
    for label, _ in builds:
        mib = report_tabs(label, tabs[label])
        last = TAB_COUNTS[-1]
        print(f"{label}, {last} tabs against MiniBrowser's {last} pages: {mib[last] / mini[last]:.2f}x")
        with_spare = median_mib(spare[label])
        print(f"{label}, the spare tab view: {with_spare - mib[1]:.1f} MiB "
              f"(1 tab with it {with_spare:.1f} MiB{spread(spare[label])}, {spare[label][0][1]} processes)")
        went_on = median_mib(navigated[label])
        print(f"{label}, {NAVIGATED_TABS} tabs with 16 MiB pages, each gone on to a second one: "
              f"median PSS {went_on:.1f} MiB{spread(navigated[label])} ({navigated[label][0][1]} processes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
