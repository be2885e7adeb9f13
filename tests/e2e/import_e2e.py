#!/usr/bin/env python3
"""End-to-end checks of the import from other browsers and of the installed extensions in the
real browser under X, driven by real mouse input, with HOME and XDG_CONFIG_HOME pointing at a
temporary home that holds a Chrome profile and an Opera one. The import panel's picture is left
in the temporary folder as tirvo-e2e-import-panel.png.

Run under an X display (scripts/with-display.sh):
    tests/e2e/import_e2e.py BROWSER_EXECUTABLE [PART_OF_A_TEST_NAME]
"""
import contextlib
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_e2e as e2e  # noqa: E402  (the shared helpers; it reads the same arguments)
from browser_e2e import Browser, read_state, wait_for, write_state  # noqa: E402
from panels_e2e import click, first_save, shot  # noqa: E402  (the panel suite's X helpers)

# Places in the 1400 × 900 window, in window coordinates: the sidebar buttons of the import and
# the extensions panels; in the import panel, the first source's "Alles" while there is no
# bookmarks bar; in the extensions panel (with the bar and the restart banner), the first row's
# switch, and the second row's delete button once the first row is disabled (a disabled row
# shows no load status, so it is a line shorter).
IMPORT_BUTTON = (28, 788)
EXTENSIONS_BUTTON = (28, 825)
FIRST_SOURCE_ALL = (1067, 286)
FIRST_EXTENSION_SWITCH = (1285, 357)
SECOND_EXTENSION_DELETE = (1356, 408)


