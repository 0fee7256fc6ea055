"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { launch, openPage, vesk, defaults } = require("./harness");

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

async function open(options = {}) {
  const config = Object.assign(defaults(), options.config || {});
  const p = await openPage(browser, "settings.html", vesk(Object.assign({}, options, { config })));
  p.config = config;
  return p;
}

async function selected(page, id) {
  return page.$eval("#" + id, (s) => ({ value: s.value, label: s.options[s.selectedIndex].textContent }));
}

async function saveRecord(p, button = "#save") {
  await p.clearSent();
  await p.page.click('[data-page="inicio"]');
  await p.page.$eval(button, (b) => b.click());
  const sent = await p.sent();
  assert.equal(sent.length, 1);
  assert.equal(sent[0].cmd, "save");
  return sent[0];
}

async function setValue(page, id, value) {
  await page.$eval("#" + id, (el, v) => { el.value = v; el.dispatchEvent(new Event("change")); }, value);
}

test("device lists start with the system default and select the stored value", async (t) => {
  const capture = ["Microfone interno", "Microfone USB Pro", "USB", "CABLE-B Output (Falandro)"];
  const playback = ["Fone de ouvido", "CABLE-A Input (Falandro)"];
  const cases = [
    { name: "short fragment in any case", key: "mic", value: "usb pro", want: { value: "Microfone USB Pro", label: "Microfone USB Pro" } },
    { name: "exact value wins over an earlier fragment match", key: "mic", value: "USB", want: { value: "USB", label: "USB" } },
    { name: "no match", key: "mic", value: "headset", want: { value: "headset", label: "headset (não encontrado)" } },
    { name: "empty is the system default", key: "mic", value: "", want: { value: "", label: "Padrão do sistema" } },
    { name: "headphones fragment", key: "headphones", value: "FONE", want: { value: "Fone de ouvido", label: "Fone de ouvido" } },
    { name: "virtual microphone fragment", key: "output", value: "CABLE-A Input", want: { value: "CABLE-A Input (Falandro)", label: "CABLE-A Input (Falandro)" } },
    { name: "virtual speaker fragment", key: "remote", value: "cable-b", want: { value: "CABLE-B Output (Falandro)", label: "CABLE-B Output (Falandro)" } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await open({ config: { [c.key]: c.value }, capture, playback });
      assert.deepEqual(await selected(p.page, c.key), c.want);
      const record = await saveRecord(p);
      assert.equal(record.config[c.key], c.want.value);
      assert.deepEqual(p.errors, []);
      await p.page.close();
    });
  }
  await t.test("which lists have the empty option", async () => {
    const p = await open({ capture, playback });
    const options = async (id) => p.page.$$eval("#" + id + " option", (os) => os.map((o) => [o.value, o.textContent]));
    assert.deepEqual(await options("mic"), [["", "Padrão do sistema"], ...capture.map((n) => [n, n])]);
    assert.deepEqual(await options("headphones"), [["", "Padrão do sistema"], ...playback.map((n) => [n, n])]);
    assert.deepEqual((await options("output")).map((o) => o[0]), playback);
    assert.deepEqual((await options("remote")).map((o) => o[0]), capture);
    await p.page.close();
  });
  await t.test("an unmatched virtual microphone is saved unchanged, and empty lists still work", async () => {
    const p = await open({ config: { output: "Cabo que sumiu" }, capture: [], playback: [] });
    assert.deepEqual(await selected(p.page, "output"), { value: "Cabo que sumiu", label: "Cabo que sumiu (não encontrado)" });
    assert.deepEqual(await selected(p.page, "mic"), { value: "", label: "Padrão do sistema" });
    const record = await saveRecord(p);
    assert.equal(record.config.output, "Cabo que sumiu");
    await p.page.close();
  });
});

