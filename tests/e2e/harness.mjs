// What the end-to-end suites share: the launcher's window opened through the driver, calls
// to its page API, and the files, hosts and releases they lay out around it. The variables
// come from tests/e2e/run.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { Session, waitFor, waitForDriver } from './webdriver.mjs';

const env = process.env;

// The shell's global page API object, as its injected script names it.
export const API = '__QHV__';

// A session on `binary` (the launcher, or a script that starts it) once its page has loaded.
export async function openLauncher(binary = env.QHV_E2E_LAUNCHER) {
  await waitForDriver(env.QHV_E2E_WEBDRIVER);
  const session = await Session.start(env.QHV_E2E_WEBDRIVER, {
    alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation'] } },
  });
  await waitFor('the page', async () =>
    (await session.execute('return document.readyState')) === 'complete' ? true : undefined,
  );
  return session;
}

// A launcher command called through the page API; answers how it settled, the value as the
// driver copies it out of the page (which does not keep key order).
export function invoke(session, command, args) {
  return session.settle(`window.${API}.core.invoke(${JSON.stringify(command)}, ${JSON.stringify(args ?? {})})`);
}

// The same, answering the value as the page's JSON.stringify writes it: the page sees the
// keys of an answer in this order.
export function invokeText(session, command, args) {
  return session.settle(
    `window.${API}.core.invoke(${JSON.stringify(command)}, ${JSON.stringify(args ?? {})}).then((v) => JSON.stringify(v))`,
  );
}

export function writeFile(file, bytes) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, bytes);
}

// Lines of a shell script that set and export `vars`.
export function shellExports(vars) {
  return Object.entries(vars).map(([k, v]) => `${k}=${JSON.stringify(v)}; export ${k}\n`).join('');
}

// The driver starts the launcher with its own environment: a script at `file` starts it
// with `vars` added.
export function launcherWrapper(file, vars) {
  writeFile(file, `#!/bin/sh\n${shellExports(vars)}exec ${JSON.stringify(env.QHV_E2E_LAUNCHER)} "$@"\n`);
  fs.chmodSync(file, 0o755);
  return file;
}

// The folder of the classic game's Steam copy in `library`.
export const steamGameFolder = (library) => path.join(library, 'steamapps/common/Thalcorran Quorvalen');

// A Steam copy of the classic game in `library`: its app manifest and QUOR.EXE.
export function addSteamCopy(library) {
  const id = env.QHV_E2E_STEAM_APP_ID;
  writeFile(
    path.join(library, `steamapps/appmanifest_${id}.acf`),
    `"AppState"\n{\n\t"appid"\t\t"${id}"\n\t"name"\t\t"Thalcorran: Quorvalen"\n\t"installdir"\t\t"Thalcorran Quorvalen"\n}\n`,
  );
  writeFile(path.join(steamGameFolder(library), 'QUOR.EXE'), 'classic');
}

// Publishes `files` (release path to content) as `version` of stable-linux into
// work/tree with qhv-publish and the build's test key; bin/game is the program.
export function publish(work, version, files, ...more) {
  const input = path.join(work, `files-${version}`);
  for (const [rel, bytes] of Object.entries(files)) writeFile(path.join(input, rel), bytes);
  execFileSync(env.QHV_E2E_PUBLISH, [
    '--input', input, '--out', path.join(work, 'tree'), '--version', version, '--channel', 'stable-linux',
    '--key', env.QHV_E2E_RELEASE_KEY, '--launch', 'bin/game', ...more,
  ]);
}

// `server` listening on 127.0.0.1 at `port` (0: any free one).
export function listen(server, port = 0) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server));
  });
}

// The project site at the build's site origin: its launcher page and nothing else.
export function serveNewsPage(body) {
  const server = http.createServer((req, res) => {
    if (req.url === '/launcher/') res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(body);
    else res.writeHead(404).end();
  });
  return listen(server, Number(new URL(env.QHV_E2E_SITE_ORIGIN).port));
}

export const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
