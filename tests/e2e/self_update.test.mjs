// The launcher updates itself in the real window: the test build's updater endpoint is an
// HTTPS server of this suite (certificate by a test authority made here, trusted through
// SSL_CERT_FILE), the launcher runs as the file APPIMAGE names, and the newer "launcher" it
// is offered, signed with the test build's minisign key, records how it was started.
// Started by tests/e2e/run, which provides the display, the driver and a fake home.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { Session, waitFor, waitForDriver } from './webdriver.mjs';

const env = process.env;
const API = '__QHV__';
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

function sh(cmd, args, options = {}) {
  return execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], ...options });
}

// A certificate authority of this run and the server certificate it signs for 127.0.0.1.
function makeCertificates(dir) {
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  sh('openssl', ['req', '-x509', ...ec, '-days', '2', '-subj', '/CN=qhv-e2e-ca', '-keyout', `${dir}/ca.key`, '-out', `${dir}/ca.pem`]);
  sh('openssl', ['req', '-new', ...ec, '-subj', '/CN=qhv-e2e-host', '-keyout', `${dir}/host.key`, '-out', `${dir}/host.csr`]);
  fs.writeFileSync(`${dir}/host.ext`, 'subjectAltName=IP:127.0.0.1\n');
  sh('openssl', ['x509', '-req', '-days', '2', '-set_serial', '7', '-in', `${dir}/host.csr`, '-CA', `${dir}/ca.pem`,
    '-CAkey', `${dir}/ca.key`, '-extfile', `${dir}/host.ext`, '-out', `${dir}/host.pem`]);
}

// The newer launcher: it writes its name and arguments, then ends. Padded so that it
// arrives in several pieces.
function newLauncher(record) {
  let script = `#!/bin/sh\nprintf '%s\\n' "$0" "$@" > '${record}'\nexit 0\n`;
  while (script.length < 600000) script += '# the new launcher build, padded\n';
  return Buffer.from(script);
}

// The update host: the document, and the package sent in two halves, the second only once
// the test lets it go.
function startHost(dir, doc, packagePath, bytes) {
  let release;
  const released = new Promise((resolve) => (release = resolve));
  const requests = [];
  const server = https.createServer({ cert: fs.readFileSync(`${dir}/host.pem`), key: fs.readFileSync(`${dir}/host.key`) }, (req, res) => {
    requests.push({ url: req.url, accept: req.headers.accept, agent: req.headers['user-agent'] });
    if (req.url === endpoint.pathname) {
      res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(doc));
    } else if (req.url === packagePath) {
      const half = Math.floor(bytes.length / 2);
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': bytes.length });
      res.write(bytes.subarray(0, half));
      released.then(() => res.end(bytes.subarray(half)));
    } else {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve, reject) => {
    server.once('error', (err) => reject(new Error(`cannot serve the updater endpoint ${endpoint}: ${err.message}`)));
    server.listen(Number(endpoint.port), endpoint.hostname, () =>
      resolve({ requests, release, half: Math.floor(bytes.length / 2), close: () => { server.closeAllConnections(); server.close(); } }),
    );
  });
}

function settle(call) {
  return session.executeAsync(
    `const done = arguments[arguments.length - 1];
     Promise.resolve().then(() => ${call}).then(
       (value) => done({ ok: true, value: value === undefined ? null : value }),
       (err) => done({ ok: false, message: String(err && err.message !== undefined ? err.message : err) }));`,
  );
}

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
  launcherFile = path.join(work, 'Quorvalen_Halvordine.AppImage');
  fs.copyFileSync(env.QHV_E2E_LAUNCHER, launcherFile);
  fs.chmodSync(launcherFile, 0o750);
  const start = path.join(work, 'start-launcher');
  fs.writeFileSync(start, `#!/bin/sh
printf '%s\\n' "$$" > '${work}/pid'
printf '%s\\n' "$@" > '${work}/started-with'
export APPIMAGE='${launcherFile}' SSL_CERT_FILE='${work}/ca.pem'
exec "$APPIMAGE" "$@"
`);
  fs.chmodSync(start, 0o755);

  pkg = newLauncher(path.join(work, 'restarted-with'));
  fs.writeFileSync(path.join(work, 'package'), pkg);
  sh('minisign', ['-S', '-s', env.QHV_E2E_UPDATER_KEY, '-m', `${work}/package`, '-x', `${work}/package.minisig`, '-t', `version:${VERSION}`]);
  const packagePath = `/launcher/Quorvalen_Halvordine_${VERSION}_amd64.AppImage`;
  const doc = {
    version: `v${VERSION}`,
    notes: NOTES,
    pub_date: '2025-05-01T12:00:00Z',
    platforms: {
      'linux-x86_64-appimage': {
        url: `${endpoint.origin}${packagePath}`,
        signature: fs.readFileSync(`${work}/package.minisig`).toString('base64'),
      },
    },
  };
  host = await startHost(work, doc, packagePath, pkg);

  await waitForDriver(env.QHV_E2E_WEBDRIVER);
  session = await Session.start(env.QHV_E2E_WEBDRIVER, {
    alwaysMatch: { 'webkitgtk:browserOptions': { binary: start, args: ['--automation'] } },
  });
  await waitFor('the page', async () =>
    (await session.execute('return document.readyState')) === 'complete' ? true : undefined,
  );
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
  assert.deepEqual(await settle(`window.${API}.core.invoke('check_launcher_update')`), {
    ok: true,
    value: { version: VERSION, notes: NOTES },
  });
  const checks = host.requests.filter((r) => r.url === endpoint.pathname);
  assert.ok(checks.length >= 1);
  for (const r of checks) assert.deepEqual([r.accept, r.agent], ['application/json', 'qhv-updater/0.3.7']);
});

test('install_launcher_update reports progress, replaces the AppImage and starts it again', { skip }, async () => {
  const pid = Number(fs.readFileSync(path.join(work, 'pid'), 'utf8'));
  await settle(`(window.updateProgress = []) &&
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
  assert.deepEqual(fs.readFileSync(launcherFile), pkg);
  assert.equal(fs.statSync(launcherFile).mode & 0o7777, 0o750);
  await waitFor('the old launcher to end', () => (processGone(pid) ? true : undefined));
  const downloads = host.requests.filter((r) => r.url.endsWith('.AppImage'));
  assert.deepEqual(downloads.map((r) => [r.accept, r.agent]), [['application/octet-stream', 'qhv-updater/0.3.7']]);
});
