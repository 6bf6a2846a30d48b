// The install through the real window, for bench/window_install_bench.sh, which runs it
// with tests/e2e/run (display, driver, fake home). In one window session it runs
// QHV_BENCH_ROUNDS rounds, each installing the release of QHV_BENCH_CDN into an empty
// folder twice, from a warm page cache: first with the core alone (QHV_BENCH_CORE install,
// a process of its own beside the idle window), then with the launcher's "install" command
// through the page API. It writes the rounds to QHV_BENCH_RESULT as JSON, each with:
//   core           the core's own result line (seconds = its plan and install)
//   seconds        the install command, from the page's call to its answer
//   events         "progress" events the page received, and per phase
//   phase_starts_ms   when the first event of each phase arrived, from the call
//   max_gap_ms     the longest the page went without one while the install ran, and the
//                  event that ended it (max_gap_before); the same between two events of
//                  the download phase, where reports come fastest (max_download_gap_ms)
//   done_after_answer_ms   when "done" arrived, measured from the answer (negative: before)
//   stall_ms       the worst round trip page -> main loop -> page (a call of an unknown
//                  command, which the shell answers on the main thread), while the window
//                  installed (install) and while the core alone did (beside)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Session, waitFor, waitForDriver } from '../tests/e2e/webdriver.mjs';

const env = process.env;
const API = '__QHV__';
const BUSY = 'Another operation is already running.';
const PRODUCT = 'Quorvalen Halvordine';

function writeFile(file, bytes) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, bytes);
}

// Runs `call` (an expression yielding a promise) in the page; its value, or a throw.
async function inPage(session, call) {
  const r = await session.executeAsync(
    `const done = arguments[arguments.length - 1];
     Promise.resolve().then(() => ${call}).then(
       (value) => done({ ok: true, value: value === undefined ? null : value }),
       (err) => done({ ok: false, message: String(err && err.message !== undefined ? err.message : err) }));`,
  );
  if (!r.ok) throw new Error(r.message);
  return r.value;
}

// The same for a guarded command, asked again while the page's own check holds the guard.
async function guarded(session, call) {
  return waitFor('the guard', async () => {
    try {
      return await inPage(session, call);
    } catch (err) {
      if (err.message === BUSY) return undefined;
      throw err;
    }
  }, 30000);
}

// Page side: the event counter and the main-loop probe, which runs all along and keeps
// its worst round trip per mode ('core': the core alone installs, 'window': the launcher).
const INSTRUMENT = `(() => {
  const api = window.${API};
  const b = (window.__bench = { mode: 'idle', stall: {}, probes: 0 });
  api.core.listen('progress', (e) => {
    const r = b.run;
    if (!r) return;
    const now = performance.now();
    r.events++;
    r.phases[e.payload.phase] = (r.phases[e.payload.phase] || 0) + 1;
    if (!(e.payload.phase in r.phaseAt)) r.phaseAt[e.payload.phase] = now - r.t0;
    if (r.answerAt === null && now - r.prev > r.maxGap) {
      r.maxGap = now - r.prev;
      r.gapBefore = { phase: e.payload.phase, at_ms: now - r.t0 };
    }
    if (e.payload.phase === 'download' && r.events > 1) r.maxDownloadGap = Math.max(r.maxDownloadGap, now - r.prev);
    r.prev = now;
    r.last = e.payload;
    if (e.payload.phase === 'done') r.doneAt = now;
  });
  (async () => {
    for (;;) {
      const mode = b.mode;
      const t = performance.now();
      try { await api.core.invoke('qhv_bench_ping', {}); } catch {}
      const d = performance.now() - t;
      if (mode === b.mode) b.stall[mode] = Math.max(b.stall[mode] || 0, d);
      b.probes++;
      await new Promise((r) => setTimeout(r, 5));
    }
  })();
  return null;
})()`;

const START = `(() => {
  const b = window.__bench;
  const r = (b.run = { events: 0, phases: {}, phaseAt: {}, maxGap: 0, gapBefore: null, maxDownloadGap: 0,
    last: null, doneAt: null, answerAt: null, answer: null });
  b.stall.window = 0;
  b.mode = 'window';
  // Asked again while a check of the page itself holds the guard.
  const attempt = () => {
    r.t0 = r.prev = performance.now();
    return window.${API}.core.invoke('install', { repair: false }).catch((e) => {
      if (e.message !== ${JSON.stringify(BUSY)}) throw e;
      return new Promise((res) => setTimeout(res, 20)).then(attempt);
    });
  };
  attempt().then(
    (v) => { r.answer = { ok: true, value: v }; },
    (e) => { r.answer = { ok: false, message: String(e.message) }; },
  ).finally(() => { r.answerAt = performance.now(); b.mode = 'idle'; });
})()`;

