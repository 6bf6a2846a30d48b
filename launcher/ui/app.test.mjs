// The launcher page's behaviour: the real index.html and app.js in a jsdom window, with a
// page API shaped like the shell's that records every command and answers from a script,
// and a clock of our own behind Date.now and setInterval.
// Run: node --test launcher/ui/app.test.mjs (jsdom comes from tests/node, `npm ci` there).
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.resolve(HERE, "../../tests/node/package.json"));
const { JSDOM, ResourceLoader, VirtualConsole } = require("jsdom");

const env = process.env;
const read = (dir, name) => fs.readFileSync(path.join(dir, name), "utf8");

// The build writes the configured addresses into app.js (its copy in QHV_UI_DIR); a run of
// the source alone puts in addresses of its own.
const ADDRESSES = {
  QHV_GOG_URL: env.QHV_GOG_URL ?? "https://gog.test/game/thalcorran_quorvalen",
  QHV_STEAM_URL: env.QHV_STEAM_URL ?? "https://steam.test/app/1234567/",
  QHV_PRIVACY_URL: env.QHV_PRIVACY_URL ?? "https://site.test/privacy/",
  QHV_DISCORD_URL: env.QHV_DISCORD_URL ?? "https://chat.test/halvordine",
};
const INDEX_HTML = read(HERE, "index.html");
const STYLE_CSS = read(HERE, "style.css");
const APP_JS = read(HERE, "app.js").replace(/@(QHV_[A-Z]+_URL)@/g, (_, name) => ADDRESSES[name]);

const START = Date.UTC(2031, 4, 17, 9, 0, 0);
const MINUTE = 60000;

// Answers of the fake back end. A plain value answers at once; fail() rejects at once;
// held() waits until the test settles it.
const FAILURE = Symbol("failure");
const fail = (text) => ({ [FAILURE]: text });
class Held {
  constructor() {
    this.promise = new Promise((resolve, reject) => {
      this.resolve = resolve;
      this.reject = reject;
    });
  }
}
const held = () => new Held();

const settle = () => new Promise((resolve) => setImmediate(resolve));

// One page load: the real files, a fresh window, the scripted back end.
async function openPage(script = {}) {
  const answers = new Map(Object.entries(script).map(([cmd, list]) => [cmd, [...list]]));
  const calls = [];
  const frameLoads = [];
  const problems = [];
  const listeners = new Map();
  const timers = [];
  let now = START;
  let win;

  const answer = (cmd) => {
    const queue = answers.get(cmd) ?? [];
    if (queue.length === 0) {
      // Registering a listener and opening a browser always succeed unless scripted.
      if (cmd === "core:event:listen" || cmd === "opener:open_url") return Promise.resolve(null);
      problems.push(`no answer scripted for ${cmd}`);
      return Promise.reject(new win.Error(`no answer scripted for ${cmd}`));
    }
    const next = queue.shift();
    if (next instanceof Held)
      return next.promise.catch((text) => Promise.reject(new win.Error(text)));
    if (next !== null && typeof next === "object" && FAILURE in next)
      return Promise.reject(new win.Error(next[FAILURE]));
    return Promise.resolve(structuredClone(next));
  };
  // The shell's page API: one invoke under every namespace, listen registering first.
  const invoke = (cmd, args = {}) => {
    calls.push([cmd, structuredClone(args)]);
    return answer(cmd);
  };
  const listen = async (event, handler) => {
    await invoke("core:event:listen", { event });
    if (!listeners.has(event)) listeners.set(event, []);
    listeners.get(event).push(handler);
    return () => invoke("core:event:unlisten", { event });
  };
  const api = {
    core: Object.freeze({ invoke, listen }),
    dialog: Object.freeze({ open: (options = {}) => invoke("dialog:open", options) }),
    opener: Object.freeze({ openUrl: (url) => invoke("opener:open_url", { url: String(url) }) }),
    updater: Object.freeze({ check: (options = {}) => invoke("updater:check", options) }),
  };

  class Files extends ResourceLoader {
    fetch(url, options) {
      const name = new URL(url).pathname;
      if (options.element?.localName === "iframe") {
        frameLoads.push(url);
        return null;
      }
      if (url.startsWith("qhv://localhost/") && name === "/app.js")
        return Promise.resolve(Buffer.from(APP_JS));
      if (url.startsWith("qhv://localhost/") && name === "/style.css")
        return Promise.resolve(Buffer.from(STYLE_CSS));
      problems.push(`unexpected load of ${url}`);
      return null;
    }
  }
  const pageConsole = new VirtualConsole();
  pageConsole.on("jsdomError", (e) => problems.push(`page error: ${e.message}`));
  pageConsole.on("error", (...args) => problems.push(`console.error: ${args.join(" ")}`));

  let started;
  const loaded = new Promise((resolve) => (started = resolve));
  const dom = new JSDOM(INDEX_HTML, {
    url: "qhv://localhost/index.html",
    runScripts: "dangerously",
    resources: new Files(),
    virtualConsole: pageConsole,
    beforeParse(w) {
      win = w;
      w.Date.now = () => now;
      w.setInterval = (fn, ms) => timers.push({ fn, ms, due: now + ms });
      Object.defineProperty(w, "__QHV__", { value: Object.freeze(api), enumerable: false });
      w.document.addEventListener("DOMContentLoaded", started);
    },
  });
  await loaded;
  await settle();

  const $ = (id) => win.document.getElementById(id);
  let mark = 0;
  const page = {
    window: win,
    $,
    calls,
    frameLoads,
    timers,
    get now() {
      return now;
    },
    // Commands invoked since the last call of `since`.
    since() {
      const out = calls.slice(mark);
      mark = calls.length;
      return out;
    },
    script(cmd, ...more) {
      if (!answers.has(cmd)) answers.set(cmd, []);
      answers.get(cmd).push(...more);
    },
    async click(id) {
      $(id).click();
      await settle();
    },
    async clickOtherCopy(index) {
      $("owner-others").children[index].click();
      await settle();
    },
    // What check-now asks: news, the launcher check, the probe and the check.
    scriptCheckNow(check, hint = "hint-1") {
      page.script("news_page", null);
      page.script("check_launcher_update", null);
      page.script("release_hint", hint);
      page.script("check_update", check);
    },
    // Quiet timed rounds: no news, the same release hint.
    scriptRounds(count, hint = "hint-1") {
      for (let i = 0; i < count; ++i) {
        page.script("news_page", null);
        page.script("release_hint", hint);
      }
    },
    async emit(event, payload) {
      for (const handler of listeners.get(event) ?? []) handler({ event, id: 1, payload });
      await settle();
    },
    // Moves the clock on, firing the interval timers that fall due on the way.
    async advance(ms) {
      const end = now + ms;
      for (;;) {
        const timer = timers.filter((t) => t.due <= end).sort((a, b) => a.due - b.due)[0];
        if (!timer) break;
        now = timer.due;
        timer.due += timer.ms;
        timer.fn();
        await settle();
      }
      now = end;
      await settle();
    },
    async frameLoaded() {
      $("news-frame").dispatchEvent(new win.Event("load"));
      await settle();
    },
    async resolve(heldAnswer, value) {
      heldAnswer.resolve(value);
      await settle();
    },
    async reject(heldAnswer, text) {
      heldAnswer.reject(text);
      await settle();
    },
    view: () => view(win),
    expect(expected) {
      const seen = view(win);
      assert.deepEqual(Object.fromEntries(Object.keys(expected).map((k) => [k, seen[k]])), expected);
    },
    close() {
      assert.deepEqual(problems, []);
      dom.window.close();
    },
  };
  return page;
}

