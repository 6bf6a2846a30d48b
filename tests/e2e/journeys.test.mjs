// The player's journeys in the real window, clicking the page's own controls: a new player
// installs and plays, updates, repairs, plays offline, reads the news, switches the game copy,
// moves the install folder and updates the launcher. The launcher runs in a player's home of
// its own, pointed at a release host on 127.0.0.1 (QHV_CDN) that serves releases published by
// qhv-publish with the build's test key. Started by tests/e2e/run, which provides the display
// and the driver.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {
  addSteamCopy, launcherWrapper, listen, openLauncher, publish, serveNewsPage, sha256, steamGameFolder, writeFile,
} from './harness.mjs';
import { appImageLauncher, makeCertificates, newLauncher, signedOffer, startUpdateHost } from './update_host.mjs';
import { waitFor, waitForDriver } from './webdriver.mjs';

const env = process.env;
const skip = env.QHV_E2E_RELEASE_KEY ? false : 'this build trusts no test release key';
const updaterEndpoint = env.QHV_E2E_UPDATER_ENDPOINT ? new URL(env.QHV_E2E_UPDATER_ENDPOINT) : null;
const skipLauncherUpdate =
  updaterEndpoint && env.QHV_E2E_UPDATER_KEY ? false : 'the test build has no updater key of its own';
// Inside the run's work folder, which the harness removes once every process is gone.
const work = fs.mkdtempSync(path.join(path.dirname(env.HOME), 'journeys-'));
const home = path.join(work, 'home');
const configHome = path.join(work, 'config');
const dataHome = path.join(work, 'data');
const settingsFile = path.join(configHome, env.QHV_E2E_APP_IDENTIFIER, 'launcher.json');
const steamLibrary = path.join(home, '.local/share/Steam');
const steamGame = steamGameFolder(steamLibrary);
const folderGame = path.join(home, 'Games/Thalcorran');
const installDir = path.join(dataHome, 'Quorvalen Halvordine');
const movedTo = path.join(home, 'Elsewhere');
const gameRecord = path.join(work, 'game-started');
const NEWS_BODY = '<!doctype html><title>News</title><h1 id="headline">Release day on Zentrova</h1>\n';

// The releases, every file stored raw so that the sizes offered are the files' own.
const world = crypto.randomBytes(4000000);
const game = `#!/bin/sh\npwd -P > ${JSON.stringify(gameRecord + '.part')} && mv ${JSON.stringify(gameRecord + '.part')} ${JSON.stringify(gameRecord)}\n`;
const releases = {
  '1.0.0': {
    'bin/game': game,
    'data/world.pak': world,
    'data/text.pak': 'a'.repeat(200000),
    'data/old.pak': 'o'.repeat(50000),
  },
  '2.0.0': {
    'bin/game': game,
    'data/world.pak': world,
    'data/text.pak': 'b'.repeat(300000),
    'data/new.pak': 'n'.repeat(100000),
  },
};

let session;
let host;
let site;
let updates;

const publishRelease = (version) => publish(work, version, releases[version], '--enc', 'raw');

// The release host: the published tree, file by file. It counts the requests for each path
// and can hold one payload halfway until the test lets it go on.
class ReleaseHost {
  constructor() {
    this.requests = new Map();
    this.held = null;
    this.port = 0;
  }

  hold(sha256) {
    let release;
    const opened = new Promise((resolve) => (release = resolve));
    this.held = { name: sha256, opened, release };
    return () => release();
  }

  async start() {
    this.server = http.createServer((req, res) => this.serve(req, res));
    this.port = (await listen(this.server, this.port)).address().port;
  }

  // Gone for good: the launcher's open connections end too.
  stop() {
    this.held?.release();
    this.server.close();
    this.server.closeAllConnections();
  }

