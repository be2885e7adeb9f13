#!/usr/bin/env python3
"""Latency of agent tool calls through the real agent server of the running browser.

Starts the browser with a fresh data directory whose only tab is a small local page, waits
until that page has loaded, then times, one after another over one kept-alive HTTP connection
(as an MCP client's fetch does): ping (the server thread alone), browser_list_tabs (a hop to
the event loop and back), browser_get_text (a page script in the tab's web process as well) and
browser_click on a button that navigates nowhere. Prints median, p95 and max of each.

Then, while a second connection's browser_navigate waits on a page that never finishes loading,
times ping, tools/list, browser_list_tabs and browser_get_text of the other tab on the first
connection, each as a ratio to its own median before the stall (the anchor). Last, counts how
many of 200 browser_navigate answers name their own page's title (each page has another).

Run it under an X display:  scripts/with-display.sh bench/mcp_latency.py [--calls N]
"""
import argparse
import http.client
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from benchlib import BROWSER, free_port, remove_tree, serve_page
PAGE = ("<!doctype html><html><head><meta charset='utf-8'><title>Kleine Seite</title></head>"
        "<body><h1>Hallo</h1><p>" + "Ein kurzer Absatz mit Text. " * 40 + "</p>"
        "<button onclick='window.n = (window.n || 0) + 1'>Zählen</button></body></html>").encode()


def page_at(path):
    """PAGE, named by "?n=…" so that each navigation's answer must name its own page; None (an
    answer that never ends) at /endlos."""
    if path.startswith("/endlos"):
        return None
    if "?n=" in path:
        return PAGE.replace(b"Kleine Seite", f"Seite {path.split('?n=', 1)[1]}".encode())
    return PAGE


class McpConnection:
    """JSON-RPC over one kept-alive HTTP connection."""

    def __init__(self, port, token):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=50)
        self.headers = {"Authorization": f"Bearer {token}", "Content-Type": "application/json"}
        self.next_id = 0

    def request(self, method, params=None):
        self.next_id += 1
        body = json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method,
                           "params": params or {}})
        self.conn.request("POST", "/mcp", body=body, headers=self.headers)
        response = self.conn.getresponse()
        answer = json.loads(response.read())
        if response.status != 200 or "result" not in answer:
            raise RuntimeError(f"{method}: {response.status} {answer}")
        return answer["result"]

    def tool(self, name, arguments=None):
        result = self.request("tools/call", {"name": name, "arguments": arguments or {}})
        if result.get("isError"):
            raise RuntimeError(f"{name}: {result['content'][0]['text']}")
        return result["content"][0]["text"]


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            value = predicate()
            if value:
                return value
        except (OSError, ValueError, RuntimeError, http.client.HTTPException):
            pass
        time.sleep(0.05)
    raise RuntimeError(f"timed out waiting for {what}")