// What the player sees, element by element; hidden parts read null.
function view(win) {
  const $ = (id) => win.document.getElementById(id);
  const shown = (id, value) => ($(id).hidden ? null : value);
  const button = (id) => [$(id).textContent, !$(id).disabled];
  return {
    owner: $("owner-status").textContent,
    ownerGood: $("owner-status").querySelector("span.good")?.textContent ?? null,
    others: shown(
      "owner-others",
      [...$("owner-others").children].map((b) => [b.localName, b.className, b.textContent, b.title]),
    ),
    actions: !$("owner-actions").hidden,
    installDir: $("install-dir").textContent,
    footer: $("footer").title,
    status: $("update-status").textContent,
    checkNow: shown("check-now", $("check-now").textContent),
    details: shown("check-details", { open: $("check-details").open, text: $("check-detail").textContent }),
    progress: shown("progress", $("progress-bar").style.width),
    progressText: $("progress-text").textContent,
    primary: button("primary"),
    verify: !$("verify").disabled,
    changeDir: !$("change-dir").disabled,
    error: shown("error", $("error").textContent),
    launcher: shown("launcher-update-card", {
      text: $("launcher-update-text").textContent,
      notes: shown("launcher-update-notes", $("launcher-update-notes").textContent),
      progress: shown("launcher-update-progress", $("launcher-update-progress").textContent),
      button: button("launcher-update"),
    }),
    news: $("news-frame").hidden ? "fallback" : $("news-frame").src,
    fallback: !$("news-fallback").hidden,
  };
}

// Back-end records.
const found = (store, where) => ({ store, path: where, marker: `${where}/QUOR.EXE` });
const GOG = found("gog", "/games/gog/Thalcorran");
const STEAM = found("steam", "/home/p/.steam/steamapps/common/Thalcorran");
const FOLDER = found("folder", "/mnt/old/QUORVALEN");
const status = (over = {}) => ({
  owned: STEAM,
  others: [],
  install_dir: "/home/p/.local/share/Quorvalen Halvordine",
  installed_version: null,
  cdn: "https://cdn.example/releases",
  ...over,
});
const result = (over = {}) => ({
  published: true,
  version: "1.4.0",
  installed_version: null,
  up_to_date: false,
  download_bytes: 1250000,
  files_to_write: 12,
  files_to_remove: 0,
  ...over,
});
const UP_TO_DATE = result({ installed_version: "1.4.0", up_to_date: true, download_bytes: 0, files_to_write: 0 });
const NEWS = { url: "https://site.test/launcher/", digest: "a".repeat(64) };
const OFFER = { version: "0.4.0", notes: "Faster downloads." };
// The launcher-update card as the offer above shows it.
const card = (over = {}) => ({
  text: "Launcher 0.4.0 is ready to install.",
  notes: "Faster downloads.",
  progress: null,
  button: ["Update", true],
  ...over,
});
const LISTENS = [
  ["core:event:listen", { event: "window-focus" }],
  ["core:event:listen", { event: "launcher-progress" }],
  ["core:event:listen", { event: "progress" }],
];
const CHECK = ["check_update", { repair: false }];
const REPAIR_CHECK = ["check_update", { repair: true }];

