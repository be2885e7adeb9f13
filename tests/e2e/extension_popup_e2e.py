#!/usr/bin/env python3
"""End-to-end check of the fixture extensions imported from a Chrome profile and of the counter's
popup in the real browser under X: the import panel's "Erweiterungen" button clicked with the
real mouse, a restart, the extensions panel and the load report, then the popup opened from its
pinned toolbar button over a web page, typed into, and closed by a click on the tab.

The pages' contents are read through the engine's remote inspector (WEBKIT_INSPECTOR_HTTP_SERVER),
where the places to click are found; the clicks and keys are real X input (xdotool). The picture
of the open popup is left in the temporary folder as tirvo-e2e-extension-popup.png.

Run under an X display (scripts/with-display.sh):
    tests/e2e/extension_popup_e2e.py BROWSER_EXECUTABLE
"""
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_e2e as e2e  # noqa: E402  (the shared helpers; it reads the same arguments)
from browser_e2e import Browser, read_state, wait_for, write_state, xdotool  # noqa: E402
from import_e2e import EXTENSIONS_BUTTON, IMPORT_BUTTON, chrome_home, environment, read  # noqa: E402
from panels_e2e import click, first_save, shot  # noqa: E402
from update_e2e import inspector_targets, ui_page, Inspector  # noqa: E402  (the inspector client)

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "extensions")
# The Chrome ids the fixture profile gives the four (32 letters a–p, as Chrome's own ids).
IDS = {"marker": "a" * 16 + "b" * 16, "counter": "c" * 16 + "d" * 16,
       "worker": "e" * 16 + "f" * 16, "blocker": "g" * 16 + "h" * 16}
# The popup's place in the default 1400 × 900 window: the tab area's top right corner.
POPUP = (984, 122, 400, 580)
POPUP_BACKGROUND = (0xf4, 0xf1, 0xea)  # the counter popup page's own background
PAGE_BACKGROUND = (0x20, 0x40, 0xe0)   # the blue page under it (/c.html of the test site)


def make_home(base):
    """A home whose Chrome profile holds the four fixtures as Chrome keeps them, and bookmarks
    (the bookmarks bar shown gives the default layout's tab area)."""
    home, chrome = chrome_home(base)
    for name, ext_id in IDS.items():
        with open(os.path.join(FIXTURES, name, "manifest.json"), encoding="utf-8") as f:
            version = json.load(f)["version"]
        shutil.copytree(os.path.join(FIXTURES, name),
                        os.path.join(chrome, "Default", "Extensions", ext_id, version + "_0"))
    return home


def center(page, selector):
    """The middle of the first element matching selector on an inspected page, or None."""
    rect = page.evaluate("(() => { const e = document.querySelector(%s); if (!e) return null;"
                         " const r = e.getBoundingClientRect(); return r.width ? [r.left + r.width / 2,"
                         " r.top + r.height / 2] : null; })()" % json.dumps(selector))
    return (round(rect[0]), round(rect[1])) if rect else None


def extension_rows(page):
    """The extensions panel's rows as (name, small line) pairs."""
    return page.evaluate("[...document.querySelectorAll('#drawer-body .ext-row')].map(r =>"
                         " [r.querySelector('b').textContent, r.querySelector('small').textContent])")


def click_ui(b, ui, point):
    """A real click on the main UI page, made again while the page saw no click of it: on a busy
    machine X can drop a click that comes while the popup view is being mapped or unmapped. A
    click the page saw is never repeated (the buttons toggle)."""
    ui.evaluate("window.__clicks = 0; if (!window.__counting) { window.__counting = true;"
                " document.addEventListener('click', () => { window.__clicks++; }, true); } 0")
    for attempt in range(3):
        click(b, point)
        try:
            wait_for(lambda: ui.evaluate("window.__clicks") > 0, 10, "the click on the UI page")
            return
        except AssertionError:
            print(f"the click at {point} did not reach the UI page (attempt {attempt + 1})")
    raise AssertionError(f"three clicks at {point} never reached the UI page")


def popup_page(port, url):
    for _title, target_url, path in inspector_targets(port):
        if target_url == url:
            return Inspector(port, path)
    return None


def near(a, b, tolerance=12):
    return max(abs(x - y) for x, y in zip(a, b)) <= tolerance


def edge_samples(path, box, inset):
    """The pixels along the four sides of box, inset pixels inside it (outside for a negative
    inset), as a list of (r, g, b)."""
    x, y, w, h = box
    left, top, right, bottom = x + inset, y + inset, x + w - 1 - inset, y + h - 1 - inset
    # Along each side, from 20 px in from its ends (the corners may be rounded).
    rows = e2e.rgb_samples(path, (left + 20, top, right - left - 40, 1), step=8)[0]
    rows += e2e.rgb_samples(path, (left + 20, bottom, right - left - 40, 1), step=8)[0]
    cols = [r[0] for r in e2e.rgb_samples(path, (left, top + 20, 1, bottom - top - 40), step=8)]
    cols += [r[0] for r in e2e.rgb_samples(path, (right, top + 20, 1, bottom - top - 40), step=8)]
    return rows + cols


