#!/usr/bin/env node
// End to end: the real browser under X with a temporary data directory, driven through its
// agent server by the official MCP client (Streamable HTTP transport, bearer token from
// mcp-token.txt). Checks the tools' answers, what the window shows and what lands in state.json.
//
//   node tests/e2e/mcp/mcp_e2e.mjs BROWSER_EXECUTABLE      (under an X display)
//
// Prints one line per check and "N passed, N failed"; exits non-zero when a check failed. Every
// wait is bounded, and the whole run is cut off after RUN_LIMIT_MS: a time-out is a failure.

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { isDeepStrictEqual } from "node:util";

import { freePort } from "./free_port.mjs";

const RUN_LIMIT_MS = 200_000;
const CALL_TIMEOUT_MS = 20_000;
const CHECK_TIMEOUT_MS = 30_000;

const browserPath = process.argv[2] ? path.resolve(process.argv[2]) : "";
if (!browserPath || !fs.existsSync(browserPath)) {
    console.error("usage: mcp_e2e.mjs BROWSER_EXECUTABLE");
    process.exit(2);
}
if (!process.env.DISPLAY) {
    console.error("mcp_e2e.mjs needs an X display (scripts/with-display.sh)");
    process.exit(2);
}

// ---- the web side: small pages on 127.0.0.1 ----

const page = (title, body, style = "") =>
    `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title></head>` +
    `<body style="margin:0;${style}">${body}</body></html>`;

const searches = [];
let slowRequests = 0;
const PAGES = {
    "/start.html": page("Startseite", "<h1>Willkommen</h1><p>Erster Tab der Sitzung.</p>"),
    "/zwei.html": page("Zweite Fläche", "<p>Tab der zweiten Arbeitsfläche</p>", "background:#2040d0"),
    "/dialog.html": page(
        "Dialogseite",
        `<button onclick="alert('Achtung, Dialog')">Dialog zeigen</button>
<button onclick="document.title = confirm('Sicher?') ? 'ja' : 'nein'">Bestätigen</button>
<button onclick="document.title = 'Antwort: ' + prompt('Name?', 'vorgabe')">Fragen</button>`,
    ),
    // Asks whether to leave, once the user has touched the page.
    "/verlassen.html": page(
        "Verlassen",
        `<p style="height:100vh">Ungespeichert</p>
<script>addEventListener("beforeunload", (e) => { e.preventDefault(); e.returnValue = "x"; });</script>`,
    ),
    "/weiter.html": page(
        "Weiterseite",
        `<a href="/endlos.html">Ewig</a> <a href="#unten">Nach unten</a>
<button onclick="document.title = 'gedrückt'">Nichts</button>
<div style="height:3000px"></div><p id="unten">Unten</p>`,
    ),
    "/click.html": page(
        "Klickseite",
        `<p>Bitte anmelden.</p>
<a href="/a.html">Zur Seite A</a> <a href="/versteckt.html" style="display:none">Versteckt</a>
<button onclick="document.title='geklickt: teilweise'">Jetzt anmelden</button>
<button onclick="document.title='geklickt: genau'">Anmelden</button>`,
    ),
    "/form.html": page(
        "Formular",
        `<form action="/gesucht" method="get"><input name="q" placeholder="Suchbegriff">
<input type="submit" value="Suchen"></form>`,
    ),
    "/a.html": page("Seite A", "<p>Inhalt A</p>", "background:#d02020"),
    "/b.html": page("Seite B", "<p>Inhalt B</p>", "background:#20c020"),
};

// The answers of the page that never finishes loading, open until the run ends.
const endless = new Set();

const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    let body = PAGES[url.pathname];
    if (url.pathname === "/endlos.html") {
        res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
        res.write(`<!doctype html><html><head><meta charset="utf-8"><title>Endlos</title></head><body><p>Lädt für immer`);
        endless.add(res);
        res.on("close", () => endless.delete(res));
        return;
    }
    // A page that takes its time, so that a load can be replaced while it runs.
    if (url.pathname === "/slow.html") {
        slowRequests++;
        await sleep(4000);
        body = page("Langsam", "<p>Endlich da</p>");
    }
    if (url.pathname === "/titel.html") body = page(`Titel ${url.searchParams.get("n")}`, "<p>Eine von vielen</p>");
    if (url.pathname === "/gesucht") {
        const q = url.searchParams.get("q") ?? "";
        searches.push(q);
        body = page("Suchergebnis", `<p id="r">Gesucht: ${q.replace(/&/g, "und").replace(/</g, "")}</p>`);
    }
    // Server redirects to where a web page may not go: a local file and the browser's own scheme.
    const refusedTargets = { "/nach-datei": "file:///etc/passwd", "/nach-intern": "tirvo://app/index.html" };
    if (refusedTargets[url.pathname]) {
        res.writeHead(302, { Location: refusedTargets[url.pathname], "Content-Length": 0 }).end();
        return;
    }
    if (body === undefined) {
        res.writeHead(404).end();
        return;
    }
    const bytes = Buffer.from(body, "utf-8");
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Content-Length": bytes.length });
    res.end(bytes);
});

// ---- helpers ----

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function withTimeout(promise, ms, what) {
    let timer;
    return Promise.race([
        promise,
        new Promise((_, reject) => {
            timer = setTimeout(() => reject(new Error(`Zeitüberschreitung: ${what}`)), ms);
        }),
    ]).finally(() => clearTimeout(timer));
}