// A page that started with a copy owned and a successful check; start-up commands consumed.
async function startedPage(check = UP_TO_DATE, over = {}, more = {}) {
  const page = await openPage({
    news_page: [null],
    check_launcher_update: [null],
    get_status: [status({ installed_version: check.installed_version ?? null, ...over })],
    release_hint: ["hint-1"],
    check_update: [check],
    ...more,
  });
  page.since();
  return page;
}

describe("bytes", () => {
  const cases = [
    [0, "0 B"],
    [999, "999 B"],
    [1000, "1 KB"],
    [1499, "1 KB"],
    [1500, "2 KB"],
    [999499, "999 KB"],
    [999500, "1000 KB"],
    [999999, "1000 KB"],
    [1000000, "1.0 MB"],
    [1049999, "1.0 MB"],
    [1050000, "1.1 MB"],
    [1150000, "1.2 MB"],
    [1250000, "1.3 MB"],
    [999949999, "999.9 MB"],
    [999950000, "1000.0 MB"],
    [999999999, "1000.0 MB"],
    [1000000000, "1.00 GB"],
    [1004999999, "1.00 GB"],
    [1005000000, "1.01 GB"],
    [1234567890, "1.23 GB"],
    [12345678901234, "12345.68 GB"],
  ];
  test("sizes in decimal units, a half rounding up at each unit's precision", async () => {
    const page = await openPage({ news_page: [null], check_launcher_update: [null], get_status: [status({ owned: null })] });
    for (const [n, expected] of cases) assert.equal(page.window.bytes(n), expected, `bytes(${n})`);
    page.close();
  });
});

describe("render", () => {
  // One row per line of the main button's table, reached through the real start-up.
  const rows = [
    {
      name: "1: no copy owned",
      get: status({ owned: null, installed_version: "1.3.0" }),
      expected: { primary: ["Quorvalen required", false], verify: false, checkNow: null, changeDir: true },
    },
    {
      name: "2: busy keeps the running operation's text",
      check: "held",
      expected: { primary: ["Checking…", false], verify: false, checkNow: null, changeDir: false, launcherUpdate: false },
    },
    {
      name: "3: check failed, a version installed: play offline",
      get: status({ installed_version: "1.3.0" }),
      check: fail("network or storage error: channels/stable-linux.json: timed out"),
      expected: {
        primary: ["Play", true],
        verify: false,
        checkNow: "Try again",
        status: "Couldn't check for updates. You can still play version 1.3.0.",
      },
    },
    {
      name: "4: check failed, nothing installed",
      check: fail("network or storage error: channels/stable-linux.json: timed out"),
      expected: {
        primary: ["Check for updates", true],
        verify: false,
        checkNow: "Try again",
        status: "Couldn't reach the update server. Check your connection and try again.",
      },
    },
    {
      name: "5: nothing published, a version installed",
      check: result({ published: false, version: "", installed_version: "1.3.0", download_bytes: 0, files_to_write: 0 }),
      expected: {
        primary: ["Play", true],
        verify: false,
        checkNow: "Check for updates",
        status: "Version 1.3.0 installed. No newer release for this computer yet.",
      },
    },
    {
      name: "6: nothing published, nothing installed",
      check: result({ published: false, version: "", download_bytes: 0, files_to_write: 0 }),
      expected: {
        primary: ["Not available yet", false],
        verify: false,
        checkNow: "Check for updates",
        status: "There's no release for this computer yet. Check back soon.",
      },
    },
    {
      name: "7: nothing installed: the install offer",
      check: result(),
      expected: {
        primary: ["Install (1.3 MB)", true],
        verify: false,
        checkNow: "Check for updates",
        status: "Version 1.4.0: 1.3 MB to download.",
      },
    },
    {
      name: "8: an older version installed: the update offer",
      check: result({ installed_version: "1.3.0", download_bytes: 999999, files_to_write: 3 }),
      expected: {
        primary: ["Update (1000 KB)", true],
        verify: true,
        checkNow: "Check for updates",
        status: "Version 1.4.0 is available (installed: 1.3.0). 3 file(s) to update, 1000 KB to download.",
      },
    },
    {
      name: "9: up to date",
      check: UP_TO_DATE,
      expected: {
        primary: ["Play", true],
        verify: true,
        checkNow: "Check for updates",
        status: "Version 1.4.0, up to date.",
        changeDir: true,
        launcherUpdate: true,
      },
    },
  ];
  for (const row of rows) {
    test(`main button row ${row.name}`, async () => {
      const check = row.check === "held" ? held() : row.check;
      const page = await openPage({
        news_page: [null],
        check_launcher_update: [null],
        get_status: [row.get ?? status()],
        release_hint: ["hint-1"],
        check_update: check === undefined ? [] : [check],
      });
      const { launcherUpdate, ...expected } = row.expected;
      page.expect(expected);
      if (launcherUpdate !== undefined) assert.equal(!page.$("launcher-update").disabled, launcherUpdate);
      if (check instanceof Held) await page.resolve(check, UP_TO_DATE);
      page.close();
    });
  }

  test("a failed check shows its error text in folded Details until a check succeeds", async () => {
    const text = "signature error: the manifest signature does not verify";
    const page = await startedPage(fail(text), { installed_version: "1.3.0" });
    page.expect({ details: { open: false, text }, error: null, checkNow: "Try again" });
    page.scriptCheckNow(UP_TO_DATE);
    await page.click("check-now");
    page.expect({ details: null, checkNow: "Check for updates", status: "Version 1.4.0, up to date." });
    page.close();
  });

  test("check-now is hidden while a check runs and shown again when it ends", async () => {
    const page = await startedPage();
    const check = held();
    page.scriptCheckNow(check);
    await page.click("check-now");
    page.expect({ checkNow: null, primary: ["Checking…", false], verify: false, changeDir: false });
    await page.resolve(check, UP_TO_DATE);
    page.expect({ checkNow: "Check for updates", primary: ["Play", true], verify: true, changeDir: true });
    page.close();
  });
});

