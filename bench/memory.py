#!/usr/bin/env python3
"""Memory of the running browser with all its engine processes, beside WebKitGTK's MiniBrowser.

Both show the same small local page; the browser also carries its UI and menu views. The
figure is the proportional set size (Pss from /proc/PID/smaps_rollup) summed over the program
and every process below it, read once the page has loaded and the processes have settled.
Run it under an X display:  scripts/with-display.sh bench/memory.py [--runs N]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import BROWSER, MINIBROWSER, remove_tree, serve_page
PAGE = b"<!doctype html><html><head><title>Messseite</title></head><body><h1>Hallo</h1>" + \
    b"<p>" + b"Lorem ipsum dolor sit amet. " * 200 + b"</p></body></html>"
SETTLE_SECONDS = 6


def descendants(pid):
    """The process and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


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


def measure(cmd, env):
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(SETTLE_SECONDS)
        if proc.poll() is not None:
            raise RuntimeError(f"{cmd[0]} ended early with {proc.returncode}")
        return pss_kib(proc.pid), len(descendants(proc.pid))
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    server, base = serve_page(PAGE)
    url = base + "/page.html"

    ours, theirs = [], []
    for _ in range(args.runs):
        data = tempfile.mkdtemp(prefix="tirvo-bench-")
        state = {"workspaces": [{"id": 1, "name": "Messung", "tabs": [{"url": url, "title": ""}]}]}
        with open(os.path.join(data, "state.json"), "w") as f:
            json.dump(state, f)
        env = dict(os.environ, TIRVO_DATA_DIR=data)
        ours.append(measure([BROWSER], env))
        remove_tree(data)
        home = tempfile.mkdtemp(prefix="minibrowser-")
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=home, XDG_CACHE_HOME=home)
        theirs.append(measure([MINIBROWSER, url], env))
        remove_tree(home)

    a = statistics.median(p for p, _ in ours)
    b = statistics.median(p for p, _ in theirs)
    print(f"tirvo-browser: median PSS {a / 1024:.1f} MiB over {args.runs} runs "
          f"({ours[0][1]} processes: UI, menu and one tab)")
    print(f"MiniBrowser:   median PSS {b / 1024:.1f} MiB over {args.runs} runs ({theirs[0][1]} processes)")
    print(f"ratio: {a / b:.2f}")
    server.shutdown()


if __name__ == "__main__":
    sys.exit(main())