async function waitFor(predicate, ms, what) {
    const deadline = Date.now() + ms;
    let last;
    while (Date.now() < deadline) {
        try {
            last = await predicate();
            if (last) return last;
        } catch (e) {
            last = e;
        }
        await sleep(100);
    }
    throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
}

function assert(condition, message) {
    if (!condition) throw new Error(message);
}
function assertEqual(actual, expected, what) {
    const a = JSON.stringify(actual);
    const e = JSON.stringify(expected);
    if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`);
}


function readState(dataDir) {
    try {
        return JSON.parse(fs.readFileSync(path.join(dataDir, "state.json"), "utf-8"));
    } catch {
        return null;
    }
}

// The pixel of a PNG file at (x, y) as [r, g, b], read with ImageMagick.
function pixel(file, x, y) {
    const out = execFileSync("convert", [file, "-crop", `1x1+${x}+${y}`, "-depth", "8", "txt:-"], {
        encoding: "utf-8",
        timeout: 20_000,
    });
    const m = out.split("\n")[1].match(/\(([^)]*)\)/);
    return m[1].split(",").slice(0, 3).map((v) => Math.round(parseFloat(v)));
}

function pngSize(bytes) {
    const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    assert(bytes.subarray(0, 8).equals(signature), "no PNG signature");
    assert(bytes.toString("latin1", 12, 16) === "IHDR", "no IHDR chunk first");
    assert(bytes.toString("latin1", bytes.length - 8, bytes.length - 4) === "IEND", "no IEND at the end");
    return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

// ---- the run ----

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), "tirvo-mcp-e2e-"));
let browser = null;
let client = null;
let base = "";
let mcpUrl = "";
let token = "";

async function call(name, args = {}) {
    try {
        return await client.callTool({ name, arguments: args }, undefined, { timeout: CALL_TIMEOUT_MS });
    } catch (e) {
        e.message = `${name} ${JSON.stringify(args)}: ${e.message}`;
        throw e;
    }
}
// The one text item of a successful call.
async function text(name, args = {}) {
    const r = await call(name, args);
    assert(!r.isError, `${name} failed: ${JSON.stringify(r.content)}`);
    assertEqual(r.content.length, 1, `${name}: number of items`);
    assertEqual(r.content[0].type, "text", `${name}: item type`);
    return r.content[0].text;
}
// The one text item of a failed call.
async function failure(name, args = {}) {
    const r = await call(name, args);
    assert(r.isError === true, `${name} should have failed: ${JSON.stringify(r.content)}`);
    assertEqual(r.content.length, 1, `${name}: number of items`);
    return r.content[0].text;
}
const listTabs = async () => JSON.parse(await text("browser_list_tabs"));
const activeTab = async () => (await listTabs()).flatMap((w) => w.tabs).find((t) => t.active);

async function startBrowser(mcpPort) {
    const state = {
        workspaces: [
            { id: 1, name: "Eins", tabs: [{ url: base + "/start.html", title: "" }] },
            { id: 2, name: "Zwei", tabs: [{ url: base + "/zwei.html", title: "" }] },
        ],
        settings: { mcp_port: mcpPort },
    };
    fs.writeFileSync(path.join(dataDir, "state.json"), JSON.stringify(state));
    const stderr = fs.openSync(path.join(dataDir, "stderr.txt"), "w");
    browser = spawn(browserPath, [], {
        env: { ...process.env, TIRVO_DATA_DIR: dataDir },
        stdio: ["ignore", "ignore", stderr],
    });
    browser.exitCode_ = null;
    browser.on("exit", (code, signal) => {
        browser.exitCode_ = code ?? signal;
    });
    token = await waitFor(() => {
        try {
            return fs.readFileSync(path.join(dataDir, "mcp-token.txt"), "utf-8").trim();
        } catch {
            return null;
        }
    }, 20_000, "mcp-token.txt");
    // The server is bound before the loop runs; wait until it answers at all.
    await waitFor(async () => {
        const r = await fetch(mcpUrl, { method: "POST", body: "{}", headers: { Authorization: `Bearer ${token}` } });
        return r.status === 202;
    }, 20_000, "the agent server");
}

async function browserWindow() {
    const out = execFileSync("xdotool", ["search", "--all", "--onlyvisible", "--pid", String(browser.pid), "--name", "Tirvo Browser"], {
        encoding: "utf-8",
        timeout: 10_000,
    }).trim();
    return out.split(/\s+/)[0];
}

// The engine's web processes below the browser, by pid.
function webProcesses() {
    const parent = new Map();
    const names = new Map();
    for (const entry of fs.readdirSync("/proc")) {
        if (!/^\d+$/.test(entry)) continue;
        try {
            const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf-8");
            const open = stat.indexOf("("), close = stat.lastIndexOf(")");
            names.set(Number(entry), stat.slice(open + 1, close));
            parent.set(Number(entry), Number(stat.slice(close + 2).split(" ")[1]));
        } catch {}
    }
    const out = new Set();
    for (const [pid, name] of names) {
        if (!name.startsWith("WebKitWebProces")) continue;
        for (let p = parent.get(pid), hops = 0; p > 1 && hops < 8; p = parent.get(p), hops++) {
            if (p === browser.pid) {
                out.add(pid);
                break;
            }
        }
    }
    return out;
}

// When a process started, in clock ticks since boot.
function startTime(pid) {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf-8");
    return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[19]);
}

const checks = [];
const check = (name, fn) => checks.push({ name, fn });

check("the server introduces itself and lists its 14 tools", async () => {
    assertEqual(client.getServerVersion(), { name: "tirvo-browser", version: "1.0.2" }, "serverInfo");
    assert(client.getInstructions().startsWith("Steuert den Tirvo Browser des Nutzers."), "instructions");
    const { tools } = await client.listTools(undefined, { timeout: CALL_TIMEOUT_MS });
    assertEqual(tools.length, 14, "number of tools");
    assertEqual(tools[0].name, "browser_list_tabs", "first tool");
    assertEqual(tools[13].name, "browser_downloads", "last tool");
    const type = tools.find((t) => t.name === "browser_type");
    assertEqual(type.inputSchema.required, ["selector", "text"], "browser_type required");
    assert(type.description.includes("ohne Treffer listet der Fehler"), "German description as UTF-8");
});

check("requests without the token are refused", async () => {
    const body = JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/list" });
    const none = await fetch(mcpUrl, { method: "POST", body });
    assertEqual(none.status, 401, "status without token");
    const wrong = await fetch(mcpUrl, { method: "POST", body, headers: { Authorization: "Bearer " + "0".repeat(64) } });
    assertEqual(wrong.status, 401, "status with a wrong token");
    assertEqual((await wrong.json()).error, "unauthorized – Token aus mcp-token.txt als Bearer senden", "error");
});

let firstTabId = 0;
check("browser_list_tabs shows both workspaces as saved", async () => {
    // The first tab's load has finished once its title is there.
    const lists = await waitFor(async () => {
        const l = await listTabs();
        return l[0].tabs[0].title === "Startseite" && l;
    }, CHECK_TIMEOUT_MS, "the first tab's title");
    assertEqual(lists.map((w) => [w.workspace, w.name, w.active]), [[0, "Eins", true], [1, "Zwei", false]], "workspaces");
    const [first] = lists[0].tabs;
    assertEqual([first.active, first.loaded, first.url], [true, true, base + "/start.html"], "first tab");
    // The other workspace's tab has never been shown.
    assertEqual([lists[1].tabs[0].active, lists[1].tabs[0].loaded], [false, false], "background tab");
    const never = lists[1].tabs[0].tab_id;
    assertEqual(await failure("browser_get_text", { tab_id: never }),
        `Tab ${never} gibt es nicht oder er ist noch nicht geladen – erst browser_select_tab aufrufen.`, "never-shown tab");
    firstTabId = first.tab_id;
});

let clickTabId = 0;
check("browser_open_tab opens a page in a new tab and answers once it has loaded", async () => {
    const answer = await text("browser_open_tab", { url: base + "/click.html" });
    // The answer names the page's title, taken when the load finished.
    const m = answer.match(/^Geladen \(Tab (\d+)\): Klickseite – (.*)$/);
    assert(m, `answer: ${answer}`);
    assertEqual(m[2], base + "/click.html", "URL in the answer");
    clickTabId = Number(m[1]);
    const tabs = (await listTabs())[0].tabs;
    assertEqual(tabs.map((t) => t.url), [base + "/start.html", base + "/click.html"], "tabs of the workspace");
    assertEqual(tabs.find((t) => t.active).tab_id, clickTabId, "the new tab is active");
    await waitFor(() => {
        const s = readState(dataDir);
        return s && s.workspaces[0].tabs.some((t) => t.url === base + "/click.html");
    }, 10_000, "state.json to list the new tab");
});

check("browser_get_text gives title, address and the visible text", async () => {
    const t = await text("browser_get_text");
    assert(t.startsWith(`Titel: Klickseite\nURL: ${base}/click.html\n\n\n`), `text: ${JSON.stringify(t)}`);
    assert(t.includes("Bitte anmelden."), "body text");
    assert(!t.includes("Versteckt"), "hidden text left out");
    // Another tab's text without selecting it.
    const other = await text("browser_get_text", { tab_id: firstTabId });
    assert(other.startsWith("Titel: Startseite\n"), `other tab: ${other}`);
    assertEqual((await activeTab()).tab_id, clickTabId, "selection unchanged");
});

check("browser_get_links lists the visible links only", async () => {
    const links = JSON.parse(await text("browser_get_links"));
    assertEqual(links, [{ href: base + "/a.html", text: "Zur Seite A" }], "links");
});

check("browser_click prefers the exact label to a partial one", async () => {
    assertEqual(await text("browser_click", { text: "anmelden" }), '{"clicked":"button: Anmelden","ok":true}', "answer");
    // The page reacted: its new title reaches the tab list, as the user sees it in the strip.
    await waitFor(async () => (await activeTab()).title === "geklickt: genau", 10_000, "the title set by the click");
    assertEqual(await failure("browser_click", { text: "gibt es nicht" }), "Element nicht gefunden", "no match");
    assertEqual(await failure("browser_click", {}), "selector oder text angeben", "no arguments");
});

check("browser_type with submit sends the form and browser_get_text sees the result", async () => {
    assert((await text("browser_navigate", { url: base + "/form.html" })).endsWith(" – " + base + "/form.html"), "navigate");
    const before = searches.length;
    assertEqual(await text("browser_type", { selector: "suchbegriff", text: "Käse & Brot", submit: true }), '{"ok":true}', "answer");
    // The answer came once the result page was there: the next read sees it.
    const t = await text("browser_get_text");
    assert(t.includes("Gesucht: Käse und Brot"), `text right after the submit: ${t}`);
    assert(t.includes(`URL: ${base}/gesucht?q=K%C3%A4se+%26+Brot`), `result page: ${t}`);
    assertEqual(searches.slice(before), ["Käse & Brot"], "what the server received");
    const missing = await failure("browser_type", { selector: "nirgends", text: "x" });
    assertEqual(missing, "Element nicht gefunden. Sichtbare Eingabefelder: []", "field list on a page without fields");
});

check("browser_run_js answers values, objects and the page's error", async () => {
    assertEqual(await text("browser_run_js", { code: "1+1" }), "2", "number");
    // The engine does not keep the key order of an object.
    const object = JSON.parse(await text("browser_run_js", { code: "({a: 1, b: [true, 'ä']})" }));
    assert(isDeepStrictEqual(object, { a: 1, b: [true, "ä"] }), `object: ${JSON.stringify(object)}`);
    assertEqual(await text("browser_run_js", { code: "document.querySelector('#r').textContent" }), '"Gesucht: Käse und Brot"', "DOM");
    const e = await failure("browser_run_js", { code: "throw new Error('kaputt')" });
    assert(e.startsWith("JavaScript-Fehler: ") && e.includes("kaputt"), `thrown error: ${e}`);
});

check("a click that follows a link answers once the new page is there", async () => {
    await text("browser_navigate", { url: base + "/click.html" });
    assertEqual(await text("browser_click", { text: "Zur Seite A" }), '{"clicked":"a: Zur Seite A","ok":true}', "answer");
    // No waiting: the very next read sees the new page.
    const t = await text("browser_get_text");
    assert(t.startsWith(`Titel: Seite A\nURL: ${base}/a.html\n`), `text right after the click: ${t}`);
});

check("browser_navigate while a slow page loads answers with its own page, not the replaced one", async () => {
    await text("browser_navigate", { url: base + "/b.html" });
    // The page itself starts a load that takes seconds.
    await text("browser_run_js", { code: "setTimeout(() => { location.href = '/slow.html'; }, 0), 1" });
    // Its request is on its way to the server, which holds the answer back.
    await sleep(300);
    const a = await text("browser_navigate", { url: base + "/a.html" });
    assertEqual(a, `Geladen (Tab ${clickTabId}): Seite A – ${base}/a.html`, "answer");
    const t = await text("browser_get_text");
    assert(t.startsWith("Titel: Seite A\n") && t.includes("Inhalt A"), `text after it: ${t}`);
    // A fragment of the same page begins no load: the changed address answers.
    const f = await text("browser_navigate", { url: base + "/a.html#unten" });
    assertEqual(f, `Geladen (Tab ${clickTabId}): Seite A – ${base}/a.html#unten`, "fragment");
});

