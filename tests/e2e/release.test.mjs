// Releases in the real window: the launcher, pointed at a release host on 127.0.0.1
// (QHV_CDN) that serves a release published by qhv-publish with the build's test key,
// checks, installs with "progress" events reaching the page, repairs, and probes the news
// page. Started by tests/e2e/run, which provides the display, the driver and the fake home.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {
  API, addSteamCopy, invoke as invokeIn, invokeText, launcherWrapper, listen, openLauncher, publish, serveNewsPage,
  sha256,
} from './harness.mjs';
import { waitFor } from './webdriver.mjs';

const env = process.env;
const BUSY = 'Another operation is already running.';
const work = fs.mkdtempSync(path.join(env.HOME, 'release-e2e-'));
const steamRoot = path.join(env.HOME, '.local/share/Steam');
const NEWS_BODY = '<!doctype html><title>News</title><p>Release day.</p>\n';
const skip = env.QHV_E2E_RELEASE_KEY ? false : 'this build trusts no test release key';

let session;
let releaseHost;
let site;
let installDir;

// The release's files: one big enough to arrive in many pieces, two of one content, the program.
const files = {
  'bin/game': '#!/bin/sh\necho playing\n',
  'data/world.pak': crypto.randomBytes(6 << 20),
  'data/text.pak': 'Quorvalen '.repeat(4000),
  'data/text-copy.pak': 'Quorvalen '.repeat(4000),
};

// The release tree, file by file.
function serveTree(req, res) {
  const file = path.join(work, 'tree', decodeURIComponent(new URL(req.url, 'http://host').pathname));
  fs.readFile(file, (err, bytes) => {
    if (err) return res.writeHead(404).end();
    res.writeHead(200, { 'content-type': 'application/octet-stream' }).end(bytes);
  });
}

const invoke = (command, args) => invokeIn(session, command, args);

// A guarded command, asked again while the page's own checks hold the guard.
async function invokeGuarded(command, args, call = invoke) {
  return waitFor(`${command} past the page's own operations`, async () => {
    const answer = await call(command, args);
    return answer.ok || answer.message !== BUSY ? answer : undefined;
  }, 30000);
}

before(async () => {
  if (skip) return;
  addSteamCopy(steamRoot);
  publish(work, '1.0.0', files);
  releaseHost = await listen(http.createServer(serveTree));
  site = await serveNewsPage(NEWS_BODY);
  const cdn = `http://127.0.0.1:${releaseHost.address().port}`;
  session = await openLauncher(launcherWrapper(path.join(work, 'launcher-with-release-host'), { QHV_CDN: cdn }));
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
  await session.settle(`(window.__progress = [],
    window.${API}.core.listen('progress', (e) => window.__progress.push(e.payload)).then(() => null))`);
  // Key order is seen in the page: the driver's answers do not keep it.
  await session.settle(`window.${API}.core.listen('progress', (e) => {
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

test('check_update and news_page reach the page with their keys in the order the back end wrote them', { skip }, async () => {
  const check = JSON.stringify({
    published: true,
    version: '1.0.0',
    installed_version: '1.0.0',
    up_to_date: true,
    download_bytes: 0,
    files_to_write: 0,
    files_to_remove: 0,
  });
  const news = JSON.stringify({ url: `${env.QHV_E2E_SITE_ORIGIN}/launcher/`, digest: sha256(NEWS_BODY) });
  // Asked again and again: an order that depends on the call would show here.
  for (let i = 0; i < 10; i++) {
    const text = (command, args) => invokeText(session, command, args);
    assert.deepEqual(await invokeGuarded('check_update', { repair: false }, text), { ok: true, value: check });
    assert.deepEqual(await text('news_page'), { ok: true, value: news });
  }
});
