#!/usr/bin/env python3
"""End-to-end checks of downloads in the real browser under X: files from a local server land in
the download folder under free names, the agent lists them with their states, the downloads
button counts the running ones, and a running download is cancelled from the downloads menu.
A page that starts downloads by itself gets one per load; a download whose network process is
killed fails at once; and a browser killed at random points during downloads leaves no partial
files behind and lists those downloads as aborted at its next start.

Run under an X display with a window manager (scripts/with-display.sh does both):
    tests/e2e/downloads_e2e.py BROWSER_EXECUTABLE
The browser runs with a home folder of its own, so nothing lands in the user's download folder.
Prints PASS or FAIL and exits non-zero when a check failed.
"""
import http.server
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_e2e import free_port, wait_for, xdotool  # noqa: E402  (the shared helpers)

BROWSER = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else None
WINDOW_TITLE = "Tirvo Browser"
BIG_SIZE = 5 * 1024 * 1024
CHUNKED_PIECES = 40
PIECE = bytes(range(256)) * 64  # 16 KiB
SLOW = {"aborted": threading.Event()}


def big_bytes():
    return bytes((i * 7) % 251 for i in range(251)) * (BIG_SIZE // 251) + b"x" * (BIG_SIZE % 251)


BIG = big_bytes()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # chunked answers need it

    def attachment(self, name, length=None):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Disposition", f'attachment; filename="{name}"')
        if length is None:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(length))
        self.end_headers()

    def chunk(self, data):
        self.wfile.write(f"{len(data):x}\r\n".encode() + data + b"\r\n")
        self.wfile.flush()

    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/page.html":
            body = b"<!doctype html><title>Downloads</title><body style='background:#2040e0'><p>D</p>"
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif path == "/big.bin":
            self.attachment("gross.bin", len(BIG))
            self.wfile.write(BIG)
        elif path == "/chunked.bin":
            # Sent in pieces without a length: the engine cannot tell the size.
            self.attachment("ohne-laenge.bin")
            for _ in range(CHUNKED_PIECES):
                self.chunk(PIECE)
            self.wfile.write(b"0\r\n\r\n")
        elif path == "/flood.html":
            # Thirty downloads at once, without any click, under a link that fills the page.
            frames = "".join(f"<iframe src='/steuer?n={i}' style='width:1px;height:1px'></iframe>" for i in range(30))
            body = (f"<!doctype html><title>Flut</title><body style='margin:0'>{frames}"
                    "<a href='/weiter' style='position:fixed;inset:0;background:#20e040'>Laden</a>").encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif path == "/weiter":
            # A download link that redirects, as download sites send their files from elsewhere.
            self.send_response(302)
            self.send_header("Location", "/steuer?klick")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif path == "/steuer":
            self.attachment("Steuer2024.pdf", 12)
            self.wfile.write(b"%PDF-neu-pdf")
        elif path == "/slow.bin":
            # Never ends by itself within the test: only a cancel stops it.
            self.attachment("langsam.bin")
            try:
                for _ in range(3000):
                    self.chunk(b"s" * 4096)
                    time.sleep(0.05)
                self.wfile.write(b"0\r\n\r\n")
            except OSError:
                SLOW["aborted"].set()
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()

    def log_message(self, *args):
        pass


