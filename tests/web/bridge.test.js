"use strict";

// What the browser bridge of a page served by the program (the Windows settings page) must do that a web
// view does by itself: a second opening, a closed or reloaded tab, the program closing the page, and a
// policy that lets only the page's own scripts run. Only with FALANDRO_PAGE_HOST (harness.js).
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { launch, openPage, vesk, defaults } = require("./harness");

const hosted = process.env.FALANDRO_PAGE_HOST ? false : "sem FALANDRO_PAGE_HOST";
let browser;
before(async () => { if (!hosted) browser = await launch(); });
after(async () => { if (browser) await browser.close(); });

const init = () => vesk({ config: defaults() });
const notice = "#falandro-bridge-notice";

// Posts `mark` from `page` and waits until the host has it: everything the page posted before has arrived.
async function markFrom(page, id, mark) {
  await page.evaluate((m) => window.ipc.postMessage(m), mark);
  await browser.host.until(id, (r) => r.messages.includes(mark), mark);
}

test("a second opening takes the page over, with what was saved and what the first page was told", { skip: hosted }, async () => {
  const first = await openPage(browser, "settings.html", init());
  await first.run('window.veskAccount("Conectado");');
  await first.run('window.veskStatus(true, "Salvo. Vale depois de reiniciar o Falandro.");');
  // Opened again after a save: the program builds the page's initial object anew.
  const saved = Object.assign(defaults(), { target_language: "es-MX" });
  browser.host.send({ op: "present", id: first.id, init: vesk({ config: saved }) });
  await browser.host.until(first.id, (r) => r.opens.length === 2, "second address");
  assert.notEqual(first.record.opens[1], first.record.opens[0]);

  const second = await browser.context.newPage();
  await second.goto(first.record.opens[1]);
  await second.waitForFunction(() => document.querySelector("#account-state").textContent === "Conectado");
  assert.equal(await second.textContent("#status"), "Salvo. Vale depois de reiniciar o Falandro.");
  assert.equal(await second.$eval("#target_language", (s) => s.value), "es-MX");
  assert.equal(await first.page.$eval("#target_language", (s) => s.value), "en-US");

  await first.page.waitForSelector(notice);
  assert.equal(await first.page.textContent(notice), "Esta configuração foi aberta de novo em outra aba. Pode fechar esta.");
  await first.page.evaluate(() => window.ipc.postMessage("da aba antiga"));
  await second.click("#save");
  await markFrom(second, first.id, "fim");
  // The marks the harness ran in the first tab ran again in the second, with everything the program sent.
  const posted = first.record.messages.filter((m) => m !== "fim" && !m.startsWith("falandro-test-mark-"));
  assert.deepEqual(posted.map((m) => JSON.parse(m).cmd), ["save"]);

  // Both addresses are spent.
  for (const used of first.record.opens) {
    const other = await browser.context.newPage();
    const reply = await other.goto(used);
    assert.equal(reply.status(), 403);
    assert.match(await other.textContent("body"), /já foi usado ou expirou/);
    await other.close();
  }
  await second.close();
  await first.page.close();
});

test("a closed tab, or one reloaded at its spent address, is the page gone", { skip: hosted }, async (t) => {
  await t.test("closed", async () => {
    const p = await openPage(browser, "settings.html", init(), { graceMs: 300 });
    await p.run('window.veskAccount("x");');
    await p.page.close();
    await browser.host.until(p.id, (r) => r.gone === 1, "report of the page gone");
  });
  await t.test("reloaded", async () => {
    const p = await openPage(browser, "settings.html", init(), { graceMs: 300 });
    await p.run('window.veskAccount("x");');
    const reply = await p.page.reload();
    assert.equal(reply.status(), 403);
    await browser.host.until(p.id, (r) => r.gone === 1, "report of the page gone");
    await p.page.close();
  });
});

test("the program closing the page tells it so", { skip: hosted }, async () => {
  const p = await openPage(browser, "settings.html", init());
  await p.run('window.veskAccount("x");');
  const closed = p.page.waitForEvent("close").then(() => "closed");
  browser.host.send({ op: "close", id: p.id });
  const how = await Promise.race([closed, p.page.waitForSelector(notice).then(() => "notice")]);
  if (how === "notice") {
    assert.equal(await p.page.textContent(notice), "A configuração foi fechada. Pode fechar esta aba.");
    await p.page.close();
  }
});

test("only the page's own scripts and the program's run", { skip: hosted }, async () => {
  const p = await openPage(browser, "settings.html", init());
  await p.run(`
    const s = document.createElement("script");
    s.textContent = "window.ipc.postMessage('sem nonce')";
    document.head.appendChild(s);
    document.body.insertAdjacentHTML("beforeend", "<img src=x onerror=\\"window.ipc.postMessage('handler')\\">");
    document.body.insertAdjacentHTML("beforeend", "<a id=js href=\\"javascript:window.ipc.postMessage('link')\\">x</a>");
    document.getElementById("js").click();`);
  // A script of the program's that fails leaves the next ones running.
  await p.run("isto não é JavaScript");
  await p.run('window.veskAccount("ainda aqui");');
  assert.equal(await p.page.textContent("#account-state"), "ainda aqui");
  assert.deepEqual(await p.rawSent(), []);
  await p.page.close();
});
