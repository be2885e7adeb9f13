#!/usr/bin/env python3
"""CPU time of an idle new-tab page: its web process over 60 s, with its search field focused.

The browser starts with a temporary data directory (agent server off), a real Ctrl+T opens a
new-tab tab, which starts a web process of its own (the newest engine process after the key),
and a real click into its search field gives that field the focus. The caret blinks for the
first ten seconds after the last input, then rests; the measuring span starts after that, and
the process's user and system time over it give its share of one core. The UI page's process
is shown beside it.
Run it under an X display:  scripts/with-display.sh bench/newtab_idle_cpu.py [--seconds N]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

from benchlib import BROWSER, cpu_seconds, remove_tree, web_processes

SETTLE_SECONDS = 8
CARET_REST_SECONDS = 15  # the page's caret rests ten seconds after the last input


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=20).stdout.strip()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--browser", default=BROWSER, help="the program to measure")
    args = parser.parse_args()

    data = tempfile.mkdtemp(prefix="tirvo-bench-idle-")
    with open(os.path.join(data, "state.json"), "w", encoding="utf-8") as f:
        json.dump({"settings": {"mcp_enabled": False}}, f)
    env = dict(os.environ, TIRVO_DATA_DIR=data)
    proc = subprocess.Popen([args.browser], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        window = None
        deadline = time.monotonic() + 30
        while not window and time.monotonic() < deadline:
            out = xdotool("search", "--all", "--onlyvisible", "--pid", str(proc.pid), "--name", "Tirvo Browser")
            window = out.split()[0] if out else None
            time.sleep(0.2)
        if not window:
            raise RuntimeError("no browser window")
        time.sleep(SETTLE_SECONDS)
        before = set(web_processes(proc.pid))
        xdotool("windowactivate", "--sync", window)
        xdotool("key", "ctrl+t")
        newtab = None
        deadline = time.monotonic() + 20
        while newtab is None and time.monotonic() < deadline:
            fresh = [p for p in web_processes(proc.pid) if p not in before]
            newtab = fresh[-1] if fresh else None
            time.sleep(0.2)
        if newtab is None:
            raise RuntimeError("Ctrl+T started no web process")
        # A new tab focuses the address bar; a click into the page's search field gives it the
        # focus, as a user who types there does. The field sits just above the middle of the
        # tab area (x 64, y 118, 8 px of frame right and below) of the 1400 x 900 window.
        time.sleep(2)
        geo = dict(line.split("=") for line in xdotool("getwindowgeometry", "--shell", window).splitlines())
        x = int(geo["X"]) + 64 + (int(geo["WIDTH"]) - 72) // 2
        y = int(geo["Y"]) + 118 + (int(geo["HEIGHT"]) - 126) // 2 - 15
        xdotool("mousemove", str(x), str(y), "click", "1")
        xdotool("mousemove", str(x), str(int(geo["Y"]) + int(geo["HEIGHT"]) - 30))
        time.sleep(CARET_REST_SECONDS)
        pids = web_processes(proc.pid)
        start = {p: cpu_seconds(p) for p in pids}
        t0 = time.monotonic()
        time.sleep(args.seconds)
        span = time.monotonic() - t0
        for p in pids:
            share = (cpu_seconds(p) - start[p]) / span * 100
            role = "new-tab page (focused search field)" if p == newtab else \
                "UI and menu pages" if p == pids[0] else "other tab"
            print(f"{role:38s} pid {p:7d}  {share:6.2f} % of a core over {span:.0f} s")
        if proc.poll() is not None:
            raise RuntimeError(f"the browser ended with {proc.returncode}")
    finally:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        remove_tree(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
