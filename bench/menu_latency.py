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

In the same run, the anchor: WebKitGTK's MiniBrowser showing the same page, a right click into
the page until its context menu's first frame, timed the same way (--no-minibrowser leaves it out).

Run it under an X display:  scripts/with-display.sh bench/menu_latency.py [--runs N]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

from benchlib import MINIBROWSER, BenchBrowser, Input, Screen, serve_page, window_of, window_origin

PAGE = b"<!doctype html><title>Rot</title><body style='margin:0;background:#ff0000'>"
TAB = (172, 24)                    # the first tab of the strip, window coordinates
INSIDE = (TAB[0] + 190, TAB[1] + 100)  # inside the menu's box, over the page
MINI_CLICK = (200, 220)            # inside MiniBrowser's page, window coordinates
MINI_INSIDE = (MINI_CLICK[0] + 40, MINI_CLICK[1] + 12)  # inside its context menu's first item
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


def openings(screen, send, inside, runs):
    """The times from each right click until the menu's first frame: the first after the start,
    then the later ones. The pointer already rests where the click goes."""
    wait(screen, inside, red, "the page")
    time.sleep(FIRST_AFTER)
    times = []
    for _ in range(runs + 1):
        start = time.monotonic()
        send.click(3)
        wait(screen, inside, first_frame, "the menu")
        times.append(time.monotonic() - start)
        time.sleep(REST_SECONDS)
        send.key("Escape")
        wait(screen, inside, red, "the menu to close")
        time.sleep(REST_SECONDS)
    return times[0] * 1000, sorted(t * 1000 for t in times[1:])


def browser(base, screen, send, runs):
    b = BenchBrowser({"workspaces": [{"id": 1, "name": "Messung", "tabs": [{"url": base + "/red.html", "title": ""}]}],
                      "settings": {"show_bookmarks_bar": False}})
    try:
        b.mcp()
        _, (ox, oy) = b.shown_window("Rot")
        send.move(ox + TAB[0], oy + TAB[1])
        return openings(screen, send, (ox + INSIDE[0], oy + INSIDE[1]), runs)
    finally:
        b.stop()


def minibrowser(base, screen, send, runs):
    proc = subprocess.Popen([MINIBROWSER, base + "/red.html"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        ox, oy = window_origin(window_of(proc.pid, "Rot"))
        send.move(ox + MINI_CLICK[0], oy + MINI_CLICK[1])
        return openings(screen, send, (ox + MINI_INSIDE[0], oy + MINI_INSIDE[1]), runs)
    finally:
        proc.kill()
        proc.wait()


def line(what, first, later):
    return (f"{what}: first menu after the start {first:.0f} ms; later ones median "
            f"{statistics.median(later):.0f} ms (min {later[0]:.0f}, max {later[-1]:.0f}, "
            f"{len(later)} openings)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--no-minibrowser", action="store_true", help="leave the anchor out")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        print("needs an X display: scripts/with-display.sh bench/menu_latency.py", file=sys.stderr)
        return 2
    server, base = serve_page(PAGE)
    screen = Screen()
    send = Input()
    try:
        first, later = browser(base, screen, send, args.runs)
        mini = None if args.no_minibrowser else minibrowser(base, screen, send, args.runs)
    finally:
        server.shutdown()
    print(line("right click on a tab until the menu has painted", first, later) +
          f"; first / later median {first / statistics.median(later):.2f}")
    if mini:
        print(line("MiniBrowser, right click into the page until its context menu has painted", *mini))
        print(f"first menu / MiniBrowser's first context menu {first / mini[0]:.2f}")
    print("aim: the first menu within 30 ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
