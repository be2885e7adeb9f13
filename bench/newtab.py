#!/usr/bin/env python3
"""Ctrl+T until the new-tab page has painted: with the spare tab view, beside the path without
it (TIRVO_SPARE_TAB=0), in the same run.

Each path runs in a browser of its own (own data directory, agent server on a free port) whose
one tab shows a plain red page. The keyboard focus is put on the main UI page, whose Ctrl+T
sends the UI command newTab. The clock starts just before the key is sent; it stops at the
first moment from which on a few points of the tab area, read straight from the X server, show
the new-tab page as it looks once it has settled (its wallpaper, read a while later). Then
Ctrl+W closes the tab and the browser gets time to prepare its next spare.

Run it under an X display:  scripts/with-display.sh bench/newtab.py [--runs N]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

from benchlib import BenchBrowser, Screen, serve_page

PAGE = b"<!doctype html><title>Rot</title><body style='margin:0;background:#ff0000'>"
# Points of the tab area (window coordinates) away from the new-tab page's clock and search
# field: the wallpaper shows there.
POINTS = [(120, 180), (1330, 180), (120, 840), (1330, 840), (300, 500)]
LIMIT_SECONDS = 10
SETTLE_SECONDS = 2.5
REST_SECONDS = 3.0


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True, capture_output=True)


def close(a, b, tolerance=24):
    return all(abs(x - y) <= tolerance for x, y in zip(a, b))


def one_new_tab(screen, origin):
    points = [(origin[0] + x, origin[1] + y) for x, y in POINTS]
    samples = []
    start = time.monotonic()
    xdotool("key", "ctrl+t")
    while time.monotonic() - start < LIMIT_SECONDS:
        now = time.monotonic() - start
        samples.append((now, [screen.pixel(x, y) for x, y in points]))
        if now > SETTLE_SECONDS:
            break
    final = [screen.pixel(x, y) for x, y in points]
    if any(close(p, (255, 0, 0)) for p in final):
        raise RuntimeError("the new tab's page did not show")
    # The first sample from which on every later one shows the settled page.
    painted = None
    for t, pixels in reversed(samples):
        if all(close(p, f) for p, f in zip(pixels, final)):
            painted = t
        else:
            break
    if painted is None:
        raise RuntimeError("the new-tab page did not settle")
    xdotool("key", "ctrl+w")
    return painted


def measure(url, runs, spare):
    env = {} if spare else {"TIRVO_SPARE_TAB": "0"}
    b = BenchBrowser({"workspaces": [{"id": 1, "name": "Messung", "tabs": [{"url": url, "title": ""}]}]}, env=env)
    try:
        b.mcp()
        _, origin = b.shown_window("Rot")
        # The address bar of the main UI page takes the focus; Ctrl+T there is the UI's newTab.
        xdotool("mousemove", str(origin[0] + 900), str(origin[1] + 64), "click", "1")
        time.sleep(REST_SECONDS)
        screen = Screen()
        times = []
        for _ in range(runs):
            times.append(one_new_tab(screen, origin))
            time.sleep(REST_SECONDS)
            xdotool("mousemove", str(origin[0] + 900), str(origin[1] + 64), "click", "1")
            time.sleep(0.3)
        return times
    finally:
        b.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=20)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        print("needs an X display: scripts/with-display.sh bench/newtab.py", file=sys.stderr)
        return 2
    server, base = serve_page(PAGE)
    url = base + "/red.html"
    spare = measure(url, args.runs, True)
    cold = measure(url, args.runs, False)
    server.shutdown()
    for name, times in (("with the spare view", spare), ("without (TIRVO_SPARE_TAB=0)", cold)):
        ms = sorted(t * 1000 for t in times)
        print(f"Ctrl+T until painted, {name}: median {statistics.median(ms):.0f} ms "
              f"(min {ms[0]:.0f}, max {ms[-1]:.0f}, {len(ms)} runs)")
    print("aim: under 150 ms with the spare view")
    return 0


if __name__ == "__main__":
    sys.exit(main())
