#!/usr/bin/env python3
"""Start-up time of the browser beside WebKitGTK's MiniBrowser, in one run, turn about.

The browser: from exec until the first tab's new-tab page has loaded, that is until the agent
server reports the page's title ("Neuer Tab") for the first tab in browser_list_tabs. Each run
has a fresh data directory whose state.json only sets the agent server's port.
MiniBrowser: from exec until its window carries the title of a local page of the same size as
the new-tab page (polled with xdotool search --name).

With --import-home the browser's configuration folder (XDG_CONFIG_HOME) holds 6 browsers with
4 profiles of 40 extensions each, written by import_sources_bench, which start-up scans for
import; the caches stay where they are for both programs.

Run it under an X display:  scripts/with-display.sh bench/startup.py [--runs N] [--import-home]
Prints the medians of both, their ratio, and how many starts of each took over 1.5 × its median.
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

from benchlib import BROWSER, MINIBROWSER, ROOT, McpClient, free_port, remove_tree, serve_page
NEWTAB_TITLE = "Neuer Tab"
PAGE_TITLE = "Startmessseite"
LIMIT_SECONDS = 30
POLL_SECONDS = 0.005


def same_size_page():
    """A page with a title, padded to the byte size of the built-in new-tab page."""
    size = os.path.getsize(os.path.join(ROOT, "ui", "newtab.html"))
    head = f"<!doctype html><html><head><meta charset='utf-8'><title>{PAGE_TITLE}</title></head><body><p>"
    tail = "</p></body></html>"
    filler = ("Lorem ipsum dolor sit amet. " * (size // 28 + 1))[: max(0, size - len(head) - len(tail))]
    return (head + filler + tail).encode()


def stop(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait()


IMPORT_HOME = None  # a folder whose .config start-up scans for import, or None


def time_browser():
    data = tempfile.mkdtemp(prefix="tirvo-bench-")
    port = free_port()
    with open(os.path.join(data, "state.json"), "w", encoding="utf-8") as f:
        json.dump({"settings": {"mcp_port": port}}, f)
    token_file = os.path.join(data, "mcp-token.txt")
    start = time.monotonic()
    env = dict(os.environ, TIRVO_DATA_DIR=data)
    if IMPORT_HOME:
        env["XDG_CONFIG_HOME"] = os.path.join(IMPORT_HOME, ".config")
    proc = subprocess.Popen([BROWSER], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        client = None
        while time.monotonic() - start < LIMIT_SECONDS:
            if proc.poll() is not None:
                raise RuntimeError(f"the browser ended early with {proc.returncode}")
            try:
                if client is None:
                    # The token is written before the server is bound.
                    with open(token_file, encoding="utf-8") as f:
                        client = McpClient(port, f.read().strip())
                tabs = json.loads(client.call("browser_list_tabs"))
                if tabs and tabs[0]["tabs"] and tabs[0]["tabs"][0]["title"] == NEWTAB_TITLE:
                    return time.monotonic() - start
            except (OSError, urllib.error.URLError, ValueError, KeyError):
                pass
            time.sleep(POLL_SECONDS)
        raise RuntimeError("the new-tab page's title did not arrive in time")
    finally:
        stop(proc)
        remove_tree(data)


def time_minibrowser(url):
    # The same environment as the browser's: both share the user's caches (fonts, shaders).
    env = dict(os.environ)
    start = time.monotonic()
    proc = subprocess.Popen([MINIBROWSER, url], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        while time.monotonic() - start < LIMIT_SECONDS:
            if proc.poll() is not None:
                raise RuntimeError(f"MiniBrowser ended early with {proc.returncode}")
            found = subprocess.run(["xdotool", "search", "--all", "--pid", str(proc.pid), "--name", PAGE_TITLE],
                                   capture_output=True, text=True, timeout=10).stdout.split()
            if found:
                return time.monotonic() - start
            time.sleep(POLL_SECONDS)
        raise RuntimeError("MiniBrowser's window did not show the page title in time")
    finally:
        stop(proc)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--import-home", action="store_true",
                        help="give the browser a configuration folder with other browsers' profiles")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        print("needs an X display: scripts/with-display.sh bench/startup.py", file=sys.stderr)
        return 2
    for program in (BROWSER, MINIBROWSER):
        if not os.access(program, os.X_OK):
            print(f"missing: {program}", file=sys.stderr)
            return 2

    global IMPORT_HOME
    if args.import_home:
        IMPORT_HOME = tempfile.mkdtemp(prefix="tirvo-bench-home-")
        subprocess.run([os.path.join(ROOT, "build", "bench", "import_sources_bench"), "--write-home",
                        IMPORT_HOME], check=True)

    page = same_size_page()
    server, base = serve_page(page)
    url = base + "/page.html"

    # One run of each first, so that both start from a warm file cache; then turn about.
    time_browser()
    time_minibrowser(url)
    ours, theirs = [], []
    for i in range(args.runs):
        ours.append(time_browser())
        theirs.append(time_minibrowser(url))
        print(f"run {i + 1}: tirvo-browser {ours[-1] * 1000:.0f} ms, MiniBrowser {theirs[-1] * 1000:.0f} ms",
              flush=True)
    server.shutdown()
    if IMPORT_HOME:
        remove_tree(IMPORT_HOME)

    a, b = statistics.median(ours), statistics.median(theirs)
    print(f"page size {len(page)} bytes, {args.runs} runs each")
    print(f"tirvo-browser median {a * 1000:.0f} ms (min {min(ours) * 1000:.0f}, max {max(ours) * 1000:.0f})")
    print(f"MiniBrowser   median {b * 1000:.0f} ms (min {min(theirs) * 1000:.0f}, max {max(theirs) * 1000:.0f})")
    print(f"ratio {a / b:.2f} (aim: at most 1.30)")
    # The spread: a start that stalls (a wait of a second or so) stands out from the median.
    for name, times, median in (("tirvo-browser", ours, a), ("MiniBrowser", theirs, b)):
        slow = [t for t in times if t > 1.5 * median]
        print(f"{name}: {len(slow)} of {len(times)} starts over 1.5 × the median"
              + (f" ({', '.join(f'{t * 1000:.0f} ms' for t in slow)})" if slow else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
