#!/usr/bin/env python3
"""Memory of the running browser with all its engine processes: one tab beside ten tabs in the
same run, one tab without the spare tab view (what the spare costs), and WebKitGTK's
MiniBrowser with the same page as a yardstick.

Every tab shows the same small local page; the browser also carries its UI and menu views. Tab
views are built when a tab is first shown, so the ten-tab run selects each tab once through the
agent server (on a free port, never the default one) and then the first again. The figure is
the proportional set size (Pss from /proc/PID/smaps_rollup) summed over the program and every
process below it, read once the pages have loaded and the processes have settled. Each run has
a data directory of its own.
Run it under an X display:  scripts/with-display.sh bench/memory.py [--runs N]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import MINIBROWSER, BenchBrowser, descendants, remove_tree, serve_page
PAGE = b"<!doctype html><html><head><title>Messseite</title></head><body><h1>Hallo</h1>" + \
    b"<p>" + b"Lorem ipsum dolor sit amet. " * 200 + b"</p></body></html>"
SETTLE_SECONDS = 6
MANY = 10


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


def measure_browser(url, tab_count, spare=True):
    tabs = [{"url": f"{url}?tab={i}", "title": ""} for i in range(tab_count)]
    b = BenchBrowser({"workspaces": [{"id": 1, "name": "Messung", "tabs": tabs}]},
                     env=None if spare else {"TIRVO_SPARE_TAB": "0"})
    try:
        client = b.mcp()
        for tab in b.tabs()[1:] + b.tabs()[:1]:
            client.call("browser_select_tab", {"tab_id": tab["tab_id"]})
        # Every tab has had its page load: its title arrives with the finished load.
        deadline = time.monotonic() + 60
        while any(t["title"] != "Messseite" for t in b.tabs()):
            if time.monotonic() > deadline:
                raise RuntimeError("not every tab loaded its page")
            time.sleep(0.2)
        time.sleep(SETTLE_SECONDS)
        return pss_kib(b.proc.pid), len(descendants(b.proc.pid))
    finally:
        b.stop()


def measure_minibrowser(url):
    home = tempfile.mkdtemp(prefix="minibrowser-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=home, XDG_CACHE_HOME=home, XDG_CONFIG_HOME=home)
    proc = subprocess.Popen([MINIBROWSER, url], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        print("needs an X display: scripts/with-display.sh bench/memory.py", file=sys.stderr)
        return 2

    server, base = serve_page(PAGE)
    url = base + "/page.html"

    one, many, mini, bare = [], [], [], []
    for _ in range(args.runs):
        one.append(measure_browser(url, 1))
        bare.append(measure_browser(url, 1, spare=False))
        many.append(measure_browser(url, MANY))
        mini.append(measure_minibrowser(url))
    server.shutdown()

    a = statistics.median(p for p, _ in one) / 1024
    b = statistics.median(p for p, _ in many) / 1024
    m = statistics.median(p for p, _ in mini) / 1024
    s = statistics.median(p for p, _ in bare) / 1024
    print(f"tirvo-browser, 1 tab:   median PSS {a:.1f} MiB over {args.runs} runs ({one[0][1]} processes)")
    print(f"tirvo-browser, {MANY} tabs: median PSS {b:.1f} MiB over {args.runs} runs ({many[0][1]} processes)")
    print(f"per extra tab: {(b - a) / (MANY - 1):.1f} MiB (aim: at most 50)")
    print(f"tirvo-browser, 1 tab, no spare tab view (TIRVO_SPARE_TAB=0): median PSS {s:.1f} MiB; "
          f"the spare costs {a - s:.1f} MiB")
    print(f"MiniBrowser, 1 page:    median PSS {m:.1f} MiB over {args.runs} runs ({mini[0][1]} processes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
