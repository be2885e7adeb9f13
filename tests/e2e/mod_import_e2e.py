#!/usr/bin/env python3
"""End to end: a user imports a mod file in the real browser under X. The mods panel's
"Datei (.crx/.zip)" button opens the GTK file dialog, which is driven with real key presses
(xdotool); the browser shows its toast, activates the mod, the new-tab page plays the mod's
wallpaper video from the media bridge, and the accent colour of the chrome changes.

Run under an X display with a window manager (scripts/with-display.sh does both):
    tests/e2e/mod_import_e2e.py BROWSER_EXECUTABLE
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import traceback
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_e2e as e2e  # noqa: E402  (the shared Browser, xdotool and wait helpers)

MEDIA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "pages", "mod")
SHOT = os.path.join(tempfile.gettempdir(), "tirvo-e2e-mod-import.png")
TOAST_SHOT = os.path.join(tempfile.gettempdir(), "tirvo-e2e-mod-import-toast.png")


def gx_crx(path):
    """A CRX 3 file of a small mod in the public Opera GX layout."""
    manifest = {
        "manifest_version": 3, "name": "Blaue Stunde", "version": "1.0.0",
        "developer": {"name": "E2E"},
        "mod": {"schema_version": 2, "payload": {
            "wallpaper": {"dark": {"image": "wallpaper/dark.webm", "text_color": "#FFFFFF"},
                          "light": {"image": "wallpaper/light.png"}},
            "theme": {"dark": {"gx_accent": {"h": 210, "s": 90, "l": 55},
                               "gx_secondary_base": {"h": 215, "s": 40, "l": 12}}},
            "browser_sounds": {"CLICK": ["browser_sounds/click.wav"]},
            "keyboard_sounds": {"TYPING_LETTER": ["keyboard_sounds/letter.wav"]},
            "background_music": [{"tracks": ["music/track1.wav"]}],
        }},
    }
    zip_path = path + ".zip"
    with zipfile.ZipFile(zip_path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("manifest.json", json.dumps(manifest))
        z.write(os.path.join(MEDIA, "clip.webm"), "wallpaper/dark.webm")
        z.write(os.path.join(MEDIA, "poster.png"), "wallpaper/light.png")
        z.write(os.path.join(MEDIA, "click.wav"), "browser_sounds/click.wav")
        z.write(os.path.join(MEDIA, "letter.wav"), "keyboard_sounds/letter.wav")
        z.write(os.path.join(MEDIA, "track1.wav"), "music/track1.wav")
    header = b"\x12\x00" * 20
    with open(zip_path, "rb") as src, open(path, "wb") as out:
        out.write(b"Cr24" + struct.pack("<II", 3, len(header)) + header + src.read())
    os.remove(zip_path)


def click(b, x, y):
    x0, y0 = e2e.window_origin(b)
    e2e.xdotool("mousemove", str(x0 + x), str(y0 + y), "click", "1")


def find_dialog(title):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title],
                         capture_output=True, text=True).stdout.split()
    return out[0] if out else None


def accent_blue(b, shot):
    # The active tab's underline is drawn in the accent colour.
    b.screenshot(shot)
    r, g, bl = b.pixel(shot, 170, 40)
    return bl > 150 and bl > r + 60


def test_import_a_mod_file_through_the_file_dialog():
    data = tempfile.mkdtemp(prefix="tirvo-e2e-mod-")
    files = tempfile.mkdtemp(prefix="tirvo-e2e-modfile-")
    crx = os.path.join(files, "blaue-stunde.crx")
    gx_crx(crx)
    b = e2e.Browser(data)
    shot = os.path.join(data, "shot.png")
    try:
        e2e.wait_for(lambda: e2e.read_state(data), 30, "the first save")
        # The chrome is drawn with the default accent, a red, before the import.
        e2e.wait_for(lambda: (lambda p: p[0] > 200 and p[2] < 120)(b.pixel(b.screenshot(shot), 170, 40)),
                     30, "the chrome with its default accent")
        # The palette button of the sidebar opens the mods panel; its file button the dialog.
        click(b, 28, 711)
        # The panel is open when its primary button (in the red default accent) is drawn.
        e2e.wait_for(lambda: (lambda p: p[0] > 200 and p[2] < 120)(b.pixel(b.screenshot(shot), 1040, 217)),
                     20, "the mods panel")
        click(b, 1296, 217)
        dialog = e2e.wait_for(lambda: find_dialog("Mod-Datei wählen"), 20, "the file dialog")
        e2e.xdotool("windowactivate", "--sync", dialog)
        # A typed "/" opens the dialog's location field; Return picks the file.
        e2e.xdotool("key", "ctrl+l")
        e2e.xdotool("type", "--delay", "15", crx)
        time.sleep(0.3)
        e2e.xdotool("key", "Return")
        e2e.wait_for(lambda: not find_dialog("Mod-Datei wählen"), 20, "the dialog to close")
        # The toast shows for a few seconds: this picture is kept for a look at it.
        time.sleep(0.5)
        b.screenshot(TOAST_SHOT)
        state = e2e.wait_for(lambda: (e2e.read_state(data) or {}).get("settings", {}).get("active_mod"),
                             20, "the mod to be saved as active")
        assert state == "blaue-stunde", state
        assert os.path.isfile(os.path.join(data, "mods", "blaue-stunde", "wallpaper", "dark.webm"))
        assert not os.path.exists(os.path.join(data, "tmp-import"))
        e2e.wait_for(lambda: accent_blue(b, shot), 20, "the accent colour to change")
        # The new-tab page was reloaded with the mod's video: the wallpaper between the clock and
        # the panel changes from frame to frame (the clock itself is left out of the picture).
        region = "360x600+610+200"

        def wallpaper_moves():
            a = b.screenshot(os.path.join(data, "a.png"))
            time.sleep(0.4)
            c = b.screenshot(os.path.join(data, "c.png"))
            out = subprocess.run(["compare", "-metric", "AE", "-fuzz", "5%",
                                  a + "[" + region + "]", c + "[" + region + "]", "null:"],
                                 capture_output=True, text=True)
            return float(out.stderr.split()[0] or 0) > 500

        e2e.wait_for(wallpaper_moves, 20, "the wallpaper video to play")
    finally:
        # The last picture of the window, kept for a look at what the user saw.
        try:
            b.screenshot(SHOT)
            print("screenshot:", SHOT)
        except Exception:
            pass
        b.stop()
        shutil.rmtree(data, ignore_errors=True)
        shutil.rmtree(files, ignore_errors=True)


def main():
    tests = [test_import_a_mod_file_through_the_file_dialog]
    failed = 0
    for t in tests:
        try:
            t()
            print("PASS", t.__name__)
        except Exception:
            failed += 1
            print("FAIL", t.__name__)
            traceback.print_exc()
    print(f"{len(tests) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
