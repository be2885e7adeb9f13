"""What the benchmark scripts share: the programs, a local page server and clean-up helpers."""
import http.server
import json
import os
import shutil
import subprocess
import tempfile
import socket
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# TIRVO_BROWSER runs another build, for a figure before and after a change.
BROWSER = os.environ.get("TIRVO_BROWSER") or os.path.join(ROOT, "build", "src", "program", "tirvo-browser")
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name, the state first."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def descendants(pid):
    """The process and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            children.setdefault(int(stat_fields(entry)[1]), []).append(int(entry))
        except OSError:
            continue
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def web_processes(root):
    """The engine's web processes below the browser, oldest first: the first is the one of the
    UI and menu pages."""
    found = []
    for pid in descendants(root)[1:]:
        try:
            with open(f"/proc/{pid}/comm") as f:
                comm = f.read().strip()
            start = int(stat_fields(pid)[19])
        except OSError:
            continue
        if comm.startswith("WebKitWebProces"):
            found.append((start, pid))
    return [pid for _, pid in sorted(found)]


def cpu_seconds(pid):
    """User and system time of a process so far."""
    fields = stat_fields(pid)
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def serve_page(page):
    """Serves the bytes as an HTML page at every path on 127.0.0.1; returns (server, base URL).

    page may also be a function of the request path giving the bytes, or None for an answer
    that begins and then never ends (until server.release is set)."""
    release = threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = page(self.path) if callable(page) else page
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            if body is None:
                self.end_headers()
                self.wfile.write(b"<!doctype html><title>Endlos</title><p>")
                self.wfile.flush()
                release.wait()
                return
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.release = release
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}"


def remove_tree(path):
    """Removes a data directory; the engine's processes may still write there for a moment."""
    for _ in range(40):
        shutil.rmtree(path, ignore_errors=True)
        if not os.path.exists(path):
            return
        time.sleep(0.05)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class McpClient:
    """The least JSON-RPC over HTTP that a tool call needs."""

    def __init__(self, port, token):
        self.url = f"http://127.0.0.1:{port}/mcp"
        self.token = token
        self.next_id = 0

    def call(self, tool, arguments=None, timeout=10):
        self.next_id += 1
        body = json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": "tools/call",
                           "params": {"name": tool, "arguments": arguments or {}}}).encode()
        request = urllib.request.Request(self.url, data=body, method="POST", headers={
            "Authorization": f"Bearer {self.token}", "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=timeout) as response:
            result = json.load(response)["result"]
        if result.get("isError"):
            raise RuntimeError(f"{tool}: {result['content'][0]['text']}")
        return result["content"][0]["text"]


class BenchBrowser:
    """The browser on a data directory of its own, with its agent server on a free port (never
    the default one, which a browser of the user may hold). Extra state goes into state.json;
    program runs another build than BROWSER."""

    def __init__(self, state=None, env=None, prepare=None, program=None):
        self.data = tempfile.mkdtemp(prefix="tirvo-bench-")
        if prepare:
            prepare(self.data)  # fills the data directory before the start
        self.port = free_port()
        state = dict(state or {})
        state["settings"] = dict(state.get("settings", {}), mcp_enabled=True, mcp_port=self.port)
        with open(os.path.join(self.data, "state.json"), "w", encoding="utf-8") as f:
            json.dump(state, f)
        self.proc = subprocess.Popen([program or BROWSER], env=dict(os.environ, TIRVO_DATA_DIR=self.data, **(env or {})),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.client = None

    def mcp(self, timeout=30):
        """The agent client, once the server answers."""
        deadline = time.monotonic() + timeout
        while self.client is None:
            if self.proc.poll() is not None:
                raise RuntimeError(f"the browser ended early with {self.proc.returncode}")
            try:
                with open(os.path.join(self.data, "mcp-token.txt"), encoding="utf-8") as f:
                    client = McpClient(self.port, f.read().strip())
                client.call("browser_list_tabs")
                self.client = client
            except (OSError, ValueError, RuntimeError):
                if time.monotonic() > deadline:
                    raise RuntimeError("the agent server did not answer in time")
                time.sleep(0.05)
        return self.client

    def tabs(self):
        """The tabs of the first workspace, as the agent lists them."""
        return json.loads(self.mcp().call("browser_list_tabs"))[0]["tabs"]

    def shown_window(self, first_title, timeout=30):
        """Waits until the first tab's page has the title, then activates the main window; its
        X window id and its origin on the screen."""
        deadline = time.monotonic() + timeout
        while self.tabs()[0]["title"] != first_title:
            if time.monotonic() > deadline:
                raise RuntimeError("the first tab did not load")
            time.sleep(0.1)
        window = window_of(self.proc.pid)
        subprocess.run(["xdotool", "windowactivate", "--sync", window], check=True, capture_output=True)
        return window, window_origin(window)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        remove_tree(self.data)


class Screen:
    """Pixels of the X display, read straight from the server: fast enough to watch a change
    every millisecond or so, which screenshots through files are not."""

    def __init__(self):
        import ctypes
        self.ctypes = ctypes
        self.x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XGetImage.restype = ctypes.c_void_p
        self.x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                       ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x11.XGetPixel.restype = ctypes.c_ulong
        self.x11.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        self.x11.XDestroyImage.argtypes = [ctypes.c_void_p]
        self.display = self.x11.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("no X display")
        self.root = self.x11.XDefaultRootWindow(self.display)

    def pixel(self, x, y):
        """(r, g, b) at root coordinates."""
        image = self.x11.XGetImage(self.display, self.root, x, y, 1, 1, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            return (0, 0, 0)
        value = self.x11.XGetPixel(image, 0, 0)
        self.x11.XDestroyImage(image)
        return ((value >> 16) & 255, (value >> 8) & 255, value & 255)


def window_of(pid, title="Tirvo Browser", timeout=30):
    """The X window of the program with that title, once it is mapped."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid), "--name", title],
                               capture_output=True, text=True).stdout.split()
        if found:
            return found[0]
        time.sleep(0.05)
    raise RuntimeError("the window did not appear")


def window_origin(window):
    geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], capture_output=True,
                              text=True, check=True).stdout
    fields = dict(line.split("=") for line in geometry.splitlines())
    return int(fields["X"]), int(fields["Y"])


class Input:
    """Pointer and keys sent through the X server's XTEST extension from this very process: each
    call returns once the server has taken the input (a round trip), so a clock started just
    before it measures the program, not an input tool's own delays."""

    def __init__(self):
        try:
            from Xlib import X, XK, display
            from Xlib.ext import xtest
        except ImportError:
            # Debian's python3-xlib, for an interpreter of its own (pyenv, a venv).
            import sys
            sys.path.append("/usr/lib/python3/dist-packages")
            from Xlib import X, XK, display
            from Xlib.ext import xtest
        self.X, self.XK, self.xtest = X, XK, xtest
        self.display = display.Display()
        if not self.display.query_extension("XTEST"):
            raise RuntimeError("the X server has no XTEST extension")

    def _send(self, kind, detail, **where):
        self.xtest.fake_input(self.display, kind, detail, **where)

    def _done(self):
        self.display.sync()

    def move(self, x, y):
        self._send(self.X.MotionNotify, 0, x=x, y=y)
        self._done()

    def click(self, button=1):
        self._send(self.X.ButtonPress, button)
        self._send(self.X.ButtonRelease, button)
        self._done()

    def _keycode(self, name):
        names = {"ctrl": "Control_L", "shift": "Shift_L", "alt": "Alt_L", "esc": "Escape"}
        keysym = self.XK.string_to_keysym(names.get(name, name))
        if not keysym:
            raise ValueError(f"unknown key {name}")
        return self.display.keysym_to_keycode(keysym)

    def key(self, combo):
        """A key with its modifiers, sent through XTEST; named like "ctrl+t" or "Escape"."""
        codes = [self._keycode(part) for part in combo.split("+")]
        for code in codes:
            self._send(self.X.KeyPress, code)
        for code in reversed(codes):
            self._send(self.X.KeyRelease, code)
        self._done()