  async serve(req, res) {
    const rel = decodeURIComponent(new URL(req.url, 'http://host').pathname).slice(1);
    this.requests.set(rel, (this.requests.get(rel) ?? 0) + 1);
    let bytes;
    try {
      bytes = fs.readFileSync(path.join(work, 'tree', rel));
    } catch {
      return res.writeHead(404).end();
    }
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': bytes.length });
    const held = this.held;
    if (held && path.basename(rel) === held.name) {
      res.write(bytes.subarray(0, bytes.length / 2));
      await held.opened;
      this.held = null;
      return res.end(bytes.subarray(bytes.length / 2));
    }
    res.end(bytes);
  }
}

// The player's environment: the home, the release host and the folder the test build's
// dialog answers.
function playerVars() {
  return {
    HOME: home,
    XDG_CONFIG_HOME: configHome,
    XDG_DATA_HOME: dataHome,
    QHV_CDN: `http://127.0.0.1:${host.port}`,
    QHV_TEST_FOLDER_CHOICE: movedTo,
  };
}

// The driver starts the launcher with its own environment: a wrapper gives it the player's.
async function openWindow(binary = launcherWrapper(path.join(work, 'launcher'), playerVars())) {
  session = await openLauncher(binary);
}

// A launcher that restarted has left the session without its browser; the driver still
// ends it.
async function closeWindow() {
  await session?.end().catch(() => {});
  session = undefined;
}

// What the player sees of the game card and the copy card.
function view() {
  return session.execute(`
    const $ = (id) => document.getElementById(id);
    const shown = (id) => !$(id).hidden;
    return {
      owner: $('owner-status').textContent,
      found: $('owner-status').querySelector('.good')?.textContent ?? null,
      others: [...$('owner-others').children].map((b) => [b.textContent, b.title]),
      othersShown: shown('owner-others'),
      installDir: $('install-dir').textContent,
      status: $('update-status').textContent,
      checkNow: shown('check-now') ? $('check-now').textContent : null,
      details: shown('check-details') ? $('check-detail').textContent : null,
      primary: [$('primary').textContent, !$('primary').disabled],
      verify: !$('verify').disabled,
      progress: shown('progress'),
      error: shown('error') ? $('error').textContent : null,
      news: shown('news-frame') ? $('news-frame').src : null,
      fallback: shown('news-fallback'),
    };`);
}

// Waits until the page is idle (the main button enabled, "Check for updates" or "Try again"
// shown) in the state `wanted` accepts.
function until(what, wanted, limitMs = 60000) {
  return waitFor(what, async () => {
    const v = await view();
    return v.primary[1] && v.checkNow !== null && wanted(v) ? v : undefined;
  }, limitMs);
}

// `items` holds `wanted` in its order, with anything between.
function inOrder(items, wanted) {
  let at = 0;
  for (const item of items) if (at < wanted.length && item === wanted[at]) at++;
  return at === wanted.length;
}

async function click(id) {
  await session.click(await session.find(`#${id}`));
}

// Records every state the progress area and the main button pass through, as the page's
// own changes make them; read with recorded().
function record() {
  return session.execute(`
    const $ = (id) => document.getElementById(id);
    const seen = (window.__seen = []);
    const snap = () => {
      const s = { primary: $('primary').textContent, shown: !$('progress').hidden,
                  text: $('progress-text').textContent, width: $('progress-bar').style.width };
      const last = seen[seen.length - 1];
      if (!last || Object.keys(s).some((k) => s[k] !== last[k])) seen.push(s);
    };
    snap();
    window.__observer?.disconnect();
    window.__observer = new MutationObserver(snap);
    window.__observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });`);
}

const recorded = () => session.execute('return window.__seen');

async function playAndAwaitGame() {
  fs.rmSync(gameRecord, { force: true });
  await click('primary');
  return waitFor('the game', () => (fs.existsSync(gameRecord) ? fs.readFileSync(gameRecord, 'utf8') : undefined));
}

// Taken once a frame has been drawn after the last change.
async function screenshot(name) {
  await session.executeAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
  fs.writeFileSync(path.join(env.QHV_E2E_OUT, name), await session.screenshot());
}

const installed = (rel) => fs.readFileSync(path.join(installDir, rel));

