#!/usr/bin/env node
// End to end: tabs the agent opens and closes by the hundred, driven by the official MCP client
// against the real browser under X. Each cycle opens a tab at a local page, navigates it to a
// second page, goes back and closes it at once; the browser process must end with the threads
// and descriptors it started with (counted from /proc; the engine's web processes are apart).
//
//   node tests/e2e/mcp/agent_tabs_e2e.mjs BROWSER_EXECUTABLE [CYCLES]     (under an X display)
//
// Prints one line per check and "N passed, N failed"; exits non-zero when a check failed.

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";

import { freePort } from "./free_port.mjs";

const CALL_TIMEOUT_MS = 20_000;
// Before the fix about one cycle in ten left a thread and a descriptor behind.
const CYCLES = Number(process.argv[3] ?? 120);
const SLACK = 3;
const RUN_LIMIT_MS = Math.max(290_000, CYCLES * 2_000);

const browserPath = process.argv[2] ? path.resolve(process.argv[2]) : "";
if (!browserPath || !fs.existsSync(browserPath) || !process.env.DISPLAY) {
    console.error("usage (under an X display): agent_tabs_e2e.mjs BROWSER_EXECUTABLE [CYCLES]");
    process.exit(2);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const page = (title) =>
    `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title></head>` +
    `<body><h1>${title}</h1><p>Ein Absatz der Seite ${title}.</p></body></html>`;
const server = http.createServer((req, res) => {
    const name = req.url.startsWith("/zwei") ? "Zwei" : "Eins";
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(page(name));
});

async function waitFor(predicate, ms, what) {
    const deadline = Date.now() + ms;
    while (Date.now() < deadline) {
        try {
            const v = await predicate();
            if (v) return v;
        } catch {}
        await sleep(100);
    }
    throw new Error(`timed out waiting for ${what}`);
}


const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), "tirvo-agent-tabs-e2e-"));
let browser = null;
let client = null;
let base = "";

async function call(name, args = {}) {
    const r = await client.callTool({ name, arguments: args }, undefined, { timeout: CALL_TIMEOUT_MS });
    if (r.isError) throw new Error(`${name} ${JSON.stringify(args)}: ${JSON.stringify(r.content)}`);
    return r.content[0];
}
const text = async (name, args) => (await call(name, args)).text;
const tabOf = (answer) => {
    const m = /\(Tab (\d+)\)/.exec(answer);
    if (!m) throw new Error(`no tab id in: ${answer}`);
    return Number(m[1]);
};

const counts = () => ({
    threads: fs.readdirSync(`/proc/${browser.pid}/task`).length,
    descriptors: fs.readdirSync(`/proc/${browser.pid}/fd`).length,
});

// Cycles of open, navigate, (optionally the agent's calls,) back and close.
async function cycles(n, busy) {
    for (let i = 0; i < n; i++) {
        const tab = tabOf(await text("browser_open_tab", { url: `${base}/eins?${i}` }));
        await text("browser_navigate", { url: `${base}/zwei?${i}`, tab_id: tab });
        if (busy) {
            await text("browser_run_js", { code: "document.title" });
            const shot = await call("browser_screenshot");
            if (shot.type !== "image") throw new Error(`screenshot: ${JSON.stringify(shot)}`);
            await text("browser_get_text");
        }
        await text("browser_history", { action: "back" });
        await text("browser_close_tab", { tab_id: tab });
    }
}

// The threads of the browser process by name, for a failure's message.
function threadNames() {
    const names = {};
    for (const t of fs.readdirSync(`/proc/${browser.pid}/task`)) {
        try {
            const n = fs.readFileSync(`/proc/${browser.pid}/task/${t}/comm`, "utf-8").trim();
            names[n] = (names[n] ?? 0) + 1;
        } catch {}
    }
    return JSON.stringify(names);
}

// The process gives back what closed views held a moment after they went; GLib's pooled
// worker threads end after 15 s without work.
async function settlesNear(start) {
    let now = counts();
    const deadline = Date.now() + 25_000;
    while (Date.now() < deadline) {
        now = counts();
        if (now.threads <= start.threads + SLACK && now.descriptors <= start.descriptors + SLACK) break;
        await sleep(200);
    }
    return now;
}

const checks = [];
const check = (name, fn) => checks.push({ name, fn });

