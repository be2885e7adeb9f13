#!/usr/bin/env python3
"""End-to-end checks of the extension host in the real browser: the fixture extensions placed in
the data directory's extensions folder, loaded at start-up, at work on a local site as the agent
tools see it, refused to a hostile page, and gone after a disable and a restart.

Run under an X display (scripts/with-display.sh gives one):
    tests/e2e/extensions_e2e.py BROWSER_EXECUTABLE
Prints "N passed, N failed" and exits non-zero when a check failed.
"""
import base64
import http.server
import json
import os
import shutil
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_e2e as e2e  # noqa: E402  (the shared browser driver; its own tests do not run)

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "extensions")
NAMES = ["blocker", "counter", "marker", "worker"]


class Site(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        pages = {
            "/seite.html": b"<!doctype html><title>Seite</title><body style='background:#fff'>"
                           b"<h1>Testseite</h1><p>Inhalt der Testseite.</p>",
            "/gesperrt/datei.txt": b"da",
            "/frei/datei.txt": b"da",
        }
        body = pages.get(self.path)
        if body is None:
            self.send_response(404)
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8" if self.path.endswith(".html") else "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def loaded_report(data):
    try:
        with open(os.path.join(data, "extensions-loaded.txt"), encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    return lines if len(lines) == len(NAMES) else None


def run_js(data, port, code):
    content = e2e.agent_call(data, port, "browser_run_js", {"code": code})
    return json.loads(content[0]["text"])


def start(data, base, port):
    e2e.write_state(data, {"workspaces": [{"id": 1, "name": "E2E", "tabs": [{"url": base + "/seite.html",
                                                                              "title": ""}]}],
                           "settings": {"mcp_port": port}})
    return e2e.Browser(data)


def test_fixtures_load_work_and_are_refused_to_pages(base):
    data = tempfile.mkdtemp(prefix="tirvo-e2e-ext-")
    os.makedirs(os.path.join(data, "extensions"))
    for name in NAMES:
        shutil.copytree(os.path.join(FIXTURES, name), os.path.join(data, "extensions", name))
    port = e2e.free_port()
    b = start(data, base, port)
    try:
        lines = e2e.wait_for(lambda: loaded_report(data), 40, "the load report")
        ids = {}
        for line in lines:
            status, folder, engine_id, name = line.split("\t")
            assert status == "OK", line
            ids[folder] = engine_id
        assert sorted(ids) == NAMES, lines
        assert "Seitenmarkierer" in "\n".join(lines), lines

        e2e.wait_for(lambda: run_js(data, port, "document.readyState") == "complete", 30, "the page")
        # The page was loaded before the extensions were: a reload brings their scripts in.
        e2e.agent_call(data, port, "browser_navigate", {"url": base + "/seite.html"})
        marker = e2e.wait_for(lambda: run_js(data, port, "document.documentElement.dataset.tirvoMarker || ''"),
                              30, "the marker's content script")
        assert marker == "markiert von Tirvo", marker
        count = e2e.wait_for(lambda: run_js(data, port, "document.documentElement.dataset.tirvoCount || ''"),
                             30, "the worker's answer")
        # The first page may have asked already, had it loaded after the extensions: each load
        # asks once more.
        assert count.isdigit(), count
        e2e.agent_call(data, port, "browser_navigate", {"url": base + "/seite.html"})
        again = e2e.wait_for(lambda: run_js(data, port, "document.documentElement.dataset.tirvoCount || ''"),
                             30, "the worker's second answer")
        assert int(again) == int(count) + 1, (count, again)
        assert run_js(data, port, "getComputedStyle(document.body).borderTopWidth") == "7px"

        fetch = ("(async () => { try { const r = await fetch(%s); return r.ok ? await r.text() : 'status ' + "
                 "r.status; } catch (e) { return 'abgelehnt'; } })()")
        assert run_js(data, port, fetch % json.dumps("/gesperrt/datei.txt")) == "abgelehnt"
        assert run_js(data, port, fetch % json.dumps("/frei/datei.txt")) == "da"
        ext = "chrome-extension://" + ids["marker"] + "/"
        assert run_js(data, port, fetch % json.dumps(ext + "public.txt")) == "öffentlich"
        assert run_js(data, port, fetch % json.dumps(ext + "secret.txt")) == "abgelehnt"
        # The page cannot post into the counter's handler, nor see the marker's world.
        forged = ("(async () => { try { return await window.webkit.messageHandlers['tirvoExtPage_%s']"
                  ".postMessage(JSON.stringify({op: 'storage.set', area: 'local', items: {count: 7}})); }"
                  " catch (e) { return 'abgelehnt'; } })()" % ids["counter"])
        assert run_js(data, port, forged) == '{"error":"Nicht erlaubt."}'
        assert run_js(data, port, "typeof chrome === 'undefined' || !chrome.runtime || !chrome.runtime.id") is True

        # The counter's popup page, opened by the browser in the tab, counts into its storage.
        popup = "chrome-extension://" + ids["counter"] + "/popup.html"
        e2e.agent_call(data, port, "browser_navigate", {"url": popup})
        e2e.wait_for(lambda: run_js(data, port, "document.body && document.body.dataset.ready || ''") == "1",
                     30, "the popup page")
        run_js(data, port, "document.getElementById('plus').click(), 0")
        e2e.wait_for(lambda: run_js(data, port, "document.getElementById('count').textContent") == "1",
                     20, "the first click")
        shot = e2e.agent_call(data, port, "browser_screenshot")
        image = next(item for item in shot if item.get("type") == "image")
        path = os.path.join(tempfile.gettempdir(), "tirvo-extension-popup.png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(image["data"]))
        print(f"popup screenshot: {path}")

        # The popup page lists the active tab's address from chrome.tabs.query: here the tab it
        # is shown in.
        assert e2e.wait_for(lambda: run_js(data, port, "document.getElementById('tab').textContent") == popup,
                            20, "the active tab's address")
        # A tab opened, changed and closed from the extension page, as the agent sees the tabs.
        def agent_tabs():
            listed = json.loads(e2e.agent_call(data, port, "browser_list_tabs")[0]["text"])
            return {t["tab_id"]: t for w in listed for t in w["tabs"]}
        before = agent_tabs()
        created = run_js(data, port, "(async () => JSON.stringify(await chrome.tabs.create("
                                     "{url: %s, active: false})))()" % json.dumps(base + "/seite.html"))
        tab = json.loads(created)
        assert tab["url"] == base + "/seite.html" and tab["active"] is False and tab["windowId"] == 1, tab
        now = agent_tabs()
        assert tab["id"] in now and tab["id"] not in before, now
        assert now[tab["id"]]["url"] == base + "/seite.html" and not now[tab["id"]]["active"], now
        changed = run_js(data, port, "(async () => (await chrome.tabs.update(%d, {url: %s})).url)()"
                         % (tab["id"], json.dumps(base + "/frei/datei.txt")))
        assert changed == base + "/frei/datei.txt", changed
        assert agent_tabs()[tab["id"]]["url"] == base + "/frei/datei.txt"
        found = run_js(data, port, "(async () => (await chrome.tabs.query({url: %s})).map(t => t.id))()"
                       % json.dumps(base + "/frei/*"))
        assert found == [tab["id"]], found
        assert run_js(data, port, "(async () => String(await chrome.tabs.remove(%d)))()" % tab["id"]) == "null"
        assert tab["id"] not in agent_tabs()
        # A web page cannot reach the tabs: it has no handler of its own for them, and the
        # extension pages' handler refuses it without the extension's key.
        e2e.agent_call(data, port, "browser_navigate", {"url": base + "/seite.html"})
        forged_tab = ("(async () => { try { return await window.webkit.messageHandlers['tirvoExtPage_%s']"
                      ".postMessage(JSON.stringify({op: 'tabs.create', properties: {url: %s}})); }"
                      " catch (e) { return 'abgelehnt'; } })()" % (ids["counter"], json.dumps(base + "/x")))
        assert run_js(data, port, forged_tab) == '{"error":"Nicht erlaubt."}'
        assert len(agent_tabs()) == len(before)
        # Storage is written off the loop a moment after the change; the kill below must come
        # after that write, as a quit would wait for it.
        stored = os.path.join(data, "webview", "extension-storage", ids["counter"], "local.json")
        e2e.wait_for(lambda: os.path.exists(stored) and '"count":1' in open(stored).read(), 10,
                     "the counter's storage on disk")
    finally:
        b.stop()

    # Disabled (moved out of the extensions folder) and restarted: no longer injected; the
    # counter's storage has survived the restart.
    os.makedirs(os.path.join(data, "extensions_disabled"), exist_ok=True)
    shutil.move(os.path.join(data, "extensions", "marker"), os.path.join(data, "extensions_disabled", "marker"))
    os.remove(os.path.join(data, "extensions-loaded.txt"))
    b = start(data, base, port)
    try:
        e2e.wait_for(lambda: os.path.exists(os.path.join(data, "extensions-loaded.txt")), 40, "the load report")
        with open(os.path.join(data, "extensions-loaded.txt"), encoding="utf-8") as f:
            report = f.read()
        assert "marker" not in report and report.count("OK\t") == 3, report
        e2e.agent_call(data, port, "browser_navigate", {"url": base + "/seite.html"})
        e2e.wait_for(lambda: run_js(data, port, "document.documentElement.dataset.tirvoCount || ''"), 30,
                     "the worker's answer after the restart")
        assert run_js(data, port, "document.documentElement.dataset.tirvoMarker || 'nein'") == "nein"
        e2e.agent_call(data, port, "browser_navigate", {"url": popup})
        e2e.wait_for(lambda: run_js(data, port, "document.body && document.body.dataset.ready || ''") == "1",
                     30, "the popup page after the restart")
        assert run_js(data, port, "document.getElementById('count').textContent") == "1"
    finally:
        b.stop()
        shutil.rmtree(data, ignore_errors=True)


def main():
    if not e2e.BROWSER or not os.access(e2e.BROWSER, os.X_OK):
        print("usage: extensions_e2e.py BROWSER_EXECUTABLE", file=sys.stderr)
        return 2
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Site)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    code = e2e.run_each([t for name, t in sorted(globals().items()) if name.startswith("test_")], base)
    server.shutdown()
    return code


if __name__ == "__main__":
    sys.exit(main())