check("browser_run_js awaits a Promise and answers what JSON.stringify makes of a value", async () => {
    assertEqual(await text("browser_run_js", { code: "new Promise(r => setTimeout(() => r(document.title), 100))" }), '"Seite A"', "Promise");
    assertEqual(await text("browser_run_js", { code: "document.body" }), "{}", "node");
    assertEqual(await text("browser_run_js", { code: "() => 1" }), "null", "function");
    assertEqual(await text("browser_run_js", { code: "const n = 20; n + 1" }), "21", "statements");
    const e = await failure("browser_run_js", { code: "1 +" });
    assert(/^JavaScript-Fehler: SyntaxError: /.test(e), `syntax error: ${e}`);
    // A Promise whose page goes away never settles: the answer comes when the next page is
    // there, not at the server's time limit (which lies beyond this client's).
    assertEqual(
        await failure("browser_run_js", { code: "setTimeout(() => { location.href = '/b.html'; }, 50), new Promise(() => {})" }),
        "JavaScript-Fehler: Die Seite wurde verlassen, bevor das Skript fertig war", "a page left");
    await waitFor(async () => (await text("browser_run_js", { code: "location.pathname" })) === '"/b.html"', 10_000, "page B");
    // A Promise that nothing refers to can never settle: once the engine collects it, the call
    // fails (when it collects within the 10 s, which it usually does at once).
    const lost = await failure("browser_run_js", { code: "new Promise(() => {})" });
    assert(["JavaScript-Fehler: Das Promise kann sich nicht mehr erfüllen: nichts in der Seite verweist mehr darauf.",
        "Zeitüberschreitung (10 s) – das Promise hat sich nicht erfüllt oder das Skript läuft noch."].includes(lost), `a lost Promise: ${lost}`);
    // A Promise that never settles is awaited 10 s, and the answer says so.
    assertEqual(await failure("browser_run_js", { code: "window.held = new Promise(() => {})" }),
        "Zeitüberschreitung (10 s) – das Promise hat sich nicht erfüllt oder das Skript läuft noch.", "a pending Promise");
    assertEqual(await text("browser_run_js", { code: "location.pathname" }), '"/b.html"', "the tab answers after it");
});

