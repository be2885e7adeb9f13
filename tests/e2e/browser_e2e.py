#!/usr/bin/env python3
"""End-to-end checks of the real browser under X: start-up, the window and its UI page, real
keyboard input into a tab page, and quitting with the session kept for the next start.

Run under an X display with a window manager (scripts/with-display.sh does both):
    tests/e2e/browser_e2e.py BROWSER_EXECUTABLE [PART_OF_A_TEST_NAME]
Prints "N passed, N failed" and exits non-zero when a check failed.
"""
import http.server
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.request

BROWSER = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else None
WINDOW_TITLE = "Tirvo Browser"

PAGES = {
    # A page whose own script tries to send the init script's shortcut message on the page's
    # channel: it must not open a tab.
    "/forged.html": b"""<!doctype html><html><head><title>Gefaelscht</title></head><body>
<input id="q" autofocus><script>
window.addEventListener('load', () => {
  for (let i = 0; i < 3; i++) {
    try { window.ipc.postMessage(JSON.stringify({t: 'sc', k: 't', shift: false})); } catch (e) {}
    try { window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({t: 'sc', k: 't'})); } catch (e) {}
  }
  document.title = 'Gefaelscht fertig';
});
</script></body></html>""",
    # A band of another colour over the top and a detailed middle: a stale strip shows.
    "/bands.html": b"""<!doctype html><title>Streifen</title><body style="margin:0;background:#d02020">
<div style="height:150px;background:#2040e0"></div>
<div style="margin:40px;height:300px;background:repeating-linear-gradient(45deg,#20c020 0 20px,#f0f0f0 20px 40px)"></div>
</body>""",
    "/a.html": b"<!doctype html><title>Seite A</title><body style='background:#d02020'><p>A</p>",
    "/b.html": b"<!doctype html><title>Seite B</title><body style='background:#20c020'><p>B</p>",
    "/c.html": b"<!doctype html><title>Seite C</title><body style='background:#2040e0'><p>C</p>",
}


# A page that counts its loads, links to the next page over its upper half and, once loaded,
# sends the browser keys as synthetic events of its own: they must do nothing.
COUNTED = """<!doctype html><title>Zaehler {n}</title>
<body style="margin:0;background:#d02020"><a href="{next}" style="display:block;height:40vh"></a>
<script>
window.addEventListener('load', () => {{
  for (const [key, code, alt, ctrl] of [['F5', 'F5', false, false], ['r', 'KeyR', false, true],
                                        ['ArrowLeft', 'ArrowLeft', true, false]]) {{
    for (const target of [document, document.body, window]) {{
      target.dispatchEvent(new KeyboardEvent('keydown', {{key, code, altKey: alt, ctrlKey: ctrl,
                                                          bubbles: true}}));
    }}
  }}
}});
</script></body>"""
COUNTS = {}
HEADERS = {}
SLOW = {"started": threading.Event(), "aborted": threading.Event()}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        path = self.path.split("?")[0]
        if path in ("/count.html", "/next.html"):
            COUNTS[path] = COUNTS.get(path, 0) + 1
            HEADERS[path] = dict(self.headers)
            nxt = "/next.html" if path == "/count.html" else "/slow.html"
            body = COUNTED.format(n=COUNTS[path], next=nxt).encode()
            if path == "/next.html":
                body = body.replace(b"#d02020", b"#20c020")
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "max-age=600")
            self.end_headers()
            self.wfile.write(body)
            return
        if path == "/slow.html":
            # Never finishes by itself within the test: only a stopped load ends it early.
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.end_headers()
            SLOW["started"].set()
            try:
                self.wfile.write(b"<!doctype html><title>Langsam</title><body style='background:#2040e0'>")
                for _ in range(600):
                    time.sleep(0.05)
                    self.wfile.write(b"<!-- " + b"x" * 512 + b" -->\n")
                    self.wfile.flush()
            except OSError:
                SLOW["aborted"].set()
            return
        body = PAGES.get(path)
        if body is None:
            self.send_response(404)
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def read_state(data_dir):
    try:
        with open(os.path.join(data_dir, "state.json"), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=20).stdout.strip()


