// The demo's road in the real window, clicked as a newcomer clicks it: the stand-in copy of
// the classic game is found, "Install (…)" installs the stand-in remake with progress,
// "Play" starts it from the install folder, and once the next version is published
// "Check for updates" offers it. Started by demo/tests/play through tests/e2e/run.
import { before, after, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { openLauncher } from '../../tests/e2e/harness.mjs';
import { waitFor } from '../../tests/e2e/webdriver.mjs';

const env = process.env;
const demo = env.QHV_DEMO_DIR;
const home = path.join(demo, 'home');
const copy = path.join(home, '.local/share/Steam/steamapps/common/Thalcorran Quorvalen');
const installDir = path.join(home, '.local/share/Quorvalen Halvordine');
// An install of a few megabytes from a local folder; the limit only keeps a hang from
// lasting the whole run.
const INSTALL_MS = 60000;

let session;

// What the player sees of the page's elements, by id.
function look(...ids) {
  return session.execute(
    `return Object.fromEntries(arguments[0].map((id) => {
       const e = document.getElementById(id);
       return [id, { text: e.textContent, shown: !e.hidden && e.getClientRects().length > 0, enabled: !e.disabled }];
     }));`,
    ids,
  );
}

async function waitForPrimary(pattern, limitMs) {
  return waitFor(
    `the main button to read ${pattern}`,
    async () => {
      const { primary } = await look('primary');
      return primary.enabled && pattern.test(primary.text) ? primary.text : undefined;
    },
    limitMs,
  );
}

async function click(id) {
  await session.click(await session.find('#' + id));
}

// Every text of the progress line from now on, kept by the page for the test.
function recordProgress() {
  return session.execute(
    `window.progressSeen = [];
     new MutationObserver(() => window.progressSeen.push(document.getElementById('progress-text').textContent))
       .observe(document.getElementById('progress-text'), { childList: true, characterData: true, subtree: true });`,
  );
}

function startedLine(version) {
  return `Quorvalen Halvordine ${version} (demo stand-in) started from ${installDir}`;
}

function waitForStart(version) {
  return waitFor(`the stand-in ${version} to start`, () =>
    fs.readFileSync(env.QHV_DEMO_OUTPUT, 'utf8').split('\n').includes(startedLine(version)) ? true : undefined,
  );
}

before(async () => {
  session = await openLauncher();
}, { timeout: 60000 });

after(async () => {
  await session?.end();
}, { timeout: 30000 });

test('the stand-in copy is found in the Steam library of the demo home', async () => {
  await waitFor('the found copy', async () => {
    const { 'owner-status': status } = await look('owner-status');
    return status.text === `Found via Steam: ${copy}` ? true : undefined;
  });
  const seen = await look('install-dir', 'owner-actions');
  assert.deepEqual(
    { installDir: seen['install-dir'].text, actions: seen['owner-actions'].shown },
    { installDir, actions: false },
  );
  assert.equal(await session.execute(`return document.getElementById('footer').title`), `Update store: ${demo}/release`);
});

test('"Install (…)" installs the first version with progress', async () => {
  assert.equal(await waitForPrimary(/^Install \(/), 'Install (2.0 MB)');
  assert.equal((await look('update-status'))['update-status'].text, 'Version 1.0.0: 2.0 MB to download.');
  await recordProgress();
  await click('primary');
  await waitForPrimary(/^Play$/, INSTALL_MS);
  const seen = await look('update-status', 'error');
  assert.deepEqual(
    { status: seen['update-status'].text, error: seen.error.shown },
    { status: 'Version 1.0.0, up to date.', error: false },
  );
  const progress = await session.execute('return window.progressSeen');
  assert.equal(progress.at(-1), 'Done');
  for (const text of progress) {
    assert.match(text, /^(Downloading .+ of 2\.0 MB \(\d\/\d files\)|Installing \d\/\d files|Done)$/);
  }
  assert.equal(fs.readFileSync(path.join(installDir, 'VERSION'), 'utf8'), '1.0.0\n');
  fs.writeFileSync(path.join(env.QHV_E2E_OUT, 'demo-installed.png'), await session.screenshot());
});

test('"Play" starts the stand-in from the install folder', async () => {
  await click('primary');
  await waitForStart('1.0.0');
  assert.equal((await look('error')).error.shown, false);
});

test('once the next version is published, "Check for updates" offers it', async () => {
  execFileSync('bash', [
    env.QHV_DEMO_SCRIPT, 'publish-next', demo, '--publisher', env.QHV_DEMO_PUBLISHER, '--key', env.QHV_DEMO_KEY,
  ]);
  const { 'check-now': checkNow } = await look('check-now');
  assert.deepEqual(checkNow, { text: 'Check for updates', shown: true, enabled: true });
  await click('check-now');
  const offer = await waitForPrimary(/^Update \(/);
  assert.match(offer, /^Update \(\d+ B\)$/);
  assert.match(
    (await look('update-status'))['update-status'].text,
    /^Version 1\.1\.0 is available \(installed: 1\.0\.0\)\. 3 file\(s\) to update, \d+ B to download\.$/,
  );
  await click('primary');
  await waitForPrimary(/^Play$/, INSTALL_MS);
  assert.equal(fs.readFileSync(path.join(installDir, 'VERSION'), 'utf8'), '1.1.0\n');
  await click('primary');
  await waitForStart('1.1.0');
});