check("a click waits only for a navigation it starts, and for a load that never ends 10 s at most", async () => {
    await text("browser_navigate", { url: base + "/weiter.html" });
    assertEqual(await text("browser_click", { text: "Nichts" }), '{"clicked":"button: Nichts","ok":true}', "no navigation");
    assertEqual(await text("browser_click", { text: "Nach unten" }), '{"clicked":"a: Nach unten","ok":true}', "same document");
    assertEqual(await text("browser_run_js", { code: "location.hash" }), '"#unten"', "the fragment");
    assertEqual(await text("browser_click", { text: "Ewig" }),
        '{"clicked":"a: Ewig","loading":"Die Seite lädt nach 10 s noch – mit browser_get_text später prüfen.","ok":true}', "a load that never ends");
    assert(endless.size > 0, "the endless page was asked for");
    // The tab is free for the next call.
    assertEqual(await text("browser_navigate", { url: base + "/a.html" }), `Geladen (Tab ${clickTabId}): Seite A – ${base}/a.html`, "navigate after it");
});

check("while one client waits on an endless page, another client is answered at once", async () => {
    const opened = await text("browser_open_tab", { url: base + "/b.html" });
    const id = Number(opened.match(/^Geladen \(Tab (\d+)\)/)[1]);
    const asked = endless.size;
    const stalled = call("browser_navigate", { tab_id: id, url: base + "/endlos.html" });
    await waitFor(() => endless.size > asked, 10_000, "the endless page's request");
    const other = new Client({ name: "tirvo-e2e-zwei", version: "1.0.0" });
    const transport = new StreamableHTTPClientTransport(new URL(mcpUrl), {
        requestInit: { headers: { Authorization: `Bearer ${token}` } },
    });
    // Each answer must come within the second that the stalled call may not cost anyone.
    const prompt = async (what, fn) => {
        const t0 = performance.now();
        const r = await withTimeout(fn(), 5000, what);
        const ms = performance.now() - t0;
        assert(ms < 1000, `${what} took ${Math.round(ms)} ms`);
        return r;
    };
    try {
        await prompt("initialize", () => other.connect(transport, { timeout: 5000 }));
        await prompt("ping", () => other.ping());
        assertEqual((await prompt("tools/list", () => other.listTools())).tools.length, 14, "tools");
        const list = await prompt("browser_list_tabs", () => other.callTool({ name: "browser_list_tabs", arguments: {} }));
        assert(JSON.parse(list.content[0].text)[0].tabs.some((t) => t.tab_id === id), "the stalled tab listed");
        const read = await prompt("a read of another tab", () =>
            other.callTool({ name: "browser_get_text", arguments: { tab_id: firstTabId } }));
        assert(read.content[0].text.startsWith("Titel: Startseite\n"), `read: ${read.content[0].text}`);
        // A call on the stalled tab waits for its turn.
        const sameTab = other.callTool({ name: "browser_get_text", arguments: { tab_id: id } }, undefined, { timeout: CALL_TIMEOUT_MS });
        assertEqual(await Promise.race([sameTab.then(() => "answered"), sleep(500).then(() => "waiting")]), "waiting", "a call on the stalled tab");
        // Closing the tab ends both waits.
        assertEqual(await text("browser_close_tab", { tab_id: id }), "OK", "close");
        const r = await stalled;
        assertEqual([r.isError, r.content[0].text], [true, `Tab ${id} wurde geschlossen, bevor er fertig geladen war`], "the stalled call");
        const s2 = await sameTab;
        assertEqual([s2.isError, s2.content[0].text],
            [true, `Tab ${id} gibt es nicht oder er ist noch nicht geladen – erst browser_select_tab aufrufen.`], "the call that waited its turn");
    } finally {
        await withTimeout(other.close(), 5000, "close").catch(() => {});
    }
    assertEqual(await text("browser_select_tab", { tab_id: clickTabId }), "OK", "back");
});

