#!/usr/bin/env python3
"""End-to-end checks of the menus in the real browser under X, with real mouse and keys
(xdotool): the tab menu opens over a web page with its shadow, moves a tab to another workspace
(as the agent's tab list confirms), and closes with Escape, with a click elsewhere (which the page
below receives) and with a resize of the window.

Run under an X display with a window manager (scripts/with-display.sh does both):
    tests/e2e/menus_e2e.py BROWSER_EXECUTABLE
"""
import http.server
import json
import os
import shutil
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_e2e as e2e  # noqa: E402  (the shared driver: Browser, xdotool, agent calls)

# A red page that counts the mouse presses it receives in its title.
e2e.PAGES["/klick.html"] = b"""<!doctype html><html><head><title>Klick 0</title></head>
<body style="margin:0;background:#d02020;height:100vh"><script>
let n = 0;
addEventListener('mousedown', () => { document.title = 'Klick ' + (++n); });
</script></body></html>"""
e2e.PAGES["/zwei.html"] = b"<!doctype html><title>Zwei</title><body style='background:#20c020'>"

# The first tab of the strip, in window coordinates: the menu's anchor.
TAB_X, TAB_Y = 172, 24
# A point inside the tab menu's box that lies over the tab's page (which starts at y = 88
# without a bookmarks bar), and a point of the page far from the menu.
INSIDE = (TAB_X + 190, TAB_Y + 100)
FAR = (700, 600)


def panel_like(p):
    """The menu's own surface: dark and bluish, where the page and the shadow over it are red."""
    r, g, b = p
    return max(p) < 110 and b >= r - 5


class Session:
    def __init__(self, base):
        self.data = tempfile.mkdtemp(prefix="tirvo-e2e-menu-")
        self.port = e2e.free_port()
        e2e.write_state(self.data, {
            "workspaces": [
                {"id": 1, "name": "E2E", "icon": "🏠", "tabs": [{"url": base + "/klick.html", "title": ""},
                                                                {"url": base + "/b.html", "title": ""}]},
                {"id": 2, "name": "Zwei", "icon": "🎮", "tabs": [{"url": base + "/zwei.html", "title": ""}]}],
            "settings": {"mcp_port": self.port, "show_bookmarks_bar": False}})
        self.b = e2e.Browser(self.data)
        self.shot = os.path.join(self.data, "window.png")
        e2e.wait_for(lambda: self.tab_titles().get("E2E", [None])[0] == "Klick 0", 40, "the page to load")
        self.x0, self.y0 = e2e.window_origin(self.b)

    def workspaces(self):
        try:
            listing = e2e.agent_call(self.data, self.port, "browser_list_tabs")
            return json.loads(listing[0]["text"])
        except (OSError, ValueError, KeyError, IndexError):
            return []

    def tab_titles(self):
        return {ws.get("name"): [t.get("title") for t in ws.get("tabs", [])] for ws in self.workspaces()}

    def pixel(self, x, y, fresh=True):
        if fresh:
            self.b.screenshot(self.shot)
        return self.b.pixel(self.shot, x, y)

    def menu_shown(self):
        return panel_like(self.pixel(*INSIDE))

    def menu_gone(self):
        return e2e.dominant(self.pixel(*INSIDE)) == "red"

    def open_tab_menu(self):
        """A right click on the first tab, until the menu shows (a click on a busy machine may
        come before the page has drawn its strip)."""
        for _ in range(3):
            e2e.xdotool("mousemove", str(self.x0 + TAB_X), str(self.y0 + TAB_Y), "click", "3")
            try:
                e2e.wait_for(self.menu_shown, 10, "the tab menu")
                break
            except AssertionError:
                continue
        assert self.menu_shown(), "the tab menu did not open"
        # The pointer leaves the menu, so that no item is highlighted; the focus stays.
        e2e.xdotool("mousemove", str(self.x0 + 1000), str(self.y0 + 300))
        time.sleep(0.3)
        self.b.screenshot(self.shot)

    def box_bottom(self):
        """The last row of the menu's box, scanning up from below it (shot already taken)."""
        x = INSIDE[0]
        for y in range(TAB_Y + 400, TAB_Y, -1):
            if panel_like(self.b.pixel(self.shot, x, y)):
                return y
        raise AssertionError("no menu box found")

    def box_right(self):
        y = INSIDE[1]
        for x in range(TAB_X + 500, TAB_X, -1):
            if panel_like(self.b.pixel(self.shot, x, y)):
                return x
        raise AssertionError("no menu box found")

    def stop(self):
        self.b.stop()
        shutil.rmtree(self.data, ignore_errors=True)