def put(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError:
        return None


def chrome_extension(profile, ext_id, name):
    folder = os.path.join(profile, "Extensions", ext_id, "1.0.0_0")
    put(os.path.join(folder, "manifest.json"),
        json.dumps({"manifest_version": 3, "name": "__MSG_n__", "default_locale": "en",
                    "version": "1.0.0", "icons": {"16": "i.png"}}))
    put(os.path.join(folder, "_locales", "en", "messages.json"), json.dumps({"n": {"message": name}}))
    put(os.path.join(folder, "i.png"), "png")
    put(os.path.join(folder, "_metadata", "computed_hashes.json"), "{}")


def chrome_home(base):
    """A temporary home with a Chrome profile of Anna's holding two bookmarks, one on the bar;
    the home and the Chrome folder."""
    home = tempfile.mkdtemp(prefix="tirvo-e2e-home-")
    chrome = os.path.join(home, ".config", "google-chrome")
    put(os.path.join(chrome, "Local State"),
        json.dumps({"profile": {"info_cache": {"Default": {"name": "Anna"}}}}))
    put(os.path.join(chrome, "Default", "Bookmarks"), json.dumps({"roots": {
        "bookmark_bar": {"type": "folder", "name": "Leiste", "children": [
            {"type": "url", "name": "Aus Chrome", "url": base + "/a.html"}]},
        "other": {"type": "folder", "name": "Andere", "children": [
            {"type": "url", "name": "Weiteres", "url": base + "/b.html"}]}}}))
    return home, chrome


def make_home(base):
    """A home with a Chrome profile (bookmarks and two extensions) and an Opera one."""
    home, chrome = chrome_home(base)
    chrome_extension(os.path.join(chrome, "Default"), "a" * 32, "Erste Erweiterung")
    chrome_extension(os.path.join(chrome, "Default"), "b" * 32, "Zweite Erweiterung")
    put(os.path.join(home, ".config", "opera", "Bookmarks"), json.dumps({"roots": {
        "bookmark_bar": {"type": "folder", "children": [{"type": "url", "url": base + "/c.html"}]}}}))
    return home


@contextlib.contextmanager
def environment(**values):
    old = {k: os.environ.get(k) for k in values}
    os.environ.update(values)
    try:
        yield
    finally:
        for k, v in old.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


def test_import_panel_imports_everything_and_the_extensions_panel_disables_and_removes(base):
    home = make_home(base)
    data = tempfile.mkdtemp(prefix="tirvo-e2e-")
    write_state(data, {"settings": {"mcp_enabled": False}})
    with environment(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config")):
        b = Browser(data)
    ext = os.path.join(data, "extensions")
    first, second = "a" * 32, "b" * 32
    try:
        wait_for(lambda: first_save(data), 30, "the first save")
        wait_for(lambda: read(os.path.join(data, "extensions-loaded.txt")) is not None, 30,
                 "the extension sync")
        click(b, IMPORT_BUTTON)
        time.sleep(1)
        # The picture shows both sources: "Chrome – Anna" with its two extensions, and Opera.
        before = shot(b, data, "import-panel.png")
        click(b, FIRST_SOURCE_ALL)

        def imported():
            s = read_state(data)
            return s if s and len(s["bookmarks"]) == 2 else None
        state = wait_for(imported, 15, "the imported bookmarks in state.json")
        bar, more = state["bookmarks"]
        assert (bar["title"], bar["url"]) == ("Aus Chrome", base + "/a.html"), bar
        assert more["title"] == "Weitere (Chrome – Anna)", more
        assert [c["url"] for c in more["children"]] == [base + "/b.html"], more
        for e in (first, second):
            assert os.path.isfile(os.path.join(ext, e, "manifest.json")), os.listdir(ext)
            assert not os.path.exists(os.path.join(ext, e, "_metadata"))
        # The bookmarks bar came: the strip under the address bar differs from before.
        after = wait_for(lambda: (p := shot(b, data, "after-import.png")) and
                         e2e.rgb_samples(p, (64, 92, 300, 20)) != e2e.rgb_samples(before, (64, 92, 300, 20))
                         and p, 15, "the bookmarks bar")
        assert after

        click(b, EXTENSIONS_BUTTON)
        time.sleep(1)
        shot(b, data, "extensions-panel.png")
        click(b, FIRST_EXTENSION_SWITCH)
        wait_for(lambda: os.path.isfile(os.path.join(data, "extensions_disabled", first, "manifest.json")),
                 15, "the disabled extension's folder to move")
        assert not os.path.exists(os.path.join(ext, first))
        assert json.loads(read(os.path.join(data, "ext_remove.json")))[:1] == [first]
        time.sleep(0.5)
        click(b, SECOND_EXTENSION_DELETE)
        wait_for(lambda: not os.path.exists(os.path.join(ext, second)), 15, "the removed extension to go")
        marked = json.loads(read(os.path.join(data, "ext_remove.json")))
        assert first in marked and second in marked, marked
        assert b.proc.poll() is None, "the browser ended by itself"
    finally:
        b.stop()
        shutil.rmtree(data, ignore_errors=True)
        shutil.rmtree(home, ignore_errors=True)


def test_the_sync_loads_the_enabled_folders_and_clears_the_removal_list(base):
    home = make_home(base)
    data = tempfile.mkdtemp(prefix="tirvo-e2e-")
    write_state(data, {"settings": {"mcp_enabled": False}})
    put(os.path.join(data, "extensions", "x", "manifest.json"),
        json.dumps({"manifest_version": 3, "name": "Ix", "version": "1.0"}))
    put(os.path.join(data, "extensions", "y", "manifest.json"), json.dumps({"name": "Ypsilon"}))
    put(os.path.join(data, "extensions_disabled", "z", "manifest.json"),
        json.dumps({"manifest_version": 3, "name": "Zett", "version": "1.0"}))
    put(os.path.join(data, "ext_remove.json"), '["z","zett"]')
    with environment(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config")):
        b = Browser(data)
    try:
        wait_for(lambda: first_save(data), 30, "the first save")
        report = wait_for(lambda: read(os.path.join(data, "extensions-loaded.txt")), 30,
                          "the load report")
        lines = sorted(report.splitlines())  # "FEHLER…" before "OK…"
        # One line per enabled folder, none for the disabled one: x loads under the engine's id,
        # y, without a manifest version, is refused with the engine's text.
        assert len(lines) == 2, report
        ok = lines[1].split("\t")
        assert ok[0] == "OK" and ok[1] == "x" and ok[3] == "Ix", report
        assert len(ok[2]) == 32 and set(ok[2]) <= set("abcdefghijklmnop"), report
        assert lines[0].startswith("FEHLER\ty\t") and len(lines[0]) > len("FEHLER\ty\t"), report
        # The profile listed its extensions, so the marks were carried out and the list goes.
        wait_for(lambda: not os.path.exists(os.path.join(data, "ext_remove.json")), 15,
                 "the removal list to go")
        assert b.proc.poll() is None, "the browser ended by itself"
    finally:
        b.stop()
        shutil.rmtree(data, ignore_errors=True)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(e2e.run_tests(globals(), "import_e2e.py"))
