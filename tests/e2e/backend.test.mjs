// The launcher's back end answering the page in the real window: the game copy found in a
// fake Steam library, the install folder and launcher.json, and the shell's own errors. The
// compiled-in release address is the command tests' (game_copy_test); here it is overridden.
// Started by tests/e2e/run, which provides the display, the driver and the fake home.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {
  API, addSteamCopy, invoke as invokeIn, invokeText, launcherWrapper, listen, openLauncher, steamGameFolder, writeFile,
} from './harness.mjs';
import { waitFor } from './webdriver.mjs';

const env = process.env;
const home = env.HOME;
const settingsFile = path.join(env.XDG_CONFIG_HOME, env.QHV_E2E_APP_IDENTIFIER, 'launcher.json');
// A Steam root whose libraryfolders.vdf names a library elsewhere in the home folder.
const steamRoot = path.join(home, '.steam/steam');
const library = path.join(home, 'SteamLibrary');
const game = steamGameFolder(library);

let session;
let releaseHost;
let cdn;

const invoke = (command, args) => invokeIn(session, command, args);

before(async () => {
  writeFile(
    path.join(steamRoot, 'steamapps/libraryfolders.vdf'),
    `"libraryfolders"\n{\n\t"0"\n\t{\n\t\t"path"\t\t"${steamRoot}"\n\t}\n\t"1"\n\t{\n\t\t"path"\t\t"${library}"\n\t}\n}\n`,
  );
  addSteamCopy(library);

  // The page checks for a release once it finds the copy: a release host on 127.0.0.1 with
  // nothing published answers it, and a wrapper points the launcher there (QHV_CDN).
  releaseHost = await listen(http.createServer((req, res) => res.writeHead(404).end()));
  cdn = `http://127.0.0.1:${releaseHost.address().port}`;
  session = await openLauncher(launcherWrapper(path.join(path.dirname(home), 'backend-launcher'), { QHV_CDN: cdn }));
  // The guarded commands below wait for the page's own check to end.
  await waitFor('the page\'s own check', async () =>
    (await session.execute("return document.getElementById('update-status').textContent")) ===
    "There's no release for this computer yet. Check back soon."
      ? true
      : undefined,
  );
}, { timeout: 60000 });

after(async () => {
  await session?.end();
  releaseHost?.close();
  // The next suite starts from a home without our Steam library and settings.
  for (const p of [steamRoot, library, path.dirname(settingsFile)]) fs.rmSync(p, { recursive: true, force: true });
}, { timeout: 30000 });

test('get_status answers the Steam copy and the default install folder', async () => {
  const owned = { store: 'steam', path: game, marker: path.join(game, 'QUOR.EXE') };
  assert.deepEqual(await invoke('get_status'), {
    ok: true,
    value: {
      owned,
      others: [],
      install_dir: path.join(env.XDG_DATA_HOME, 'Quorvalen Halvordine'),
      installed_version: null,
      cdn,
    },
  });
});

test('get_status reaches the page with its keys in the order the back end wrote them', async () => {
  const owned = { store: 'steam', path: game, marker: path.join(game, 'QUOR.EXE') };
  const written = JSON.stringify({
    owned,
    others: [],
    install_dir: path.join(env.XDG_DATA_HOME, 'Quorvalen Halvordine'),
    installed_version: null,
    cdn,
  });
  // Asked again and again: an order that depends on the call would show here.
  for (let i = 0; i < 20; i++) assert.deepEqual(await invokeText(session, 'get_status'), { ok: true, value: written });
});

test('set_install_dir keeps the product folder and writes launcher.json', async () => {
  const chosen = path.join(home, 'games');
  const kept = path.join(chosen, 'Quorvalen Halvordine');
  assert.deepEqual(await invoke('set_install_dir', { path: chosen }), { ok: true, value: kept });
  // The copy in use was saved when get_status (of the page or of the test) found it.
  assert.equal(
    fs.readFileSync(settingsFile, 'utf8'),
    '{\n' +
      '  "quorvalen": {\n' +
      '    "store": "steam",\n' +
      `    "path": ${JSON.stringify(game)},\n` +
      `    "marker": ${JSON.stringify(path.join(game, 'QUOR.EXE'))}\n` +
      '  },\n' +
      `  "install_dir": ${JSON.stringify(kept)}\n` +
      '}',
  );
  assert.equal((await invoke('get_status')).value.install_dir, kept);
});