test("engines: the queue's first entry is the engine, the next different one the reserve", async (t) => {
  const cases = [
    { name: "openai then gemini with engine gemini", config: { engines: ["openai", "gemini"], engine: "gemini" },
      shown: { engine: "openai", fallback: "gemini" }, saved: { engine: "openai", engines: ["openai", "gemini"] } },
    { name: "no queue", config: { engines: [], engine: "openai" },
      shown: { engine: "openai", fallback: "" }, saved: { engine: "openai", engines: [] } },
    { name: "queue repeating the engine", config: { engines: ["gemini", "gemini", "openai"] },
      shown: { engine: "gemini", fallback: "openai" }, saved: { engine: "gemini", engines: ["gemini", "openai"] } },
    { name: "queue of one", config: { engines: ["openai"], engine: "gemini" },
      shown: { engine: "openai", fallback: "" }, saved: { engine: "openai", engines: [] } },
    { name: "an engine the page does not list is kept", config: { engine: "echo" },
      shown: { engine: "echo", fallback: "" }, saved: { engine: "echo", engines: [] } },
    { name: "engine written in capitals", config: { engine: "OpenAI" },
      shown: { engine: "openai", fallback: "" }, saved: { engine: "openai", engines: [] } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await open({ config: c.config });
      assert.equal((await selected(p.page, "engine")).value, c.shown.engine);
      assert.equal((await selected(p.page, "fallback")).value, c.shown.fallback);
      const record = await saveRecord(p);
      assert.equal(record.config.engine, c.saved.engine);
      assert.deepEqual(record.config.engines, c.saved.engines);
      await p.page.close();
    });
  }
  await t.test("a reserve equal to the engine saves an empty queue", async () => {
    const p = await open({ config: { engines: ["gemini", "openai"] } });
    await setValue(p.page, "fallback", "gemini");
    const record = await saveRecord(p);
    assert.deepEqual(record.config.engines, []);
    assert.equal(record.config.engine, "gemini");
    await p.page.close();
  });
  await t.test("engine for listening", async () => {
    const p = await open({ config: { engines_inbound: ["openai", "gemini"] } });
    assert.deepEqual(await selected(p.page, "inbound_engine"), { value: "openai", label: "OpenAI" });
    assert.deepEqual((await saveRecord(p)).config.engines_inbound, ["openai"]);
    await setValue(p.page, "inbound_engine", "");
    assert.deepEqual((await saveRecord(p)).config.engines_inbound, []);
    assert.equal((await selected(p.page, "inbound_engine")).label, "Igual ao de falar");
    await p.page.close();
  });
});

test("the saved record: clamping, defaults, trimming and the keys the page does not show", async (t) => {
  const cases = [
    { name: "blank hotkeys", fields: { hotkey: "   ", mute_hotkey: "" }, want: { hotkey: "Ctrl+Alt+T", mute_hotkey: "Ctrl+Alt+M" } },
    { name: "hotkeys trimmed", fields: { hotkey: "  Ctrl+Shift+F9 ", mute_hotkey: "\tAlt+M" }, want: { hotkey: "Ctrl+Shift+F9", mute_hotkey: "Alt+M" } },
    { name: "apps split at commas", fields: { route_apps: " ms-teams.exe, ,Discord.exe ,, zoom " }, want: { route_apps: ["ms-teams.exe", "Discord.exe", "zoom"] } },
    { name: "no apps", fields: { route_apps: " , " }, want: { route_apps: [] } },
    { name: "tail not a number", fields: { economy_tail_ms: "" }, want: { economy_tail_ms: 500 } },
    { name: "tail too short", fields: { economy_tail_ms: "50" }, want: { economy_tail_ms: 200 } },
    { name: "tail too long", fields: { economy_tail_ms: "99999" }, want: { economy_tail_ms: 3000 } },
    { name: "tail as an integer", fields: { economy_tail_ms: "750.7" }, want: { economy_tail_ms: 750 } },
    { name: "gain not a number", fields: { mic_max_gain_db: "" }, want: { mic_max_gain_db: 0 } },
    { name: "gain below zero", fields: { mic_max_gain_db: "-3" }, want: { mic_max_gain_db: 0 } },
    { name: "gain above 30", fields: { mic_max_gain_db: "45" }, want: { mic_max_gain_db: 30 } },
    { name: "gain with a fraction", fields: { mic_max_gain_db: "12.5" }, want: { mic_max_gain_db: 12.5 } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await open();
      for (const [id, value] of Object.entries(c.fields)) await setValue(p.page, id, value);
      const record = await saveRecord(p);
      for (const [key, value] of Object.entries(c.want)) assert.deepEqual(record.config[key], value, key);
      await p.page.close();
    });
  }
  await t.test("everything loaded comes back, in the file's order, with hidden keys kept", async () => {
    const config = Object.assign(defaults(), {
      target_language: "es-MX", my_language: "pt-PT", mic: "USB", headphones: "Fone", echo_guard: "off",
      engine: "openai", while_switching: "original", economy: false, start_translating: true, cues: false,
      hotkey: "Ctrl+Alt+F", mute_hotkey: "Ctrl+Alt+G", transcript: "both", route_apps: ["a.exe", "b.exe"],
      economy_tail_ms: 800, mic_max_gain_db: 12.5, captions: true, interrupt: "cut", quick_phrases: true,
      neural_vad: false, engine_strategy: "cheapest",
    });
    const p = await open({ config, capture: ["USB"], playback: ["Fone", "CABLE-A Input"] });
    assert.equal(await p.page.$eval("#route_apps", (e) => e.value), "a.exe, b.exe");
    const record = await saveRecord(p);
    assert.deepEqual(record.config, Object.assign({}, config, { output: "CABLE-A Input", remote: "CABLE-B Output" }));
    assert.deepEqual(Object.keys(record.config), Object.keys(defaults()));
    await p.page.close();
  });
  await t.test("the two save buttons", async () => {
    const p = await open();
    assert.equal((await saveRecord(p, "#save")).restart, false);
    assert.equal((await saveRecord(p, "#save-restart")).restart, true);
    await p.page.close();
  });
});