check("each navigate answer names the title of its own page", async () => {
    // The engine may report a title after the load's finish; a wait left over from one load
    // must not answer the next.
    for (let n = 0; n < 40; n++) {
        assertEqual(await text("browser_navigate", { url: `${base}/titel.html?n=${n}` }),
            `Geladen (Tab ${clickTabId}): Titel ${n} – ${base}/titel.html?n=${n}`, `navigate ${n}`);
    }
});

check("a refused address keeps its place in the tab and in state.json, with a German page", async () => {
    // A port the engine refuses, and server redirects to a local file and to the internal scheme.
    for (const refused of ["http://127.0.0.1:9/", base + "/nach-datei", base + "/nach-intern"]) {
        const a = await text("browser_navigate", { url: refused });
        // The answer names the address asked for. Its title is the German page's where that has
        // been reported by then; on a loaded machine it sometimes is not yet.
        assert(a === `Geladen (Tab ${clickTabId}): Seite nicht erreichbar – ${refused}` ||
               a === `Geladen (Tab ${clickTabId}):  – ${refused}`, `answer: ${a}`);
        assertEqual((await activeTab()).url, refused, "tab URL");
        const t = await text("browser_get_text");
        assert(t.includes("Die Seite konnte nicht geladen werden") && t.includes(refused), `page: ${t}`);
        assertEqual(await text("browser_run_js", { code: "document.title" }), '"Seite nicht erreichbar"', "a later script");
        await waitFor(() => readState(dataDir)?.workspaces[0].tabs.some((t) => t.url === refused), 10_000, "state.json to keep the address");
    }
});

