#!/usr/bin/env python3
"""Start-up time of the browser beside WebKitGTK's MiniBrowser, in one run, turn about.

Two moments of each start, both from exec:
- the first frame: the browser's window shows its chrome (the logo in the side bar has its
  colour on the screen); MiniBrowser's window shows its page (the page's own background colour
  in the middle of the window). Both are read from the X server's pixels while the start runs.
- the page: the browser's first tab has loaded its new-tab page, that is the agent server reports
  the page's title ("Neuer Tab") for the first tab in browser_list_tabs; MiniBrowser's window
  carries the title of a local page of the same size as the new-tab page (xdotool search --name).
Each run of the browser has a fresh data directory whose state.json only sets the agent server's
port.

With --import-home the browser's configuration folder (XDG_CONFIG_HOME) holds 6 browsers with
4 profiles of 40 extensions each, written by import_sources_bench, which start-up scans for
import; the caches stay where they are for both programs. With --before PATH a second build of
the browser (the one before a change) takes its turn in the same run.

Run it under an X display:  scripts/with-display.sh bench/startup.py [--runs N] [--import-home]
Prints for each program and moment the median, the slowest starts, how many starts took over
1.5 × the median, and the ratio of the medians to MiniBrowser's.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error

from benchlib import BROWSER, MINIBROWSER, ROOT, McpClient, Screen, free_port, remove_tree, serve_page, window_of, window_origin
NEWTAB_TITLE = "Neuer Tab"
PAGE_TITLE = "Startmessseite"
PAGE_COLOUR = (18, 52, 86)  # the background of MiniBrowser's page, found in its first frame
LOGO = (28, 24)             # the side bar's logo, window coordinates
CENTRE = (512, 384)         # the middle of MiniBrowser's window
LIMIT_SECONDS = 30
POLL_SECONDS = 0.005


def same_size_page():
    """A page with a title and a background colour, padded to the byte size of the built-in
    new-tab page."""
    size = os.path.getsize(os.path.join(ROOT, "ui", "newtab.html"))
    head = (f"<!doctype html><html><head><meta charset='utf-8'><title>{PAGE_TITLE}</title></head>"
            f"<body style='background:rgb{PAGE_COLOUR}'><p>")
    tail = "</p></body></html>"
    filler = ("Lorem ipsum dolor sit amet. " * (size // 28 + 1))[: max(0, size - len(head) - len(tail))]
    return (head + filler + tail).encode()


def logo_shown(p):
    """The logo is pink and violet; the window's own background is nearly black."""
    return p[0] > 100 and p[2] > 80


def page_shown(p):
    return max(abs(a - b) for a, b in zip(p, PAGE_COLOUR)) <= 8


def stop(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait()


IMPORT_HOME = None  # a folder whose .config start-up scans for import, or None
SCREEN = None
ORIGINS = {}        # the window's place on the screen, per program, from the warm-up start


def watch(proc, start, point, shown, done):
    """Polls the screen at point (or not, without one) and done() until both have come;
    returns (first frame, done) in seconds from start."""
    frame = page = None
    while time.monotonic() - start < LIMIT_SECONDS:
        if proc.poll() is not None:
            raise RuntimeError(f"{proc.args[0]} ended early with {proc.returncode}")
        if frame is None and point and shown(SCREEN.pixel(*point)):
            frame = time.monotonic() - start
        if page is None and done():
            page = time.monotonic() - start
        if page is not None and (frame is not None or not point):
            return frame, page
        time.sleep(POLL_SECONDS)
    raise RuntimeError(f"{proc.args[0]}: the start did not end in time")


def place(program, proc, title, offset):
    """The root coordinates of a window point, from the place the warm-up start's window had."""
    if program not in ORIGINS:
        return None
    x, y = ORIGINS[program]
    return x + offset[0], y + offset[1]


def note_origin(program, proc, title):
    if program not in ORIGINS:
        args = ["--name", title] if title else []
        found = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(proc.pid)] + args,
                               capture_output=True, text=True).stdout.split()
        ORIGINS[program] = window_origin(found[0] if found else window_of(proc.pid, title))