test("direction cards", async (t) => {
  const cases = [
    { name: "conversation", config: {}, shown: "both" },
    { name: "speak", config: { directions: "speak" }, shown: "speak" },
    { name: "listen written another way", config: { directions: " Ouvir " }, shown: "listen" },
    { name: "both without the other side", config: { directions: "both", translate_incoming: false }, shown: "speak" },
    { name: "unknown word", config: { directions: "talvez" }, shown: "both" },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await open({ config: c.config });
      assert.deepEqual(await p.page.$$eval("#directions .selected", (cs) => cs.map((x) => x.dataset.dir)), [c.shown]);
      await p.page.close();
    });
  }
  await t.test("clicking a card sets the mode and whether the other side is translated", async () => {
    const p = await open({ config: { translate_incoming: false } });
    for (const [dir, incoming] of [["listen", true], ["speak", false], ["both", true]]) {
      await p.page.click(`#directions [data-dir="${dir}"]`);
      const record = await saveRecord(p);
      assert.equal(record.config.directions, dir);
      assert.equal(record.config.translate_incoming, incoming);
    }
    await p.page.close();
  });
});

test("profile cards follow the engine and the economy switch", async () => {
  const marks = (page) => page.$$eval("#p-interview, #p-daily", (cs) => cs.filter((c) => c.classList.contains("selected")).map((c) => c.id));
  const p = await open({ config: { economy: false, engine: "gemini" } });
  assert.deepEqual(await marks(p.page), ["p-interview"]);
  await p.page.click("#p-daily");
  assert.deepEqual(await marks(p.page), ["p-daily"]);
  assert.equal((await saveRecord(p)).config.economy, true);

  await p.page.click('[data-page="traducao"]');
  await setValue(p.page, "engine", "openai");
  await p.page.click("label.switch:has(#economy)");
  assert.deepEqual(await marks(p.page), []);
  await p.page.click('[data-page="inicio"]');
  await p.page.click("#p-interview");
  assert.deepEqual(await marks(p.page), ["p-interview"]);
  const record = await saveRecord(p);
  assert.equal(record.config.engine, "gemini");
  assert.equal(record.config.economy, false);
  await p.page.close();
});