describe("start-up", () => {
  test("news and the launcher check do not hold up the game controls", async () => {
    const news = held();
    const offer = held();
    const page = await openPage({
      news_page: [news],
      check_launcher_update: [offer],
      get_status: [status({ installed_version: "1.3.0" })],
      release_hint: ["hint-1"],
      check_update: [result({ installed_version: "1.3.0" })],
    });
    assert.deepEqual(page.since(), [
      ["news_page", {}],
      ["check_launcher_update", {}],
      ...LISTENS,
      ["get_status", {}],
      ["release_hint", {}],
      CHECK,
    ]);
    page.expect({
      owner: `Found via Steam: ${STEAM.path}`,
      ownerGood: "Found via Steam: ",
      others: null,
      actions: false,
      installDir: "/home/p/.local/share/Quorvalen Halvordine",
      footer: "Update store: https://cdn.example/releases",
      primary: ["Update (1.3 MB)", true],
      news: "fallback",
      launcher: null,
      error: null,
    });
    await page.resolve(news, NEWS);
    await page.resolve(offer, OFFER);
    assert.deepEqual(page.since(), []);
    page.expect({ launcher: card() });
    assert.equal(page.timers.length, 1);
    assert.equal(page.timers[0].ms, MINUTE);
    page.close();
  });

  test("with no copy found the card offers the folder and the stores, and nothing is checked", async () => {
    const page = await openPage({ news_page: [null], check_launcher_update: [null], get_status: [status({ owned: null })] });
    assert.deepEqual(page.since().slice(-1), [["get_status", {}]]);
    page.expect({
      owner:
        "We couldn't find your copy. Quorvalen Halvordine needs Thalcorran: Quorvalen " +
        "from GOG or Steam. If it's installed somewhere unusual, choose its folder.",
      ownerGood: null,
      actions: true,
      others: null,
      status: "\u00a0",
      primary: ["Quorvalen required", false],
    });
    for (const id of ["get-gog", "get-steam", "privacy", "discord"]) await page.click(id);
    assert.deepEqual(page.since(), [
      ["opener:open_url", { url: ADDRESSES.QHV_GOG_URL }],
      ["opener:open_url", { url: ADDRESSES.QHV_STEAM_URL }],
      ["opener:open_url", { url: ADDRESSES.QHV_PRIVACY_URL }],
      ["opener:open_url", { url: ADDRESSES.QHV_DISCORD_URL }],
    ]);
    page.close();
  });

  test("get_status failing keeps Checking… disabled, shows the error, and the timer still probes", async () => {
    const page = await openPage({
      news_page: [null],
      check_launcher_update: [null],
      get_status: [fail("settings error: launcher.json: Permission denied (os error 13)")],
    });
    assert.deepEqual(page.since().slice(-1), [["get_status", {}]]);
    page.expect({
      primary: ["Checking…", false],
      verify: false,
      checkNow: null,
      error: "settings error: launcher.json: Permission denied (os error 13)",
      owner: "Looking for your copy…",
      installDir: "…",
    });
    page.script("news_page", null, null, null, null, null, null);
    page.script("check_launcher_update", null);
    await page.advance(50 * MINUTE);
    assert.deepEqual(page.since(), Array(5).fill(["news_page", {}]));
    await page.advance(10 * MINUTE);
    assert.deepEqual(page.since(), [["check_launcher_update", {}], ["news_page", {}]]);
    page.expect({ primary: ["Checking…", false] });
    page.close();
  });

  test("a failing release probe at start still runs the check", async () => {
    const page = await openPage({
      news_page: [null],
      check_launcher_update: [null],
      get_status: [status()],
      release_hint: [fail("network or storage error: channels/stable-linux.json: refused")],
      check_update: [result()],
    });
    assert.deepEqual(page.since().slice(-2), [["release_hint", {}], CHECK]);
    page.expect({ primary: ["Install (1.3 MB)", true], error: null });
    page.close();
  });
});