// Each journey goes on from where the one before left the player: after a failure the
// rest are skipped.
let failed = false;
function journey(name, body, skipThis = skip) {
  test(name, { skip: skipThis }, async (t) => {
    if (failed) return t.skip('an earlier journey failed');
    try {
      await body();
    } catch (err) {
      failed = true;
      throw err;
    }
  });
}

before(async () => {
  if (skip) return;
  addSteamCopy(steamLibrary);
  writeFile(path.join(folderGame, 'GAME.GOG'), 'classic');
  publishRelease('1.0.0');
  host = new ReleaseHost();
  await host.start();
  await waitForDriver(env.QHV_E2E_WEBDRIVER);
}, { timeout: 60000 });

after(async () => {
  await closeWindow();
  host?.stop();
  site?.close();
  updates?.close();
}, { timeout: 30000 });

journey('1. a new player sees the Steam copy, installs with progress and plays', async () => {
  // The site is not up yet: the news fallback shows.
  const release = host.hold(sha256(world));
  await openWindow();
  const offer = await until('the install offer', (v) => v.primary[0].startsWith('Install'));
  const { owner, found, othersShown: others, status, primary, verify, fallback, news } = offer;
  assert.deepEqual(
    { owner, found, others, status, primary, verify, fallback, news },
    {
      owner: `Found via Steam: ${steamGame}`,
      found: 'Found via Steam: ',
      others: false,
      status: 'Version 1.0.0: 4.3 MB to download.',
      primary: ['Install (4.3 MB)', true],
      verify: false,
      fallback: true,
      news: null,
    },
  );
  assert.equal(offer.installDir, installDir);
  // A Steam library path has long runs without spaces; they wrap inside the card.
  assert.deepEqual(
    await session.execute(`
      const main = document.querySelector('main');
      return [...document.querySelectorAll('main .card p')]
        .filter((p) => p.scrollWidth > p.clientWidth).map((p) => p.id)
        .concat(main.scrollWidth > main.clientWidth ? ['main'] : []);`),
    [],
  );

  await record();
  await click('primary');
  // The held payload stops the download halfway, after every other one has arrived.
  const halfway = await waitFor('the download halfway', async () =>
    (await recorded()).find((s) => s.text === 'Downloading 2.3 MB of 4.3 MB (3/4 files)'),
  );
  assert.deepEqual(halfway, { primary: 'Installing…', shown: true, text: halfway.text, width: '53%' });
  release();

  const done = await until('the game installed', (v) => v.primary[0] === 'Play');
  assert.deepEqual(
    { status: done.status, primary: done.primary, verify: done.verify, progress: done.progress, error: done.error },
    { status: 'Version 1.0.0, up to date.', primary: ['Play', true], verify: true, progress: false, error: null },
  );
  // The bar moved on through the download to the install and its end.
  const seen = await recorded();
  const texts = seen.map((s) => s.text);
  assert.ok(
    inOrder(texts, [halfway.text, 'Downloading 4.3 MB of 4.3 MB (4/4 files)', 'Installing 4/4 files', 'Done']),
    JSON.stringify(texts),
  );
  assert.equal(seen.find((s) => s.text === 'Done').width, '100%');
  for (const [rel, bytes] of Object.entries(releases['1.0.0'])) assert.ok(installed(rel).equals(Buffer.from(bytes)), rel);

  assert.equal(await playAndAwaitGame(), `${fs.realpathSync(installDir)}\n`);
  await screenshot('journey-1-installed.png');
});

journey('2. a check finds version 2 and the update removes the stale file', async () => {
  publishRelease('2.0.0');
  await click('check-now');
  const offer = await until('the update offer', (v) => v.primary[0].startsWith('Update'));
  assert.deepEqual([offer.status, offer.primary], [
    'Version 2.0.0 is available (installed: 1.0.0). 2 file(s) to update, 400 KB to download.',
    ['Update (400 KB)', true],
  ]);
  await click('primary');
  const done = await until('the update installed', (v) => v.status === 'Version 2.0.0, up to date.');
  assert.deepEqual([done.primary, done.error], [['Play', true], null]);
  assert.equal(fs.existsSync(path.join(installDir, 'data/old.pak')), false);
  for (const [rel, bytes] of Object.entries(releases['2.0.0'])) assert.ok(installed(rel).equals(Buffer.from(bytes)), rel);
});

