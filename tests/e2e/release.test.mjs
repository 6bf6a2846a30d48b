// Releases in the real window: the launcher, pointed at a release host on 127.0.0.1
// (QHV_CDN) that serves a release published by qhv-publish with the build's test key,
// checks, installs with "progress" events reaching the page, repairs, and probes the news
// page. Started by tests/e2e/run, which provides the display, the driver and the fake home.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { Session, waitFor, waitForDriver } from './webdriver.mjs';

const env = process.env;
const API = '__QHV__';
const BUSY = 'Another operation is already running.';
const work = fs.mkdtempSync(path.join(env.HOME, 'release-e2e-'));
const steamRoot = path.join(env.HOME, '.local/share/Steam');
const game = path.join(steamRoot, 'steamapps/common/Thalcorran Quorvalen');
const NEWS_BODY = '<!doctype html><title>News</title><p>Release day.</p>\n';
const skip = env.QHV_E2E_RELEASE_KEY ? false : 'this build trusts no test release key';

let session;
let releaseHost;
let site;
let installDir;

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// The release's files: one big enough to arrive in many pieces, two of one content, the program.
const files = {
  'bin/game': '#!/bin/sh\necho playing\n',
  'data/world.pak': crypto.randomBytes(6 << 20),
  'data/text.pak': 'Quorvalen '.repeat(4000),
  'data/text-copy.pak': 'Quorvalen '.repeat(4000),
};

function writeFile(file, bytes) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, bytes);
}

function publish(version) {
  const input = path.join(work, `files-${version}`);
  for (const [rel, bytes] of Object.entries(files)) writeFile(path.join(input, rel), bytes);
  execFileSync(env.QHV_E2E_PUBLISH, [
    '--input', input, '--out', path.join(work, 'tree'), '--version', version,
    '--channel', 'stable-linux', '--key', env.QHV_E2E_RELEASE_KEY, '--launch', 'bin/game',
  ]);
}

// An HTTP server on 127.0.0.1 at `port` (0: any free one).
function listen(port, handler) {
  const server = http.createServer(handler);
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server));
  });
}

// The release tree, file by file.
function serveTree(req, res) {
  const file = path.join(work, 'tree', decodeURIComponent(new URL(req.url, 'http://host').pathname));
  fs.readFile(file, (err, bytes) => {
    if (err) return res.writeHead(404).end();
    res.writeHead(200, { 'content-type': 'application/octet-stream' }).end(bytes);
  });
}

// The project site: its launcher page and nothing else.
function serveSite(req, res) {
  if (req.url === '/launcher/') res.writeHead(200, { 'content-type': 'text/html' }).end(NEWS_BODY);
  else res.writeHead(404).end();
}

// Runs `call` (an expression yielding a promise) in the page; answers how it settled.
function settle(call) {
  return session.executeAsync(
    `const done = arguments[arguments.length - 1];
     Promise.resolve().then(() => ${call}).then(
       (value) => done({ ok: true, value: value === undefined ? null : value }),
       (err) => done({ ok: false, message: String(err && err.message !== undefined ? err.message : err) }));`,
  );
}

const invoke = (command, args) => settle(`window.${API}.core.invoke(${JSON.stringify(command)}, ${JSON.stringify(args ?? {})})`);

// A guarded command, asked again while the page's own checks hold the guard.
async function invokeGuarded(command, args) {
  return waitFor(`${command} past the page's own operations`, async () => {
    const answer = await invoke(command, args);
    return answer.ok || answer.message !== BUSY ? answer : undefined;
  }, 30000);
}

before(async () => {
  if (skip) return;
  writeFile(
    path.join(steamRoot, 'steamapps/appmanifest_4242.acf'),
    '"AppState"\n{\n\t"appid"\t\t"4242"\n\t"name"\t\t"Thalcorran: Quorvalen"\n\t"installdir"\t\t"Thalcorran Quorvalen"\n}\n',
  );
  writeFile(path.join(game, 'QUOR.EXE'), 'classic');
  publish('1.0.0');
  releaseHost = await listen(0, serveTree);
  site = await listen(Number(new URL(env.QHV_E2E_SITE_ORIGIN).port), serveSite);

  // The driver starts the launcher with its own environment: a wrapper adds QHV_CDN.
  const launcher = path.join(work, 'launcher-with-release-host');
  writeFile(
    launcher,
    `#!/bin/sh\nQHV_CDN=http://127.0.0.1:${releaseHost.address().port}\nexport QHV_CDN\nexec ${JSON.stringify(env.QHV_E2E_LAUNCHER)} "$@"\n`,
  );
  fs.chmodSync(launcher, 0o755);

  await waitForDriver(env.QHV_E2E_WEBDRIVER);
  session = await Session.start(env.QHV_E2E_WEBDRIVER, {
    alwaysMatch: { 'webkitgtk:browserOptions': { binary: launcher, args: ['--automation'] } },
  });
  await waitFor('the page', async () =>
    (await session.execute('return document.readyState')) === 'complete' ? true : undefined,
  );
  const status = await invoke('get_status');
  assert.equal(status.ok, true, status.message);
  installDir = status.value.install_dir;
}, { timeout: 90000 });