test("keys: only the fields typed in are sent, then both are emptied", async (t) => {
  const cases = [
    { name: "both blank", typed: { gemini: "", openai: "  " }, sent: { cmd: "keys", clear: false } },
    { name: "one key", typed: { gemini: "", openai: "sk-abc" }, sent: { cmd: "keys", clear: false, openai: "sk-abc" } },
    { name: "kept as typed", typed: { gemini: " g-1 ", openai: "o" }, sent: { cmd: "keys", clear: false, gemini: " g-1 ", openai: "o" } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await open();
      await p.page.click('[data-page="chaves"]');
      await p.page.fill("#key-gemini", c.typed.gemini);
      await p.page.fill("#key-openai", c.typed.openai);
      await p.page.click("#save-keys");
      assert.deepEqual(await p.sent(), [c.sent]);
      assert.equal(await p.page.inputValue("#key-gemini"), "");
      assert.equal(await p.page.inputValue("#key-openai"), "");
      await p.page.close();
    });
  }
  await t.test("remove and the stored-key texts", async () => {
    const p = await open({ keys: { gemini: true, openai: false } });
    await p.page.click('[data-page="chaves"]');
    assert.equal(await p.page.textContent("#k-gemini"), "Configurada neste computador.");
    assert.equal(await p.page.textContent("#k-openai"), "Ausente. Usada na tradução, nas vozes e no motor reserva.");
    await p.page.click("#clear-keys");
    assert.deepEqual(await p.sent(), [{ cmd: "keys", clear: true }]);
    await p.run("window.veskKeys({\"gemini\":false,\"openai\":true});");
    assert.equal(await p.page.textContent("#k-gemini"), "Ausente. Usada na tradução e na ata.");
    assert.equal(await p.page.textContent("#k-openai"), "Configurada neste computador.");
    await p.page.close();
  });
});

test("update states", async (t) => {
  const visible = (page) => page.$$eval("#upd-progress-wrap, #upd-download-wrap, #upd-notes-wrap",
    (rows) => rows.filter((r) => !r.classList.contains("hidden")).map((r) => r.id));
  const available = { state: "available", version: "0.2.0", notes_url: "https://falandro.example/novidades",
                      download_url: "https://falandro.example/falandro_0.2.0_amd64.deb", sha256: "ab12" };
  const cases = [
    { name: "checking", update: { state: "checking" }, status: "Consultando o servidor...", rows: [] },
    { name: "current", update: { state: "current" }, status: "Você está na versão mais recente.", rows: [] },
    { name: "error with a message", update: { state: "error", message: "tempo esgotado" }, status: "tempo esgotado", rows: [] },
    { name: "error without one", update: { state: "error" }, status: "Não consegui verificar.", rows: [] },
    { name: "available", update: available, status: "Atualização disponível.", rows: ["upd-download-wrap", "upd-notes-wrap"] },
    { name: "available without notes", update: Object.assign({}, available, { notes_url: "" }), status: "Atualização disponível.", rows: ["upd-download-wrap"] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await open();
      await p.run("window.veskUpdate(" + JSON.stringify(c.update) + ");");
      assert.equal(await p.page.textContent("#upd-status"), c.status);
      assert.deepEqual(await visible(p.page), c.rows);
      await p.page.close();
    });
  }
  await t.test("download and notes buttons use the update offered; current forgets it", async () => {
    const p = await open();
    await p.page.click('[data-page="sobre"]');
    assert.equal(await p.page.textContent("#app-version"), "0.1.0");
    await p.page.click("#check-update");
    assert.deepEqual(await p.sent(), [{ cmd: "updatecheck" }]);
    await p.clearSent();
    await p.run("window.veskUpdate(" + JSON.stringify(available) + ");");
    assert.equal(await p.page.textContent("#upd-version"), "Versão 0.2.0 pronta para baixar.");
    assert.equal(await p.page.textContent("#upd-notes"), "A página de novidades abre no navegador.");
    await p.page.click("#download-update");
    await p.page.click("#open-notes");
    assert.deepEqual(await p.sent(), [
      { cmd: "updatedownload", url: available.download_url, sha256: "ab12", version: "0.2.0" },
      { cmd: "openlink", url: available.notes_url },
    ]);
    assert.deepEqual(await visible(p.page), ["upd-progress-wrap", "upd-download-wrap", "upd-notes-wrap"]);
    assert.equal(await p.page.textContent("#upd-percent"), "0%");
    await p.run("window.veskUpdate({state:'current'});");
    assert.deepEqual(await visible(p.page), []);
    await p.clearSent();
    await p.page.$eval("#download-update", (b) => b.click());
    assert.deepEqual(await p.sent(), []);
    await p.page.close();
  });
});

test("download progress is rounded and kept within 0..100", async (t) => {
  const p = await open();
  for (const [value, shown] of [[42.4, "42%"], [42.5, "43%"], [-5, "0%"], [150, "100%"], ["abc", "0%"], [Infinity, "100%"], [99.99, "100%"]]) {
    await t.test(String(value), async () => {
      await p.run("window.veskProgress(" + (value === Infinity ? "Infinity" : JSON.stringify(value)) + ");");
      assert.equal(await p.page.textContent("#upd-percent"), shown);
      assert.equal(await p.page.$eval("#upd-bar", (b) => b.style.width), shown);
      assert.equal(await p.page.$eval("#upd-progress-wrap", (r) => r.classList.contains("hidden")), false);
    });
  }
  await p.page.close();
});

