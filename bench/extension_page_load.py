#!/usr/bin/env python3
"""Page loads with and without extensions, and what their background views cost.

Starts two browsers side by side: one with the 14 public sample extensions of
../shared/ext-samples in its extensions folder (or, with --fixtures, the four fixture
extensions of tests/fixtures/extensions), one without. Both load the same local page
(on 127.0.0.1, where the fixtures' content scripts run) in turns, N times each, interleaved, so
that the machine's load falls on both alike. Each load is timed twice: the agent's navigate call
from the request to the finished load, and the page's own navigation timing (loadEventEnd).
Prints the medians and the ratio, then the memory (PSS) of both browsers and of their web
processes, whose difference is mostly the hidden background view.

With --catifier, the one browser has only the catifier sample (a copy of its manifest and rules
whose redirect goes to the local server), and the page holds 20 .jpg images, so that every load
runs the redirect rules in the web process and carries out 20 redirects.

Run it under an X display:  scripts/with-display.sh bench/extension_page_load.py [--loads N]
"""
import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

from benchlib import ROOT, BenchBrowser, descendants, serve_page
from memory import pss_kib

FIXTURES = os.path.join(ROOT, "tests", "fixtures", "extensions")
SAMPLES = os.path.normpath(os.path.join(ROOT, "..", "shared", "ext-samples"))
PAGE = ("<!doctype html><html><head><meta charset='utf-8'><title>Messseite</title></head><body>"
        "<h1>Messseite</h1><p>" + "Ein Absatz mit etwas Text. " * 60 + "</p></body></html>").encode()


def extension_folders(use_fixtures):
    base = FIXTURES if use_fixtures else SAMPLES
    return [os.path.join(base, name) for name in sorted(os.listdir(base))
            if os.path.isfile(os.path.join(base, name, "manifest.json"))]


def catifier_copy(base, target_url):
    """A copy of the catifier sample whose redirect goes to target_url."""
    folder = os.path.join(tempfile.mkdtemp(prefix="catifier-"), "sample.catifier")
    os.makedirs(folder)
    source = os.path.join(SAMPLES, "sample.catifier")
    with open(os.path.join(source, "manifest.json"), encoding="utf-8") as f:
        manifest = f.read()
    with open(os.path.join(folder, "manifest.json"), "w", encoding="utf-8") as f:
        f.write(manifest)
    with open(os.path.join(source, "rules.json"), encoding="utf-8") as f:
        rules = json.load(f)
    for rule in rules:
        rule["action"]["redirect"]["url"] = target_url
    with open(os.path.join(folder, "rules.json"), "w", encoding="utf-8") as f:
        json.dump(rules, f)
    return folder


def with_extensions(folders):
    def prepare(data):
        target = os.path.join(data, "extensions")
        os.makedirs(target, exist_ok=True)
        for folder in folders:
            shutil.copytree(folder, os.path.join(target, os.path.basename(folder)))
    return prepare


def wait_loaded_report(browser, count, timeout=60):
    path = os.path.join(browser.data, "extensions-loaded.txt")
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(path, encoding="utf-8") as f:
                lines = f.read().splitlines()
            if len(lines) == count:
                return lines
        except OSError:
            pass
        time.sleep(0.1)
    raise RuntimeError("the extensions did not load in time")


def load_once(browser, url):
    client = browser.mcp()
    started = time.perf_counter()
    client.call("browser_navigate", {"url": url}, timeout=60)
    elapsed = (time.perf_counter() - started) * 1000
    timing = json.loads(client.call("browser_run_js", {
        "code": "(() => { const n = performance.getEntriesByType('navigation')[0];"
                " return n ? n.loadEventEnd : -1; })()"}))
    return elapsed, float(timing)


def web_processes(pid):
    out = []
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        if "WebProcess" in name or "WebKitWebProces" in name:
            out.append((p, pss_kib(p)))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--loads", type=int, default=20)
    parser.add_argument("--fixtures", action="store_true",
                        help="the four fixture extensions instead of the 14 samples")
    parser.add_argument("--catifier", action="store_true",
                        help="only the catifier sample, on a page with 20 .jpg images")
    args = parser.parse_args()
    if args.catifier:
        images = "".join(f"<img src='/bild{i}.jpg' width=10 height=10>" for i in range(20)).encode()
        page = PAGE.replace(b"</body>", images + b"</body>")
        cats = []

        def answer(path):
            if path == "/katze.jpg":
                cats.append(path)
            return page if path.startswith("/seite") else b"x"
        server, base = serve_page(answer)
        folders = [catifier_copy(base, base + "/katze.jpg")]
    else:
        folders = extension_folders(args.fixtures)
        server, base = serve_page(PAGE)
    url = base + "/seite.html"
    state = {"workspaces": [{"id": 1, "name": "Messung", "tabs": [{"url": url, "title": ""}]}]}
    loaded = BenchBrowser(state, prepare=with_extensions(folders))
    plain = BenchBrowser(state)
    try:
        report = wait_loaded_report(loaded, len(folders))
        if any(not line.startswith("OK\t") for line in report):
            raise RuntimeError("not every extension loaded: " + " | ".join(report))
        print(f"{len(folders)} Erweiterungen geladen")
        plain.mcp()
        # One load each before the measured ones, so that both have warm caches and processes.
        load_once(loaded, url)
        load_once(plain, url)
        results = {"mit": [], "ohne": []}
        for _ in range(args.loads):
            results["mit"].append(load_once(loaded, url))
            results["ohne"].append(load_once(plain, url))
        medians = {}
        for name, values in results.items():
            nav = statistics.median(v[0] for v in values)
            page = statistics.median(v[1] for v in values)
            medians[name] = (nav, page)
            print(f"{name} Erweiterungen: navigate median {nav:.1f} ms, loadEventEnd median {page:.1f} ms"
                  f" ({len(values)} Ladevorgänge)")
        print(f"Verhältnis mit/ohne: navigate {medians['mit'][0] / medians['ohne'][0]:.3f}×,"
              f" loadEventEnd {medians['mit'][1] / medians['ohne'][1]:.3f}×")
        if args.catifier:
            print(f"Umgeleitete Bilder: {len(cats)} Anfragen an /katze.jpg")
        time.sleep(3)
        for name, browser in (("mit", loaded), ("ohne", plain)):
            procs = web_processes(browser.proc.pid)
            listing = ", ".join(f"{kib / 1024:.0f}" for _, kib in sorted(procs, key=lambda p: -p[1]))
            print(f"{name} Erweiterungen: gesamt {pss_kib(browser.proc.pid) / 1024:.0f} MB PSS;"
                  f" {len(procs)} Web-Prozesse (MB PSS: {listing})")
    finally:
        loaded.stop()
        plain.stop()
        server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
