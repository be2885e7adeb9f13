#!/usr/bin/env python3
"""End-to-end checks of the drawer panels in the real browser under X, driven by real mouse and
keyboard input: a setting switched off, a workspace made through its panel, a bookmark deleted.

Run under an X display with a window manager (scripts/with-display.sh does both):
    tests/e2e/panels_e2e.py BROWSER_EXECUTABLE [PART_OF_A_TEST_NAME]
Pictures of the settings and the workspace panels are left in the temporary folder as
tirvo-e2e-settings-panel.png and tirvo-e2e-workspace-panel.png.
"""
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_e2e as e2e  # noqa: E402  (the shared helpers; it reads the same arguments)
from browser_e2e import Browser, read_state, wait_for, window_origin, write_state, xdotool  # noqa: E402

# Places in the 1400 × 900 window, in window coordinates. The drawer lies at the right edge of
# the tab area, below the bookmarks bar when there is one: the settings test has no bookmarks
# (no bar), the bookmarks test has some.
SETTINGS_BUTTON = (28, 862)
BOOKMARKS_BUTTON = (28, 751)
WORKSPACE_ADD = (28, 220)
BROWSER_SOUNDS_SWITCH = (1150, 492)   # the label of the first switch of "Sounds & Musik"
BOOKMARK_ROW_X = 1150                 # inside the bookmark rows, right of their titles
BOOKMARK_ROWS_TOP = 233               # the middle of the first row, under the switch
BOOKMARK_DELETE_X = 1358              # the middle of a row's delete button
NEW_WORKSPACE_TILE = (12, 196, 32, 36)  # x, y, w, h of the fourth sidebar tile's emoji


def first_save(data):
    """The state the browser saved first; state.json is the one the test wrote until then."""
    return os.path.exists(os.path.join(data, "state.backup.json")) and read_state(data)


def click(b, point):
    x0, y0 = window_origin(b)
    xdotool("mousemove", str(x0 + point[0]), str(y0 + point[1]), "click", "1")


def shot(b, data, name):
    path = b.screenshot(os.path.join(data, name))
    shutil.copy(path, os.path.join(tempfile.gettempdir(), "tirvo-e2e-" + name))
    return path


def test_settings_panel_switches_browser_sounds_off(base):
    data = tempfile.mkdtemp(prefix="tirvo-e2e-")
    write_state(data, {"settings": {"mcp_enabled": False}})
    b = Browser(data)
    try:
        wait_for(lambda: first_save(data), 30, "the first save")
        assert read_state(data)["settings"]["sounds_enabled"] is True
        click(b, SETTINGS_BUTTON)
        time.sleep(1)
        click(b, BROWSER_SOUNDS_SWITCH)
        wait_for(lambda: read_state(data)["settings"]["sounds_enabled"] is False, 15,
                 "sounds_enabled false in state.json")
        time.sleep(0.5)
        shot(b, data, "settings-panel.png")
        state = read_state(data)["settings"]
        # Nothing else changed with it.
        assert state["keyboard_sounds"] is True and state["show_bookmarks_bar"] is True, state
    finally:
        b.stop()
        shutil.rmtree(data, ignore_errors=True)


def colourful_pixels(path, box):
    """How many pixels of the box lean clearly to green or blue, as an emoji's do and the
    chrome's dark greys and red accent never do."""
    x, y, w, h = box
    count = 0
    for row in e2e.rgb_samples(path, (x, y, w, h), step=1):
        for r, g, bl in row:
            if max(g, bl) > 110 and max(g, bl) > r + 50:
                count += 1
    return count


def test_workspace_panel_creates_a_workspace(base):
    data = tempfile.mkdtemp(prefix="tirvo-e2e-")
    port = e2e.free_port()
    write_state(data, {"settings": {"mcp_port": port}})
    b = Browser(data)
    try:
        wait_for(lambda: first_save(data), 30, "the first save")
        wait_for(lambda: os.path.exists(os.path.join(data, "mcp-token.txt")), 30, "the agent token")
        before = shot(b, data, "before-workspace.png")
        assert colourful_pixels(before, NEW_WORKSPACE_TILE) == 0
        click(b, WORKSPACE_ADD)
        time.sleep(1)
        # The name field has the focus; then five steps on to the fifth icon, 📚, and back.
        xdotool("type", "--delay", "60", "Schule")
        for _ in range(5):
            xdotool("key", "Tab")
        xdotool("key", "space")
        time.sleep(0.5)
        shot(b, data, "workspace-panel.png")
        for _ in range(5):
            xdotool("key", "shift+Tab")
        xdotool("key", "Return")

        def saved():
            s = read_state(data)
            return s if s and len(s["workspaces"]) == 4 else None
        state = wait_for(saved, 15, "the fourth workspace in state.json")
        ws = state["workspaces"][3]
        assert (ws["name"], ws["icon"]) == ("Schule", "📚"), ws
        listed = json.loads(e2e.agent_call(data, port, "browser_list_tabs")[0]["text"])
        assert "Schule" in json.dumps(listed, ensure_ascii=False), listed
        after = wait_for(lambda: (p := shot(b, data, "after-workspace.png")) and
                         colourful_pixels(p, NEW_WORKSPACE_TILE) > 20 and p, 15,
                         "the new tile in the sidebar")
        assert after
    finally:
        b.stop()
        shutil.rmtree(data, ignore_errors=True)


def test_bookmarks_panel_deletes_a_bookmark(base):
    data = tempfile.mkdtemp(prefix="tirvo-e2e-")
    keep = {"id": 200, "title": "Bleibt", "url": base + "/a.html", "children": []}
    gone = {"id": 201, "title": "Weg damit", "url": base + "/b.html", "children": []}
    folder = {"id": 202, "title": "Ordner", "children": [
        {"id": 203, "title": "Innen", "url": base + "/c.html", "children": []}]}
    write_state(data, {"settings": {"mcp_enabled": False}, "bookmarks": [keep, gone, folder],
                       "next_id": 300})
    b = Browser(data)
    try:
        wait_for(lambda: first_save(data), 30, "the first save")
        click(b, BOOKMARKS_BUTTON)
        time.sleep(1)
        # The rows after the switch: "Bleibt", "Weg damit", "Ordner", "Innen", 30 px apart.
        # The delete button shows at the row's right end while the pointer is on the row.
        x0, y0 = window_origin(b)
        row_y = BOOKMARK_ROWS_TOP + 30
        xdotool("mousemove", str(x0 + BOOKMARK_ROW_X), str(y0 + row_y))
        time.sleep(0.4)
        xdotool("mousemove", str(x0 + BOOKMARK_DELETE_X), str(y0 + row_y), "click", "1")
        state = wait_for(lambda: (s := read_state(data)) and len(s["bookmarks"]) == 2 and s, 15,
                         "the bookmark to go")
        assert [bm["id"] for bm in state["bookmarks"]] == [200, 202], state["bookmarks"]
        assert state["bookmarks"][1]["children"][0]["id"] == 203
    finally:
        b.stop()
        shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(e2e.run_tests(globals(), "panels_e2e.py"))