check("a dialog answers reads at once, and navigate, history and close close it and go on", async () => {
    const opened = await text("browser_open_tab", { url: base + "/dialog.html" });
    const id = Number(opened.match(/^Geladen \(Tab (\d+)\)/)[1]);
    const loaded = (title, u) => `Geladen (Tab ${id}): ${title} – ${base}${u}`;
    const shown = "Die Seite zeigt einen Dialog: „Achtung, Dialog“";
    assertEqual(await failure("browser_click", { text: "Dialog zeigen" }), shown, "the click that opened it");
    assertEqual(await failure("browser_get_text"), shown, "a later read");
    await sleep(300);
    assertEqual(await failure("browser_run_js", { code: "1" }), shown, "still there for the user");
    assertEqual(await text("browser_navigate", { url: base + "/dialog.html" }),
        "Dialog „Achtung, Dialog“ geschlossen. " + loaded("Dialogseite", "/dialog.html"), "alert, then navigate");

    assertEqual(await failure("browser_click", { text: "Bestätigen" }), "Die Seite zeigt einen Dialog: „Sicher?“", "confirm");
    assertEqual(await text("browser_history", { action: "reload" }),
        "Dialog „Sicher?“ geschlossen. reload ausgeführt – mit browser_get_text das Ergebnis prüfen", "confirm, then reload");
    await waitFor(async () => (await text("browser_get_text")).startsWith("Titel: Dialogseite\n"), 10_000, "the page after the reload");

    assertEqual(await failure("browser_click", { text: "Fragen" }), "Die Seite zeigt einen Dialog: „Name?“", "prompt");
    assertEqual(await text("browser_navigate", { url: base + "/verlassen.html" }),
        "Dialog „Name?“ geschlossen. " + loaded("Verlassen", "/verlassen.html"), "prompt, then navigate");

    // The question whether to leave comes only after the user has touched the page.
    const win = await waitFor(() => browserWindow(), 10_000, "the browser's window");
    execFileSync("xdotool", ["mousemove", "--window", win, "700", "500", "click", "1"], { timeout: 10_000 });
    await sleep(300);
    const left = await text("browser_navigate", { url: base + "/a.html" });
    assert(/^Dialog „.*“ geschlossen\. /.test(left) && left.endsWith(loaded("Seite A", "/a.html")), `leaving: ${left}`);

    await text("browser_navigate", { url: base + "/dialog.html" });
    assertEqual(await failure("browser_click", { text: "Dialog zeigen" }), shown, "again");
    assertEqual(await text("browser_close_tab", { tab_id: id }), "Dialog „Achtung, Dialog“ geschlossen. OK", "closing the tab");
    assertEqual(await text("browser_select_tab", { tab_id: clickTabId }), "OK", "back");
});

check("a tab whose web process is killed while it loads answers at once and loads again", async () => {
    // A new tab at an address takes the prepared view, whose web process runs already; the next
    // one is prepared a moment after each hand-over. One tab first, so that the prepared view's
    // process is then the one started last.
    const warm = await text("browser_open_tab", { url: base + "/a.html" });
    const warmId = Number(/Tab (\d+)/.exec(warm)[1]);
    await sleep(2000);
    const before = webProcesses();
    const prepared = [...before].sort((a, b) => startTime(b) - startTime(a))[0];
    const asked = slowRequests;
    const pending = call("browser_open_tab", { url: base + "/slow.html" });
    // Killed while its page loads: once the page's request has reached the server. (A process
    // killed in its first moments, before it has told the engine its pid, makes WebKitGTK abort
    // the whole browser: "readPIDFromPeer: Unexpected short read".)
    await waitFor(() => slowRequests > asked, 10_000, "the slow page's request");
    assert(prepared !== undefined, "no web process");
    process.kill(prepared, "SIGKILL");
    const r = await pending;
    assert(r.isError === true, `open_tab: ${JSON.stringify(r.content)}`);
    const crashed = "Die Seite ist abgestürzt – mit browser_navigate oder neu laden erneut öffnen";
    assertEqual(r.content[0].text, crashed, "open_tab answer");
    const tab = await activeTab();
    assertEqual(tab.loaded, false, "listed as not loaded");
    assertEqual(await failure("browser_get_text"), crashed, "a later call");
    assertEqual(await failure("browser_screenshot"), crashed, "screenshot");
    const again = await text("browser_navigate", { url: base + "/b.html" });
    assertEqual(again, `Geladen (Tab ${tab.tab_id}): Seite B – ${base}/b.html`, "navigate starts afresh");
    assert((await text("browser_get_text")).includes("Inhalt B"), "the page is back");
    assertEqual(await text("browser_close_tab", { tab_id: tab.tab_id }), "OK", "close");
    assertEqual(await text("browser_close_tab", { tab_id: warmId }), "OK", "close the first");
    assertEqual(await text("browser_select_tab", { tab_id: clickTabId }), "OK", "back");
});