class Browser:
    """The browser on a data folder and a home folder of its own, its agent server on a port."""

    def __init__(self, base, root=None):
        """A new browser on fresh folders, or, given the root of an earlier one, on its folders
        again (its data, home and download folder as that one left them)."""
        fresh = root is None
        self.root = root or tempfile.mkdtemp(prefix="tirvo-e2e-dl-")
        self.data = os.path.join(self.root, "data")
        self.home = os.path.join(self.root, "home")
        self.downloads = os.path.join(self.home, "Heruntergeladen")
        if fresh:
            os.makedirs(self.data)
            os.makedirs(os.path.join(self.home, ".config"))
            os.makedirs(self.downloads)
            with open(os.path.join(self.home, ".config", "user-dirs.dirs"), "w") as f:
                f.write('XDG_DOWNLOAD_DIR="$HOME/Heruntergeladen"\n')
        self.port = free_port()
        with open(os.path.join(self.data, "state.json"), "w", encoding="utf-8") as f:
            json.dump({"workspaces": [{"id": 1, "name": "E2E", "tabs": [{"url": base + "/page.html", "title": ""}]}],
                       "settings": {"mcp_port": self.port, "session_mode": "restore"}}, f)

        env = dict(os.environ, TIRVO_DATA_DIR=self.data, HOME=self.home,
                   XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                   XDG_DATA_HOME=os.path.join(self.home, ".local", "share"),
                   XDG_CACHE_HOME=os.path.join(self.home, ".cache"))
        self.stderr = open(os.path.join(self.root, "stderr.txt"), "wb")
        self.proc = subprocess.Popen([BROWSER], env=env, stdout=subprocess.DEVNULL, stderr=self.stderr)
        self.window = wait_for(self._find_window, 30, "the main window")
        self.token = wait_for(self._token, 30, "the agent token")

    def _find_window(self):
        out = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(self.proc.pid),
                              "--name", WINDOW_TITLE], capture_output=True, text=True).stdout.split()
        return out[0] if out else None

    def _token(self):
        try:
            with open(os.path.join(self.data, "mcp-token.txt"), encoding="utf-8") as f:
                return f.read().strip() or None
        except OSError:
            return None

    def agent(self, tool, arguments=None):
        """One tool call; the text of its answer."""
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                           "params": {"name": tool, "arguments": arguments or {}}}).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}/mcp", data=body, method="POST", headers={
            "Authorization": f"Bearer {self.token}", "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=50) as response:
            result = json.load(response)["result"]
        assert not result.get("isError"), result
        return result["content"][0]["text"]

    def downloads_list(self):
        return json.loads(self.agent("browser_downloads"))

    def load_page(self, url):
        """A new load of the tab: its page may start one download of its own again."""
        self.agent("browser_navigate", {"url": url})

    def network_processes(self):
        """The engine's network processes that this browser started."""
        out = subprocess.run(["ps", "-o", "pid=,comm=", "--ppid", str(self.proc.pid)],
                             capture_output=True, text=True).stdout
        return [int(line.split()[0]) for line in out.splitlines() if "WebKitNetwork" in line]

    def start_download(self, url):
        """The page loads the address in a frame of its own, without any click."""
        script = ("(() => { const f = document.createElement('iframe'); f.src = " + json.dumps(url) +
                  "; document.body.appendChild(f); return 1; })()")
        self.agent("browser_run_js", {"code": script})

    def screenshot(self, path):
        subprocess.run(["import", "-window", self.window, path], check=True, timeout=30)
        return path

    def pixel_at(self, x, y):
        """The colour at window coordinates, from a fresh screenshot."""
        path = self.screenshot(os.path.join(self.root, "pixel.png"))
        return rgb_samples(path, (x, y, 1, 1))[0]

    def origin(self):
        geo = dict(line.split("=") for line in xdotool("getwindowgeometry", "--shell", self.window).splitlines())
        return int(geo["X"]), int(geo["Y"]), int(geo["WIDTH"]), int(geo["HEIGHT"])

    def quit(self):
        """Alt+F4, as a user closes the window; the browser quits without asking."""
        xdotool("windowactivate", "--sync", self.window)
        xdotool("key", "alt+F4")
        code = self.proc.wait(30)
        self.stderr.close()
        return code

    def kill(self):
        """kill -9 of the browser alone, as a crash or an out-of-memory kill ends it; its folders
        stay for the next start."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.stderr.close()

    def stop(self):
        self.kill()
        shutil.rmtree(self.root, ignore_errors=True)


def rgb_samples(path, crop):
    x, y, w, h = crop
    raw = subprocess.run(["convert", path, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-depth", "8", "rgb:-"],
                         capture_output=True, check=True).stdout
    return [tuple(raw[i:i + 3]) for i in range(0, len(raw), 3)]


def test_downloads_land_under_free_names_and_the_agent_lists_their_states(base):
    b = Browser(base)
    try:
        # The user's own file of the name that a page offers.
        mine = os.path.join(b.downloads, "Steuer2024.pdf")
        with open(mine, "wb") as f:
            f.write(b"meine Steuer")
        # Files named like the engine's partial files of a download of that name.
        siblings = {"ohne-laenge.bin.wkdownload": b"fremder Teil", "ohne-laenge.bin.wkdownload~": b"fremde Sicherung"}
        for name, data in siblings.items():
            with open(os.path.join(b.downloads, name), "wb") as f:
                f.write(data)
        wait_for(lambda: json.loads(b.agent("browser_list_tabs"))[0]["tabs"][0]["title"] == "Downloads", 30,
                 "the tab's page")
        # One after the other, so that their ids follow the order of this list; each from a new
        # load of the page, which may start one download without a click.
        urls = ["/big.bin", "/chunked.bin", "/steuer", "/slow.bin"]
        for n, path in enumerate(urls, 1):
            b.load_page(base + "/page.html")
            b.start_download(base + path)
            wait_for(lambda: len(b.downloads_list()) == n, 30, f"download {n} to be listed")

        def settled():
            listed = {d["id"]: d for d in b.downloads_list()}
            return (all(listed[i]["state"] == "done" for i in (1, 2, 3)) and listed[4]["received"] > 0
                    and listed) or None
        listed = wait_for(settled, 60, "three finished downloads and a running one")
        big, chunked, steuer, slow = (listed[i] for i in (1, 2, 3, 4))
        assert [d["id"] for d in b.downloads_list()] == [4, 3, 2, 1]  # newest first
        assert big["name"] == "gross.bin" and big["total"] == BIG_SIZE and big["received"] == BIG_SIZE, big
        assert big["path"] == os.path.join(b.downloads, "gross.bin"), big
        assert big["url"] == base + "/big.bin", big
        with open(big["path"], "rb") as f:
            assert f.read() == BIG, "the big file's bytes differ"
        assert chunked["total"] == -1, chunked
        assert chunked["path"] == os.path.join(b.downloads, "ohne-laenge (1).bin"), chunked
        for name, data in siblings.items():
            with open(os.path.join(b.downloads, name), "rb") as f:
                assert f.read() == data, f"{name} changed"
        assert chunked["received"] == CHUNKED_PIECES * len(PIECE), chunked
        assert steuer["path"] == os.path.join(b.downloads, "Steuer2024 (1).pdf"), steuer
        with open(mine, "rb") as f:
            assert f.read() == b"meine Steuer", "the user's file changed"
        assert slow["state"] == "progress" and slow["total"] == -1, slow
        # The agent's form keeps the record's own order of members.
        text = b.agent("browser_downloads")
        keys = [line.strip().split('"')[1] for line in text.splitlines() if line.startswith('    "')]
        assert keys[:7] == ["id", "url", "path", "name", "received", "total", "state"], keys[:7]
        # Nothing landed in the home folder itself.
        assert sorted(n for n in os.listdir(b.home) if not n.startswith(".")) == ["Heruntergeladen"]

        # The downloads button shows the running download: highlighted, its ring drawn.
        shot = b.screenshot(os.path.join(b.root, "running.png"))
        shutil.copy(shot, os.path.join(tempfile.gettempdir(), "tirvo-e2e-downloads-running.png"))
        check_button_and_cancel(b, slow)
    finally:
        b.stop()


def partial_files(folder):
    """What a download left in the folder that is not a finished file."""
    names = os.listdir(folder)
    return sorted(n for n in names if n.endswith(".wkdownload") or
                  (os.path.getsize(os.path.join(folder, n)) == 0 and not n.startswith(".")))


def test_a_page_gets_one_download_without_a_click_and_a_dead_network_process_ends_its_download(base):
    b = Browser(base)
    try:
        wait_for(lambda: json.loads(b.agent("browser_list_tabs"))[0]["tabs"][0]["title"] == "Downloads", 30,
                 "the tab's page")
        b.load_page(base + "/flood.html")
        wait_for(lambda: b.downloads_list() and b.downloads_list()[0]["state"] == "done", 30, "the first download")
        time.sleep(2)  # the other twenty-nine frames have long answered
        listed = b.downloads_list()
        assert len(listed) == 1, listed
        assert sorted(os.listdir(b.downloads)) == ["Steuer2024.pdf"], os.listdir(b.downloads)
        # The user's own click on the page's link still downloads, through a redirect too.
        x0, y0, w, h = b.origin()
        xdotool("mousemove", str(x0 + w // 2), str(y0 + h // 2 + 100), "click", "1")
        wait_for(lambda: len(b.downloads_list()) == 2 and b.downloads_list()[0]["state"] == "done", 20,
                 "the clicked download")
        assert b.downloads_list()[0]["url"].endswith("/steuer?klick"), b.downloads_list()

        # A download goes on when the tab that started it closes.
        b.agent("browser_open_tab", {"url": base + "/page.html"})
        tab = next(t for t in json.loads(b.agent("browser_list_tabs"))[0]["tabs"] if t["active"])
        b.start_download(base + "/slow.bin")
        running = wait_for(lambda: next((d for d in b.downloads_list() if d["name"] == "langsam.bin" and
                                         d["received"] > 0), None), 30, "the slow download")
        b.agent("browser_close_tab", {"tab_id": tab["tab_id"]})
        wait_for(lambda: next(d for d in b.downloads_list() if d["id"] == running["id"])["received"] >
                 running["received"] + 100000, 20, "the download to go on without its tab")
        assert next(d for d in b.downloads_list() if d["id"] == running["id"])["state"] == "progress"

        # The network process dies under a running download: it fails at once, with the reason,
        # and leaves no partial file.
        networks = b.network_processes()
        assert networks, "no network process found"
        for pid in networks:
            os.kill(pid, 9)
        failed = wait_for(lambda: next((d for d in b.downloads_list() if d["id"] == running["id"] and
                                        d["state"] == "failed"), None), 10, "the download to fail")
        assert failed["reason"] == "Der Netzwerkprozess wurde beendet", failed
        assert partial_files(b.downloads) == [], partial_files(b.downloads)
        # The engine starts a new network process: the next download works.
        b.load_page(base + "/page.html")
        b.start_download(base + "/steuer")
        wait_for(lambda: any(d["name"] == "Steuer2024 (1).pdf" and d["state"] == "done" for d in b.downloads_list()),
                 30, "a download after the network process came back")
    finally:
        b.stop()


KILL_ROUNDS = 8


def test_kills_during_downloads_leave_nothing_behind(base):
    """kill -9 at a random point of a running download, then a new start, KILL_ROUNDS times."""
    b = Browser(base)
    root = b.root
    mine = os.path.join(b.downloads, "meins.txt")
    with open(mine, "wb") as f:
        f.write(b"bleibt")
    aborted_seen = 0
    try:
        for round_no in range(KILL_ROUNDS):
            wait_for(lambda: json.loads(b.agent("browser_list_tabs"))[0]["tabs"][0]["title"] == "Downloads", 30,
                     "the tab's page")
            listed = b.downloads_list()
            if round_no > 0:
                # The download the kill broke off is listed as aborted, and its files are gone.
                assert [(d["name"], d["state"], d["reason"]) for d in listed] == \
                    [("langsam.bin", "failed", "Abgebrochen")], listed
                aborted_seen += 1
            assert partial_files(b.downloads) == [], (round_no, partial_files(b.downloads))
            b.start_download(base + "/slow.bin")
            wait_for(lambda: any(d["state"] == "progress" for d in b.downloads_list()), 30, "the slow download")
            time.sleep(random.uniform(0, 1.5))
            b.kill()
            b = Browser(base, root)
        wait_for(lambda: len(b.downloads_list()) == 1, 30, "the last aborted download")
        aborted_seen += 1
        # Quitting stops a running download too; the next start lists it the same way.
        wait_for(lambda: json.loads(b.agent("browser_list_tabs"))[0]["tabs"][0]["title"] == "Downloads", 30,
                 "the tab's page")
        b.start_download(base + "/slow.bin")
        wait_for(lambda: any(d["state"] == "progress" for d in b.downloads_list()), 30, "the slow download")
        assert b.quit() == 0, "the browser did not quit cleanly"
        b = Browser(base, root)
        listed = wait_for(lambda: b.downloads_list(), 30, "the download that quitting stopped")
        assert [(d["name"], d["state"], d["reason"]) for d in listed] == [("langsam.bin", "failed", "Abgebrochen")], listed
        left = partial_files(b.downloads)
        left_bytes = sum(os.path.getsize(os.path.join(b.downloads, n)) for n in left)
        with open(mine, "rb") as f:
            assert f.read() == b"bleibt", "the user's file changed"
        print(f"kill soak: {KILL_ROUNDS} kills, {aborted_seen} listed as aborted, "
              f"{len(left)} partial files ({left_bytes} bytes) left behind")
        assert left == [], left
        assert sorted(os.listdir(b.downloads)) == ["meins.txt"], os.listdir(b.downloads)
    finally:
        b.stop()


def reddish(p):
    """The accent of the default theme, in which the downloads button draws its ring."""
    return p[0] > 180 and p[1] < 130 and p[2] < 170


def ring_pixels(b, path):
    """The accent pixels at the right end of the toolbar (window coordinates), where the
    downloads button sits once the agent notice has gone."""
    _, _, w, _ = b.origin()
    crop = (w - 70, 44, 70, 42)
    b.screenshot(path)
    pixels = rgb_samples(path, crop)
    return [(crop[0] + i % crop[2], crop[1] + i // crop[2]) for i, p in enumerate(pixels) if reddish(p)]


def menu_surface(p):
    """The menu's dark glass, where the tab's page is bright blue."""
    return max(p) < 110


def black_rows(path, crop):
    """The rows of the crop with a run of 30 near-black pixels: the menu's surface is dark grey
    (21, 19, 34), its text light, the tab's page blue, so only unpainted pixels are this dark."""
    x, y, w, h = crop
    pixels = rgb_samples(path, crop)
    rows = []
    for r in range(h):
        run = 0
        for p in pixels[r * w:(r + 1) * w]:
            run = run + 1 if max(p) < 12 else 0
            if run >= 30:
                rows.append(y + r)
                break
    return rows