describe("install", () => {
  test("an install shows its progress, then the follow-up check turns the button to Play", async () => {
    const page = await startedPage(result());
    const install = held();
    const check = held();
    page.script("install", install);
    page.script("check_update", check);
    await page.click("primary");
    assert.deepEqual(page.since(), [["install", { repair: false }]]);
    page.expect({ primary: ["Installing…", false], progress: "", verify: false, checkNow: null, changeDir: false });
    await page.emit("progress", { phase: "download", done_bytes: 500000, total_bytes: 1250000, files_done: 4, files_total: 12 });
    page.expect({ progress: "40%", progressText: "Downloading 500 KB of 1.3 MB (4/12 files)" });
    await page.resolve(install, "1.4.0");
    assert.deepEqual(page.since(), [CHECK]);
    page.expect({ status: "Version 1.4.0 installed.", primary: ["Checking…", false], progress: "40%" });
    await page.resolve(check, UP_TO_DATE);
    page.expect({ primary: ["Play", true], status: "Version 1.4.0, up to date.", progress: null, verify: true });
    page.close();
  });

  test("a failed install shows its text and offers the same install again", async () => {
    const page = await startedPage(result());
    page.script("install", fail("file error at bin/game: No space left on device (os error 28)"));
    await page.click("primary");
    assert.deepEqual(page.since(), [["install", { repair: false }]]);
    page.expect({
      error: "file error at bin/game: No space left on device (os error 28)",
      primary: ["Install (1.3 MB)", true],
      progress: null,
      status: "Version 1.4.0: 1.3 MB to download.",
    });
    // The next attempt clears the error line as it starts.
    const again = held();
    page.script("install", again);
    await page.click("primary");
    page.expect({ error: null, primary: ["Installing…", false] });
    await page.reject(again, "Another operation is already running.");
    page.expect({ error: "Another operation is already running.", primary: ["Install (1.3 MB)", true] });
    page.close();
  });

  test("the bar and its text keep their last values when the next install starts", async () => {
    const page = await startedPage(result());
    page.script("install", fail("network or storage error: blobs/ab/abcd: HTTP 503 Service Unavailable"));
    await page.emit("progress", { phase: "download", done_bytes: 1, total_bytes: 4, files_done: 0, files_total: 2 });
    await page.click("primary");
    const install = held();
    page.script("install", install);
    await page.click("primary");
    page.expect({ progress: "25%", progressText: "Downloading 1 B of 4 B (0/2 files)" });
    await page.reject(install, "x");
    page.close();
  });
});

describe("play", () => {
  test("Play starts the game; a failure shows its text and changes nothing else", async () => {
    const page = await startedPage();
    page.script("launch_game", null, fail("launch error: bin/game: No such file or directory (os error 2)"));
    await page.click("primary");
    assert.deepEqual(page.since(), [["launch_game", {}]]);
    page.expect({ error: null, primary: ["Play", true] });
    await page.click("primary");
    assert.deepEqual(page.since(), [["launch_game", {}]]);
    page.expect({ error: "launch error: bin/game: No such file or directory (os error 2)", primary: ["Play", true] });
    page.close();
  });

  test("offline with a version installed, Play starts the installed game", async () => {
    const page = await startedPage(fail("network or storage error: offline"), { installed_version: "1.3.0" });
    page.script("launch_game", null);
    await page.click("primary");
    assert.deepEqual(page.since(), [["launch_game", {}]]);
    page.close();
  });

  test("after a failed check with nothing installed, the button checks again", async () => {
    const page = await startedPage(fail("network or storage error: offline"));
    page.script("check_update", result());
    await page.click("primary");
    assert.deepEqual(page.since(), [CHECK]);
    page.expect({ primary: ["Install (1.3 MB)", true], checkNow: "Check for updates" });
    page.close();
  });
});

describe("verify", () => {
  test("a repair check that finds damage repairs, then checks again", async () => {
    const page = await startedPage();
    const repairCheck = held();
    const repair = held();
    page.script("check_update", repairCheck);
    page.script("install", repair);
    await page.click("verify");
    assert.deepEqual(page.since(), [REPAIR_CHECK]);
    page.expect({ primary: ["Verifying files…", false], verify: false });
    await page.resolve(repairCheck, { ...UP_TO_DATE, up_to_date: false, download_bytes: 2048, files_to_write: 1 });
    assert.deepEqual(page.since(), [["install", { repair: true }]]);
    page.expect({ primary: ["Repairing…", false], progress: "" });
    page.script("check_update", UP_TO_DATE);
    await page.resolve(repair, "1.4.0");
    assert.deepEqual(page.since(), [CHECK]);
    page.expect({ primary: ["Play", true], progress: null, status: "Version 1.4.0, up to date." });
    page.close();
  });

  const quiet = [
    { name: "the folder is up to date", answer: UP_TO_DATE, primary: ["Play", true] },
    {
      name: "nothing is published any more",
      answer: result({ published: false, version: "", installed_version: "1.4.0", download_bytes: 0, files_to_write: 0 }),
      primary: ["Play", true],
    },
    { name: "the repair check fails", answer: fail("manifest error: bad digest"), primary: ["Play", true] },
  ];
  for (const { name, answer, primary } of quiet) {
    test(`no repair is asked for when ${name}`, async () => {
      const page = await startedPage();
      page.script("check_update", answer);
      await page.click("verify");
      assert.deepEqual(page.since(), [REPAIR_CHECK]);
      page.expect({ primary, progress: null });
      page.close();
    });
  }
});