class Browser:
    def __init__(self, data_dir):
        self.data_dir = data_dir
        env = dict(os.environ, TIRVO_DATA_DIR=data_dir)
        self.stderr = open(os.path.join(data_dir, "stderr.txt"), "wb")
        self.proc = subprocess.Popen([BROWSER], env=env, stdout=subprocess.DEVNULL, stderr=self.stderr)
        self.window = wait_for(self._find_window, 30, "the main window")

    def _find_window(self):
        out = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(self.proc.pid), "--name",
                              WINDOW_TITLE],
                             capture_output=True, text=True).stdout.split()
        return out[0] if out else None

    def screenshot(self, path):
        subprocess.run(["import", "-window", self.window, path], check=True, timeout=30)
        return path

    def pixel(self, path, x, y):
        out = subprocess.run(["convert", path, "-crop", f"1x1+{x}+{y}", "-depth", "8", "txt:-"],
                             capture_output=True, text=True, check=True).stdout
        rgb = out.splitlines()[1].split("(")[1].split(")")[0].split(",")[:3]
        return tuple(int(float(v)) for v in rgb)

    def close_window(self):
        # Alt+F4 makes the window manager ask the window to close, as a user would.
        xdotool("windowactivate", "--sync", self.window)
        xdotool("key", "alt+F4")

    def wait_exit(self, timeout=20):
        return self.proc.wait(timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.stderr.close()


def write_state(data_dir, state):
    with open(os.path.join(data_dir, "state.json"), "w", encoding="utf-8") as f:
        json.dump(state, f)


def test_starts_shows_the_ui_page_and_keeps_running(base):
    data = tempfile.mkdtemp(prefix="tirvo-e2e-")
    b = Browser(data)
    try:
        # The new-tab tab's load finishing is the first save of the run.
        state = wait_for(lambda: read_state(data), 30, "the first save")
        tabs = state["workspaces"][0]["tabs"]
        assert [t["url"] for t in tabs] == ["tirvo://app/newtab.html"], tabs
        geometry = xdotool("getwindowgeometry", b.window)
        assert "1400x900" in geometry, geometry
        shot = os.path.join(data, "window.png")

        # The sidebar of the UI page is dark chrome over the wallpaper, not an empty view.
        def sidebar_is_dark():
            b.screenshot(shot)
            return max(b.pixel(shot, 30, 450)) < 90

        wait_for(sidebar_is_dark, 20, "the UI page to be drawn")
        time.sleep(2)
        assert b.proc.poll() is None, "the browser ended by itself"
        shutil.copy(shot, os.path.join(tempfile.gettempdir(), "tirvo-e2e-window.png"))
    finally:
        b.stop()
        shutil.rmtree(data, ignore_errors=True)


def test_page_script_cannot_forge_shortcuts_but_real_ctrl_t_opens_a_tab(base):
    data = tempfile.mkdtemp(prefix="tirvo-e2e-")
    write_state(data, {"workspaces": [{"id": 1, "name": "E2E", "tabs": [{"url": base + "/forged.html", "title": ""}]}]})
    b = Browser(data)
    try:
        # Titles are saved with the next finished load, so the first save marks the page load.
        wait_for(lambda: read_state(data), 30, "the forging page to load")
        time.sleep(1.5)
        state = read_state(data)
        assert len(state["workspaces"][0]["tabs"]) == 1, state["workspaces"][0]["tabs"]
        # A real key press inside the page goes through the init script.
        xdotool("windowactivate", "--sync", b.window)
        geo = xdotool("getwindowgeometry", "--shell", b.window)
        pos = dict(line.split("=") for line in geo.splitlines())
        tab_count = lambda: len((read_state(data) or {"workspaces": [{"tabs": []}]})["workspaces"][0]["tabs"])
        for _ in range(3):
            # Click into the page first, so that the key goes to the tab's view; on a busy
            # machine the first click can land before the view has taken the focus.
            xdotool("mousemove", str(int(pos["X"]) + 600), str(int(pos["Y"]) + 400), "click", "1")
            time.sleep(0.5)
            xdotool("key", "ctrl+t")
            try:
                wait_for(lambda: tab_count() >= 2, 5, "Ctrl+T to open a tab")
                break
            except AssertionError:
                continue
        state = read_state(data)
        assert len(state["workspaces"][0]["tabs"]) == 2, state["workspaces"][0]["tabs"]
        assert state["workspaces"][0]["tabs"][1]["url"] == "tirvo://app/newtab.html"
    finally:
        b.stop()
        shutil.rmtree(data, ignore_errors=True)


def test_close_with_restore_quits_and_the_next_start_restores_the_tabs(base):
    data = tempfile.mkdtemp(prefix="tirvo-e2e-")
    tabs = [{"url": base + "/a.html", "title": ""}, {"url": base + "/b.html", "title": ""}]
    write_state(data, {"workspaces": [{"id": 1, "name": "E2E", "tabs": tabs, "active_tab": 1}],
                       "settings": {"session_mode": "restore"}})
    try:
        b = Browser(data)
        wait_for(lambda: os.path.exists(os.path.join(data, "state.backup.json")), 30, "the active tab to load")
        b.close_window()
        code = b.wait_exit()
        b.stop()
        assert code == 0, f"exit code {code}"
        state = read_state(data)
        assert [t["url"] for t in state["workspaces"][0]["tabs"]] == [t["url"] for t in tabs]

        # The next start restores both tabs; the active one loads again and is saved again.
        os.remove(os.path.join(data, "state.backup.json"))
        b = Browser(data)
        wait_for(lambda: os.path.exists(os.path.join(data, "state.backup.json")), 30, "the restored tab to load")
        state = read_state(data)
        assert [t["url"] for t in state["workspaces"][0]["tabs"]] == [t["url"] for t in tabs]
        b.close_window()
        assert b.wait_exit() == 0
        b.stop()
    finally:
        shutil.rmtree(data, ignore_errors=True)


def test_close_asks_and_quits_with_the_dialogs_answer(base):
    data = tempfile.mkdtemp(prefix="tirvo-e2e-")
    tabs = [{"url": base + "/a.html", "title": ""}]
    write_state(data, {"workspaces": [{"id": 1, "name": "E2E", "tabs": tabs}]})
    try:
        b = Browser(data)
        wait_for(lambda: os.path.exists(os.path.join(data, "state.backup.json")), 30, "the tab to load")
        b.close_window()
        time.sleep(1.5)
        assert b.proc.poll() is None, "quit without asking"
        # The dialog's keep button has the focus: Enter answers it. On a loaded machine the
        # dialog may take the focus only after the first key, and a window that another test
        # opens on the same display may take the window manager's focus: activate the window
        # and press again until the answer comes.
        for _ in range(8):
            xdotool("windowactivate", "--sync", b.window)
            xdotool("key", "Return")
            try:
                code = b.wait_exit(4)
                break
            except subprocess.TimeoutExpired:
                continue
        else:
            code = b.wait_exit()
        b.stop()
        assert code == 0, f"exit code {code}"
        state = read_state(data)
        assert [t["url"] for t in state["workspaces"][0]["tabs"]] == [tabs[0]["url"]]
        assert state["settings"]["session_mode"] == "ask"
    finally:
        shutil.rmtree(data, ignore_errors=True)


def dominant(rgb):
    """Which of red, green and blue clearly leads in a pixel, or None."""
    r, g, b = rgb
    best = max(r, g, b)
    if best < 120:
        return None
    return "red" if best == r and r > g + 60 else "green" if best == g and g > r + 60 else \
        "blue" if best == b and b > r + 60 else None


def test_user_selects_a_tab_and_types_an_address(base):
    data = tempfile.mkdtemp(prefix="tirvo-e2e-")
    tabs = [{"url": base + "/a.html", "title": ""}, {"url": base + "/b.html", "title": ""}]
    write_state(data, {"workspaces": [{"id": 1, "name": "E2E", "tabs": tabs}]})
    b = Browser(data)
    try:
        shot = os.path.join(data, "window.png")

        def content_colour():
            b.screenshot(shot)
            return dominant(b.pixel(shot, 700, 500))

        wait_for(lambda: content_colour() == "red", 30, "the first tab's page")
        xdotool("windowactivate", "--sync", b.window)
        geo = dict(line.split("=") for line in xdotool("getwindowgeometry", "--shell", b.window).splitlines())
        x0, y0 = int(geo["X"]), int(geo["Y"])

        # A click on the second tab of the strip selects it.
        xdotool("mousemove", str(x0 + 394), str(y0 + 24), "click", "1")
        wait_for(lambda: content_colour() == "green", 15, "the second tab to show")

        # An address typed into the address bar and Enter load in the active tab. The click goes
        # well right of the tab, whose tooltip may still cover the field under it.
        xdotool("mousemove", str(x0 + 900), str(y0 + 64), "click", "1")
        time.sleep(0.3)
        xdotool("key", "ctrl+a")
        xdotool("type", "--delay", "20", base + "/c.html")
        xdotool("key", "Return")
        wait_for(lambda: content_colour() == "blue", 15, "the typed address to load")
        state = wait_for(lambda: (s := read_state(data)) and any(t["url"] == base + "/c.html"
                         for t in s["workspaces"][0]["tabs"]) and s, 15, "the load to be saved")
        assert [t["url"] for t in state["workspaces"][0]["tabs"]] == [base + "/a.html", base + "/c.html"]

        # Ctrl+T on the UI page opens a new-tab tab, drawn over the built-in wallpaper.
        xdotool("mousemove", str(x0 + 700), str(y0 + 64), "click", "1")
        xdotool("key", "ctrl+t")
        wait_for(lambda: (s := read_state(data)) and len(s["workspaces"][0]["tabs"]) == 3, 15, "Ctrl+T")
        time.sleep(1.5)
        b.screenshot(shot)
        shutil.copy(shot, os.path.join(tempfile.gettempdir(), "tirvo-e2e-newtab.png"))
    finally:
        b.stop()
        shutil.rmtree(data, ignore_errors=True)


# The background of a GTK window in its default theme (#f6f5f4).
GTK_GREY = (246, 245, 244)


def gtk_grey_share(path):
    """The share of the picture's pixels in GTK's own window grey."""
    # Every second pixel in each direction, as raw RGB bytes.
    ppm = subprocess.run(["convert", path, "-sample", "50%", "-depth", "8", "rgb:-"], capture_output=True,
                         check=True).stdout
    pixels = [ppm[i:i + 3] for i in range(0, len(ppm) - 2, 3)]
    grey = sum(1 for p in pixels if all(abs(a - b) <= 3 for a, b in zip(p, GTK_GREY)))
    return grey / max(1, len(pixels))


def test_the_window_shows_the_dark_chrome_from_its_first_frame(base):
    data = tempfile.mkdtemp(prefix="tirvo-e2e-")
    write_state(data, {"workspaces": [{"id": 1, "name": "E2E", "tabs": [{"url": base + "/a.html", "title": ""}]}]})
    env = dict(os.environ, TIRVO_DATA_DIR=data)
    stderr = open(os.path.join(data, "stderr.txt"), "wb")
    proc = subprocess.Popen([BROWSER], env=env, stdout=subprocess.DEVNULL, stderr=stderr)
    try:
        # The window is taken as soon as it is mapped, then again and again while the pages load.
        window = wait_for(lambda: subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(proc.pid),
                                                  "--name", WINDOW_TITLE], capture_output=True,
                                                 text=True).stdout.split(), 30, "the window to map")[0]
        shots = []
        for i in range(8):
            shot = os.path.join(data, f"start-{i}.png")
            if subprocess.run(["import", "-window", window, shot], capture_output=True).returncode == 0:
                shots.append(shot)
        assert shots, "no picture of the window"
        shares = [gtk_grey_share(s) for s in shots]
        shutil.copy(shots[0], os.path.join(tempfile.gettempdir(), "tirvo-e2e-first-frame.png"))
        # A light pixel of the chrome's text may come close; an unpainted window is a large area.
        assert max(shares) < 0.01, shares
    finally:
        proc.kill()
        proc.wait()
        stderr.close()
        shutil.rmtree(data, ignore_errors=True)