check("browser_navigate loads pages; history back, forward and reload act on the tab", async () => {
    const a = await text("browser_navigate", { url: base + "/a.html" });
    assert(a.startsWith(`Geladen (Tab ${clickTabId}): `) && a.endsWith(" – " + base + "/a.html"), `navigate: ${a}`);
    await text("browser_navigate", { url: base + "/b.html" });
    // The page itself tells where it is: the tab's address names a navigation's target before
    // its document is there. A script sent while the document changes may fail; it is sent again.
    const pageIs = (u) => async () =>
        (await text("browser_run_js", { code: "location.pathname" })) === JSON.stringify(u) &&
        (await activeTab()).url === base + u;
    assertEqual(await text("browser_history", { action: "back" }), "back ausgeführt – mit browser_get_text das Ergebnis prüfen", "back");
    await waitFor(pageIs("/a.html"), 10_000, "back to A");
    assertEqual(await text("browser_history", { action: "forward" }), "forward ausgeführt – mit browser_get_text das Ergebnis prüfen", "forward");
    await waitFor(pageIs("/b.html"), 10_000, "forward to B");
    // A reload gives a fresh document: a mark left in the page is gone.
    await text("browser_run_js", { code: "window.mark = 7" });
    assertEqual(await text("browser_history", { action: "BACK" }), "reload ausgeführt – mit browser_get_text das Ergebnis prüfen", "reload");
    await waitFor(async () => (await text("browser_run_js", { code: "window.mark" })) === "null", 10_000, "the reloaded page");
    assertEqual((await activeTab()).url, base + "/b.html", "still on B");
    await waitFor(() => {
        const s = readState(dataDir);
        return s && s.workspaces[0].tabs.map((t) => t.url).join(" ") === `${base}/start.html ${base}/b.html`;
    }, 10_000, "state.json to hold the navigated tab");
    assertEqual(await failure("browser_navigate", { tab_id: 999999, url: base + "/a.html" }), "Tab 999999 gibt es nicht", "unknown tab");
});

check("browser_screenshot is a PNG of the tab's view showing the page", async () => {
    const r = await call("browser_screenshot");
    assert(!r.isError, `screenshot failed: ${JSON.stringify(r.content)}`);
    assertEqual(r.content.length, 1, "items");
    assertEqual([r.content[0].type, r.content[0].mimeType], ["image", "image/png"], "item kind");
    const png = Buffer.from(r.content[0].data, "base64");
    const [w, h] = pngSize(png);
    const viewport = JSON.parse(await text("browser_run_js", { code: "[innerWidth, innerHeight]" }));
    assertEqual([w, h], viewport, "image size = the view's size");
    const file = path.join(dataDir, "shot.png");
    fs.writeFileSync(file, png);
    const [red, green, blue] = pixel(file, Math.floor(w / 2), Math.floor(h / 2));
    assert(green > 150 && red < 90 && blue < 90, `page B is green, got ${[red, green, blue]}`);
    // What the user sees in the window: the same page in the content area.
    const win = await browserWindow();
    const shown = path.join(dataDir, "window.png");
    execFileSync("import", ["-window", win, shown], { timeout: 20_000 });
    const [wr, wg, wb] = pixel(shown, 700, 500);
    assert(wg > 150 && wr < 90 && wb < 90, `window shows page B, got ${[wr, wg, wb]}`);
});

check("browser_screenshot of a tab never shown waits for its page at the view's size", async () => {
    const other = (await listTabs())[1].tabs[0];
    assertEqual(other.loaded, false, "never shown so far");
    const r = await call("browser_screenshot", { tab_id: other.tab_id });
    assert(!r.isError, `screenshot failed: ${JSON.stringify(r.content)}`);
    const png = Buffer.from(r.content[0].data, "base64");
    const [w, h] = pngSize(png);
    const viewport = JSON.parse(await text("browser_run_js", { tab_id: other.tab_id, code: "[innerWidth, innerHeight]" }));
    assertEqual([w, h], viewport, "image size = the view's size");
    const file = path.join(dataDir, "first-shot.png");
    fs.writeFileSync(file, png);
    const [red, green, blue] = pixel(file, Math.floor(w / 2), Math.floor(h / 2));
    assert(blue > 150 && red < 90 && green < 120, `the page's blue, not a blank frame: ${[red, green, blue]}`);
});

check("browser_switch_workspace activates the other workspace and loads its tab", async () => {
    assertEqual(await text("browser_switch_workspace", { index: 1 }), "Arbeitsfläche „Zwei“ aktiv", "answer");
    const lists = await waitFor(async () => {
        const l = await listTabs();
        return l[1].tabs[0].title === "Zweite Fläche" && l;
    }, 10_000, "the other workspace's tab to load");
    assertEqual(lists.map((w) => w.active), [false, true], "active workspace");
    assertEqual([lists[1].tabs[0].active, lists[1].tabs[0].loaded], [true, true], "its tab");
    assertEqual(await failure("browser_switch_workspace", { index: 2 }), "Es gibt nur 2 Arbeitsflächen", "index too big");
    await waitFor(() => readState(dataDir)?.active_workspace === 1, 10_000, "state.json to record workspace 1");
    // Back, for the checks that follow.
    assertEqual(await text("browser_switch_workspace", {}), "Arbeitsfläche „Eins“ aktiv", "default index 0");
});

check("browser_select_tab and browser_close_tab act on the tabs, in the list and in state.json", async () => {
    assertEqual(await text("browser_select_tab", { tab_id: firstTabId }), "OK", "select");
    assertEqual((await activeTab()).tab_id, firstTabId, "selected tab");
    // The tab closed is a background tab now.
    assertEqual(await text("browser_close_tab", { tab_id: clickTabId }), "OK", "answer");
    assertEqual((await activeTab()).tab_id, firstTabId, "still selected");
    const ids = (await listTabs())[0].tabs.map((t) => t.tab_id);
    assertEqual(ids, [firstTabId], "tabs left");
    await waitFor(() => readState(dataDir)?.workspaces[0].tabs.length === 1, 10_000, "state.json without the tab");
    assertEqual(readState(dataDir).workspaces[0].tabs[0].url, base + "/start.html", "the tab kept");
    assertEqual(await failure("browser_close_tab", { tab_id: clickTabId }), "Unbekannte tab_id – browser_list_tabs aufrufen", "closed twice");
    assertEqual(await failure("browser_select_tab", {}), "Unbekannte tab_id – browser_list_tabs aufrufen", "no tab_id");
});