const warm = () => execFileSync('sh', ['-c', `find "$1/blobs" -type f -exec cat {} + >/dev/null`, 'sh', env.QHV_BENCH_TREE]);
const settle = () => execFileSync('sync');

test('install through the window', { timeout: 3600 * 1000 }, async () => {
  // A Steam copy of the classic game, found by its name.
  const steam = path.join(env.HOME, '.local/share/Steam/steamapps');
  writeFile(path.join(steam, 'appmanifest_1.acf'),
    '"AppState"\n{\n\t"appid"\t\t"1"\n\t"name"\t\t"Thalcorran: Quorvalen"\n\t"installdir"\t\t"Q"\n}\n');
  writeFile(path.join(steam, 'common/Q/QUOR.EXE'), 'classic');
  // The driver starts the launcher with its own environment: a wrapper adds QHV_CDN.
  const launcher = path.join(env.HOME, 'launcher-with-release-host');
  writeFile(launcher, `#!/bin/sh\nQHV_CDN=${env.QHV_BENCH_CDN}\nexport QHV_CDN\nexec ${JSON.stringify(env.QHV_E2E_LAUNCHER)} "$@"\n`);
  fs.chmodSync(launcher, 0o755);
  const coreDir = path.join(env.QHV_BENCH_WORK, 'core-install');
  const windowParent = path.join(env.QHV_BENCH_WORK, 'launcher-install');
  const windowDir = path.join(windowParent, PRODUCT);

  await waitForDriver(env.QHV_E2E_WEBDRIVER);
  const session = await Session.start(env.QHV_E2E_WEBDRIVER, {
    alwaysMatch: { 'webkitgtk:browserOptions': { binary: launcher, args: ['--automation'] } },
  });
  const rounds = [];
  try {
    await waitFor('the page', async () =>
      (await session.execute('return document.readyState')) === 'complete' ? true : undefined);
    fs.mkdirSync(windowParent, { recursive: true });
    assert.equal(await guarded(session, `window.${API}.core.invoke('set_install_dir', { path: ${JSON.stringify(windowParent)} })`), windowDir);
    const check = await guarded(session, `window.${API}.core.invoke('check_update', { repair: false })`);
    assert.equal(check.up_to_date, false);
    await inPage(session, INSTRUMENT);

    for (let round = 0; round < Number(env.QHV_BENCH_ROUNDS || 1); round++) {
      fs.rmSync(coreDir, { recursive: true, force: true });
      settle();
      warm();
      await session.execute(`window.__bench.mode = 'core'; return null;`);
      const core = execFileSync(env.QHV_BENCH_CORE, ['install', env.QHV_BENCH_CDN, coreDir, env.QHV_BENCH_KEY], { encoding: 'utf8' }).trim();
      await session.execute(`window.__bench.mode = 'idle'; return null;`);
      fs.rmSync(coreDir, { recursive: true, force: true });

      // The launcher installs into an empty folder too; it keeps the checked release.
      fs.rmSync(windowDir, { recursive: true, force: true });
      settle();
      warm();
      await session.execute(`${START}; return null;`);
      const r = await waitFor('the install', async () =>
        (await session.execute('return window.__bench.run.answerAt === null ? null : window.__bench.run')) ?? undefined,
      3600 * 1000);
      await new Promise((resolve) => setTimeout(resolve, 500)); // a late "done" would still come in
      const b = await session.execute('return window.__bench');
      assert.deepEqual(r.answer, { ok: true, value: check.version });
      rounds.push({
        core,
        seconds: (r.answerAt - r.t0) / 1000,
        events: b.run.events,
        phases: b.run.phases,
        last_event: b.run.last,
        phase_starts_ms: r.phaseAt,
        max_gap_ms: r.maxGap,
        max_gap_before: r.gapBefore,
        max_download_gap_ms: r.maxDownloadGap,
        done_after_answer_ms: b.run.doneAt === null ? null : b.run.doneAt - r.answerAt,
        stall_ms: { install: b.stall.window, beside: b.stall.core },
      });
      await session.execute(`window.__bench.stall.core = 0; return null;`);
    }
    fs.rmSync(windowDir, { recursive: true, force: true });
    fs.writeFileSync(env.QHV_BENCH_RESULT, JSON.stringify(rounds));
  } finally {
    await session.end();
  }
});