def agent_call(data, port, tool, arguments=None):
    """One tool call through the browser's agent server; the reply's content list."""
    with open(os.path.join(data, "mcp-token.txt"), encoding="utf-8") as f:
        token = f.read().strip()
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                       "params": {"name": tool, "arguments": arguments or {}}}).encode()
    request = urllib.request.Request(f"http://127.0.0.1:{port}/mcp", data=body, method="POST", headers={
        "Authorization": f"Bearer {token}", "Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=20) as response:
        return json.load(response)["result"]["content"]


def rgb_samples(path, crop=None, step=4):
    """Every step-th pixel in each direction (of the crop x, y, w, h), as (r, g, b) rows."""
    args = ["convert", path]
    if crop:
        x, y, w, h = crop
        args += ["-crop", f"{w}x{h}+{x}+{y}", "+repage"]
    size = subprocess.run(args + ["-format", "%w %h", "info:"], capture_output=True, text=True,
                          check=True).stdout.split()
    w, h = int(size[0]), int(size[1])
    raw = subprocess.run(args + ["-depth", "8", "rgb:-"], capture_output=True, check=True).stdout
    return [[tuple(raw[(r * w + c) * 3:(r * w + c) * 3 + 3]) for c in range(0, w, step)] for r in range(0, h, step)]


def differing_from_snapshot(b, data, port, name):
    """How many samples of the tab's place on the screen differ from the view's own snapshot,
    and how many there are. The view's place is where its blue band begins."""
    shot = os.path.join(data, "window.png")
    snap = os.path.join(data, "snapshot.png")
    blue = lambda p: p[2] > 180 and p[0] < 80
    # On a loaded machine the view can still be on its way to its new place when the first
    # screenshot is taken: look again until its band shows.
    deadline = time.time() + 20
    while True:
        b.screenshot(shot)
        window = rgb_samples(shot, step=1)
        top = next((y for y in range(len(window)) if blue(window[y][700])), None)
        if top is not None:
            break
        if time.time() > deadline:
            shutil.copy(shot, os.path.join(tempfile.gettempdir(), f"tirvo-e2e-{name}-no-band.png"))
            raise AssertionError(f"{name}: the tab's blue band is nowhere on the screen")
        time.sleep(0.5)
    image = agent_call(data, port, "browser_screenshot")
    png = next(c for c in image if c.get("type") == "image")
    with open(snap, "wb") as f:
        f.write(base64.b64decode(png["data"]))
    mine = rgb_samples(snap)
    w, h = len(mine[0]) * 4, len(mine) * 4
    left = next(x for x in range(len(window[0])) if blue(window[top + 20][x]))
    seen = rgb_samples(shot, (left, top, w, h))
    differing = sum(1 for r1, r2 in zip(mine, seen) for a, c in zip(r1, r2)
                    if max(abs(i - j) for i, j in zip(a, c)) > 16)
    shutil.copy(shot, os.path.join(tempfile.gettempdir(), f"tirvo-e2e-{name}.png"))
    return differing, len(mine) * len(mine[0])


def test_a_tab_shown_again_is_painted_whole(base):
    """Ctrl+T, then Ctrl+W: the tab shown again looks on the screen exactly as its own snapshot,
    with no strip of the closed tab or of the chrome over it, the pointer never over it."""
    data = tempfile.mkdtemp(prefix="tirvo-e2e-")
    port = free_port()
    write_state(data, {"workspaces": [{"id": 1, "name": "E2E", "tabs": [{"url": base + "/bands.html", "title": ""}]}],
                       "settings": {"mcp_port": port}})
    b = Browser(data)
    try:
        wait_for(lambda: read_state(data), 30, "the page to load")
        x0, y0 = window_origin(b)
        for attempt in range(3):
            # The pointer rests on the address bar, whose page has the keyboard focus. On a busy
            # machine the first click can come before the page took the focus: try again.
            for _ in range(3):
                xdotool("mousemove", str(x0 + 900), str(y0 + 64), "click", "1")
                time.sleep(0.5)
                xdotool("key", "ctrl+t")
                try:
                    wait_for(lambda: len(read_state(data)["workspaces"][0]["tabs"]) == 2, 8, "Ctrl+T")
                    break
                except AssertionError:
                    continue
            assert len(read_state(data)["workspaces"][0]["tabs"]) == 2, "Ctrl+T opened no tab"
            time.sleep(2)
            xdotool("key", "ctrl+w")
            wait_for(lambda: len(read_state(data)["workspaces"][0]["tabs"]) == 1, 15, "Ctrl+W")
            time.sleep(1)
            differing, total = differing_from_snapshot(b, data, port, f"shown-again-{attempt}")
            assert differing == 0, f"attempt {attempt}: {differing} of {total} samples differ"

        # Two side panels one after the other resize the tab twice; each size is painted whole,
        # also where the button's tooltip was before the pointer left for the address bar.
        for name, y in (("bookmarks", 748), ("extensions", 830)):
            xdotool("mousemove", str(x0 + 27), str(y0 + y), "click", "1")
            time.sleep(1.5)
            xdotool("mousemove", str(x0 + 900), str(y0 + 64))
            time.sleep(1.5)
            differing, total = differing_from_snapshot(b, data, port, f"panel-{name}")
            assert differing == 0, f"{name} panel: {differing} of {total} samples differ"
    finally:
        b.stop()
        shutil.rmtree(data, ignore_errors=True)


def brightest(path, x, y, w, h):
    """The brightest grey value (0-1) in a rectangle of a screenshot."""
    out = subprocess.run(["convert", path, "-crop", f"{w}x{h}+{x}+{y}", "-colorspace", "gray", "-format",
                          "%[fx:maxima]", "info:"], capture_output=True, text=True, check=True).stdout
    return float(out)


def window_origin(b):
    xdotool("windowactivate", "--sync", b.window)
    geo = dict(line.split("=") for line in xdotool("getwindowgeometry", "--shell", b.window).splitlines())
    return int(geo["X"]), int(geo["Y"])


def saved_url(data):
    state = read_state(data)
    return state and state["workspaces"][0]["tabs"][0]["url"]


def test_browser_keys_act_in_a_tab_and_a_page_cannot_fake_them(base):
    data = tempfile.mkdtemp(prefix="tirvo-e2e-")
    write_state(data, {"workspaces": [{"id": 1, "name": "E2E", "tabs": [{"url": base + "/count.html", "title": ""}]}]})
    COUNTS.clear()
    b = Browser(data)
    try:
        wait_for(lambda: read_state(data), 30, "the counting page to load")
        # The page's own synthetic F5, Ctrl+R, Alt+Left and history.back() changed nothing.
        time.sleep(1.5)
        assert COUNTS.get("/count.html") == 1, COUNTS
        x0, y0 = window_origin(b)
        # A click into the page's lower half, away from its link, gives the view the focus.
        focus_click = ["mousemove", str(x0 + 700), str(y0 + 780), "click", "1"]
        link_click = ["mousemove", str(x0 + 700), str(y0 + 250), "click", "1"]

        def press(keys, path, count, what):
            for attempt in range(3):
                if attempt:
                    # On a busy machine the first click can come before the view took the focus.
                    xdotool(*focus_click)
                    time.sleep(0.5)
                xdotool("key", keys)
                try:
                    wait_for(lambda: COUNTS.get(path, 0) >= count, 5, what)
                    return
                except AssertionError:
                    continue
            raise AssertionError(f"{what}: {COUNTS}")

        xdotool(*focus_click)
        time.sleep(0.5)
        press("F5", "/count.html", 2, "F5 to reload")
        press("ctrl+r", "/count.html", 3, "Ctrl+R to reload")
        assert "no-cache" not in HEADERS["/count.html"].get("Cache-Control", ""), HEADERS
        press("ctrl+shift+r", "/count.html", 4, "Ctrl+Shift+R to reload")
        assert "no-cache" in HEADERS["/count.html"].get("Cache-Control", "") + \
            HEADERS["/count.html"].get("Pragma", ""), HEADERS
        press("ctrl+F5", "/count.html", 5, "Ctrl+F5 to reload")

        # The link leads to the next page; Alt+Left, Alt+Right and the mouse's buttons move in
        # the history.
        xdotool(*link_click)
        wait_for(lambda: saved_url(data) == base + "/next.html", 15, "the link to load the next page")
        for keys, url in (("alt+Left", "/count.html"), ("alt+Right", "/next.html")):
            xdotool("key", keys)
            wait_for(lambda: saved_url(data) == base + url, 15, f"{keys} to load {url}")
        xdotool("click", "8")
        wait_for(lambda: saved_url(data) == base + "/count.html", 15, "the back button")
        xdotool("click", "9")
        wait_for(lambda: saved_url(data) == base + "/next.html", 15, "the forward button")

        # A page that does not finish: Esc stops its load, and the server sees it go.
        SLOW["started"].clear()
        SLOW["aborted"].clear()
        xdotool(*link_click)
        wait_for(SLOW["started"].is_set, 15, "the slow page to be asked for")
        time.sleep(0.5)
        xdotool("key", "Escape")
        wait_for(SLOW["aborted"].is_set, 15, "Esc to stop the load")
        wait_for(lambda: saved_url(data) == base + "/slow.html", 15, "the stopped load to end")

        # F12 opens the developer tools, docked in the lower part of the tab.
        shot = os.path.join(data, "window.png")
        lower = lambda: dominant(b.pixel(b.screenshot(shot), 700, 850))
        wait_for(lambda: lower() == "blue", 15, "the stopped page to show")
        xdotool("key", "F12")
        wait_for(lambda: lower() != "blue", 15, "F12 to open the developer tools")
        shutil.copy(shot, os.path.join(tempfile.gettempdir(), "tirvo-e2e-devtools.png"))
    finally:
        b.stop()
        shutil.rmtree(data, ignore_errors=True)


def test_address_bar_shows_the_address_after_the_new_tab_page_navigated(base):
    # Ctrl+T, an address typed into the new-tab page's search field and Enter: the address bar
    # shows the new address (white text), not its placeholder (grey), also after Ctrl+Tab.
    data = tempfile.mkdtemp(prefix="tirvo-e2e-")
    write_state(data, {"workspaces": [{"id": 1, "name": "E2E", "tabs": [{"url": base + "/a.html", "title": ""}]}],
                       "settings": {"mcp_enabled": False}})
    b = Browser(data)
    try:
        shot = os.path.join(data, "window.png")

        def content_colour():
            b.screenshot(shot)
            return dominant(b.pixel(shot, 700, 500))

        # The text of the address input, left of the star, right of the lock.
        def address_is_text():
            b.screenshot(shot)
            return brightest(shot, 215, 54, 500, 18) > 0.85

        wait_for(lambda: content_colour() == "red", 30, "the first tab's page")
        x0, y0 = window_origin(b)
        tab_count = lambda: len((read_state(data) or {"workspaces": [{"tabs": []}]})["workspaces"][0]["tabs"])
        # The address bar takes the focus first, as a user who was typing there.
        xdotool("mousemove", str(x0 + 900), str(y0 + 64), "click", "1")
        time.sleep(0.3)
        xdotool("key", "ctrl+t")
        wait_for(lambda: tab_count() == 2, 15, "Ctrl+T")
        time.sleep(1.5)
        # The new-tab page's search field lies just above the middle of the tab area.
        xdotool("mousemove", str(x0 + 64 + (1400 - 72) // 2), str(y0 + 118 + (900 - 126) // 2 - 15), "click", "1")
        time.sleep(0.5)
        xdotool("type", "--delay", "20", base + "/b.html")
        xdotool("key", "Return")
        wait_for(lambda: content_colour() == "green", 15, "the typed address to load")
        wait_for(address_is_text, 10, "the address bar to show the address")
        shutil.copy(shot, os.path.join(tempfile.gettempdir(), "tirvo-e2e-address.png"))
        # Ctrl+Tab inside the page: the other tab and its address.
        xdotool("key", "ctrl+Tab")
        wait_for(lambda: content_colour() == "red", 15, "Ctrl+Tab to the first tab")
        wait_for(address_is_text, 10, "the address bar to show the first tab's address")
    finally:
        b.stop()
        shutil.rmtree(data, ignore_errors=True)


def test_ctrl_shift_tab_in_a_page_goes_back_and_keeps_the_focus_in_the_page(base):
    data = tempfile.mkdtemp(prefix="tirvo-e2e-")
    tabs = [{"url": base + p, "title": ""} for p in ("/a.html", "/b.html", "/c.html")]
    write_state(data, {"workspaces": [{"id": 1, "name": "E2E", "tabs": tabs, "active_tab": 2}],
                       "settings": {"mcp_enabled": False}})
    b = Browser(data)
    try:
        shot = os.path.join(data, "window.png")

        def content_colour():
            b.screenshot(shot)
            return dominant(b.pixel(shot, 700, 500))

        wait_for(lambda: content_colour() == "blue", 30, "the third tab's page")
        x0, y0 = window_origin(b)
        xdotool("mousemove", str(x0 + 700), str(y0 + 500), "click", "1")
        time.sleep(0.5)
        xdotool("key", "ctrl+shift+Tab")
        wait_for(lambda: content_colour() == "green", 15, "Ctrl+Shift+Tab to the second tab")
        # The key stayed in the page's world: the next one goes back again.
        time.sleep(0.5)
        xdotool("key", "ctrl+shift+Tab")
        wait_for(lambda: content_colour() == "red", 15, "Ctrl+Shift+Tab to the first tab")
    finally:
        b.stop()
        shutil.rmtree(data, ignore_errors=True)


def test_sixty_tabs_keep_the_buttons_free_and_a_drawn_close_button_closes_its_tab(base):
    data = tempfile.mkdtemp(prefix="tirvo-e2e-")
    tabs = [{"url": f"{base}/a.html?{i}", "title": f"Seite {i}"} for i in range(60)]
    write_state(data, {"workspaces": [{"id": 1, "name": "E2E", "tabs": tabs, "active_tab": 59}],
                       "settings": {"mcp_enabled": False}})
    b = Browser(data)
    try:
        shot = os.path.join(data, "window.png")
        wait_for(lambda: dominant(b.pixel(b.screenshot(shot), 700, 500)) == "red", 30, "the active tab's page")
        time.sleep(1)
        b.screenshot(shot)
        shutil.copy(shot, os.path.join(tempfile.gettempdir(), "tirvo-e2e-60-tabs.png"))
        x0, y0 = window_origin(b)
        # The strip is scrolled to the active, last tab: it ends where the strip ends, left of
        # the new-tab button (tabs of 132 px from x 62; the strip is 1142 px wide here), and its
        # close button sits 16 px in from its right end.
        xdotool("mousemove", str(x0 + 62 + 1142 - 16), str(y0 + 24), "click", "1")
        state = wait_for(lambda: (s := read_state(data)) and len(s["workspaces"][0]["tabs"]) == 59 and s, 15,
                         "the tab to close")
        urls = [t["url"] for t in state["workspaces"][0]["tabs"]]
        assert f"{base}/a.html?59" not in urls, urls[-3:]
        # The new-tab button is still there and opens a tab.
        xdotool("mousemove", str(x0 + 62 + 1142 + 4 + 15), str(y0 + 24), "click", "1")
        wait_for(lambda: (s := read_state(data)) and len(s["workspaces"][0]["tabs"]) == 60, 15, "the new-tab button")
    finally:
        b.stop()
        shutil.rmtree(data, ignore_errors=True)


def run_tests(namespace, script):
    """Runs the test_ functions of the namespace (those whose names hold the second argument,
    when given) against a local page server; the exit code."""
    if not BROWSER or not os.access(BROWSER, os.X_OK):
        print(f"usage: {script} BROWSER_EXECUTABLE", file=sys.stderr)
        return 2
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    only = sys.argv[2] if len(sys.argv) > 2 else ""  # a part of the names of the tests to run
    tests = [v for k, v in sorted(namespace.items()) if k.startswith("test_") and only in k]
    code = run_each(tests, base)
    server.shutdown()
    return code


def run_each(tests, *args):
    """Runs each test with the arguments, reporting each and the totals; the exit code."""
    passed = failed = 0
    for test in tests:
        try:
            test(*args)
            print(f"PASS {test.__name__}")
            passed += 1
        except Exception:
            print(f"FAIL {test.__name__}")
            traceback.print_exc()
            failed += 1
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


def main():
    return run_tests(globals(), "browser_e2e.py")


if __name__ == "__main__":
    sys.exit(main())
