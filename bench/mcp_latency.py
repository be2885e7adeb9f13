#!/usr/bin/env python3
"""Latency of agent tool calls through the real agent server of the running browser.

Starts the browser with a fresh data directory whose only tab is a small local page, waits
until that page has loaded, then times, one after another over one kept-alive HTTP connection
(as an MCP client's fetch does): ping (the server thread alone), browser_list_tabs (a hop to
the event loop and back) and browser_get_text (a page script in the tab's web process as well).
Prints median, p95 and max of each.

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
import time

from benchlib import BROWSER, free_port, remove_tree, serve_page
PAGE = ("<!doctype html><html><head><meta charset='utf-8'><title>Kleine Seite</title></head>"
        "<body><h1>Hallo</h1><p>" + "Ein kurzer Absatz mit Text. " * 40 + "</p></body></html>").encode()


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


def timed(calls, fn):
    times = []
    for _ in range(calls):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return times


def report(name, times):
    ms = sorted(t * 1000 for t in times)
    p95 = ms[min(len(ms) - 1, int(round(0.95 * len(ms))) - 1)]
    print(f"{name:<18} median {statistics.median(ms):7.3f} ms   p95 {p95:7.3f} ms   "
          f"max {ms[-1]:7.3f} ms   ({len(ms)} calls)")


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

    server, base = serve_page(PAGE)
    url = base + "/klein.html"

    data = tempfile.mkdtemp(prefix="tirvo-bench-")
    port = free_port()
    with open(os.path.join(data, "state.json"), "w", encoding="utf-8") as f:
        json.dump({"workspaces": [{"id": 1, "name": "Messung", "tabs": [{"url": url, "title": ""}]}],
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
        text = mcp.tool("browser_get_text")
        if "Ein kurzer Absatz" not in text:
            raise RuntimeError(f"unexpected page text: {text[:200]}")
        # A few calls of each first, so that the page script's first compilation is not counted.
        for _ in range(10):
            mcp.request("ping")
            mcp.tool("browser_list_tabs")
            mcp.tool("browser_get_text")
        print(f"page {len(PAGE)} bytes, text answer {len(text.encode())} bytes")
        report("ping", timed(args.calls, lambda: mcp.request("ping")))
        report("browser_list_tabs", timed(args.calls, lambda: mcp.tool("browser_list_tabs")))
        report("browser_get_text", timed(args.calls, lambda: mcp.tool("browser_get_text")))
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        server.shutdown()
        remove_tree(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