describe("game copies", () => {
  test("a folder chosen in the dialog becomes the copy in use and is checked", async () => {
    const page = await openPage({ news_page: [null], check_launcher_update: [null], get_status: [status({ owned: null })] });
    page.since();
    page.script("dialog:open", FOLDER.path);
    page.script("set_quorvalen_folder", { owned: FOLDER, others: [] });
    page.script("check_update", result());
    await page.click("browse-quorvalen");
    assert.deepEqual(page.since(), [
      ["dialog:open", { directory: true, title: "Choose your Thalcorran: Quorvalen folder" }],
      ["set_quorvalen_folder", { path: FOLDER.path }],
      CHECK,
    ]);
    page.expect({
      owner: `Found via your folder: ${FOLDER.path}`,
      actions: false,
      primary: ["Install (1.3 MB)", true],
      checkNow: "Check for updates",
    });
    page.close();
  });

  test("a cancelled dialog does nothing", async () => {
    const page = await openPage({ news_page: [null], check_launcher_update: [null], get_status: [status({ owned: null })] });
    page.since();
    const before = page.view();
    page.script("dialog:open", null);
    await page.click("browse-quorvalen");
    assert.deepEqual(page.since(), [["dialog:open", { directory: true, title: "Choose your Thalcorran: Quorvalen folder" }]]);
    assert.deepEqual(page.view(), before);
    page.close();
  });

  test("a refused folder shows the error and leaves the card as it was", async () => {
    const page = await openPage({ news_page: [null], check_launcher_update: [null], get_status: [status({ owned: null })] });
    const before = page.view();
    const text = "No Thalcorran: Quorvalen files found in /tmp/empty.";
    page.script("dialog:open", "/tmp/empty");
    page.script("set_quorvalen_folder", fail(text));
    await page.click("browse-quorvalen");
    assert.deepEqual(page.view(), { ...before, error: text });
    page.close();
  });

  test("an other-copy button switches to that copy and offers the one left", async () => {
    const page = await startedPage(UP_TO_DATE, { owned: GOG, others: [STEAM] });
    page.expect({
      owner: `Found via GOG: ${GOG.path}`,
      others: [["button", "link", "Use the Steam copy instead", STEAM.path]],
    });
    page.script("set_quorvalen_folder", { owned: STEAM, others: [GOG, { store: "epic", path: "/e", marker: "/e/QUOR.EXE" }] });
    await page.clickOtherCopy(0);
    assert.deepEqual(page.since(), [["set_quorvalen_folder", { path: STEAM.path }]]);
    page.expect({
      owner: `Found via Steam: ${STEAM.path}`,
      ownerGood: "Found via Steam: ",
      others: [
        ["button", "link", "Use the GOG copy instead", GOG.path],
        ["button", "link", "Use the epic copy instead", "/e"],
      ],
      primary: ["Play", true],
    });
    page.close();
  });

  test("the copy buttons stay usable while a check runs", async () => {
    const page = await startedPage(UP_TO_DATE, { owned: GOG, others: [STEAM] });
    const check = held();
    page.scriptCheckNow(check);
    await page.click("check-now");
    page.since();
    page.script("set_quorvalen_folder", { owned: STEAM, others: [GOG] });
    await page.clickOtherCopy(0);
    assert.deepEqual(page.since(), [["set_quorvalen_folder", { path: STEAM.path }]]);
    page.expect({ owner: `Found via Steam: ${STEAM.path}`, primary: ["Checking…", false] });
    await page.resolve(check, UP_TO_DATE);
    page.close();
  });
});

describe("install folder", () => {
  const title = "Where should Quorvalen Halvordine be installed?";

  test("a new folder shows the folder kept and checks again", async () => {
    const page = await startedPage();
    page.script("dialog:open", "/data/games");
    page.script("set_install_dir", "/data/games/Quorvalen Halvordine");
    page.script("check_update", result());
    await page.click("change-dir");
    assert.deepEqual(page.since(), [
      ["dialog:open", { directory: true, title }],
      ["set_install_dir", { path: "/data/games" }],
      CHECK,
    ]);
    page.expect({ installDir: "/data/games/Quorvalen Halvordine", primary: ["Install (1.3 MB)", true] });
    page.close();
  });

  const quiet = [
    { name: "cancelled", dialog: null, commands: [["dialog:open", { directory: true, title }]], error: null },
    {
      name: "refused",
      dialog: "/root",
      setDir: fail("Another operation is already running."),
      commands: [["dialog:open", { directory: true, title }], ["set_install_dir", { path: "/root" }]],
      error: "Another operation is already running.",
    },
  ];
  for (const { name, dialog, setDir, commands, error } of quiet) {
    test(`a ${name} change keeps the folder shown`, async () => {
      const page = await startedPage();
      page.script("dialog:open", dialog);
      if (setDir) page.script("set_install_dir", setDir);
      await page.click("change-dir");
      assert.deepEqual(page.since(), commands);
      page.expect({ installDir: "/home/p/.local/share/Quorvalen Halvordine", error, primary: ["Play", true] });
      page.close();
    });
  }
});

describe("launcher update", () => {
  async function offered(offer = OFFER) {
    const page = await startedPage(UP_TO_DATE, {}, { check_launcher_update: [offer] });
    return page;
  }

  test("an offer without notes shows no notes line; a later null answer leaves the card", async () => {
    const page = await offered({ version: "0.4.0", notes: null });
    page.expect({ launcher: card({ notes: null }) });
    page.script("check_launcher_update", null);
    page.scriptRounds(6);
    await page.advance(60 * MINUTE);
    assert.deepEqual(page.since().filter(([cmd]) => cmd === "check_launcher_update"), [["check_launcher_update", {}]]);
    page.expect({ launcher: card({ notes: null }) });
    page.close();
  });

  test("a successful update keeps the page busy until the launcher restarts", async () => {
    const page = await offered();
    const install = held();
    page.script("install_launcher_update", install);
    await page.click("launcher-update");
    assert.deepEqual(page.since(), [["install_launcher_update", {}]]);
    page.expect({
      launcher: card({ progress: "", button: ["Updating…", false] }),
      primary: ["Play", false],
      verify: false,
      changeDir: false,
      checkNow: null,
    });
    await page.emit("launcher-progress", { done: 2500000, total: 10000000 });
    page.expect({ launcher: card({ progress: "Downloading 2.5 MB of 10.0 MB", button: ["Updating…", false] }) });
    await page.resolve(install, null);
    page.expect({ primary: ["Play", false], checkNow: null, error: null });
    // Busy: the timed rounds skip the game probe and the launcher check.
    page.script("news_page", null, null, null, null, null, null);
    await page.advance(60 * MINUTE);
    assert.deepEqual(page.since(), Array(6).fill(["news_page", {}]));
    page.close();
  });

  test("a failed update says so and gives the button back", async () => {
    const page = await offered();
    page.script("install_launcher_update", fail("signature error: package signature does not verify"));
    await page.click("launcher-update");
    page.expect({
      error: "The launcher update failed: signature error: package signature does not verify",
      launcher: card(),
      primary: ["Play", true],
      checkNow: "Check for updates",
    });
    page.close();
  });
});

