#!/usr/bin/env python3
"""A 200 MB mod imported by the real browser through the mods panel and the GTK file dialog
(driven with xdotool), beside unzip(1) of the same archive into the same disk in the same run.

Reports, per run: unzip's time; the browser's time from the dialog's Return until the import
has been saved as the active mod (the whole command: unpacking, installing, the mod list, the
state push and the save); the browser process's resident memory when idle and its peak during
the import (VmHWM after clearing it, /proc/PID/clear_refs). TMPDIR chooses the disk.
Run it under an X display:  scripts/with-display.sh bench/mod_import.py [--runs N]
"""
import argparse
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from benchlib import BROWSER, remove_tree  # noqa: E402

sys.argv = [sys.argv[0], BROWSER] + sys.argv[1:]
import browser_e2e as e2e  # noqa: E402
import mod_import_e2e as ui  # noqa: E402


def make_archive(path):
    """Four incompressible 40 MB videos (stored), 40 MB of sound-like data (deflated), 500 small
    files, behind a CRX 3 header."""
    rnd = random.Random(1)
    zip_path = path + ".zip"
    with zipfile.ZipFile(zip_path, "w") as z:
        z.writestr("manifest.json", '{"name":"Gross","version":"1","mod":{"payload":'
                   '{"wallpaper":{"dark":{"image":"v0.webm"}},'
                   '"theme":{"dark":{"gx_accent":{"h":210,"s":90,"l":55}}}}}}')
        for i in range(4):
            z.writestr(f"v{i}.webm", rnd.randbytes(40 << 20), zipfile.ZIP_STORED)
        wave = bytes((i * 7 % 251) ^ rnd.getrandbits(4) for i in range(1 << 20))
        z.writestr("music/long.wav", wave * 40, zipfile.ZIP_DEFLATED)
        for i in range(500):
            z.writestr(f"small/s{i}.png", rnd.randbytes(16 << 10), zipfile.ZIP_STORED)
    with open(zip_path, "rb") as src, open(path, "wb") as out:
        out.write(b"Cr24" + struct.pack("<II", 3, 0) + src.read())
    return zip_path


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


def one_run(crx, zip_path, work):
    out = os.path.join(work, "unzipped")
    shutil.rmtree(out, ignore_errors=True)
    start = time.monotonic()
    subprocess.run(["unzip", "-q", "-o", zip_path, "-d", out], check=True)
    unzip_s = time.monotonic() - start
    shutil.rmtree(out, ignore_errors=True)

    data = tempfile.mkdtemp(prefix="tirvo-bench-mod-", dir=work)
    b = e2e.Browser(data)
    shot = os.path.join(data, "shot.png")
    try:
        e2e.wait_for(lambda: e2e.read_state(data), 30, "the first save")
        time.sleep(3)  # the engine's processes settle
        ui.click(b, 28, 711)
        e2e.wait_for(lambda: (lambda p: p[0] > 200 and p[2] < 120)(b.pixel(b.screenshot(shot), 1040, 217)),
                     20, "the mods panel")
        ui.click(b, 1296, 217)
        dialog = e2e.wait_for(lambda: ui.find_dialog("Mod-Datei wählen"), 20, "the file dialog")
        e2e.xdotool("windowactivate", "--sync", dialog)
        e2e.xdotool("key", "ctrl+l")
        e2e.xdotool("type", "--delay", "5", crx)
        time.sleep(0.5)
        idle = status_kib(b.proc.pid, "VmRSS:")
        with open(f"/proc/{b.proc.pid}/clear_refs", "w") as f:
            f.write("5")
        start = time.monotonic()
        e2e.xdotool("key", "Return")
        e2e.wait_for(lambda: (e2e.read_state(data) or {}).get("settings", {}).get("active_mod") == "gross",
                     120, "the import to be saved")
        browser_s = time.monotonic() - start
        peak = status_kib(b.proc.pid, "VmHWM:")
        return unzip_s, browser_s, idle / 1024, peak / 1024
    finally:
        b.stop()
        remove_tree(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args(sys.argv[2:])
    work = tempfile.mkdtemp(prefix="tirvo-bench-modfile-")
    try:
        crx = os.path.join(work, "gross.crx")
        zip_path = make_archive(crx)
        print(f"archive: {os.path.getsize(crx) / 1e6:.0f} MB")
        results = [one_run(crx, zip_path, work) for _ in range(args.runs)]
        for unzip_s, browser_s, idle, peak in results:
            print(f"unzip {unzip_s:.2f} s  browser {browser_s:.2f} s  ratio {browser_s / unzip_s:.2f}  "
                  f"idle {idle:.0f} MB  peak {peak:.0f} MB (+{peak - idle:.0f} MB)")
        med = lambda i: statistics.median(r[i] for r in results)
        print(f"median: unzip {med(0):.2f} s, browser {med(1):.2f} s, ratio {med(1) / med(0):.2f}, "
              f"peak above idle {statistics.median(r[3] - r[2] for r in results):.0f} MB")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