def start_agent_browser(tabs):
    """A browser with a data directory of its own whose one workspace holds the tabs, and its
    agent server on a free port. Waits until the first tab's page "Kleine Seite" has loaded;
    returns the process, the data directory, a connection to the agent server, and the port and
    token that further connections need."""
    data = tempfile.mkdtemp(prefix="tirvo-bench-")
    port = free_port()
    with open(os.path.join(data, "state.json"), "w", encoding="utf-8") as f:
        json.dump({"workspaces": [{"id": 1, "name": "Messung", "tabs": tabs}],
                   "settings": {"mcp_port": port}}, f)
    proc = subprocess.Popen([BROWSER], env=dict(os.environ, TIRVO_DATA_DIR=data),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        token = wait_for(lambda: open(os.path.join(data, "mcp-token.txt"), encoding="utf-8").read().strip(),
                         20, "mcp-token.txt")
        mcp = wait_for(lambda: (c := McpConnection(port, token)) and c.request("ping") == {} and c,
                       20, "the agent server")
        wait_for(lambda: json.loads(mcp.tool("browser_list_tabs"))[0]["tabs"][0]["title"] == "Kleine Seite",
                 20, "the page to load")
    except BaseException:
        proc.kill()
        proc.wait()
        remove_tree(data)
        raise
    return proc, data, mcp, port, token


def timed(calls, fn):
    times = []
    for _ in range(calls):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return times


def report(name, times, anchor=None):
    ms = sorted(t * 1000 for t in times)
    p95 = ms[min(len(ms) - 1, int(round(0.95 * len(ms))) - 1)]
    median = statistics.median(ms)
    ratio = f"   {median / anchor:5.2f}x idle" if anchor else ""
    print(f"{name:<26} median {median:7.3f} ms   p95 {p95:7.3f} ms   "
          f"max {ms[-1]:7.3f} ms   ({len(ms)} calls){ratio}")
    return median


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=300)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        print("needs an X display: scripts/with-display.sh bench/mcp_latency.py", file=sys.stderr)
        return 2
    if not os.access(BROWSER, os.X_OK):
        print(f"missing: {BROWSER}", file=sys.stderr)
        return 2

    server, base = serve_page(page_at)
    url = base + "/klein.html"

    tabs = [{"url": url, "title": ""}, {"url": base + "/zweite.html", "title": ""}]
    proc, data, mcp, port, token = start_agent_browser(tabs)
    try:
        listed = json.loads(mcp.tool("browser_list_tabs"))[0]["tabs"]
        first, second = listed[0]["tab_id"], listed[1]["tab_id"]
        text = mcp.tool("browser_get_text")
        if "Ein kurzer Absatz" not in text:
            raise RuntimeError(f"unexpected page text: {text[:200]}")
        click = {"text": "Zählen"}
        # A few calls of each first, so that the page script's first compilation is not counted.
        for _ in range(10):
            mcp.request("ping")
            mcp.tool("browser_list_tabs")
            mcp.tool("browser_get_text")
            mcp.tool("browser_click", click)
        print(f"page {len(PAGE)} bytes, text answer {len(text.encode())} bytes")
        read_first = {"tab_id": first}
        idle = {
            "ping": report("ping", timed(args.calls, lambda: mcp.request("ping"))),
            "tools/list": report("tools/list", timed(args.calls, lambda: mcp.request("tools/list"))),
            "browser_list_tabs": report("browser_list_tabs",
                                        timed(args.calls, lambda: mcp.tool("browser_list_tabs"))),
            "browser_get_text": report("browser_get_text",
                                       timed(args.calls, lambda: mcp.tool("browser_get_text", read_first))),
        }
        report("browser_click (no load)", timed(args.calls, lambda: mcp.tool("browser_click", click)))

        # The second tab loads a page that never finishes, through a connection of its own.
        mcp.tool("browser_select_tab", {"tab_id": second})
        stalled = McpConnection(port, token)
        outcome = {}

        def stall():
            try:
                outcome["answer"] = stalled.tool("browser_navigate",
                                                 {"tab_id": second, "url": base + "/endlos"})
            except RuntimeError as e:
                outcome["answer"] = str(e)

        waiter = threading.Thread(target=stall)
        waiter.start()
        time.sleep(0.5)
        n = max(20, args.calls // 3)
        print(f"while browser_navigate waits on a page that never finishes ({n} calls each):")
        for name, fn in (("ping", lambda: mcp.request("ping")),
                         ("tools/list", lambda: mcp.request("tools/list")),
                         ("browser_list_tabs", lambda: mcp.tool("browser_list_tabs")),
                         ("browser_get_text", lambda: mcp.tool("browser_get_text", read_first))):
            report("  " + name, timed(n, fn), idle[name])
        mcp.tool("browser_close_tab", {"tab_id": second})
        waiter.join(10)
        print(f"  the stalled call's answer once its tab closed: {outcome.get('answer')}")

        # Titles: each navigation goes to a new address of the same titled page.
        named = 0
        unnamed = []
        for i in range(200):
            answer = mcp.tool("browser_navigate", {"tab_id": first, "url": f"{url}?n={i}"})
            if answer.startswith(f"Geladen (Tab {first}): Seite {i} – "):
                named += 1
            else:
                unnamed.append(answer)
        print(f"navigate answers naming the title: {named} of 200")
        for answer in unnamed[:3]:
            print(f"  without: {answer}")
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        server.release.set()
        server.shutdown()
        remove_tree(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
