"use strict";

// Both pages in the light and the dark scheme, kept as artefacts and checked for real content.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { launch, openPage, screenshotContent, artifactsDir, vesk, defaults } = require("./harness");

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const settingsInit = vesk({
  config: Object.assign(defaults(), { mic: "USB", economy: false, transcript: "both" }),
  capture: ["Microfone USB", "CABLE-B Output (Falandro)"],
  playback: ["Fone de ouvido", "CABLE-A Input (Falandro)"],
  keys: { gemini: true, openai: false },
});
const captionsInit = 'window.CAPTIONS_LABELS = {"mine":"pt-BR → en-US","theirs":"en-US → pt-BR"};';
const captionsState = {
  mine: { source: "Bom dia, podemos começar a reunião?", translated: "Good morning, can we start the meeting?" },
  theirs: { source: "Sure, let me share my screen.", translated: "Claro, vou compartilhar a minha tela." },
  playing: { mine: false, theirs: true },
};

const shots = [
  { name: "settings-inicio", page: "settings.html", init: settingsInit, size: { width: 920, height: 600 } },
  { name: "settings-audio", page: "settings.html", init: settingsInit, size: { width: 920, height: 600 }, nav: "audio" },
  { name: "settings-sobre", page: "settings.html", init: settingsInit, size: { width: 920, height: 600 }, nav: "sobre",
    after: (page) => page.evaluate(() => { window.veskUpdate({ state: "available", version: "0.2.0", notes_url: "https://x", download_url: "https://y", sha256: "a" }); window.veskProgress(37); }) },
  { name: "captions", page: "captions.html", init: captionsInit, size: { width: 660, height: 200 },
    after: (page) => page.evaluate((s) => window.captionsUpdate(s), captionsState) },
];

const backgrounds = {};
for (const scheme of ["light", "dark"]) {
  for (const shot of shots) {
    test(`${shot.name} (${scheme})`, async () => {
      const p = await openPage(browser, shot.page, shot.init, { colorScheme: scheme, viewport: shot.size });
      if (shot.nav) await p.page.click(`nav button[data-page="${shot.nav}"]`);
      if (shot.after) await shot.after(p.page);
      await p.page.evaluate(() => document.fonts.ready);
      const png = await p.page.screenshot({ animations: "disabled" });
      fs.writeFileSync(path.join(artifactsDir(), `${shot.name}-${scheme}.png`), png);
      const content = await screenshotContent(browser, png);
      assert.equal(content.width, shot.size.width);
      assert.equal(content.height, shot.size.height);
      assert.ok(content.colours > 40, `only ${content.colours} colours`);
      assert.ok(content.other > 0.02, `only ${(content.other * 100).toFixed(2)}% of the pixels differ from the background`);
      backgrounds[`${shot.name}-${scheme}`] = await p.page.$eval("main, body", (e) => getComputedStyle(e).backgroundColor);
      assert.deepEqual(p.errors, []);
      await p.page.close();
    });
  }
}

test("the settings page follows the colour scheme, the captions stay dark", () => {
  assert.notEqual(backgrounds["settings-inicio-light"], backgrounds["settings-inicio-dark"]);
  assert.equal(backgrounds["captions-light"], backgrounds["captions-dark"]);
});