def left_and_bottom_samples(path, box, outside):
    """The pixels along the box's left and bottom sides, outside pixels out from it (the top
    side lies on the chrome's frame, the right one near the window's edge)."""
    x, y, w, h = box
    cols = [r[0] for r in e2e.rgb_samples(path, (x - outside, y + 20, 1, h - 40), step=8)]
    rows = e2e.rgb_samples(path, (x + 20, y + h - 1 + outside, w - 40, 1), step=8)[0]
    return cols + rows


def test_imported_fixtures_load_after_a_restart_and_the_popup_opens_in_its_place(base):
    home = make_home(base)
    data = tempfile.mkdtemp(prefix="tirvo-e2e-popup-")
    port, inspector = e2e.free_port(), e2e.free_port()
    page_url = base + "/c.html"
    write_state(data, {"workspaces": [{"id": 1, "name": "E2E", "tabs": [{"url": page_url, "title": ""}]}],
                       "settings": {"mcp_port": port, "session_mode": "restore"}})
    env = dict(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               WEBKIT_INSPECTOR_HTTP_SERVER=f"127.0.0.1:{inspector}")
    ext = os.path.join(data, "extensions")
    b = ui = None
    try:
        with environment(**env):
            b = Browser(data)
        wait_for(lambda: first_save(data), 30, "the first save")
        wait_for(lambda: read(os.path.join(data, "extensions-loaded.txt")) is not None, 30,
                 "the extension sync")
        ui = wait_for(lambda: ui_page(inspector), 60, "the main UI page in the inspector")
        click(b, IMPORT_BUTTON)
        button = '#drawer-body [data-import="importAll"][data-src="0"]'
        wait_for(lambda: center(ui, button), 15, "the source's \"Alles\" button")
        assert "Anna" in ui.evaluate("document.querySelector('#drawer-body .src b').textContent")
        click(b, center(ui, button))
        wait_for(lambda: all(os.path.isfile(os.path.join(ext, i, "manifest.json")) for i in IDS.values()),
                 20, "the four imported folders")
        wait_for(lambda: len(read_state(data)["bookmarks"]) == 2, 15, "the imported bookmarks")
        # Imported after the start: the engine has not loaded them yet.
        click(b, EXTENSIONS_BUTTON)
        rows = wait_for(lambda: (r := extension_rows(ui)) and len(r) == 4 and r, 15, "the four rows")
        assert all(small.endswith("nicht geladen – neu starten") for _, small in rows), rows

        b.close_window()
        assert b.wait_exit(30) == 0
        b.stop()
        ui.close()
        ui = None
        # The next start shows the counter's button pinned on the toolbar.
        state = read_state(data)
        state["settings"]["pinned_extensions"] = [IDS["counter"]]
        write_state(data, state)
        os.remove(os.path.join(data, "extensions-loaded.txt"))
        with environment(**env):
            b = Browser(data)
        lines = wait_for(lambda: (t := read(os.path.join(data, "extensions-loaded.txt"))) and
                         len(t.splitlines()) == 4 and t.splitlines(), 40, "the load report")
        assert all(line.startswith("OK\t") for line in lines), lines
        assert sorted(line.split("\t")[1] for line in lines) == sorted(IDS.values()), lines
        engine_ids = {line.split("\t")[1]: line.split("\t")[2] for line in lines}

        ui = wait_for(lambda: ui_page(inspector), 60, "the main UI page in the inspector")
        wait_for(lambda: e2e.agent_call(data, port, "browser_run_js", {"code": "document.readyState"})[0]["text"]
                 == '"complete"', 30, "the blue page")
        click(b, EXTENSIONS_BUTTON)
        rows = wait_for(lambda: (r := extension_rows(ui)) and len(r) == 4 and
                        all(s.endswith("geladen") and "nicht" not in s for _, s in r) and r, 20,
                        "\"geladen\" in the four rows")
        assert sorted(n for n, _ in rows) == sorted(["Nachrichtenzähler", "Seitenmarkierer", "Sperrliste",
                                                     "Zähler"]), rows
        click(b, EXTENSIONS_BUTTON)  # closes the drawer again: the tab area is whole
        wait_for(lambda: ui.evaluate("document.getElementById('drawer').hidden") is True, 15, "the drawer to close")

        # The default layout: the bookmarks bar over the tab area at (64, 118), 1328 × 774.
        content = ui.evaluate("(() => { const r = document.getElementById('content').getBoundingClientRect();"
                              " return [r.left, r.top, r.width, r.height]; })()")
        assert [round(v) for v in content] == [64, 118, 1328, 774], content
        pinned = '#ext-icons [data-ext="%s"]' % IDS["counter"]
        def click_pinned():
            # Looked up for each click: the button moves with the toolbar's other items (on a
            # busy machine it stood 146 px further left at the first click than at the second).
            click_ui(b, ui, wait_for(lambda: center(ui, pinned), 15, "the counter's pinned button"))
        popup_url = "chrome-extension://%s/popup.html" % engine_ids[IDS["counter"]]
        click_pinned()
        popup = wait_for(lambda: popup_page(inspector, popup_url), 30, "the popup in the inspector")
        wait_for(lambda: popup.evaluate("document.body && document.body.dataset.ready || ''") == "1", 30,
                 "the popup's count")
        assert popup.evaluate("document.getElementById('count').textContent") == "0"
        assert ui.evaluate("popupOpen") == IDS["counter"]
        shown_tab = wait_for(lambda: (t := popup.evaluate("document.getElementById('tab').textContent")) != "…" and t,
                             15, "the active tab's address in the popup")
        print(f"popup shows the active tab as: {shown_tab}")

        # Its place: the popup's own background fills the box up to its edges, its shadow lies
        # right outside it, and the blue page shows beyond the shadow.
        def placed():
            path = shot(b, data, "extension-popup.png")
            inside = edge_samples(path, POPUP, 2)
            shadow, beyond = left_and_bottom_samples(path, POPUP, 3), left_and_bottom_samples(path, POPUP, 20)
            return (all(near(p, POPUP_BACKGROUND) for p in inside) and
                    not any(near(p, PAGE_BACKGROUND) for p in shadow) and
                    all(near(p, PAGE_BACKGROUND, 30) for p in beyond)) and path
        path = wait_for(placed, 30, "the popup at left 984, top 122, 400 × 580")
        print("popup screenshot: " + os.path.join(tempfile.gettempdir(), "tirvo-e2e-extension-popup.png"))

        # It has the keyboard focus: real keys reach its button.
        assert popup.evaluate("document.hasFocus()") is True
        xdotool("key", "Tab")
        wait_for(lambda: popup.evaluate("document.activeElement && document.activeElement.id") == "plus", 15,
                 "Tab onto the +1 button")
        xdotool("key", "space")
        wait_for(lambda: popup.evaluate("document.getElementById('count').textContent") == "1", 15,
                 "the count after the space key")

        # The next command (a click on the tab) closes it; the page shows again in its place.
        popup.close()
        click_ui(b, ui, center(ui, "#tabs .tab"))
        wait_for(lambda: ui.evaluate("popupOpen") is None, 15, "the UI page to hear of the close")
        wait_for(lambda: not any(u == popup_url for _t, u, _p in inspector_targets(inspector)), 15,
                 "the popup view to go")

        def page_again():
            p = shot(b, data, "extension-popup-closed.png")
            return all(near(s, PAGE_BACKGROUND, 30) for s in edge_samples(p, POPUP, 2))
        wait_for(page_again, 20, "the blue page where the popup was")

        # The same button opens it again, and a second click on it closes it.
        click_pinned()
        popup = wait_for(lambda: popup_page(inspector, popup_url), 30, "the popup once more")
        wait_for(lambda: popup.evaluate("document.getElementById('count').textContent") == "1", 30,
                 "the kept count")
        # Escape closes it, as other browsers' popups close.
        wait_for(lambda: popup.evaluate("document.hasFocus()") is True, 15, "the popup's focus")
        popup.close()
        xdotool("key", "Escape")
        wait_for(lambda: ui.evaluate("popupOpen") is None, 15, "Escape to close the popup")
        wait_for(lambda: not any(u == popup_url for _t, u, _p in inspector_targets(inspector)), 15,
                 "the popup view to go after Escape")
        click_pinned()
        popup = wait_for(lambda: popup_page(inspector, popup_url), 30, "the popup after Escape")
        popup.close()
        click_pinned()
        wait_for(lambda: ui.evaluate("popupOpen") is None, 15, "the second click to close it")
        wait_for(lambda: not any(u == popup_url for _t, u, _p in inspector_targets(inspector)), 15,
                 "the popup view to go after the second click")
        assert b.proc.poll() is None, "the browser ended by itself"
    finally:
        if ui:
            ui.close()
        if b:
            b.stop()
        shutil.rmtree(data, ignore_errors=True)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(e2e.run_tests(globals(), "extension_popup_e2e.py"))