check("browser_downloads is an empty list, an unknown tool an error", async () => {
    assertEqual(await text("browser_downloads"), "[]", "downloads");
    assertEqual(await failure("browser_foo"), "Unbekanntes Werkzeug: browser_foo", "unknown tool");
});

check("the browser is still running and wrote no error", async () => {
    assertEqual(browser.exitCode_, null, "exit");
    const err = fs.readFileSync(path.join(dataDir, "stderr.txt"), "utf-8");
    assert(!/CapturePreview|Fehler|Error:/.test(err), `stderr: ${err.slice(0, 500)}`);
});

// The chrome's own process is the oldest web process of the browser: it starts with the UI view.
function oldestWebProcess() {
    return [...webProcesses()].sort((a, b) => startTime(a) - startTime(b))[0];
}

check("when the chrome's web process is killed, the chrome comes back", async () => {
    // xdotool's search fails when a window goes while it walks the tree (a closing tooltip).
    const win = await waitFor(() => browserWindow(), 10_000, "the browser's window");
    const shot = path.join(dataDir, "chrome.png");
    const sidebar = () => {
        execFileSync("import", ["-window", win, shot], { timeout: 20_000 });
        return pixel(shot, 20, 400);
    };
    const before = sidebar();
    const pid = oldestWebProcess();
    assert(pid, "no web process found");
    process.kill(pid, "SIGKILL");
    await waitFor(() => !webProcesses().has(pid), 5000, "the process to end");
    // The page is built again and gets the whole state: the sidebar looks as before, and the
    // agent's calls still work.
    await waitFor(() => isDeepStrictEqual(sidebar(), before), 15_000, `the sidebar to look as before (${before})`);
    assertEqual((await listTabs()).length, 2, "workspaces");
    assertEqual(browser.exitCode_, null, "still running");
});

const counts = { passed: 0, failed: 0 };

async function main() {
    await new Promise((r) => server.listen(0, "127.0.0.1", r));
    base = `http://127.0.0.1:${server.address().port}`;
    const mcpPort = await freePort();
    mcpUrl = `http://127.0.0.1:${mcpPort}/mcp`;
    try {
        await startBrowser(mcpPort);
        client = new Client({ name: "tirvo-e2e", version: "1.0.0" });
        const transport = new StreamableHTTPClientTransport(new URL(mcpUrl), {
            requestInit: { headers: { Authorization: `Bearer ${token}` } },
        });
        await withTimeout(client.connect(transport, { timeout: CALL_TIMEOUT_MS }), CALL_TIMEOUT_MS, "connect");
    } catch (e) {
        console.log(`FAIL start-up and connect: ${e.stack ?? e}`);
        counts.failed = checks.length;
        checks.length = 0;
    }
    for (const { name, fn } of checks) {
        try {
            await withTimeout(fn(), CHECK_TIMEOUT_MS * 2, name);
            console.log(`PASS ${name}`);
            counts.passed++;
        } catch (e) {
            console.log(`FAIL ${name}\n    ${e.message}`);
            counts.failed++;
        }
    }
    return [counts.passed, counts.failed];
}

// After a failure, what the browser wrote to its standard error helps to tell why.
function showBrowserErrors() {
    try {
        const err = fs.readFileSync(path.join(dataDir, "stderr.txt"), "utf-8");
        const exit = browser?.exitCode_ === null ? "still running" : `exit ${browser?.exitCode_}`;
        console.log(`--- browser (${exit}), standard error:\n${err.slice(-4000)}\n---`);
    } catch {}
}

// Stops the browser and removes the data directory. The engine's processes can still write
// there for a moment after the browser has gone, so the removal is retried; a directory that
// cannot be removed is left behind and named, but is no failure of the browser.
async function cleanUp() {
    for (const res of endless) res.destroy();
    if (browser && browser.exitCode_ === null) {
        browser.kill("SIGKILL");
        await waitFor(() => browser.exitCode_ !== null, 5000, "the browser to end").catch(() => {});
    }
    server.close();
    if (process.env.TIRVO_E2E_KEEP) return;
    try {
        fs.rmSync(dataDir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    } catch (e) {
        console.log(`note: ${dataDir} left behind (${e.code})`);
    }
}

const limit = setTimeout(() => {
    console.log(`FAIL the whole run took longer than ${RUN_LIMIT_MS / 1000} s`);
    showBrowserErrors();
    console.log(`${counts.passed} passed, ${counts.failed + 1} failed`);
    cleanUp().finally(() => process.exit(1));
}, RUN_LIMIT_MS);

main()
    .then(async ([passed, failed]) => {
        clearTimeout(limit);
        if (failed) showBrowserErrors();
        try {
            await withTimeout(client?.close() ?? Promise.resolve(), 5000, "close");
        } catch {}
        await cleanUp();
        console.log(`${passed} passed, ${failed} failed`);
        process.exit(failed ? 1 : 0);
    })
    .catch((e) => {
        console.log(`FAIL ${e.stack ?? e}`);
        showBrowserErrors();
        console.log(`${counts.passed} passed, ${counts.failed + 1} failed`);
        cleanUp().finally(() => process.exit(1));
    });