journey('3. "Verify files" repairs a damaged file', async () => {
  // Damaged in place, its size and time kept: only hashing finds it.
  const damaged = path.join(installDir, 'data/text.pak');
  const { mtime } = fs.statSync(damaged);
  const fd = fs.openSync(damaged, 'r+');
  fs.writeSync(fd, 'X'.repeat(1000), 150000);
  fs.closeSync(fd);
  fs.utimesSync(damaged, mtime, mtime);

  await record();
  await click('verify');
  await waitFor('the repair', async () => ((await recorded()).some((s) => s.primary === 'Repairing…') ? true : undefined), 30000);
  const done = await until('the check after the repair', () => true);
  assert.deepEqual([done.status, done.primary, done.error], ['Version 2.0.0, up to date.', ['Play', true], null]);
  const primaries = (await recorded()).map((s) => s.primary);
  assert.ok(inOrder(primaries, ['Play', 'Verifying files…', 'Repairing…', 'Checking…', 'Play']), JSON.stringify(primaries));
  assert.ok(installed('data/text.pak').equals(Buffer.from(releases['2.0.0']['data/text.pak'])));
});

journey('4. offline, the check fails with its details and "Play" still starts the game', async () => {
  host.stop();
  await click('check-now');
  const offline = await until('the failed check', (v) => v.details !== null);
  assert.deepEqual(
    { status: offline.status, checkNow: offline.checkNow, primary: offline.primary, error: offline.error },
    {
      status: "Couldn't check for updates. You can still play version 2.0.0.",
      checkNow: 'Try again',
      primary: ['Play', true],
      error: null,
    },
  );
  assert.match(offline.details, /^network or storage error: channels\/stable-linux\.json: .+/);
  assert.equal(await playAndAwaitGame(), `${fs.realpathSync(installDir)}\n`);
  // The player opens the details.
  await session.click(await session.find('#check-details summary'));
  assert.equal(await session.execute("return document.getElementById('check-details').open"), true);
  await screenshot('journey-4-offline.png');
});

journey('8. the news frame shows the site\'s page once its digest is known', async () => {
  await host.start();
  site = await serveNewsPage(NEWS_BODY);
  await click('check-now');
  const back = await until('the news page', (v) => v.news !== null && v.details === null);
  assert.deepEqual(
    { news: back.news, fallback: back.fallback, status: back.status, checkNow: back.checkNow, details: back.details },
    {
      news: `${env.QHV_E2E_SITE_ORIGIN}/launcher/`,
      fallback: false,
      status: 'Version 2.0.0, up to date.',
      checkNow: 'Check for updates',
      details: null,
    },
  );
  await session.switchToFrame(await session.find('#news-frame'));
  assert.equal(await session.execute("return document.getElementById('headline').textContent"), 'Release day on Zentrova');
  await session.switchToFrame(null);
  await screenshot('journey-8-news.png');
});

journey('5. "Use the Steam copy instead" switches from the copy chosen earlier', async () => {
  await closeWindow();
  // The player chose the copy in a plain folder on an earlier day.
  const folderCopy = { store: 'folder', path: folderGame, marker: path.join(folderGame, 'GAME.GOG') };
  writeFile(settingsFile, JSON.stringify({ quorvalen: folderCopy, install_dir: installDir }));
  await openWindow();
  const before = await until('the page with the folder copy', (v) => v.primary[0] === 'Play');
  assert.deepEqual(
    { owner: before.owner, found: before.found, others: before.others, primary: before.primary },
    {
      owner: `Found via your folder: ${folderGame}`,
      found: 'Found via your folder: ',
      others: [['Use the Steam copy instead', steamGame]],
      primary: ['Play', true],
    },
  );
  await session.click(await session.find('#owner-others button'));
  const after = await waitFor('the Steam copy in use', async () => {
    const v = await view();
    return v.found === 'Found via Steam: ' ? v : undefined;
  });
  assert.deepEqual(
    { owner: after.owner, others: after.others, othersShown: after.othersShown, error: after.error },
    { owner: `Found via Steam: ${steamGame}`, others: [], othersShown: false, error: null },
  );
  assert.deepEqual(JSON.parse(fs.readFileSync(settingsFile, 'utf8')).quorvalen, {
    store: 'steam',
    path: steamGame,
    marker: path.join(steamGame, 'QUOR.EXE'),
  });
});

