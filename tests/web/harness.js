// Opens the program's pages in Debian's Chromium, as the program fills them, with window.ipc.postMessage
// replaced by a recorder. With FALANDRO_PAGE_HOST naming tests/tools/page_bridge_host, the pages are served
// instead by the program's own page server (as the Windows program shows them in the browser) and the
// recorder is that program, reached through the page's bridge.
"use strict";

const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { execFileSync, spawn } = require("node:child_process");
const readline = require("node:readline");
const { chromium } = require("playwright-core");

const root = path.resolve(__dirname, "../..");
const executablePath = process.env.CHROMIUM || "/usr/bin/chromium";
const pageHost = process.env.FALANDRO_PAGE_HOST || "";

let logoUrl = null;
function logoDataUrl() {
  if (!logoUrl) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "falandro-logo-"));
    const file = path.join(dir, "logo.png");
    execFileSync("python3", [path.join(root, "scripts/lib/web_assets.py"), "--logo-png", file]);
    logoUrl = "data:image/png;base64," + fs.readFileSync(file).toString("base64");
    fs.rmSync(dir, { recursive: true, force: true });
  }
  return logoUrl;
}

// The page text as the Linux program serves it.
function pageText(name) {
  let html = fs.readFileSync(path.join(root, "web", name), "utf8");
  html = html.split('{{FALANDRO_LOGO}}')
             .join(logoDataUrl())
             .split('{{SYSTEM_OF}}')
             .join('do sistema')
             .split('{{CALL_PROGRAMS}}')
             .join('teams-for-linux, Discord, zoom');
  return html;
}

async function launch() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "falandro-chromium-"));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    viewport: { width: 920, height: 600 },
  });
  const host = pageHost ? startHost() : null;
  // Nothing leaves the machine: every request but the page's own is refused (in bridge mode the page's own
  // are its server's, on 127.0.0.1).
  await context.route("**/*", (route) => {
    if (host && route.request().url().startsWith("http://127.0.0.1:")) return route.continue();
    return route.abort();
  });
  return {
    context,
    host,
    async close() {
      await context.close();
      if (host) await host.stop();
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

// The page host program: one JSON object a line each way (tests/tools/page_bridge_host.cpp).
function startHost() {
  const child = spawn(pageHost, [], { stdio: ["pipe", "pipe", "inherit"] });
  const pages = new Map();
  const record = (id) => {
    if (!pages.has(id)) pages.set(id, { messages: [], opens: [], waiters: [] });
    return pages.get(id);
  };
  const wake = (r) => { const ws = r.waiters; r.waiters = []; ws.forEach((w) => w()); };
  readline.createInterface({ input: child.stdout }).on("line", (line) => {
    const m = JSON.parse(line);
    const r = record(m.id);
    if (m.open) r.opens.push(m.open);
    if (typeof m.message === "string") r.messages.push(m.message);
    if (m.error) r.error = m.error;
    if (m.gone) r.gone = (r.gone || 0) + 1;
    wake(r);
  });
  const exited = new Promise((resolve) => child.on("exit", resolve));
  let next = 0;
  return {
    newId() { return ++next; },
    record,
    send(obj) { child.stdin.write(JSON.stringify(obj) + "\n"); },
    // Resolves once `done(record)` holds, checked at every line the host writes for that page.
    async until(id, done, what) {
      const r = record(id);
      const deadline = Date.now() + 10000;
      while (!done(r)) {
        if (r.error) throw new Error("page host: " + r.error);
        if (Date.now() > deadline) throw new Error("page host: no " + what);
        await new Promise((resolve) => { r.waiters.push(resolve); setTimeout(resolve, 200); });
      }
    },
    async stop() { child.stdin.end(); await exited; },
  };
}

// Opens a page through the page host; what it posted is what reached the host, in order.
async function openHostedPage(browser, page, errors, name, initScript, options = {}) {
  const host = browser.host;
  const id = host.newId();
  const r = host.record(id);
  // Scripts the policy refused, or failures of the bridge's own requests, show up only in the console.
  page.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
  const open = { op: "open", id, html: pageText(name), init: initScript || "" };
  if (options.graceMs) open.grace_ms = options.graceMs;
  host.send(open);
  await host.until(id, (x) => x.opens.length > 0, "address");
  await page.goto(r.opens[0]);
  let marks = 0;
  // Everything the page posted before the mark has reached the host once the mark has: the bridge keeps
  // the order.
  async function sync(post) {
    const mark = "falandro-test-mark-" + (++marks);
    await post(mark);
    await host.until(id, (x) => x.messages.includes(mark), "mark " + mark);
    r.messages.splice(r.messages.indexOf(mark), 1);
  }
  const posted = async () => { await sync((mark) => page.evaluate((t) => window.ipc.postMessage(t), mark)); return r.messages.slice(); };
  return {
    page,
    errors,
    id,
    record: r,
    async sent() { return (await posted()).map((t) => JSON.parse(t)); },
    async rawSent() { return posted(); },
    async clearSent() { await posted(); r.messages.length = 0; },
    // Runs a script as the program does, through the event stream, and waits until it has run.
    async run(script) {
      host.send({ op: "script", id, text: script });
      await sync(async (mark) => host.send({ op: "script", id, text: "window.ipc.postMessage(" + JSON.stringify(mark) + ");" }));
    },
  };
}

// Opens a page with its initialisation script; sent() returns the texts it posted.
async function openPage(browser, name, initScript, options = {}) {
  const page = await browser.context.newPage();
  if (options.viewport) await page.setViewportSize(options.viewport);
  await page.emulateMedia({ colorScheme: options.colorScheme || "light" });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  if (browser.host) return openHostedPage(browser, page, errors, name, initScript, options);
  await page.addInitScript(
    "window.__sent = []; window.ipc = { postMessage: function (t) { window.__sent.push(String(t)); } };");
  if (initScript) await page.addInitScript(initScript);
  const url = "http://falandro.invalid/" + name;
  const html = pageText(name);
  await page.route(url, (route) => route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body: html }));
  await page.goto(url);
  return {
    page,
    errors,
    async sent() { return (await page.evaluate(() => window.__sent.slice())).map((t) => JSON.parse(t)); },
    async rawSent() { return page.evaluate(() => window.__sent.slice()); },
    async clearSent() { await page.evaluate(() => { window.__sent.length = 0; }); },
    // Runs a script in the page, as the program does.
    async run(script) { await page.evaluate(script); },
  };
}