def test_tab_menu_moves_a_tab_and_closes_every_way(base):
    s = Session(base)
    try:
        # Opened over the page: its box, its shadow below it, the page beside it untouched.
        s.open_tab_menu()
        shutil.copy(s.shot, os.path.join(tempfile.gettempdir(), "tirvo-e2e-tab-menu.png"))
        bottom, right = s.box_bottom(), s.box_right()
        page = s.pixel(*FAR, fresh=False)
        shadow = s.pixel(INSIDE[0], bottom + 4, fresh=False)
        # The menu's view ends 12 px below the box: by then the shadow has faded, so that the
        # view's edge draws no line through it.
        shadow_end = s.pixel(INSIDE[0], bottom + 11, fresh=False)
        beside = s.pixel(right + 60, INSIDE[1], fresh=False)
        assert e2e.dominant(page) == "red", page
        assert shadow[0] < page[0] - 25 and shadow[0] > shadow[2], f"no shadow: {shadow} under, page {page}"
        assert abs(shadow_end[0] - page[0]) <= 10, f"shadow cut off: {shadow_end} at the view's edge, page {page}"
        assert max(abs(a - b) for a, b in zip(beside, page)) < 12, f"beside the menu {beside}, page {page}"

        # Escape closes it.
        e2e.xdotool("key", "Escape")
        e2e.wait_for(s.menu_gone, 10, "Escape to close the menu")

        # A click into the page beside the menu reaches the page and closes the menu.
        s.open_tab_menu()
        right = s.box_right()
        e2e.xdotool("mousemove", str(s.x0 + right + 40), str(s.y0 + INSIDE[1]), "click", "1")
        e2e.wait_for(s.menu_gone, 10, "a click elsewhere to close the menu")
        e2e.wait_for(lambda: s.tab_titles().get("E2E", [""])[0] == "Klick 1", 10, "the page to get the click")

        # A click into the page right after the menu appeared, in its grace time, does not keep
        # the focus from moving: the menu closes once the grace is over.
        e2e.xdotool("mousemove", str(s.x0 + TAB_X), str(s.y0 + TAB_Y), "click", "3", "sleep", "0.15",
                    "mousemove", str(s.x0 + FAR[0]), str(s.y0 + FAR[1]), "click", "1")
        e2e.wait_for(lambda: s.tab_titles().get("E2E", [""])[0] == "Klick 2", 10, "the page to get the click")
        e2e.wait_for(s.menu_gone, 10, "the menu to close after its grace time")

        # Resizing the window closes it.
        s.open_tab_menu()
        e2e.xdotool("windowsize", s.b.window, "1300", "850")
        e2e.wait_for(s.menu_gone, 10, "a resize to close the menu")
        e2e.xdotool("windowsize", s.b.window, "1400", "900")
        time.sleep(1)

        # "In Arbeitsfläche verschieben" → "Zwei": the last item of the menu.
        s.open_tab_menu()
        item_y = s.box_bottom() - 23
        e2e.xdotool("mousemove", str(s.x0 + TAB_X + 60), str(s.y0 + item_y), "click", "1")

        def moved():
            titles = s.tab_titles()
            return titles.get("Zwei", [])[-1:] == ["Klick 2"] and "Klick 2" not in titles.get("E2E", [])

        e2e.wait_for(moved, 15, "the tab to move to the other workspace")
        e2e.wait_for(lambda: e2e.dominant(s.pixel(*FAR)) == "green", 10, "the next tab to show")
        assert not s.menu_shown(), "the menu stayed open after the pick"
    finally:
        s.stop()


def main():
    if not e2e.BROWSER or not os.access(e2e.BROWSER, os.X_OK):
        print("usage: menus_e2e.py BROWSER_EXECUTABLE", file=sys.stderr)
        return 2
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), e2e.Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    failed = 0
    for test in [test_tab_menu_moves_a_tab_and_closes_every_way]:
        try:
            test(base)
            print(f"PASS {test.__name__}")
        except Exception:
            print(f"FAIL {test.__name__}")
            traceback.print_exc()
            failed += 1
    server.shutdown()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