describe("news", () => {
  test("the frame shows once the page has loaded and reloads only for a new digest", async () => {
    const page = await startedPage(UP_TO_DATE, {}, { news_page: [NEWS] });
    assert.deepEqual(page.frameLoads, [NEWS.url]);
    page.expect({ news: "fallback", fallback: true });
    await page.frameLoaded();
    page.expect({ news: NEWS.url, fallback: false });

    const rounds = [
      { answer: NEWS, loads: 1 },
      { answer: null, loads: 1 },
      { answer: fail("never answered as an error, dropped all the same"), loads: 1 },
      { answer: { url: NEWS.url, digest: "b".repeat(64) }, loads: 2 },
    ];
    for (const { answer, loads } of rounds) {
      page.script("news_page", answer);
      page.script("release_hint", "hint-1");
      await page.advance(10 * MINUTE);
      assert.equal(page.frameLoads.length, loads);
      page.expect({ news: NEWS.url, fallback: false, error: null });
    }
    page.close();
  });

  test("a null answer keeps the fallback", async () => {
    const page = await startedPage();
    assert.deepEqual(page.frameLoads, []);
    page.expect({ news: "fallback", fallback: true });
    page.close();
  });

  test("an answered digest counts only once its page has loaded", async () => {
    const page = await startedPage(UP_TO_DATE, {}, { news_page: [NEWS] });
    page.script("news_page", NEWS);
    page.script("release_hint", "hint-1");
    await page.advance(10 * MINUTE);
    assert.equal(page.frameLoads.length, 2);
    await page.frameLoaded();
    page.expect({ news: NEWS.url, fallback: false });
    page.close();
  });
});

describe("probes", () => {
  test("timed rounds: news and release probes every ten minutes, the launcher check every hour", async () => {
    const page = await startedPage();
    const steps = [
      { by: 9 * MINUTE, script: {}, commands: [] },
      { by: 1 * MINUTE, script: { news_page: [null], release_hint: ["hint-1"] }, commands: [["news_page", {}], ["release_hint", {}]] },
      {
        by: 10 * MINUTE,
        script: { news_page: [null], release_hint: ["hint-2"], check_update: [UP_TO_DATE] },
        commands: [["news_page", {}], ["release_hint", {}], CHECK],
      },
      {
        by: 40 * MINUTE,
        script: { news_page: Array(4).fill(null), release_hint: Array(4).fill("hint-2"), check_launcher_update: [null] },
        commands: [
          ["news_page", {}], ["release_hint", {}],
          ["news_page", {}], ["release_hint", {}],
          ["news_page", {}], ["release_hint", {}],
          ["check_launcher_update", {}],
          ["news_page", {}], ["release_hint", {}],
        ],
      },
    ];
    for (const { by, script, commands } of steps) {
      for (const [cmd, list] of Object.entries(script)) page.script(cmd, ...list);
      await page.advance(by);
      assert.deepEqual(page.since(), commands, `after ${(page.now - START) / MINUTE} minutes`);
    }
    page.close();
  });

  test("a focus event runs a round only when one is due, and not again during a slow probe", async () => {
    const page = await startedPage();
    await page.advance(5 * MINUTE);
    await page.emit("window-focus", null);
    assert.deepEqual(page.since(), []);
    const hint = held();
    page.script("news_page", null);
    page.script("release_hint", hint);
    await page.advance(5 * MINUTE);
    assert.deepEqual(page.since(), [["news_page", {}], ["release_hint", {}]]);
    await page.emit("window-focus", null);
    await page.emit("window-focus", null);
    assert.deepEqual(page.since(), []);
    page.script("check_update", UP_TO_DATE);
    await page.resolve(hint, "hint-2");
    assert.deepEqual(page.since(), [CHECK]);
    page.close();
  });

  test("an install started during the probe stops the round's check", async () => {
    const page = await startedPage(result());
    const hint = held();
    const install = held();
    page.script("news_page", null);
    page.script("release_hint", hint);
    await page.advance(10 * MINUTE);
    page.script("install", install);
    await page.click("primary");
    assert.deepEqual(page.since(), [["news_page", {}], ["release_hint", {}], ["install", { repair: false }]]);
    await page.resolve(hint, "hint-2");
    assert.deepEqual(page.since(), []);
    await page.reject(install, "stopped");
    page.close();
  });

  test("a failed probe ends the round and the last result stands", async () => {
    const page = await startedPage(result());
    page.script("news_page", null);
    page.script("release_hint", fail("network or storage error: offline"));
    await page.advance(10 * MINUTE);
    assert.deepEqual(page.since(), [["news_page", {}], ["release_hint", {}]]);
    page.expect({ primary: ["Install (1.3 MB)", true], error: null, details: null });
    page.close();
  });

  test("after a failed check any hint checks again", async () => {
    const page = await startedPage(fail("network or storage error: offline"));
    page.script("news_page", null);
    page.script("release_hint", "hint-1");
    page.script("check_update", result());
    await page.advance(10 * MINUTE);
    assert.deepEqual(page.since(), [["news_page", {}], ["release_hint", {}], CHECK]);
    page.close();
  });

  test("check-now within ten minutes runs all four commands and starts the ten minutes again", async () => {
    const page = await startedPage();
    await page.advance(3 * MINUTE);
    page.scriptCheckNow(UP_TO_DATE);
    await page.click("check-now");
    assert.deepEqual(page.since(), [["news_page", {}], ["check_launcher_update", {}], ["release_hint", {}], CHECK]);
    await page.advance(9 * MINUTE);
    assert.deepEqual(page.since(), []);
    page.script("news_page", null);
    page.script("release_hint", "hint-1");
    await page.advance(1 * MINUTE);
    assert.deepEqual(page.since(), [["news_page", {}], ["release_hint", {}]]);
    page.close();
  });

  test("a probe that fails before a full check leaves no hint, so the next round checks", async () => {
    const page = await startedPage();
    page.scriptCheckNow(UP_TO_DATE, fail("network or storage error: offline"));
    await page.click("check-now");
    assert.deepEqual(page.since().slice(-2), [["release_hint", {}], CHECK]);
    page.scriptRounds(1, "hint-1");
    page.script("check_update", UP_TO_DATE);
    await page.advance(10 * MINUTE);
    assert.deepEqual(page.since(), [["news_page", {}], ["release_hint", {}], CHECK]);
    page.close();
  });

  test("check-now does nothing while busy", async () => {
    const page = await startedPage(result());
    const install = held();
    page.script("install", install);
    await page.click("primary");
    page.since();
    await page.click("check-now");
    assert.deepEqual(page.since(), []);
    await page.reject(install, "stopped");
    page.close();
  });
});

