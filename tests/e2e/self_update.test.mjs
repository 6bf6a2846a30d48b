// The launcher updates itself in the real window: the test build's updater endpoint is an
// HTTPS server of this suite (certificate by a test authority made here, trusted through
// SSL_CERT_FILE), the launcher runs as the file APPIMAGE names, and the newer "launcher" it
// is offered, signed with the test build's minisign key, records how it was started.
// Started by tests/e2e/run, which provides the display, the driver and a fake home.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { API, openLauncher } from './harness.mjs';
import { appImageLauncher, handedDescriptors, makeCertificates, newLauncher, signedOffer, startUpdateHost } from './update_host.mjs';
import { waitFor } from './webdriver.mjs';

const env = process.env;
const endpoint = env.QHV_E2E_UPDATER_ENDPOINT ? new URL(env.QHV_E2E_UPDATER_ENDPOINT) : null;
// Without the test build's own key (a packager's key was given) nothing here can be signed.
const skip = !endpoint || !env.QHV_E2E_UPDATER_KEY ? 'the test build has no updater key of its own' : false;

const VERSION = '0.4.0';
const NOTES = 'Signed by the test build.';
let session;
let work;
let host;
let launcherFile;
let pkg;

function processGone(pid) {
  try {
    // A zombie has ended; only its parent (the driver) has not collected it yet.
    return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].startsWith('Z');
  } catch {
    return true;
  }
}

before(async () => {
  if (skip) return;
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'qhv-e2e-update-'));
  makeCertificates(work);

  // The running launcher: a copy of the build, as an AppImage would be, with bits of its own.
  let start;
  ({ file: launcherFile, start } = appImageLauncher(work, env.QHV_E2E_LAUNCHER));
  pkg = newLauncher(path.join(work, 'restarted-with'));
  const offer = signedOffer(work, { key: env.QHV_E2E_UPDATER_KEY, endpoint, version: VERSION, notes: NOTES, bytes: pkg });
  host = await startUpdateHost(work, endpoint, offer, pkg);

  session = await openLauncher(start);
}, { timeout: 60000 });

after(async () => {
  // The session's browser is gone after a restart; the driver still ends the session.
  await session?.end().catch(() => {});
  host?.close();
  if (work) fs.rmSync(work, { recursive: true, force: true });
}, { timeout: 30000 });

test('the page shows the newer launcher its own check found', { skip }, async () => {
  const shown = await waitFor('the launcher update card', () =>
    session.execute(`const card = document.getElementById('launcher-update-card');
      return card.hidden ? undefined : [document.getElementById('launcher-update-text').textContent,
        document.getElementById('launcher-update-notes').textContent];`).then((v) => v ?? undefined),
  );
  assert.deepEqual(shown, [`Launcher ${VERSION} is ready to install.`, NOTES]);
});

test('check_launcher_update answers the offer through the page API', { skip }, async () => {
  assert.deepEqual(await session.settle(`window.${API}.core.invoke('check_launcher_update')`), {
    ok: true,
    value: { version: VERSION, notes: NOTES },
  });
  const checks = host.requests.filter((r) => r.url === endpoint.pathname);
  assert.ok(checks.length >= 1);
  for (const r of checks) assert.deepEqual([r.accept, r.agent], ['application/json', 'qhv-updater/0.3.7']);
});

test('install_launcher_update reports progress, replaces the AppImage and starts it again', { skip }, async () => {
  const pid = Number(fs.readFileSync(path.join(work, 'pid'), 'utf8'));
  await session.settle(`(window.updateProgress = []) &&
    window.${API}.core.listen('launcher-progress', (e) => window.updateProgress.push(e.payload))`);
  await session.execute(`window.${API}.core.invoke('install_launcher_update').then(
      () => { window.installAnswer = 'answered'; }, (e) => { window.installAnswer = 'failed: ' + e.message; });`);

  // The host holds the second half back: the events so far are the first half's.
  const progress = await waitFor('the first half of the package', async () => {
    const seen = await session.execute('return [window.updateProgress, window.installAnswer ?? null]');
    if (seen[1] !== null) throw new Error(`install answered early: ${seen[1]}`);
    return seen[0].length && seen[0].at(-1).done === host.half ? seen[0] : undefined;
  });
  let done = 0;
  for (const p of progress) {
    // The driver's channel does not keep key order; the command tests check it.
    assert.deepEqual(Object.keys(p).sort(), ['done', 'total']);
    assert.equal(p.total, pkg.length);
    assert.ok(p.done > done, 'done grows with every event');
    done = p.done;
  }
  assert.deepEqual(fs.readFileSync(launcherFile), fs.readFileSync(env.QHV_E2E_LAUNCHER), 'not replaced before the end');

  host.release();
  const restarted = await waitFor('the new launcher to start', () => {
    const text = fs.existsSync(path.join(work, 'restarted-with')) ? fs.readFileSync(path.join(work, 'restarted-with'), 'utf8') : '';
    return text.endsWith('\n') ? text : undefined;
  });
  const firstArgs = fs.readFileSync(path.join(work, 'started-with'), 'utf8');
  assert.equal(restarted, `${launcherFile}\n${firstArgs}`);
  assert.ok(firstArgs.split('\n').includes('--automation'));
  // The old launcher held descriptor 7 open, inheritable; the new one gets the standard streams alone.
  assert.deepEqual(handedDescriptors(path.join(work, 'restarted-with')), [0, 1, 2]);
  assert.deepEqual(fs.readFileSync(launcherFile), pkg);
  assert.equal(fs.statSync(launcherFile).mode & 0o7777, 0o750);
  await waitFor('the old launcher to end', () => (processGone(pid) ? true : undefined));
  const downloads = host.requests.filter((r) => r.url.endsWith('.AppImage'));
  assert.deepEqual(downloads.map((r) => [r.accept, r.agent]), [['application/octet-stream', 'qhv-updater/0.3.7']]);
});
