#!/usr/bin/env python3
"""A right click on a tab until the tab menu's first painted frame: the first menu after a start,
and the median of 30 later openings.

One browser (own data directory, agent server on a free port) whose tab shows a plain red page.
The right click goes through XTEST from this process (benchlib.Input), so no input tool's own
delay is counted. The clock starts just before the click is sent; it stops at the first
moment at which a point inside the menu's box, where the page showed red before, reads from the
X server as anything but that red: the menu's first frame (it then fades in for 120 ms). That spans the UI page's menuShow, the menu page's show and
measurement, its size message, placing and showing the view and the menu's first frame. Escape
then closes the menu, and the next opening waits until the page shows again. The first opening
comes FIRST_AFTER seconds after the page has shown, as a user's first click would.

Run it under an X display:  scripts/with-display.sh bench/menu_latency.py [--runs N]
"""
import argparse
import os
import statistics
import sys
import time

from benchlib import BenchBrowser, Input, Screen, serve_page

PAGE = b"<!doctype html><title>Rot</title><body style='margin:0;background:#ff0000'>"
TAB = (172, 24)                    # the first tab of the strip, window coordinates
INSIDE = (TAB[0] + 190, TAB[1] + 100)  # inside the menu's box, over the page
LIMIT_SECONDS = 5
REST_SECONDS = 0.4
FIRST_AFTER = 2.0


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
        send = Input()
        inside = (ox + INSIDE[0], oy + INSIDE[1])
        send.move(ox + TAB[0], oy + TAB[1])
        wait(screen, inside, red, "the page")
        time.sleep(FIRST_AFTER)
        times = []
        for _ in range(args.runs + 1):
            start = time.monotonic()
            send.click(3)
            wait(screen, inside, first_frame, "the menu")
            times.append(time.monotonic() - start)
            time.sleep(REST_SECONDS)
            send.key("Escape")
            wait(screen, inside, red, "the menu to close")
            time.sleep(REST_SECONDS)
    finally:
        b.stop()
        server.shutdown()
    first = times[0] * 1000
    ms = sorted(t * 1000 for t in times[1:])
    print(f"right click on a tab until the menu has painted: first menu after the start {first:.0f} ms; "
          f"later ones median {statistics.median(ms):.0f} ms (min {ms[0]:.0f}, max {ms[-1]:.0f}, "
          f"{len(ms)} openings); first / later median {first / statistics.median(ms):.2f}")
    print("aim: the first menu within 30 ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
