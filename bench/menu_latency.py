#!/usr/bin/env python3
"""A right click on a tab until the tab menu's first painted frame, as a median of 30 openings.

One browser (own data directory, agent server on a free port) whose tab shows a plain red page.
The clock starts just before the right click on the first tab is sent; it stops at the first
moment at which a point inside the menu's box, where the page showed red before, reads from the
X server as anything but that red: the menu's first frame (it then fades in for 120 ms). That spans the UI page's menuShow, the menu page's show and
measurement, its size message, placing and showing the view and the menu's first frame. Escape
then closes the menu, and the next opening waits until the page shows again.

Run it under an X display:  scripts/with-display.sh bench/menu_latency.py [--runs N]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

from benchlib import BenchBrowser, Screen, serve_page

PAGE = b"<!doctype html><title>Rot</title><body style='margin:0;background:#ff0000'>"
TAB = (172, 24)                    # the first tab of the strip, window coordinates
INSIDE = (TAB[0] + 190, TAB[1] + 100)  # inside the menu's box, over the page
LIMIT_SECONDS = 5
REST_SECONDS = 0.4


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True, capture_output=True)


def red(p):
    return p[0] > 200 and p[1] < 60 and p[2] < 60


def first_frame(p):
    """The menu's first frame: it fades in, so its first frame is the first change of the page's
    red at all (a frame at one tenth of its opacity shifts it by 25 or more)."""
    return max(abs(a - b) for a, b in zip(p, (255, 0, 0))) > 12


def wait(screen, point, condition, what):
    start = time.monotonic()
    while time.monotonic() - start < LIMIT_SECONDS:
        if condition(screen.pixel(*point)):
            return time.monotonic() - start
    raise RuntimeError(f"timed out waiting for {what}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=30)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        print("needs an X display: scripts/with-display.sh bench/menu_latency.py", file=sys.stderr)
        return 2
    server, base = serve_page(PAGE)
    b = BenchBrowser({"workspaces": [{"id": 1, "name": "Messung", "tabs": [{"url": base + "/red.html", "title": ""}]}],
                      "settings": {"show_bookmarks_bar": False}})
    try:
        b.mcp()
        _, (ox, oy) = b.shown_window("Rot")
        screen = Screen()
        inside = (ox + INSIDE[0], oy + INSIDE[1])
        xdotool("mousemove", str(ox + TAB[0]), str(oy + TAB[1]))
        wait(screen, inside, red, "the page")
        time.sleep(1)
        times = []
        for _ in range(args.runs):
            start = time.monotonic()
            xdotool("click", "3")
            wait(screen, inside, first_frame, "the menu")
            times.append(time.monotonic() - start)
            time.sleep(REST_SECONDS)
            xdotool("key", "Escape")
            wait(screen, inside, red, "the menu to close")
            time.sleep(REST_SECONDS)
    finally:
        b.stop()
        server.shutdown()
    ms = sorted(t * 1000 for t in times)
    print(f"right click on a tab until the menu has painted: median {statistics.median(ms):.0f} ms "
          f"(min {ms[0]:.0f}, max {ms[-1]:.0f}, {len(ms)} openings)")
    print("aim: under 50 ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
