// Opens the program's pages in Debian's Chromium, as the program fills them, with window.ipc.postMessage
// replaced by a recorder.
"use strict";

const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const { chromium } = require("playwright-core");

const root = path.resolve(__dirname, "../..");
const executablePath = process.env.CHROMIUM || "/usr/bin/chromium";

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
  // Nothing leaves the machine: every request but the page's own is refused.
  await context.route("**/*", (route) => route.abort());
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(userDataDir, { recursive: true, force: true });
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
