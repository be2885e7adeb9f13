#!/usr/bin/env python3
"""Agent tabs in the running browser: open_tab beside navigate, the screenshot, and what the
browser process keeps after many open–navigate–back–close cycles.

Starts the browser with a fresh data directory whose only tab is a small local page and times
through its agent server, in one run:
- browser_open_tab of a page against browser_navigate of the same page in an existing tab (the
  anchor), each followed by closing or leaving the tab, so that every call is a fresh load;
- browser_screenshot of the page;
- with --cycles N: N cycles of open_tab, navigate to a second page, history back and close_tab
  (with --busy also run_js, screenshot and get_text between them), with the browser process's
  threads and descriptors (from /proc) before and after.

Run it under an X display:  scripts/with-display.sh bench/agent_tabs.py [--calls N] [--cycles N]
TIRVO_BROWSER=path runs another build, for a figure before and after a change.
"""
import argparse
import json
import os
import re
import statistics
import sys
import time

from benchlib import remove_tree, serve_page
from mcp_latency import report, start_agent_browser

PAGE = ("<!doctype html><html><head><meta charset='utf-8'><title>Kleine Seite</title></head>"
        "<body><h1>Hallo</h1><p>" + "Ein kurzer Absatz mit Text. " * 40 + "</p></body></html>").encode()


def count(pid, what):
    return len(os.listdir(f"/proc/{pid}/{what}"))


def image(mcp, name="browser_screenshot"):
    result = mcp.request("tools/call", {"name": name, "arguments": {}})
    if result.get("isError") or result["content"][0].get("type") != "image":
        raise RuntimeError(f"{name}: {result}")
    return result["content"][0]["data"]


def tab_id(answer):
    m = re.search(r"\(Tab (\d+)\)", answer)
    if not m:
        raise RuntimeError(f"no tab id in: {answer}")
    return int(m.group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=40)
    parser.add_argument("--cycles", type=int, default=0)
    parser.add_argument("--busy", action="store_true")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        print("needs an X display: scripts/with-display.sh bench/agent_tabs.py", file=sys.stderr)
        return 2

    server, base = serve_page(PAGE)
    url = base + "/klein.html"
    second = base + "/zweite.html"

    proc, data, mcp, _, _ = start_agent_browser([{"url": url, "title": ""}])
    try:
        first = json.loads(mcp.tool("browser_list_tabs"))[0]["tabs"][0]["tab_id"]
        # The spare view is prepared once the browser is idle after start-up.
        time.sleep(3)

        open_times, navigate_times = [], []
        for i in range(args.calls):
            start = time.perf_counter()
            answer = mcp.tool("browser_open_tab", {"url": f"{url}?open={i}"})
            open_times.append(time.perf_counter() - start)
            mcp.tool("browser_close_tab", {"tab_id": tab_id(answer)})
            start = time.perf_counter()
            mcp.tool("browser_navigate", {"url": f"{url}?navigate={i}", "tab_id": first})
            navigate_times.append(time.perf_counter() - start)
            # The next spare is built a moment after a hand-over; an agent's next call is
            # rarely sooner.
            time.sleep(0.6)
        report("browser_navigate", navigate_times)
        report("browser_open_tab", open_times)
        print(f"open_tab / navigate (medians): "
              f"{statistics.median(open_times) / statistics.median(navigate_times):.2f}")
        shot_times = []
        for _ in range(args.calls):
            start = time.perf_counter()
            image(mcp)
            shot_times.append(time.perf_counter() - start)
        report("browser_screenshot", shot_times)

        if args.cycles:
            threads0, fds0 = count(proc.pid, "task"), count(proc.pid, "fd")
            for i in range(args.cycles):
                answer = mcp.tool("browser_open_tab", {"url": f"{url}?c={i}"})
                tab = tab_id(answer)
                mcp.tool("browser_navigate", {"url": f"{second}?c={i}", "tab_id": tab})
                if args.busy:
                    mcp.tool("browser_run_js", {"code": "document.title"})
                    image(mcp)
                    mcp.tool("browser_get_text")
                mcp.tool("browser_history", {"action": "back"})
                mcp.tool("browser_close_tab", {"tab_id": tab})
                if (i + 1) % 50 == 0:
                    print(f"{i + 1:5} cycles: threads {count(proc.pid, 'task')}, "
                          f"descriptors {count(proc.pid, 'fd')}", flush=True)
            time.sleep(2)
            print(f"{args.cycles} cycles: threads {threads0} -> {count(proc.pid, 'task')}, "
                  f"descriptors {fds0} -> {count(proc.pid, 'fd')}")
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        server.shutdown()
        remove_tree(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