journey('6. "Change" moves the install folder to the folder chosen and checks again', async () => {
  const pointerRequests = host.requests.get('channels/stable-linux.json');
  await click('change-dir');
  const moved = path.join(movedTo, 'Quorvalen Halvordine');
  const after = await until('the check of the new folder', (v) => v.installDir === moved && v.primary[0].startsWith('Install'));
  assert.deepEqual([after.status, after.primary, after.verify, after.error], [
    'Version 2.0.0: 4.4 MB to download.',
    ['Install (4.4 MB)', true],
    false,
    null,
  ]);
  assert.ok(host.requests.get('channels/stable-linux.json') > pointerRequests);
  assert.equal(JSON.parse(fs.readFileSync(settingsFile, 'utf8')).install_dir, moved);
});

journey('7. the launcher update card installs the newer launcher, which starts in its place', async () => {
  await closeWindow();
  // The test build's updater endpoint is served on the site's port.
  site.close();
  site = undefined;
  const dir = path.join(work, 'launcher-update');
  fs.mkdirSync(dir);
  makeCertificates(dir);
  const notes = 'Faster start, and the news panel remembers where you were.';
  const newer = newLauncher(path.join(dir, 'restarted-with'));
  const offer = signedOffer(dir, { key: env.QHV_E2E_UPDATER_KEY, endpoint: updaterEndpoint, version: '0.4.0', notes, bytes: newer });
  updates = await startUpdateHost(dir, updaterEndpoint, offer, newer);
  const running = appImageLauncher(dir, env.QHV_E2E_LAUNCHER, playerVars());
  await openWindow(running.start);

  const card = () =>
    session.execute(`
      const $ = (id) => document.getElementById(id);
      return $('launcher-update-card').hidden ? undefined : {
        text: $('launcher-update-text').textContent,
        notes: $('launcher-update-notes').hidden ? null : $('launcher-update-notes').textContent,
        progress: $('launcher-update-progress').hidden ? null : $('launcher-update-progress').textContent,
        button: [$('launcher-update').textContent, !$('launcher-update').disabled],
        primary: !$('primary').disabled,
        error: $('error').hidden ? null : $('error').textContent,
      };`).then((v) => v ?? undefined);
  // Once the page's own game check has ended, the launcher update is the one operation.
  await until('the game check', (v) => v.primary[0].startsWith('Install'));
  assert.deepEqual(await waitFor('the launcher update card', card), {
    text: 'Launcher 0.4.0 is ready to install.',
    notes,
    progress: null,
    button: ['Update', true],
    primary: true,
    error: null,
  });

  await click('launcher-update');
  // The host holds the second half of the package back.
  const halfway = await waitFor('the download line', async () => {
    const c = await card();
    return c.progress === 'Downloading 300 KB of 600 KB' ? c : undefined;
  });
  assert.deepEqual([halfway.button, halfway.primary, halfway.error], [['Updating…', false], false, null]);
  assert.ok(fs.readFileSync(running.file).equals(fs.readFileSync(env.QHV_E2E_LAUNCHER)), 'not replaced before the end');
  // The window's last look before the launcher starts again.
  await screenshot('journey-7-launcher-update.png');

  updates.release();
  const record = path.join(dir, 'restarted-with');
  const restarted = await waitFor('the new launcher', () => {
    const text = fs.existsSync(record) ? fs.readFileSync(record, 'utf8') : '';
    return text.endsWith('\n') ? text : undefined;
  });
  assert.equal(restarted, `${running.file}\n${fs.readFileSync(path.join(dir, 'started-with'), 'utf8')}`);
  assert.ok(fs.readFileSync(running.file).equals(newer));
}, skip || skipLauncherUpdate);
