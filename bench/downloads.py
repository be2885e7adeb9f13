#!/usr/bin/env python3
"""Download throughput of a tab beside curl, and the CPU time the browser spends on it.

A local server sends one file (512 MB by default) with its length. curl fetches it into the
download folder first; then the browser starts with a home folder of its own, whose only tab
shows a page that starts the same download (a link it clicks) a few seconds after it has loaded (no agent call,
so the UI page shows nothing but the download). Both write to the same disk. Reported: the
throughput of each and their ratio, and the CPU time (user and system) of the browser's own
process, of the UI page's web process, of the tab's web process and of the engine's network
process over the browser's download.

Run it under an X display:  scripts/with-display.sh bench/downloads.py [--megabytes N]
"""
import argparse
import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

from benchlib import BenchBrowser, cpu_seconds, descendants, remove_tree, web_processes

START_DELAY_MS = 4000


def make_file(path, size):
    block = bytes((i * 31) % 251 for i in range(1 << 20))
    with open(path, "wb") as f:
        left = size
        while left > 0:
            f.write(block[:min(left, len(block))])
            left -= len(block)


def serve(file_path, size, requested):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path.startswith("/start.html"):
                start = ("const a = document.createElement('a'); a.href = '/big.bin';"
                         " document.body.appendChild(a); a.click();")
                page = ("<!doctype html><title>Start</title><body><script>setTimeout(() => {"
                        + start + f" }}, {START_DELAY_MS});</script>").encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)
                return
            if not self.path.startswith("/big.bin"):
                # The UI page asks for the tab's icon, for one.
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if "curl" not in self.headers.get("User-Agent", ""):
                requested.append(time.monotonic())
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Disposition", 'attachment; filename="gross.bin"')
            self.send_header("Content-Length", str(size))
            self.end_headers()
            with open(file_path, "rb") as f:
                self.connection.sendfile(f)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}"


def network_processes(root):
    """The engine's network processes, one per web-view profile (the tabs' and the pages')."""
    found = []
    for pid in descendants(root)[1:]:
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().startswith("WebKitNetworkPr"):
                    found.append(pid)
        except OSError:
            continue
    return found


def cpu_of(pids):
    total = 0.0
    for p in pids:
        try:
            total += cpu_seconds(p)
        except OSError:
            pass
    return total


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--megabytes", type=int, default=512)
    args = parser.parse_args()
    size = args.megabytes * 1024 * 1024

    root = tempfile.mkdtemp(prefix="tirvo-bench-dl-")
    home = os.path.join(root, "home")
    downloads = os.path.join(home, "Heruntergeladen")
    os.makedirs(os.path.join(home, ".config"))
    os.makedirs(downloads)
    with open(os.path.join(home, ".config", "user-dirs.dirs"), "w") as f:
        f.write('XDG_DOWNLOAD_DIR="$HOME/Heruntergeladen"\n')
    served = os.path.join(root, "served.bin")
    make_file(served, size)
    requested = []
    server, base = serve(served, size, requested)
    browser = None
    try:
        # curl first, into the same folder; the served file is in the page cache for both.
        target = os.path.join(downloads, "curl.bin")
        t0 = time.monotonic()
        subprocess.run(["curl", "-s", "-o", target, base + "/big.bin"], check=True)
        curl_seconds = time.monotonic() - t0
        assert os.path.getsize(target) == size
        os.remove(target)

        env = {"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
               "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
               "XDG_CACHE_HOME": os.path.join(home, ".cache")}
        browser = BenchBrowser({"workspaces": [{"id": 1, "name": "Bench",
                                                "tabs": [{"url": base + "/start.html", "title": ""}]}]}, env=env)
        pid = browser.proc.pid
        # The tab's page loads, then starts the download by itself.
        deadline = time.monotonic() + 60
        while not requested:
            if time.monotonic() > deadline or browser.proc.poll() is not None:
                raise RuntimeError("the browser did not start the download")
            time.sleep(0.005)
        webs = web_processes(pid)
        watched = {"browser": [pid], "UI page": webs[:1], "tab page": webs[1:],
                   "network processes": network_processes(pid)}
        before = {k: cpu_of(p) for k, p in watched.items()}
        start = requested[0]
        saved = os.path.join(downloads, "gross.bin")
        # Finished when the file is complete and the engine has let go of it (no partial name).
        while True:
            try:
                done = os.path.getsize(saved) == size and not any(
                    n.endswith(".wkdownload") for n in os.listdir(downloads))
            except OSError:
                done = False
            if done:
                break
            if time.monotonic() - start > 600 or browser.proc.poll() is not None:
                raise RuntimeError("the download did not finish")
            time.sleep(0.005)
        browser_seconds = time.monotonic() - start
        after = {k: cpu_of(p) for k, p in watched.items()}
        listed = json.loads(browser.mcp().call("browser_downloads"))
        state = listed[0]["state"] if listed else "missing"

        mb = size / 1e6
        print(f"file                       {args.megabytes} MiB")
        print(f"curl                       {curl_seconds:7.2f} s   {mb / curl_seconds:8.1f} MB/s")
        print(f"browser tab                {browser_seconds:7.2f} s   {mb / browser_seconds:8.1f} MB/s"
              f"   (listed as {state})")
        print(f"ratio browser / curl       {curl_seconds / browser_seconds:7.2f}")
        for k in watched:
            used = after[k] - before[k]
            print(f"CPU {k:22s} {used:7.2f} s   {used / browser_seconds * 100:6.1f} % of a core")
    finally:
        if browser:
            browser.stop()
        server.shutdown()
        remove_tree(root)
    return 0


if __name__ == "__main__":
    sys.exit(main())