def check_button_and_cancel(b, slow):
    """The downloads button shows the running download; its menu cancels it."""
    shot = os.path.join(b.root, "button.png")
    # The agent notice hides a few seconds after the last call; the button then stands last.
    ring = wait_for(lambda: ring_pixels(b, shot), 30, "the running download's ring on the downloads button")
    cx = sum(x for x, _ in ring) // len(ring)
    cy = sum(y for _, y in ring) // len(ring)
    x0, y0, _, _ = b.origin()
    # Its tooltip counts the running downloads ("Downloads – 1 läuft"), kept for a look.
    xdotool("mousemove", str(x0 + cx), str(y0 + cy))
    time.sleep(1.5)
    subprocess.run(["import", "-window", "root", os.path.join(tempfile.gettempdir(), "tirvo-e2e-downloads-tooltip.png")],
                   timeout=30)
    xdotool("mousemove", str(x0 + cx - 300), str(y0 + 400))

    # A click opens the downloads menu below the button, right-aligned with it, over the tab.
    inside = (cx - 170, cy + 60)
    for _ in range(3):
        xdotool("mousemove", str(x0 + cx), str(y0 + cy), "click", "1")
        try:
            wait_for(lambda: menu_surface(b.pixel_at(*inside)), 10, "the downloads menu")
            break
        except AssertionError:
            continue
    assert menu_surface(b.pixel_at(*inside)), "the downloads menu did not open"
    time.sleep(0.5)
    b.screenshot(os.path.join(tempfile.gettempdir(), "tirvo-e2e-downloads-menu.png"))

    # "Abbrechen" of the newest entry, the running one: the menu stays open and shows it failed.
    xdotool("mousemove", str(x0 + cx - 239), str(y0 + cy + 122), "click", "1")
    cancelled = wait_for(lambda: next((d for d in b.downloads_list() if d["id"] == slow["id"] and
                                       d["state"] == "failed"), None), 20, "the cancelled download")
    assert cancelled["total"] == -1, cancelled
    assert SLOW["aborted"].wait(20), "the server kept sending"
    assert menu_surface(b.pixel_at(*inside)), "the menu closed"
    # The shorter menu is painted whole: no black band where the cancelled rows were. The
    # pointer leaves the menu first: the name now under it has the file's path as its tooltip,
    # a window of its own that a capture of the main window alone shows as a black strip.
    xdotool("mousemove", str(x0 + 300), str(y0 + 600))
    cancelled_shot = os.path.join(b.root, "cancelled.png")
    _, _, w, _ = b.origin()
    box = (cx - 330, cy + 30, w - 4 - (cx - 330), 390)
    wait_for(lambda: not black_rows(b.screenshot(cancelled_shot), box), 20,
             "the shorter menu without a black band")
    shutil.copy(cancelled_shot, os.path.join(tempfile.gettempdir(), "tirvo-e2e-downloads-menu-cancelled.png"))
    assert menu_surface(b.pixel_at(*inside)), "the menu closed"
    # Nothing runs now: the button loses its ring.
    xdotool("key", "Escape")
    wait_for(lambda: not ring_pixels(b, shot), 20, "the ring to go")
    # The others are as they were.
    states = {d["id"]: d["state"] for d in b.downloads_list()}
    assert states == {1: "done", 2: "done", 3: "done", 4: "failed"}, states


class QuietServer(http.server.ThreadingHTTPServer):
    """A browser that quits or is killed drops its connections; that is no error here."""

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


def main():
    if not BROWSER or not os.access(BROWSER, os.X_OK):
        print("usage: downloads_e2e.py BROWSER_EXECUTABLE", file=sys.stderr)
        return 2
    server = QuietServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    try:
        test_downloads_land_under_free_names_and_the_agent_lists_their_states(base)
        test_a_page_gets_one_download_without_a_click_and_a_dead_network_process_ends_its_download(base)
        test_kills_during_downloads_leave_nothing_behind(base)
        print("PASS")
        return 0
    except Exception:
        print("FAIL")
        traceback.print_exc()
        return 1
    finally:
        server.shutdown()


if __name__ == "__main__":
    sys.exit(main())