def time_browser(program):
    data = tempfile.mkdtemp(prefix="tirvo-bench-")
    port = free_port()
    with open(os.path.join(data, "state.json"), "w", encoding="utf-8") as f:
        json.dump({"settings": {"mcp_port": port}}, f)
    token_file = os.path.join(data, "mcp-token.txt")
    start = time.monotonic()
    env = dict(os.environ, TIRVO_DATA_DIR=data)
    if IMPORT_HOME:
        env["XDG_CONFIG_HOME"] = os.path.join(IMPORT_HOME, ".config")
    proc = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    client = None

    def loaded():
        nonlocal client
        try:
            if client is None:
                # The token is written before the server is bound.
                with open(token_file, encoding="utf-8") as f:
                    client = McpClient(port, f.read().strip())
            tabs = json.loads(client.call("browser_list_tabs"))
            return bool(tabs and tabs[0]["tabs"] and tabs[0]["tabs"][0]["title"] == NEWTAB_TITLE)
        except (OSError, urllib.error.URLError, ValueError, KeyError):
            return False

    try:
        times = watch(proc, start, place(program, proc, "Tirvo Browser", LOGO), logo_shown, loaded)
        note_origin(program, proc, "Tirvo Browser")
        return times
    finally:
        stop(proc)
        remove_tree(data)


def time_minibrowser(url):
    # The same environment as the browser's: both share the user's caches (fonts, shaders).
    env = dict(os.environ)
    start = time.monotonic()
    proc = subprocess.Popen([MINIBROWSER, url], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)

    def titled():
        return bool(subprocess.run(["xdotool", "search", "--all", "--pid", str(proc.pid), "--name", PAGE_TITLE],
                                   capture_output=True, text=True, timeout=10).stdout.split())

    try:
        times = watch(proc, start, place(MINIBROWSER, proc, PAGE_TITLE, CENTRE), page_shown, titled)
        note_origin(MINIBROWSER, proc, PAGE_TITLE)
        return times
    finally:
        stop(proc)


def report(name, times, anchor=None):
    """One line per moment: median, slowest, the starts over 1.5 × the median."""
    for k, moment in enumerate(("first frame", "page")):
        values = [t[k] for t in times if t[k] is not None]
        if not values:
            continue
        median = statistics.median(values)
        slow = [t for t in values if t > 1.5 * median]
        ratio = f", {median / anchor[k]:.2f} × MiniBrowser" if anchor else ""
        slowest = ", ".join(f"{t * 1000:.0f}" for t in sorted(values)[-3:])
        print(f"{name:14} {moment:11}: median {median * 1000:4.0f} ms{ratio}; slowest {slowest} ms; "
              f"{len(slow)} of {len(values)} over 1.5 × the median")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--import-home", action="store_true",
                        help="give the browser a configuration folder with other browsers' profiles")
    parser.add_argument("--before", metavar="PATH", action="append", default=[],
                        help="another build of the browser, timed in the same run (may be repeated)")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        print("needs an X display: scripts/with-display.sh bench/startup.py", file=sys.stderr)
        return 2
    programs = [BROWSER] + args.before
    names = {BROWSER: "tirvo-browser"}
    for k, program in enumerate(args.before):
        names[program] = "before" if len(args.before) == 1 else f"before {k + 1}"
    for program in programs + [MINIBROWSER]:
        if not os.access(program, os.X_OK):
            print(f"missing: {program}", file=sys.stderr)
            return 2

    global IMPORT_HOME, SCREEN
    SCREEN = Screen()
    if args.import_home:
        IMPORT_HOME = tempfile.mkdtemp(prefix="tirvo-bench-home-")
        subprocess.run([os.path.join(ROOT, "build", "bench", "import_sources_bench"), "--write-home",
                        IMPORT_HOME], check=True)

    page = same_size_page()
    server, base = serve_page(page)
    url = base + "/page.html"

    # One run of each first, so that all start from a warm file cache and the windows' places
    # are known; then turn about.
    for program in programs:
        time_browser(program)
    time_minibrowser(url)
    ours = {program: [] for program in programs}
    theirs = []
    for i in range(args.runs):
        line = []
        for program in programs:
            ours[program].append(time_browser(program))
            line.append(f"{names[program]} "
                        + " / ".join(f"{t * 1000:.0f}" for t in ours[program][-1]))
        theirs.append(time_minibrowser(url))
        line.append("MiniBrowser " + " / ".join(f"{t * 1000:.0f}" for t in theirs[-1]))
        print(f"run {i + 1} (first frame / page, ms): " + ", ".join(line), flush=True)
    server.shutdown()
    if IMPORT_HOME:
        remove_tree(IMPORT_HOME)

    print(f"page size {len(page)} bytes, {args.runs} runs each")
    anchor = [statistics.median(t[k] for t in theirs) for k in range(2)]
    for program in programs:
        report(names[program], ours[program], anchor)
    report("MiniBrowser", theirs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