// How much of a screenshot is not one flat colour: distinct colours and the share of pixels that differ
// from the most common one.
async function screenshotContent(browser, png) {
  const page = await browser.context.newPage();
  const result = await page.evaluate(async (dataUrl) => {
    const img = new Image();
    img.src = dataUrl;
    await img.decode();
    const canvas = document.createElement("canvas");
    canvas.width = img.width;
    canvas.height = img.height;
    const ctx = canvas.getContext("2d");
    ctx.drawImage(img, 0, 0);
    const data = ctx.getImageData(0, 0, img.width, img.height).data;
    const counts = new Map();
    for (let i = 0; i < data.length; i += 4) {
      const key = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
      counts.set(key, (counts.get(key) || 0) + 1);
    }
    let top = 0;
    counts.forEach((n) => { if (n > top) top = n; });
    const pixels = data.length / 4;
    return { width: img.width, height: img.height, colours: counts.size, other: (pixels - top) / pixels };
  }, "data:image/png;base64," + png.toString("base64"));
  await page.close();
  return result;
}

function artifactsDir() {
  const dir = process.env.WEB_ARTIFACTS || path.join(root, "build", "web-artifacts");
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// The initialisation script the program gives the settings page.
function vesk({ config = {}, capture = [], playback = [], keys = { gemini: false, openai: false }, version = "0.1.0" } = {}) {
  return "window.VESK = " + JSON.stringify({ config, capture, playback, keys, version }) + ";";
}

// The configuration's JSON form with every default, in the file's order.
function defaults() {
  return {
    target_language: "en-US", mic: "", output: "CABLE-A Input", hotkey: "Ctrl+Alt+T", mute_hotkey: "Ctrl+Alt+M",
    cues: true, captions: false, interrupt: "duck", quick_phrases: false, start_translating: false,
    engine: "gemini", mic_max_gain_db: 20.0, translate_incoming: true, my_language: "pt-BR",
    remote: "CABLE-B Output", headphones: "", route_apps: [], echo_guard: "auto", engines: [],
    engine_strategy: "ordered", engines_inbound: [], while_switching: "mute", economy: true,
    economy_tail_ms: 500, neural_vad: true, transcript: "off", directions: "both",
  };
}

module.exports = { launch, openPage, screenshotContent, artifactsDir, vesk, defaults, pageText };
