#!/usr/bin/env python3
"""End-to-end checks of the installed extensions and the import from other browsers in the real
browser under X, with HOME and XDG_CONFIG_HOME pointing at a temporary home.

Run under an X display (scripts/with-display.sh):
    tests/e2e/extensions_e2e.py BROWSER_EXECUTABLE [PART_OF_A_TEST_NAME]
"""
import contextlib
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_e2e as e2e  # noqa: E402  (the shared helpers; it reads the same arguments)
from browser_e2e import Browser, read_state, wait_for, write_state  # noqa: E402

UNAVAILABLE = "Profil nicht verfügbar: Diese Engine lädt noch keine Erweiterungen"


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


def make_home(base):
    """A home with a Chrome profile (bookmarks and two extensions) and an Opera one."""
    home = tempfile.mkdtemp(prefix="tirvo-e2e-home-")
    chrome = os.path.join(home, ".config", "google-chrome")
    put(os.path.join(chrome, "Local State"),
        json.dumps({"profile": {"info_cache": {"Default": {"name": "Anna"}}}}))
    put(os.path.join(chrome, "Default", "Bookmarks"), json.dumps({"roots": {
        "bookmark_bar": {"type": "folder", "name": "Leiste", "children": [
            {"type": "url", "name": "Aus Chrome", "url": base + "/a.html"}]},
        "other": {"type": "folder", "name": "Andere", "children": [
            {"type": "url", "name": "Weiteres", "url": base + "/b.html"}]}}}))
    chrome_extension(os.path.join(chrome, "Default"), "a" * 32, "Erste Erweiterung")
    chrome_extension(os.path.join(chrome, "Default"), "b" * 32, "Zweite Erweiterung")
    put(os.path.join(home, ".config", "opera", "Bookmarks"), json.dumps({"roots": {}}))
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


def first_save(data):
    """The state the browser saved first; state.json is the one the test wrote until then."""
    return os.path.exists(os.path.join(data, "state.backup.json")) and read_state(data)


def test_the_sync_reports_every_folder_and_keeps_the_removal_list(base):
    home = make_home(base)
    data = tempfile.mkdtemp(prefix="tirvo-e2e-")
    write_state(data, {"settings": {"mcp_enabled": False}})
    put(os.path.join(data, "extensions", "x", "manifest.json"), json.dumps({"name": "X"}))
    put(os.path.join(data, "extensions", "y", "manifest.json"), json.dumps({"name": "Y"}))
    put(os.path.join(data, "extensions_disabled", "z", "manifest.json"), json.dumps({"name": "Z"}))
    put(os.path.join(data, "ext_remove.json"), '["z","z-engine-id"]')
    with environment(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config")):
        b = Browser(data)
    try:
        wait_for(lambda: first_save(data), 30, "the first save")
        report = wait_for(lambda: read(os.path.join(data, "extensions-loaded.txt")), 30,
                          "the load report")
        # No engine profile loads extensions here: each enabled folder, and only those, fails.
        assert sorted(report.splitlines()) == [f"FEHLER\tx\t{UNAVAILABLE}", f"FEHLER\ty\t{UNAVAILABLE}"], report
        # Nothing marked could be removed, so the marks stay for a profile that can.
        assert read(os.path.join(data, "ext_remove.json")) == '["z","z-engine-id"]'
        assert b.proc.poll() is None, "the browser ended by itself"
    finally:
        b.stop()
        shutil.rmtree(data, ignore_errors=True)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(e2e.run_tests(globals(), "extensions_e2e.py"))
