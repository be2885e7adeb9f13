#!/usr/bin/env python3
"""Ctrl+T until the new-tab page has painted: with the spare tab view, beside the path without
it (TIRVO_SPARE_TAB=0), in the same run.

Each path runs in a browser of its own (own data directory, agent server on a free port) whose
one tab shows a plain red page. The keyboard focus is put on the main UI page, whose Ctrl+T
sends the UI command newTab. Keys and clicks go through XTEST from this process (benchlib.Input),
so no input tool's own delay is counted. The clock starts just before the key is sent; it gives
the first paint (the first moment at which a point of the tab area no longer shows the red page)
and the settled paint (the first moment from which on a few points of the tab area, read straight
from the X server, show the new-tab page as it looks once it has settled: its wallpaper, read a
while later). Then Ctrl+W closes the tab and the browser gets time to prepare its next spare.

With --tabs N the workspace holds N tabs (the red one shown, the others never loaded) and only
the path with the spare view runs, beside the same with 10 tabs: the cost of a large tab strip.

Run it under an X display:  scripts/with-display.sh bench/newtab.py [--runs N] [--tabs N]
"""
import argparse
import os
import statistics
import sys
import time

from benchlib import BenchBrowser, Input, Screen, serve_page

PAGE = b"<!doctype html><title>Rot</title><body style='margin:0;background:#ff0000'>"
# Points of the tab area (window coordinates) away from the new-tab page's clock and search
# field: the wallpaper shows there.
POINTS = [(120, 180), (1330, 180), (120, 840), (1330, 840), (300, 500)]
LIMIT_SECONDS = 10
SETTLE_SECONDS = 2.5
REST_SECONDS = 3.0


def close(a, b, tolerance=24):
    return all(abs(x - y) <= tolerance for x, y in zip(a, b))


def one_new_tab(screen, send, origin):
    points = [(origin[0] + x, origin[1] + y) for x, y in POINTS]
    samples = []
    start = time.monotonic()
    send.key("ctrl+t")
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
    first = next(t for t, pixels in samples if not any(close(p, (255, 0, 0)) for p in pixels))
    send.key("ctrl+w")
    return first, painted


def measure(url, runs, spare, tabs=1):
    env = {} if spare else {"TIRVO_SPARE_TAB": "0"}
    listed = [{"url": url, "title": ""}] + [{"url": f"{url}?{i}", "title": f"Tab {i}"} for i in range(1, tabs)]
    b = BenchBrowser({"workspaces": [{"id": 1, "name": "Messung", "tabs": listed}]}, env=env)
    try:
        b.mcp()
        _, origin = b.shown_window("Rot")
        # The address bar of the main UI page takes the focus; Ctrl+T there is the UI's newTab.
        send = Input()
        send.move(origin[0] + 900, origin[1] + 64)
        send.click(1)
        time.sleep(REST_SECONDS)
        screen = Screen()
        times = []
        for _ in range(runs):
            times.append(one_new_tab(screen, send, origin))
            time.sleep(REST_SECONDS)
            send.move(origin[0] + 900, origin[1] + 64)
            send.click(1)
            time.sleep(0.3)
        return times
    finally:
        b.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--tabs", type=int, default=0)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        print("needs an X display: scripts/with-display.sh bench/newtab.py", file=sys.stderr)
        return 2
    server, base = serve_page(PAGE)
    url = base + "/red.html"
    if args.tabs:
        paths = ((f"{args.tabs} tabs", measure(url, args.runs, True, args.tabs)),
                 ("10 tabs", measure(url, args.runs, True, 10)))
    else:
        paths = (("with the spare view", measure(url, args.runs, True)),
                 ("without (TIRVO_SPARE_TAB=0)", measure(url, args.runs, False)))
    server.shutdown()
    for name, times in paths:
        for what, values in (("first paint", [f for f, _ in times]), ("settled", [p for _, p in times])):
            ms = sorted(t * 1000 for t in values)
            print(f"Ctrl+T until {what}, {name}: median {statistics.median(ms):.0f} ms "
                  f"(min {ms[0]:.0f}, max {ms[-1]:.0f}, {len(ms)} runs)")
    print("aim: under 150 ms with the spare view")
    return 0


if __name__ == "__main__":
    sys.exit(main())