check("a tab opened at an address has its page first in its history", async () => {
    // The first open_tab makes the browser keep a prepared view; the second takes it.
    await text("browser_close_tab", { tab_id: tabOf(await text("browser_open_tab", { url: `${base}/eins?a` })) });
    await sleep(1500);
    const tab = tabOf(await text("browser_open_tab", { url: `${base}/zwei?b` }));
    await text("browser_history", { action: "back" });
    await sleep(500);
    const tabs = JSON.parse(await text("browser_list_tabs")).flatMap((w) => w.tabs);
    const shown = tabs.find((t) => t.tab_id === tab);
    await text("browser_close_tab", { tab_id: tab });
    if (!shown || shown.title !== "Zwei" || !shown.url.endsWith("/zwei?b")) {
        throw new Error(`after back: ${JSON.stringify(shown)}`);
    }
});

for (const [name, busy] of [
    ["open, navigate, back, close", false],
    ["open, navigate, run_js, screenshot, get_text, back, close", true],
]) {
    check(`${CYCLES} cycles of ${name} leave no thread or descriptor behind`, async () => {
        // The engine keeps some descriptors for good once its first tabs have come and gone
        // (caches, connections of the network process).
        await cycles(20, busy);
        await sleep(2000);
        const start = counts();
        const began = Date.now();
        await cycles(CYCLES, busy);
        const end = await settlesNear(start);
        console.log(`    ${((Date.now() - began) / 1000).toFixed(0)} s: threads ${start.threads} → ${end.threads}, ` +
                    `descriptors ${start.descriptors} → ${end.descriptors}`);
        if (end.threads > start.threads + SLACK || end.descriptors > start.descriptors + SLACK) {
            throw new Error(`the browser process kept what the closed tabs held: ${threadNames()}`);
        }
    });
}

async function main() {
    await new Promise((r) => server.listen(0, "127.0.0.1", r));
    base = `http://127.0.0.1:${server.address().port}`;
    const port = await freePort();
    const state = {
        workspaces: [{ id: 1, name: "Eins", tabs: [{ url: `${base}/eins`, title: "" }] }],
        settings: { mcp_port: port },
    };
    fs.writeFileSync(path.join(dataDir, "state.json"), JSON.stringify(state));
    browser = spawn(browserPath, [], {
        env: { ...process.env, TIRVO_DATA_DIR: dataDir },
        stdio: ["ignore", "ignore", fs.openSync(path.join(dataDir, "stderr.txt"), "w")],
    });
    const token = await waitFor(() => fs.readFileSync(path.join(dataDir, "mcp-token.txt"), "utf-8").trim(),
                                20_000, "mcp-token.txt");
    const url = new URL(`http://127.0.0.1:${port}/mcp`);
    await waitFor(async () => (await fetch(url, { method: "POST", body: "{}",
                                                  headers: { Authorization: `Bearer ${token}` } })).status === 202,
                  20_000, "the agent server");
    client = new Client({ name: "tirvo-agent-tabs-e2e", version: "1.0.0" });
    await client.connect(new StreamableHTTPClientTransport(url, {
        requestInit: { headers: { Authorization: `Bearer ${token}` } },
    }));
    let passed = 0, failed = 0;
    for (const { name, fn } of checks) {
        try {
            await fn();
            console.log(`PASS ${name}`);
            passed++;
        } catch (e) {
            console.log(`FAIL ${name}\n    ${e.message}`);
            failed++;
        }
    }
    return [passed, failed];
}

function cleanUp() {
    if (browser && browser.exitCode === null) browser.kill("SIGKILL");
    server.close();
    try {
        fs.rmSync(dataDir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    } catch {}
}

const limit = setTimeout(() => {
    console.log(`FAIL the run took longer than ${RUN_LIMIT_MS / 1000} s`);
    cleanUp();
    process.exit(1);
}, RUN_LIMIT_MS);

main()
    .then(async ([passed, failed]) => {
        clearTimeout(limit);
        await client?.close().catch(() => {});
        cleanUp();
        console.log(`${passed} passed, ${failed} failed`);
        process.exit(failed ? 1 : 0);
    })
    .catch((e) => {
        console.log(`FAIL ${e.stack ?? e}`);
        cleanUp();
        process.exit(1);
    });