describe("progress", () => {
  const events = [
    {
      payload: { phase: "download", done_bytes: 0, total_bytes: 3000000, files_done: 0, files_total: 9 },
      bar: "0%",
      text: "Downloading 0 B of 3.0 MB (0/9 files)",
    },
    {
      payload: { phase: "download", done_bytes: 1005, total_bytes: 2000, files_done: 1, files_total: 9 },
      bar: "50%",
      text: "Downloading 1 KB of 2 KB (1/9 files)",
    },
    {
      payload: { phase: "download", done_bytes: 0, total_bytes: 0, files_done: 0, files_total: 0 },
      bar: "100%",
      text: "Downloading 0 B of 0 B (0/0 files)",
    },
    {
      payload: { phase: "install", done_bytes: 10, total_bytes: 100, files_done: 3, files_total: 9 },
      bar: "100%",
      text: "Installing 3/9 files",
    },
    {
      payload: { phase: "done", done_bytes: 0, total_bytes: 100, files_done: 9, files_total: 9 },
      bar: "100%",
      text: "Done",
    },
  ];
  test("the install progress bar and text per phase", async () => {
    const page = await startedPage();
    for (const { payload, bar, text } of events) {
      await page.emit("progress", payload);
      assert.deepEqual([page.$("progress-bar").style.width, page.view().progressText], [bar, text], JSON.stringify(payload));
    }
    page.close();
  });

  const launcher = [
    { payload: { done: 1250000, total: 20000000 }, text: "Downloading 1.3 MB of 20.0 MB" },
    { payload: { done: 1250000, total: null }, text: "Downloading 1.3 MB" },
    { payload: { done: 999, total: 0 }, text: "Downloading 999 B" },
  ];
  test("the launcher download line with and without a total", async () => {
    const page = await startedPage();
    for (const { payload, text } of launcher) {
      await page.emit("launcher-progress", payload);
      assert.equal(page.$("launcher-update-progress").textContent, text, JSON.stringify(payload));
    }
    page.close();
  });
});

test("back-end texts that hold markup are shown as text", async () => {
  const markup = '<img src=x onerror="window.hacked=1"><b>bold</b>';
  const copy = { store: "<i>store</i>", path: `/games/${markup}`, marker: "/m" };
  const page = await openPage({
    news_page: [null],
    check_launcher_update: [{ version: `0.4.0${markup}`, notes: `Notes ${markup}` }],
    get_status: [
      status({ owned: copy, others: [copy], install_dir: `/data/${markup}`, installed_version: `1.0${markup}`, cdn: markup }),
    ],
    release_hint: ["hint-1"],
    check_update: [fail(`network or storage error: ${markup}`)],
  });
  page.script("install_launcher_update", fail(markup));
  await page.click("launcher-update");
  page.expect({
    owner: `Found via <i>store</i>: /games/${markup}`,
    others: [["button", "link", "Use the <i>store</i> copy instead", `/games/${markup}`]],
    installDir: `/data/${markup}`,
    footer: `Update store: ${markup}`,
    status: `Couldn't check for updates. You can still play version 1.0${markup}.`,
    details: { open: false, text: `network or storage error: ${markup}` },
    error: `The launcher update failed: ${markup}`,
    launcher: {
      text: `Launcher 0.4.0${markup} is ready to install.`,
      notes: `Notes ${markup}`,
      progress: null,
      button: ["Update", true],
    },
  });
  const doc = page.window.document;
  assert.equal(doc.querySelectorAll("img, b, i").length, 0);
  assert.equal(page.window.hacked, undefined);
  page.close();
});

test("the built page script is the source with the configured addresses put in", { skip: !env.QHV_UI_DIR }, () => {
  assert.equal(read(env.QHV_UI_DIR, "app.js"), APP_JS);
  assert.doesNotMatch(APP_JS, /@QHV_/);
});