test('set_quorvalen_folder takes a folder holding the game and refuses one without it', async () => {
  const picked = path.join(home, 'gog/Quorvalen');
  writeFile(path.join(picked, 'GAME.GOG'), 'classic');
  const steam = { store: 'steam', path: game, marker: path.join(game, 'QUOR.EXE') };
  assert.deepEqual(await invoke('set_quorvalen_folder', { path: picked }), {
    ok: true,
    value: { owned: { store: 'folder', path: picked, marker: path.join(picked, 'GAME.GOG') }, others: [steam] },
  });
  assert.deepEqual(await invoke('set_quorvalen_folder', { path: home + '/nothing' }), {
    ok: false,
    message: "That folder doesn't contain Thalcorran: Quorvalen (looked for GAME.GOG, QUOR.TRE, QUOR.EXE or QVCD.EXE).",
  });
  assert.deepEqual(await invoke('set_quorvalen_folder', { path: game + '/' }), {
    ok: true,
    value: { owned: { store: 'steam', path: game + '/', marker: path.join(game, 'QUOR.EXE') }, others: [] },
  });
});

test('launch_game starts the installed program in the install folder', async () => {
  const dir = path.join(home, 'games/Quorvalen Halvordine');
  assert.deepEqual(await invoke('launch_game'), { ok: false, message: 'bad release data: the game is not installed' });
  const manifest = {
    format: 1, product: 'Quorvalen Halvordine', version: '1.0.0', channel: 'stable-linux',
    created_utc: '2025-01-01T00:00:00Z', launch: { linux: 'bin/game.sh' }, total_size: 0, files: [],
  };
  writeFile(path.join(dir, '.qhv/installed.json'), JSON.stringify(manifest));
  // Records where it runs and how many arguments it got, in its working folder.
  const program = path.join(dir, 'bin/game.sh');
  writeFile(program, '#!/bin/sh\nprintf \'%s %s\\n\' "$(pwd -P)" "$#" > record.part && mv record.part record\n');
  fs.chmodSync(program, 0o644);
  assert.deepEqual(await invoke('launch_game'), { ok: true, value: null });
  assert.equal(fs.statSync(program).mode & 0o7777, 0o755);
  const record = path.join(dir, 'record');
  assert.equal(
    await waitFor('the game', () => (fs.existsSync(record) ? fs.readFileSync(record, 'utf8') : undefined)),
    `${fs.realpathSync(dir)} 0\n`,
  );
});

test('an unknown command and a bad argument get the shell errors', async () => {
  assert.deepEqual(await invoke('get_Status'), { ok: false, message: 'command get_Status not found' });
  assert.deepEqual(await invoke('set_install_dir', {}), {
    ok: false,
    message: 'command set_install_dir is missing the argument "path"',
  });
  assert.deepEqual(await invoke('set_install_dir', { path: null }), {
    ok: false,
    message: 'invalid argument "path" of command set_install_dir: invalid type: null, expected a string at line 1 column 12',
  });
});

test('names, addresses and paths holding a NUL are taken whole: unknown or refused', async () => {
  const allowed = env.QHV_E2E_ALLOWED_URL;
  const settings = fs.readFileSync(settingsFile);
  const opened = fs.readFileSync(env.QHV_E2E_OPENED, 'utf8');
  const newFolder = path.join(home, 'nul-games');
  const pathError = (command) => `invalid argument "path" of command ${command}: a path cannot contain the NUL character`;
  const invokeCall = (command, args) => `window.${API}.core.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)})`;
  const cases = [
    [invokeCall('get_status\u0000anything', {}), 'command get_status\u0000anything not found'],
    [invokeCall('opener:open_url\u0000more', { url: allowed }), 'Command opener:open_url\u0000more not allowed by ACL'],
    [invokeCall('core:app:name\u0000', {}), 'Command core:app:name\u0000 not allowed by ACL'],
    [
      `window.${API}.opener.openUrl(${JSON.stringify(`${allowed}\u0000https://example.org/`)})`,
      `Not allowed to open url ${allowed}\u0000https://example.org/`,
    ],
    [invokeCall('set_install_dir', { path: `${newFolder}\u0000/elsewhere` }), pathError('set_install_dir')],
    [invokeCall('set_quorvalen_folder', { path: `${game}\u0000/elsewhere` }), pathError('set_quorvalen_folder')],
  ];
  for (const [call, message] of cases) assert.deepEqual(await session.settle(call), { ok: false, message }, call);
  assert.deepEqual(fs.readFileSync(settingsFile), settings);
  assert.equal(fs.existsSync(newFolder), false);
  assert.equal(fs.readFileSync(env.QHV_E2E_OPENED, 'utf8'), opened);
});

