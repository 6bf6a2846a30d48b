// The self-updater's far side for the e2e suite: a certificate authority of the run, a newer
// "launcher" signed with the test build's minisign key, the HTTPS update host at the test
// build's endpoint, and the launcher started as the file APPIMAGE names.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { shellExports } from './harness.mjs';

function sh(cmd, args) {
  return execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

// A certificate authority (ca.pem, trusted through SSL_CERT_FILE) and the server certificate
// it signs for 127.0.0.1 (host.pem, host.key), in dir.
export function makeCertificates(dir) {
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  sh('openssl', ['req', '-x509', ...ec, '-days', '2', '-subj', '/CN=qhv-e2e-ca', '-keyout', `${dir}/ca.key`, '-out', `${dir}/ca.pem`]);
  sh('openssl', ['req', '-new', ...ec, '-subj', '/CN=qhv-e2e-host', '-keyout', `${dir}/host.key`, '-out', `${dir}/host.csr`]);
  fs.writeFileSync(`${dir}/host.ext`, 'subjectAltName=IP:127.0.0.1\n');
  sh('openssl', ['x509', '-req', '-days', '2', '-set_serial', '7', '-in', `${dir}/host.csr`, '-CA', `${dir}/ca.pem`,
    '-CAkey', `${dir}/ca.key`, '-extfile', `${dir}/host.ext`, '-out', `${dir}/host.pem`]);
}

// The newer launcher: it lists the flags of its descriptors in `record`.fds, writes its name
// and arguments to `record`, then ends. Padded so that
// it arrives in several pieces.
export function newLauncher(record) {
  let script = `#!/bin/sh\n{ grep -H '^flags:' /proc/$$/fdinfo/*; } > '${record}.fds' 2>/dev/null\nprintf '%s\\n' "$0" "$@" > '${record}'\nexit 0\n`;
  while (script.length < 600000) script += '# the new launcher build, padded\n';
  return Buffer.from(script);
}

// The update document offering `bytes` as `version`, signed in dir with the minisign key.
export function signedOffer(dir, { key, endpoint, version, notes, bytes }) {
  fs.writeFileSync(path.join(dir, 'package'), bytes);
  sh('minisign', ['-S', '-s', key, '-m', `${dir}/package`, '-x', `${dir}/package.minisig`, '-t', `version:${version}`]);
  const packagePath = `/launcher/Quorvalen_Halvordine_${version}_amd64.AppImage`;
  const doc = {
    version: `v${version}`,
    notes,
    pub_date: '2025-05-01T12:00:00Z',
    platforms: {
      'linux-x86_64-appimage': {
        url: `${endpoint.origin}${packagePath}`,
        signature: fs.readFileSync(`${dir}/package.minisig`).toString('base64'),
      },
    },
  };
  return { doc, packagePath };
}

// The descriptors without close-on-exec in the list the new launcher of newLauncher(record)
// wrote of its own.
export function handedDescriptors(record) {
  return fs
    .readFileSync(`${record}.fds`, 'utf8')
    .split('\n')
    .filter(Boolean)
    .filter((line) => (parseInt(line.split(':flags:')[1], 8) & 0o2000000) === 0)
    .map((line) => Number(line.split('/fdinfo/')[1].split(':')[0]))
    .sort((a, b) => a - b);
}

// The update host at `endpoint` (certificates of makeCertificates in dir): the document, and
// the package sent in two halves, the second only once the test calls release().
export function startUpdateHost(dir, endpoint, { doc, packagePath }, bytes) {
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
      resolve({
        requests,
        release,
        half: Math.floor(bytes.length / 2),
        close: () => {
          release();
          server.closeAllConnections();
          server.close();
        },
      }),
    );
  });
}

// The launcher as an AppImage would run: a copy of the build in dir with bits of its own,
// started by a script that records its process id and arguments (pid, started-with), trusts
// the run's certificate authority, sets the variables in `vars` and hands it descriptor 7
// without close-on-exec, as a program that starts it may.
export function appImageLauncher(dir, launcher, vars = {}) {
  const file = path.join(dir, 'Quorvalen_Halvordine.AppImage');
  fs.copyFileSync(launcher, file);
  fs.chmodSync(file, 0o750);
  const start = path.join(dir, 'start-launcher');
  fs.writeFileSync(start, `#!/bin/sh
printf '%s\\n' "$$" > '${dir}/pid'
printf '%s\\n' "$@" > '${dir}/started-with'
${shellExports(vars)}export APPIMAGE='${file}' SSL_CERT_FILE='${dir}/ca.pem'
exec 7<'${start}'
exec "$APPIMAGE" "$@"
`);
  fs.chmodSync(start, 0o755);
  return { file, start };
}
