#!/usr/bin/env python3
"""End-to-end checks of the real browser under X: start-up, the window and its UI page, real
keyboard input into a tab page, and quitting with the session kept for the next start.

Run under an X display with a window manager (scripts/with-display.sh does both):
    tests/e2e/browser_e2e.py BROWSER_EXECUTABLE [PART_OF_A_TEST_NAME]
Prints "N passed, N failed" and exits non-zero when a check failed.
"""
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import traceback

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
    "/a.html": b"<!doctype html><title>Seite A</title><body style='background:#d02020'><p>A</p>",
    "/b.html": b"<!doctype html><title>Seite B</title><body style='background:#20c020'><p>B</p>",
    "/c.html": b"<!doctype html><title>Seite C</title><body style='background:#2040e0'><p>C</p>",
}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = PAGES.get(self.path.split("?")[0])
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
        # The dialog's keep button has the focus: Enter answers it.
        xdotool("key", "Return")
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


def brightest(path, x, y, w, h):
    """The brightest grey value (0-1) in a rectangle of a screenshot."""
    out = subprocess.run(["convert", path, "-crop", f"{w}x{h}+{x}+{y}", "-colorspace", "gray", "-format",
                          "%[fx:maxima]", "info:"], capture_output=True, text=True, check=True).stdout
    return float(out)


def window_origin(b):
    xdotool("windowactivate", "--sync", b.window)
    geo = dict(line.split("=") for line in xdotool("getwindowgeometry", "--shell", b.window).splitlines())
    return int(geo["X"]), int(geo["Y"])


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


def main():
    if not BROWSER or not os.access(BROWSER, os.X_OK):
        print("usage: browser_e2e.py BROWSER_EXECUTABLE", file=sys.stderr)
        return 2
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    only = sys.argv[2] if len(sys.argv) > 2 else ""  # a part of the names of the tests to run
    tests = [v for k, v in sorted(globals().items()) if k.startswith("test_") and only in k]
    passed = failed = 0
    for test in tests:
        try:
            test(base)
            print(f"PASS {test.__name__}")
            passed += 1
        except Exception:
            print(f"FAIL {test.__name__}")
            traceback.print_exc()
            failed += 1
    server.shutdown()
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