// Starts the launcher itself (no driver) until its window shows (state 'running'; it is then
// stopped with its helper processes) or it ends by itself (state 'ended'); answers that, its
// exit status and its standard error.
async function startAlone(options) {
  const child = spawn(env.QHV_E2E_LAUNCHER, [], { ...options, detached: true, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const closed = new Promise((resolve) => child.stderr.on('close', resolve));
  let exited = false;
  const ended = new Promise((resolve) =>
    child.on('exit', (code) => {
      exited = true;
      resolve(code);
    }),
  );
  const shown = waitFor('the window', () => {
    if (exited) return 'ended';
    try {
      execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(child.pid)], { stdio: 'ignore' });
      return 'running';
    } catch {
      return undefined;
    }
  });
  const state = await shown.catch(() => 'neither');
  if (state !== 'ended') process.kill(-child.pid, 'SIGTERM');
  const code = await ended;
  await closed;
  return { state, code, stderr };
}

test('a start with no settings creates nothing and ignores a relative XDG_CONFIG_HOME', async () => {
  // Inside the run's work folder, which the harness removes once every process is gone.
  const fresh = fs.mkdtempSync(path.join(path.dirname(home), 'fresh-home-'));
  const childEnv = { ...env, HOME: fresh, XDG_CONFIG_HOME: 'relative/config' };
  delete childEnv.XDG_DATA_HOME;
  const outcome = await startAlone({ env: childEnv, cwd: fresh });
  assert.equal(outcome.state, 'running', outcome.stderr);
  assert.equal(fs.existsSync(path.join(fresh, '.config', env.QHV_E2E_APP_IDENTIFIER)), false);
  assert.equal(fs.existsSync(path.join(fresh, 'relative')), false);
});

test('a FIFO in place of launcher.json is not read: the window opens all the same', async () => {
  const fresh = fs.mkdtempSync(path.join(path.dirname(home), 'fifo-home-'));
  const config = path.join(fresh, 'config');
  const fifo = path.join(config, env.QHV_E2E_APP_IDENTIFIER, 'launcher.json');
  fs.mkdirSync(path.dirname(fifo), { recursive: true });
  execFileSync('mkfifo', [fifo]);
  const childEnv = { ...env, HOME: fresh, XDG_CONFIG_HOME: config, XDG_DATA_HOME: path.join(fresh, 'data') };
  const outcome = await startAlone({ env: childEnv, cwd: fresh });
  assert.equal(outcome.state, 'running', outcome.stderr);
  assert.equal(fs.lstatSync(fifo).isFIFO(), true);
});

test('an unknown home folder stops the start with status 101', async (t) => {
  // A user without an entry in the password database, an empty HOME and no XDG folders.
  const uid = 54321;
  let known = true;
  try {
    execFileSync('getent', ['passwd', String(uid)], { stdio: 'ignore' });
  } catch {
    known = false;
  }
  if (process.getuid() !== 0 || known) {
    t.skip('needs root and a user id without a password entry');
    return;
  }
  const { XDG_CONFIG_HOME, XDG_DATA_HOME, ...rest } = env;
  const childEnv = { ...rest, HOME: '' };
  const outcome = await startAlone({ env: childEnv, uid, gid: uid, cwd: '/' });
  assert.equal(outcome.code, 101);
  assert.match(outcome.stderr, /: unknown path\n$/);
});