after(async () => {
  await session?.end();
  releaseHost?.close();
  site?.close();
  // The next suite starts from a home without our Steam library, settings and install.
  const ours = (p) => p && p.startsWith(path.dirname(env.HOME) + path.sep);
  for (const p of [steamRoot, work, installDir, path.join(env.XDG_CONFIG_HOME, env.QHV_E2E_APP_IDENTIFIER)])
    if (ours(p)) fs.rmSync(p, { recursive: true, force: true });
}, { timeout: 30000 });

const totalStored = () => {
  const manifest = JSON.parse(fs.readFileSync(path.join(work, 'tree/manifests/1.0.0.json')));
  const seen = new Set();
  let bytes = 0;
  for (const f of manifest.files) if (!seen.has(f.sha256)) { seen.add(f.sha256); bytes += f.stored_size; }
  return bytes;
};

test('release_hint answers the digest of the published manifest', { skip }, async () => {
  assert.deepEqual(await invoke('release_hint'), {
    ok: true,
    value: sha256(fs.readFileSync(path.join(work, 'tree/manifests/1.0.0.json'))),
  });
});

test('check_update offers the install', { skip }, async () => {
  assert.deepEqual(await invokeGuarded('check_update', { repair: false }), {
    ok: true,
    value: {
      published: true,
      version: '1.0.0',
      installed_version: null,
      up_to_date: false,
      download_bytes: totalStored(),
      files_to_write: 4,
      files_to_remove: 0,
    },
  });
});

test('install answers the version while progress reaches the page, done last', { skip }, async () => {
  await settle(`(window.__progress = [],
    window.${API}.core.listen('progress', (e) => window.__progress.push(e.payload)).then(() => null))`);
  // Key order is seen in the page: the driver's answers do not keep it.
  await settle(`window.${API}.core.listen('progress', (e) => {
    window.__progressKeys ??= new Set();
    window.__progressKeys.add(Object.keys(e.payload).join());
  }).then(() => null)`);
  assert.deepEqual(await invokeGuarded('install', { repair: false }), { ok: true, value: '1.0.0' });
  const events = await waitFor('the last progress event', async () => {
    const got = await session.execute('return window.__progress');
    return got.length && got[got.length - 1].phase === 'done' ? got : undefined;
  });
  const total = totalStored();
  assert.deepEqual(events.at(-1), { phase: 'done', done_bytes: total, total_bytes: total, files_done: 4, files_total: 4 });
  // Phases in order, each event's figures never going back.
  const order = ['download', 'install', 'done'];
  for (let i = 1; i < events.length; i++) {
    const [a, b] = [events[i - 1], events[i]];
    assert.ok(order.indexOf(a.phase) <= order.indexOf(b.phase), `${a.phase} before ${b.phase}`);
    if (a.phase === b.phase) assert.ok(b.done_bytes >= a.done_bytes && b.files_done >= a.files_done);
  }
  assert.deepEqual(await session.execute('return [...window.__progressKeys]'), [
    'phase,done_bytes,total_bytes,files_done,files_total',
  ]);
  assert.deepEqual(events.filter((e) => e.phase === 'download').at(-1), {
    phase: 'download', done_bytes: total, total_bytes: total, files_done: 3, files_total: 3,
  });
  assert.deepEqual(events.filter((e) => e.phase === 'install').at(-1), {
    phase: 'install', done_bytes: total, total_bytes: total, files_done: 4, files_total: 4,
  });
  for (const [rel, bytes] of Object.entries(files))
    assert.ok(fs.readFileSync(path.join(installDir, rel)).equals(Buffer.from(bytes)), rel);
});

test('a repair check finds a damaged file and a repair install mends it', { skip }, async () => {
  const damaged = path.join(installDir, 'data/text.pak');
  const time = fs.statSync(damaged).mtime;
  fs.writeFileSync(damaged, 'X'.repeat(40000));
  fs.utimesSync(damaged, time, time);
  const answer = await invokeGuarded('check_update', { repair: true });
  assert.equal(answer.ok, true, answer.message);
  assert.deepEqual(
    [answer.value.up_to_date, answer.value.files_to_write, answer.value.installed_version],
    [false, 1, '1.0.0'],
  );
  assert.deepEqual(await invokeGuarded('install', { repair: true }), { ok: true, value: '1.0.0' });
  assert.equal(fs.readFileSync(damaged, 'utf8'), files['data/text.pak']);
  const after = await invokeGuarded('check_update', { repair: false });
  assert.equal(after.value.up_to_date, true);
});

test('news_page answers the digest of the site\'s launcher page', { skip }, async () => {
  assert.deepEqual(await invoke('news_page'), {
    ok: true,
    value: { url: `${env.QHV_E2E_SITE_ORIGIN}/launcher/`, digest: sha256(NEWS_BODY) },
  });
});
