#!/usr/bin/env python3
"""The whole update chain with the real programs under X: the installer of this tree as 1.0.2 and
as 1.0.3 (both with the test key), a local update server, the installed 1.0.2 checking, showing
its toast, installing at quit, and a restart that the installer ends by starting 1.0.3 with the
restored tabs.

The browser's main UI page is driven through the engine's remote inspector
(WEBKIT_INSPECTOR_HTTP_SERVER): the test posts the page's own commands and reads its toast.

    tests/e2e/update_e2e.py MAKE_INSTALLER SIGN_UPDATE BROWSER_1_0_2 BROWSER_1_0_3 KEY.pem PREFIX
Prints "N passed, N failed" and exits non-zero when a check failed.
"""
import base64
import http.server
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_e2e import run_each  # noqa: E402

MAKE_INSTALLER, SIGN_UPDATE, OLD, NEW, KEY, PREFIX = (sys.argv[1:7] + [None] * 6)[:6]
TOAST = "Update 1.0.3 geladen – wird beim Schließen installiert"
SETUP = "Tirvo-Browser-Setup-1.0.3.run"


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            value = predicate()
        except (OSError, ValueError, KeyError):
            value = None
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Inspector:
    """The remote inspector of one page, over its WebSocket (a minimal client of our own)."""

    def __init__(self, port, path):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise OSError("the inspector closed the connection")
            head += chunk
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise OSError(head.decode(errors="replace"))
        self.buf = b""
        self.next_id = 1
        self.target = None

    def close(self):
        self.sock.close()

    def _exact(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise OSError("the inspector closed the connection")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _recv(self):
        data = b""
        while True:
            b0, b1 = self._exact(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._exact(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._exact(8))[0]
            mask = self._exact(4) if b1 & 0x80 else None
            payload = self._exact(n)
            if mask:
                payload = bytes(c ^ mask[i % 4] for i, c in enumerate(payload))
            op = b0 & 0x0F
            if op == 8:
                raise OSError("the inspector closed the connection")
            if op in (9, 10):
                continue
            data += payload
            if b0 & 0x80:
                return json.loads(data.decode())

    def _send(self, obj):
        payload = json.dumps(obj).encode()
        n = len(payload)
        head = bytes([0x81])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        mask = os.urandom(4)
        self.sock.sendall(head + mask + bytes(c ^ mask[i % 4] for i, c in enumerate(payload)))

    def evaluate(self, expression, timeout=30):
        """The value of expression in the page."""
        deadline = time.monotonic() + timeout
        while self.target is None:
            msg = self._recv()
            if msg.get("method") == "Target.targetCreated":
                self.target = msg["params"]["targetInfo"]["targetId"]
        inner_id = self.next_id
        self.next_id += 1
        inner = {"id": inner_id, "method": "Runtime.evaluate",
                 "params": {"expression": expression, "returnByValue": True}}
        self._send({"id": self.next_id, "method": "Target.sendMessageToTarget",
                    "params": {"targetId": self.target, "message": json.dumps(inner)}})
        self.next_id += 1
        while time.monotonic() < deadline:
            msg = self._recv()
            if msg.get("method") == "Target.dispatchMessageFromTarget":
                answer = json.loads(msg["params"]["message"])
                if answer.get("id") == inner_id:
                    result = answer.get("result", {})
                    if result.get("wasThrown"):
                        raise AssertionError(f"{expression}: {result}")
                    return result.get("result", {}).get("value")
        raise AssertionError(f"no answer to {expression}")

    def command(self, cmd, quits=False):
        """Posts a command of the page. A command that quits the browser may end it before the
        inspector answers."""
        try:
            self.evaluate(f"window.ipc.postMessage(JSON.stringify({{cmd: {json.dumps(cmd)}}})), true")
        except OSError:
            if not quits:
                raise


def inspector_targets(port):
    """(title, url, socket path) of every page the running browser shows."""
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=10) as r:
        page = r.read().decode()
    return re.findall(r'<div class="targetname">(.*?)</div><div class="targeturl">(.*?)</div>.*?'
                      r"ws=' \+ window\.location\.host \+ '(/socket/[^']+)'", page)


def ui_page(port):
    for _title, url, path in inspector_targets(port):
        if url == "tirvo://app/index.html":
            return Inspector(port, path)
    return None


class Server:
    """The update server (/u/latest.json and the setup) and two web pages for the tabs."""

    def __init__(self, root):
        self.root = root
        self.agents = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                path = self.path.split("?")[0]
                if path == "/u/latest.json":
                    outer.agents.append(self.headers.get("User-Agent"))
                if path in ("/a.html", "/b.html"):
                    body = f"<!doctype html><title>Seite {path[1]}</title><p>{path}".encode()
                else:
                    file = os.path.join(outer.root, path.lstrip("/"))
                    if ".." in path or not os.path.isfile(file):
                        self.send_response(404)
                        self.end_headers()
                        return
                    with open(file, "rb") as f:
                        body = f.read()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.httpd.shutdown()


def processes_running(prefix):
    """Pids whose executable lies under prefix."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/exe").startswith(prefix):
                pids.append(int(entry))
        except OSError:
            continue
    return pids


def installers_running():
    """Pids of installer runs of the update: the browser starts the setup from the descriptor it
    verified, so a shell running it (and what that shell starts) holds the setup file open."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                named = SETUP.encode() in f.read()
            held = any(os.readlink(f"/proc/{entry}/fd/{fd}").endswith(SETUP)
                       for fd in os.listdir(f"/proc/{entry}/fd"))
        except OSError:
            continue
        if named or held:
            pids.append(int(entry))
    return pids


def installed_version(xdg):
    with open(os.path.join(xdg, "programs", "TirvoBrowser", "VERSION"), encoding="utf-8") as f:
        return f.read().strip()


class Chain:
    """One temporary XDG data folder with both installers, the server and a data directory."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="tirvo-update-e2e-")
        self.xdg = os.path.join(self.tmp, "xdg")
        self.data = os.path.join(self.tmp, "data")
        os.makedirs(os.path.join(self.tmp, "www", "u"))
        os.makedirs(self.data)
        self.old_setup = os.path.join(self.tmp, "Tirvo-Browser-Setup-1.0.2.run")
        new_setup = os.path.join(self.tmp, "www", "u", SETUP)
        subprocess.run([MAKE_INSTALLER, OLD, "1.0.2", self.old_setup], check=True, timeout=120)
        subprocess.run([MAKE_INSTALLER, NEW, "1.0.3", new_setup], check=True, timeout=120)
        self.server = Server(os.path.join(self.tmp, "www"))
        manifest = subprocess.run([SIGN_UPDATE, KEY, "1.0.3", new_setup, self.server.base + "/u/" + SETUP, PREFIX],
                                  check=True, capture_output=True, text=True, timeout=60).stdout
        with open(os.path.join(self.tmp, "www", "u", "latest.json"), "w", encoding="utf-8") as f:
            f.write(manifest)
        self.inspector_port = free_port()
        self.env = dict(os.environ, XDG_DATA_HOME=self.xdg, TIRVO_DATA_DIR=self.data,
                        TIRVO_UPDATE_URL=self.server.base + "/u/latest.json",
                        WEBKIT_INSPECTOR_HTTP_SERVER=f"127.0.0.1:{self.inspector_port}")
        self.tabs = [self.server.base + "/a.html", self.server.base + "/b.html"]
        with open(os.path.join(self.data, "state.json"), "w", encoding="utf-8") as f:
            json.dump({"workspaces": [{"id": 1, "name": "E2E", "active_tab": 1,
                                       "tabs": [{"url": u, "title": ""} for u in self.tabs]}],
                       "settings": {"mcp_enabled": False, "session_mode": "restore",
                                    "auto_update": False}}, f)
        self.procs = []

    def install_old(self):
        subprocess.run([self.old_setup, "/VERYSILENT"], env=dict(os.environ, XDG_DATA_HOME=self.xdg),
                       check=True, timeout=120)
        assert installed_version(self.xdg) == "1.0.2"

    def start_installed(self):
        exe = os.path.join(self.xdg, "programs", "TirvoBrowser", "tirvo-browser")
        err = open(os.path.join(self.tmp, f"stderr-{len(self.procs)}.txt"), "wb")
        proc = subprocess.Popen([exe], env=self.env, stdout=subprocess.DEVNULL, stderr=err)
        self.procs.append(proc)
        return proc

    def connect_ui(self):
        page = wait_for(lambda: ui_page(self.inspector_port), 60, "the main UI page in the inspector")
        wait_for(lambda: page.evaluate("typeof window.ipc === 'object' && !!document.getElementById('toast')"),
                 30, "the main UI page to load")
        return page

    def start_old_with_its_update_ready(self):
        """Installs and starts 1.0.2, which checks and shows the update's toast."""
        self.install_old()
        browser = self.start_installed()
        page = self.connect_ui()
        self.check_until_toast(page)
        assert self.server.agents[-1] == "Tirvo-Browser/1.0.2", self.server.agents
        return browser, page

    def quit_with(self, browser, page, cmd):
        """Sends a command that ends the browser; waits for its end and for 1.0.3 in place."""
        page.command(cmd, quits=True)
        page.close()
        assert browser.wait(30) == 0
        wait_for(lambda: installed_version(self.xdg) == "1.0.3", 90, "the installer to put 1.0.3 in place")

    def check_until_toast(self, page):
        page.command("updateCheck")
        wait_for(lambda: page.evaluate("document.getElementById('toast').textContent") == TOAST, 120,
                 "the update's toast")
        assert os.path.isfile(os.path.join(self.data, "updates", SETUP))

    def cleanup(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        for pid in processes_running(os.path.join(self.xdg, "programs")):
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        self.server.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)


def test_quit_installs_the_downloaded_update_silently():
    chain = Chain()
    try:
        browser, page = chain.start_old_with_its_update_ready()
        # Closing the window with session_mode "restore" quits at once and starts the setup.
        chain.quit_with(browser, page, "winClose")
        # Once the installer has ended, nothing came up by itself: the quit's installer does not
        # relaunch.
        wait_for(lambda: not installers_running(), 60, "the installer to end")
        assert not processes_running(os.path.join(chain.xdg, "programs")), "a browser was started"
        with open(os.path.join(chain.xdg, "applications", "tirvo-browser.desktop"), encoding="utf-8") as f:
            assert f'Exec="{chain.xdg}/programs/TirvoBrowser/tirvo-browser"' in f.read()
        assert os.path.isfile(os.path.join(chain.xdg, "icons", "hicolor", "scalable", "apps", "tirvo-browser.svg"))
        # Only the installed version's folder remains beside the link.
        entries = sorted(os.listdir(os.path.join(chain.xdg, "programs")))
        assert len(entries) == 2 and entries[0].startswith(".TirvoBrowser-1.0.3-"), entries
    finally:
        chain.cleanup()


def test_restart_with_a_ready_setup_comes_back_as_the_new_version_with_its_tabs():
    chain = Chain()
    try:
        browser, page = chain.start_old_with_its_update_ready()
        # The installer waits for the old browser, installs, and starts the new one itself.
        chain.quit_with(browser, page, "restart")
        new_prefix = os.path.realpath(os.path.join(chain.xdg, "programs", "TirvoBrowser"))
        # The new tree carries the module of the web processes beside the program.
        assert os.path.isfile(os.path.join(new_prefix, "web-process", "libtirvo-web-process.so"))
        wait_for(lambda: processes_running(new_prefix + "/"), 60, "the relaunched browser")
        # It shows the restored tabs: the active one is loaded in a tab view.
        wait_for(lambda: any(url == chain.tabs[1] for _t, url, _p in inspector_targets(chain.inspector_port)),
                 60, "the restored active tab")
        page = chain.connect_ui()
        # The running program is 1.0.3: its own check says so to the server.
        before = len(chain.server.agents)
        page.command("updateCheck")
        wait_for(lambda: len(chain.server.agents) > before, 60, "the new version's check")
        assert chain.server.agents[-1] == "Tirvo-Browser/1.0.3", chain.server.agents
        with open(os.path.join(chain.data, "state.json"), encoding="utf-8") as f:
            state = json.load(f)
        assert [t["url"] for t in state["workspaces"][0]["tabs"]] == chain.tabs, state
        page.command("winClose", quits=True)
        page.close()
        wait_for(lambda: not processes_running(new_prefix + "/"), 30, "the new browser to quit")
    finally:
        chain.cleanup()


def main():
    if not all([MAKE_INSTALLER, SIGN_UPDATE, OLD, NEW, KEY, PREFIX]):
        print(__doc__, file=sys.stderr)
        return 2
    return run_each([v for k, v in sorted(globals().items()) if k.startswith("test_")])


if __name__ == "__main__":
    sys.exit(main())