test("status line, account, login, logout and close", async () => {
  const p = await open();
  assert.equal(await p.page.textContent("#status"), "As chaves de API ficam no .env. As mudanças valem depois de reiniciar.");
  assert.equal(await p.page.textContent("#account-state"), "Não conectado");
  await p.run("window.veskStatus(false, \"Não salvei: o atalho não pode ficar vazio\");");
  assert.equal(await p.page.textContent("#status"), "Não salvei: o atalho não pode ficar vazio");
  const errorColour = await p.page.$eval("#status", (s) => getComputedStyle(s).color);
  await p.run("window.veskStatus(true, \"Salvo. Vale depois de reiniciar o Falandro.\");");
  assert.notEqual(await p.page.$eval("#status", (s) => getComputedStyle(s).color), errorColour);
  assert.equal(await p.page.$eval("#status", (s) => s.classList.contains("error")), false);

  await p.page.click('[data-page="conta"]');
  await p.page.click("#login");
  assert.equal(await p.page.textContent("#status"), "Abrindo o navegador para o login...");
  await p.page.click("#logout");
  await p.page.click("#close");
  assert.deepEqual(await p.sent(), [{ cmd: "login" }, { cmd: "logout" }, { cmd: "close" }]);
  await p.run("window.veskAccount(\"Conectado\");");
  assert.equal(await p.page.textContent("#account-state"), "Conectado");
  await p.page.close();
});

test("navigation, consent note, no context menu, no selection outside inputs", async () => {
  const p = await open({ config: { transcript: "mine" } });
  assert.equal(await p.page.title(), "Falandro — Configurações");
  assert.equal(await p.page.getAttribute("html", "lang"), "pt-BR");
  assert.equal(await p.page.$eval("#inicio", (s) => getComputedStyle(s).display !== "none"), true);
  const pages = await p.page.$$eval("nav button[data-page]", (bs) => bs.map((b) => [b.dataset.page, b.textContent.trim()]));
  assert.deepEqual(pages, [["inicio", "Início"], ["audio", "Idiomas e áudio"], ["traducao", "Tradução"],
    ["transcricao", "Transcrição"], ["avancado", "Avançado"], ["conta", "Conta"], ["chaves", "Chaves"],
    ["sobre", "Sobre"], ["privacy", "Privacidade"]]);
  for (const [id] of pages) {
    await p.page.click(`nav button[data-page="${id}"]`);
    const shown = await p.page.$$eval("section.page", (ss) => ss.filter((s) => getComputedStyle(s).display !== "none").map((s) => s.id));
    assert.deepEqual(shown, [id]);
    assert.deepEqual(await p.page.$$eval("nav button.active", (bs) => bs.map((b) => b.dataset.page)), [id]);
  }
  await p.page.click('[data-page="transcricao"]');
  assert.equal(await p.page.isVisible("#consent"), false);
  await p.page.selectOption("#transcript", "both");
  assert.equal(await p.page.isVisible("#consent"), true);
  await p.page.selectOption("#transcript", "off");
  assert.equal(await p.page.isVisible("#consent"), false);

  const prevented = await p.page.evaluate(() => {
    const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    document.querySelector("#status").dispatchEvent(e);
    return e.defaultPrevented;
  });
  assert.equal(prevented, true);
  const select = (sel) => p.page.$eval(sel, (e) => getComputedStyle(e).userSelect || getComputedStyle(e).webkitUserSelect);
  assert.equal(await select("#status"), "none");
  assert.equal(await select("#hotkey"), "text");
  assert.deepEqual(p.errors, []);
  await p.page.close();
});

test("a page opened without its initial object still works", async () => {
  const p = await openPage(browser, "settings.html", null);
  await p.page.click("#save");
  const sent = await p.sent();
  assert.equal(sent[0].cmd, "save");
  assert.equal(sent[0].config.hotkey, "Ctrl+Alt+T");
  assert.deepEqual(p.errors, []);
  await p.page.close();
});
