"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { launch, openPage } = require("./harness");

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const labels = 'window.CAPTIONS_LABELS = {"mine":"pt-BR → en-US","theirs":"en-US → pt-BR"};';

function state(mine = {}, theirs = {}, playing = {}) {
  return {
    mine: Object.assign({ source: "", translated: "" }, mine),
    theirs: Object.assign({ source: "", translated: "" }, theirs),
    playing: Object.assign({ mine: false, theirs: false }, playing),
  };
}

async function side(page, name) {
  return page.evaluate((s) => {
    const badge = document.getElementById(s + "-badge");
    const t = document.getElementById(s + "-translated");
    return {
      translated: t.textContent,
      placeholder: t.classList.contains("empty"),
      source: document.getElementById(s + "-source").textContent,
      badge: getComputedStyle(badge).visibility === "hidden" ? null : badge.textContent,
      pulsing: getComputedStyle(badge).animationName !== "none",
      badgeColour: getComputedStyle(badge).color,
    };
  }, name);
}

test("layout texts, labels and the empty state at load", async () => {
  const p = await openPage(browser, "captions.html", labels, { viewport: { width: 660, height: 200 } });
  const page = p.page;
  assert.equal(await page.title(), "Falandro — Legendas");
  assert.equal(await page.textContent(".title"), "Falandro · legendas");
  assert.equal(await page.textContent("#close"), "×");
  assert.equal(await page.getAttribute("#close", "title"), "Fechar as legendas");
  assert.deepEqual(await page.$$eval(".name", (ns) => ns.map((n) => n.textContent)), ["Você", "Outro lado"]);
  assert.equal(await page.textContent("#mine-label"), "pt-BR → en-US");
  assert.equal(await page.textContent("#theirs-label"), "en-US → pt-BR");
  for (const s of ["mine", "theirs"]) {
    const shown = await side(page, s);
    assert.equal(shown.translated, "…");
    assert.equal(shown.placeholder, true);
    assert.equal(shown.source, "");
    assert.equal(shown.badge, null);
  }
  assert.equal(await page.$eval("body", (b) => getComputedStyle(b).backgroundColor), "rgb(11, 15, 23)");
  assert.equal(await page.$eval("body", (b) => getComputedStyle(b).cursor), "grab");
  assert.equal(await page.$eval("#mine .name", (b) => getComputedStyle(b).color), "rgb(16, 185, 129)");
  assert.equal(await page.$eval("#theirs .name", (b) => getComputedStyle(b).color), "rgb(56, 189, 248)");
  assert.deepEqual(p.errors, []);
  await page.close();
});

test("missing labels show nothing", async () => {
  const p = await openPage(browser, "captions.html", null);
  assert.equal(await p.page.textContent("#mine-label"), "");
  assert.equal(await p.page.textContent("#theirs-label"), "");
  assert.deepEqual(p.errors, []);
  await p.page.close();
});

test("badges: hidden until a side has played, then live or delivered", async (t) => {
  const p = await openPage(browser, "captions.html", labels);
  const steps = [
    { name: "texts without playing", update: state({ translated: "Good morning", source: "Bom dia" }),
      mine: { translated: "Good morning", source: "Bom dia", badge: null }, theirs: { badge: null } },
    { name: "mine plays", update: state({ translated: "Good morning" }, {}, { mine: true }),
      mine: { badge: "▶ saindo para o outro lado", pulsing: true }, theirs: { badge: null } },
    { name: "mine stops, theirs plays", update: state({}, { translated: "Olá" }, { theirs: true }),
      mine: { badge: "✓ entregue", pulsing: false, translated: "…" }, theirs: { badge: "▶ tocando no seu fone", pulsing: true } },
    { name: "both stopped", update: state(),
      mine: { badge: "✓ entregue", pulsing: false }, theirs: { badge: "✓ ouvido", pulsing: false } },
    { name: "mine plays again", update: state({}, {}, { mine: true }),
      mine: { badge: "▶ saindo para o outro lado", pulsing: true }, theirs: { badge: "✓ ouvido" } },
  ];
  for (const s of steps) {
    await t.test(s.name, async () => {
      await p.page.evaluate((u) => window.captionsUpdate(u), s.update);
      for (const name of ["mine", "theirs"]) {
        const shown = await side(p.page, name);
        for (const [k, v] of Object.entries(s[name])) assert.deepEqual(shown[k], v, `${name}.${k}`);
      }
    });
  }
  await t.test("live badges take the side's colour, delivered ones grey", async () => {
    await p.page.evaluate((u) => window.captionsUpdate(u), state({}, {}, { mine: true }));
    assert.equal((await side(p.page, "mine")).badgeColour, "rgb(16, 185, 129)");
    assert.equal((await side(p.page, "theirs")).badgeColour, "rgb(107, 114, 128)");
  });
  await p.page.close();
});

test("a long translation keeps its end in view", async () => {
  const p = await openPage(browser, "captions.html", labels, { viewport: { width: 660, height: 200 } });
  const words = Array.from({ length: 60 }, (_, i) => "palavra" + i).join(" ");
  await p.page.evaluate((u) => window.captionsUpdate(u), state({ translated: words, source: words }));
  const fits = await p.page.evaluate(() => {
    const check = (id) => {
      const el = document.getElementById(id);
      const box = el.getBoundingClientRect();
      const range = document.createRange();
      const text = el.firstChild;
      range.setStart(text, text.length - 1);
      range.setEnd(text, text.length);
      const last = range.getBoundingClientRect();
      range.setStart(text, 0);
      range.setEnd(text, 1);
      const first = range.getBoundingClientRect();
      return { lastInside: last.bottom <= box.bottom + 1 && last.top >= box.top - 1, firstAbove: first.top < box.top,
               height: box.height };
    };
    return { translated: check("mine-translated"), source: check("mine-source") };
  });
  assert.deepEqual(fits.translated, { lastInside: true, firstAbove: true, height: 44 });
  assert.deepEqual(fits.source, { lastInside: true, firstAbove: true, height: 17 });
  await p.page.close();
});

test("mouse: a left press drags, the button closes, nothing else posts", async () => {
  const p = await openPage(browser, "captions.html", labels, { viewport: { width: 660, height: 200 } });
  const page = p.page;
  await page.mouse.move(300, 120);
  await page.mouse.down();
  await page.mouse.up();
  assert.deepEqual(await p.rawSent(), ['{"cmd":"drag"}']);
  await p.clearSent();
  await page.mouse.down({ button: "right" });
  await page.mouse.up({ button: "right" });
  await page.mouse.down({ button: "middle" });
  await page.mouse.up({ button: "middle" });
  assert.deepEqual(await p.rawSent(), []);
  await page.click("#close");
  assert.deepEqual(await p.rawSent(), ['{"cmd":"close"}']);
  const prevented = await page.evaluate(() => {
    const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    document.body.dispatchEvent(e);
    return e.defaultPrevented;
  });
  assert.equal(prevented, true);
  assert.equal(await page.$eval("body", (b) => getComputedStyle(b).userSelect || getComputedStyle(b).webkitUserSelect), "none");
  await page.close();
});
