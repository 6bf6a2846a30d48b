// The real launcher window, driven through WebKitWebDriver: the page it shows, its
// content-security policy, the page's access list, the news frame and new windows.
// Started by tests/e2e/run, which provides the display, the driver and a fake browser.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { API, listen, openLauncher } from './harness.mjs';
import { waitFor } from './webdriver.mjs';

const env = process.env;
const TITLE = 'Quorvalen Halvordine';

let session;
let site;

// The project web site as the launcher frames it: any path answers a small page whose
// script reports what it can reach from inside the news frame.
function startSite(origin) {
  const url = new URL(origin);
  const reports = [];
  const requests = [];
  const server = http.createServer((req, res) => {
    if (req.method === 'POST' && req.url === '/report') {
      let body = '';
      req.on('data', (chunk) => (body += chunk));
      req.on('end', () => {
        reports.push(JSON.parse(body));
        res.writeHead(204).end();
      });
      return;
    }
    requests.push(req.url);
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><title>News</title>
<body style="background:#123;color:#fff;font:16px sans-serif">
<h1>Launcher news</h1>
<p><a id="out" data-page="${req.url}" href="${origin}/elsewhere?from=news" target="_blank">Read more</a></p>
<p><a id="next" data-page="${req.url}" href="${origin}/next?from=news">Next story</a></p>
<script>
  let parentDocument;
  try { parentDocument = typeof parent.document; } catch (err) { parentDocument = 'blocked'; }
  const handlers = window.webkit && window.webkit.messageHandlers;
  fetch('/report', { method: 'POST', body: JSON.stringify({
    path: location.pathname,
    invoke: typeof (handlers && handlers.invoke),
    api: typeof window[${JSON.stringify(API)}],
    parentDocument,
  }) });
</script>`);
  });
  return new Promise((resolve, reject) => {
    server.once('error', (err) => reject(new Error(`cannot serve the site origin ${origin}: ${err.message}`)));
    server.listen(Number(url.port), url.hostname, () => resolve({ origin, reports, requests, close: () => server.close() }));
  });
}

function opened() {
  return fs.readFileSync(env.QHV_E2E_OPENED, 'utf8').split('\n').filter(Boolean);
}

before(async () => {
  site = await startSite(env.QHV_E2E_SITE_ORIGIN);
  session = await openLauncher();
}, { timeout: 60000 });

after(async () => {
  site?.close();
  await session?.end();
}, { timeout: 30000 });

test('the window opens centred at 1060 x 660 with the product title', async () => {
  const rect = await session.windowRect();
  assert.deepEqual({ width: rect.width, height: rect.height }, { width: 1060, height: 660 });
  const windows = execFileSync('xdotool', ['search', '--onlyvisible', '--name', `^${TITLE}$`], { encoding: 'utf8' })
    .split('\n')
    .filter(Boolean);
  assert.equal(windows.length, 1, 'one window titled ' + TITLE);
  const geometry = execFileSync('xdotool', ['getwindowgeometry', '--shell', windows[0]], { encoding: 'utf8' });
  const g = Object.fromEntries(geometry.trim().split('\n').map((line) => line.split('=')));
  const [screenWidth, screenHeight] = execFileSync('xdotool', ['getdisplaygeometry'], { encoding: 'utf8' })
    .trim()
    .split(' ')
    .map(Number);
  assert.deepEqual(
    { width: +g.WIDTH, height: +g.HEIGHT, x: +g.X, y: +g.Y },
    { width: 1060, height: 660, x: (screenWidth - 1060) / 2, y: (screenHeight - 660) / 2 },
  );
  assert.equal(await session.title(), TITLE);
  fs.writeFileSync(path.join(env.QHV_E2E_OUT, 'window.png'), await session.screenshot());
});

test('the page holds the launcher layout', async () => {
  const page = await session.execute(`
    const text = (css) => document.querySelector(css).textContent;
    return {
      lang: document.documentElement.lang,
      scripts: [...document.scripts].map((s) => [s.getAttribute('src'), s.defer]),
      sheets: [...document.querySelectorAll('link')].map((l) => [l.rel, l.getAttribute('href')]),
      ids: [...document.querySelectorAll('[id]')].map((e) => e.tagName.toLowerCase() + '#' + e.id + (e.className ? '.' + e.className.split(' ').join('.') : '')),
      frame: ['title', 'sandbox', 'referrerpolicy'].map((a) => document.getElementById('news-frame').getAttribute(a)),
      texts: [
        text('h1'), text('h1 span'), [...document.querySelectorAll('h2')].map((h) => h.textContent),
        [...document.querySelectorAll('.eyebrow')].map((p) => p.textContent),
        text('#news-fallback .dim'), text('summary'), text('.sep'),
        ...['browse-quorvalen', 'get-gog', 'get-steam', 'change-dir', 'check-now', 'verify', 'launcher-update', 'privacy', 'discord']
          .map((id) => text('#' + id)),
      ],
    };`);
  assert.deepEqual(page, {
    lang: 'en',
    scripts: [['app.js', true]],
    sheets: [['stylesheet', 'style.css']],
    ids: [
      'iframe#news-frame',
      'div#news-fallback.news-fallback',
      'section#launcher-update-card.card.banner',
      'p#launcher-update-text',
      'p#launcher-update-notes.dim.small',
      'p#launcher-update-progress.dim.small',
      'button#launcher-update.secondary',
      'section#owner-card.card',
      'p#owner-status.dim',
      'p#owner-others.small',
      'div#owner-actions.row',
      'button#browse-quorvalen.secondary',
      'button#get-gog.link',
      'button#get-steam.link',
      'section#install-card.card',
      'span#install-dir',
      'button#change-dir.link',
      'span#update-status',
      'button#check-now.link',
      'details#check-details.dim.small',
      'p#check-detail',
      'div#progress.progress',
      'div#progress-bar',
      'p#progress-text.dim.small',
      'button#primary.primary',
      'button#verify.secondary',
      'p#error.error',
      'footer#footer.dim.small',
      'button#privacy.link',
      'button#discord.link',
    ],
    frame: ['News from Quorvalen Halvordine', 'allow-same-origin allow-popups', 'no-referrer'],
    texts: [
      'Quorvalen Halvordine',
      'Halvordine',
      ['Thalcorran: Quorvalen', 'Game'],
      ['Zentrova Sector', 'Zentrova Sector · 2731'],
      "News from the project shows here when you're online.",
      'Details',
      '·',
      'Choose folder…',
      'Get it on GOG',
      'Get it on Steam',
      'Change',
      'Check for updates',
      'Verify files',
      'Update',
      'Privacy: we collect no data about you.',
      'Join us on Discord',
    ],
  });
});

test('the style sheet applies', async () => {
  const style = await session.execute(`
    const css = (el) => getComputedStyle(typeof el === 'string' ? document.querySelector(el) : el);
    const hiddenRow = document.createElement('div');
    hiddenRow.className = 'row';
    hiddenRow.hidden = true;
    document.body.append(hiddenRow);
    const hiddenDisplay = css(hiddenRow).display;
    hiddenRow.remove();
    // States the page logic changes later are checked on elements of our own.
    const disabled = document.createElement('button');
    disabled.className = 'secondary';
    disabled.disabled = true;
    document.body.append(disabled);
    const disabledLook = [css(disabled).opacity, css(disabled).cursor];
    disabled.remove();
    return {
      body: [css('body').backgroundColor, css('body').color, css('body').overflow],
      card: [css('.card').backgroundColor, css('.card').borderTopColor, css('.card').borderRadius],
      h2: css('h2').color,
      primary: [css('#primary').backgroundImage, css('#primary').color],
      disabledLook,
      columns: [document.querySelector('.news').getBoundingClientRect().width, document.querySelector('main').getBoundingClientRect().width],
      hiddenDisplay,
    };`);
  assert.deepEqual(style, {
    body: ['rgb(5, 7, 13)', 'rgb(214, 221, 232)', 'hidden'],
    card: ['rgba(16, 22, 36, 0.86)', 'rgba(255, 184, 56, 0.28)', '10px'],
    h2: 'rgb(255, 184, 56)',
    primary: ['linear-gradient(90deg, rgb(255, 184, 56), rgb(255, 106, 61))', 'rgb(18, 12, 2)'],
    disabledLook: ['0.5', 'not-allowed'],
    columns: [600, 460],
    hiddenDisplay: 'none',
  });
});

test('the content-security policy blocks inline scripts and styles', async () => {
  const result = await session.executeAsync(`
    const done = arguments[arguments.length - 1];
    const violations = [];
    let finished = false;
    let policy;
    document.addEventListener('securitypolicyviolation', (e) => {
      violations.push(e.effectiveDirective.replace(/-elem$/, ''));
      policy = e.originalPolicy;
      if (violations.length === 2) finish();
    });
    const script = document.createElement('script');
    script.textContent = 'window.inlineScriptRan = true;';
    document.head.append(script);
    const style = document.createElement('style');
    style.textContent = 'body { color: rgb(1, 2, 3); }';
    document.head.append(style);
    // Both reports come at once; the fallback only keeps a failure from hanging.
    setTimeout(finish, 3000);
    function finish() {
      if (finished) return;
      finished = true;
      done({ ran: window.inlineScriptRan === true, color: getComputedStyle(document.body).color, violations: violations.sort(), policy });
      script.remove();
      style.remove();
    }`);
  const { policy, ...blocked } = result;
  assert.deepEqual(blocked, { ran: false, color: 'rgb(214, 221, 232)', violations: ['script-src', 'style-src'] });
  // The policy the page was served with; the shell adds its own sources to script-src and
  // names its IPC channel in connect-src.
  const directives = policy.split('; ').map((d) => d.split(' '));
  assert.deepEqual(
    directives.map(([name, ...sources]) => [name, name === 'script-src' ? sources[0] : name === 'connect-src' ? sources.length > 0 : sources]),
    [
      ['default-src', ["'self'"]],
      ['script-src', "'self'"],
      ['style-src', ["'self'"]],
      ['img-src', ["'self'", 'data:']],
      ['connect-src', true],
      ['frame-src', [env.QHV_E2E_SITE_ORIGIN]],
    ],
  );
});

test('a shell command outside the access list is refused', async () => {
  assert.deepEqual(await session.settle(`window.${API}.updater.check()`), {
    ok: false,
    message: 'Command updater:check not allowed by ACL',
  });
});

test('the URL opener opens the addresses of its scope and refuses any other', async () => {
  const allowed = env.QHV_E2E_ALLOWED_URL;
  const others = [`${site.origin}/not-allowed`, `${allowed}?page=2`];
  for (const url of others) {
    assert.deepEqual(await session.settle(`window.${API}.opener.openUrl(${JSON.stringify(url)})`), {
      ok: false,
      message: `Not allowed to open url ${url}`,
    });
  }
  assert.deepEqual(await session.settle(`window.${API}.opener.openUrl(${JSON.stringify(allowed)})`), { ok: true, value: null });
  assert.deepEqual(await waitFor('the fake browser', () => (opened().length ? opened() : undefined)), [allowed]);
});

test('a remote page in the news frame finds no command channel', async () => {
  await session.execute(
    `const frame = document.getElementById('news-frame');
     frame.removeAttribute('sandbox');
     frame.hidden = false;
     frame.src = arguments[0];`,
    `${site.origin}/probe`,
  );
  const report = await waitFor('the framed page', () => site.reports.find((r) => r.path === '/probe'));
  assert.deepEqual(report, { path: '/probe', invoke: 'undefined', api: 'undefined', parentDocument: 'blocked' });
});

test('a link opened in a new window goes to the system browser, never to a window', async () => {
  // The real frame again, sandboxed as the page has it. The click waits for the new page's
  // load and a frame drawn after it, so that it lands on the page's link.
  const handles = await session.windowHandles();
  const before = opened();
  await session.executeAsync(
    `const [url, done] = arguments;
     const frame = document.getElementById('news-frame');
     frame.setAttribute('sandbox', 'allow-same-origin allow-popups');
     frame.addEventListener('load', () => requestAnimationFrame(() => requestAnimationFrame(() => done())), { once: true });
     frame.src = url;`,
    `${site.origin}/launcher/`,
  );
  await session.switchToFrame(await session.find('#news-frame'));
  await session.click(await session.find('a#out[data-page="/launcher/"]'));
  await session.switchToFrame(null);
  const address = `${site.origin}/elsewhere?from=news`;
  assert.deepEqual(
    await waitFor('the fake browser', () => (opened().length > before.length ? opened() : undefined)),
    [...before, address],
  );
  assert.deepEqual(await session.windowHandles(), handles);
  assert.equal(await session.title(), TITLE);
  fs.writeFileSync(path.join(env.QHV_E2E_OUT, 'news.png'), await session.screenshot());
});

// The launcher's page as the top frame shows it, once it has loaded.
async function shownPage() {
  return waitFor('the launcher\'s page', async () => {
    const [href, ready, api] = await session.execute(`return [location.href, document.readyState, typeof window.${API}]`);
    return href === 'qhv://localhost/index.html' && ready === 'complete' ? [href, api] : undefined;
  });
}

test('a script cannot take the main view away from the launcher\'s page; the news frame still navigates', async () => {
  const away = [];
  const elsewhere = await listen(
    http.createServer((req, res) => {
      away.push(req.url);
      res.writeHead(200, { 'content-type': 'text/html' }).end('<title>Away</title><p>Away');
    }),
  );
  try {
    // Another loopback site, the site the news frame may show, and a page that loads nothing.
    // Each document is marked first: a refused load keeps it, while about:blank, which loads
    // nothing, is replaced by a fresh copy of the launcher's page.
    for (const [url, kept] of [
      [`http://127.0.0.1:${elsewhere.address().port}/away`, true],
      [`${site.origin}/top?from=page`, true],
      ['about:blank', false],
    ]) {
      await session.execute('window.qhvMark = arguments[0]; location.href = arguments[0];', url);
      if (!kept) await waitFor('a fresh launcher page', async () => ((await session.execute('return window.qhvMark === undefined')) ? true : undefined));
      assert.deepEqual(await shownPage(), ['qhv://localhost/index.html', 'object'], url);
      assert.equal(await session.execute('return window.qhvMark ?? null'), kept ? url : null, url);
    }
    assert.deepEqual(away, []);
    assert.deepEqual(site.requests.filter((r) => r.startsWith('/top')), []);
    assert.equal(await session.title(), TITLE);
    // The page still has its channel and its events.
    assert.deepEqual(
      await session.settle(`new Promise(async (resolve) => {
        await window.${API}.core.listen('ping', (e) => resolve(e.payload));
        await window.${API}.core.invoke('core:event:emit', { event: 'ping', payload: { n: 1 } });
      })`),
      { ok: true, value: { n: 1 } },
    );

    // The news frame, sandboxed as the page has it, loads and follows a link inside itself.
    await session.executeAsync(
      `const [url, done] = arguments;
       const frame = document.getElementById('news-frame');
       frame.setAttribute('sandbox', 'allow-same-origin allow-popups');
       frame.hidden = false;
       frame.addEventListener('load', () => requestAnimationFrame(() => requestAnimationFrame(() => done())), { once: true });
       frame.src = url;`,
      `${site.origin}/launcher/?story=1`,
    );
    await session.switchToFrame(await session.find('#news-frame'));
    await session.click(await session.find('a#next[data-page="/launcher/?story=1"]'));
    await session.switchToFrame(null);
    await waitFor('the frame\'s own navigation', () => (site.requests.includes('/next?from=news') ? true : undefined));
    await session.switchToFrame(await session.find('#news-frame'));
    await waitFor('the next story in the frame', async () => ((await session.find('a#next[data-page="/next?from=news"]')) ? true : undefined));
    await session.switchToFrame(null);
    assert.deepEqual(await shownPage(), ['qhv://localhost/index.html', 'object']);
    fs.writeFileSync(path.join(env.QHV_E2E_OUT, 'navigation.png'), await session.screenshot());
  } finally {
    elsewhere.close();
  }
});

test('an event name holding a NUL reaches the listeners of that whole name only', async () => {
  assert.deepEqual(
    await session.settle(`new Promise(async (resolve) => {
      const got = [];
      await window.${API}.core.listen('tick\\u0000more', (e) => got.push(['tick\\u0000more', e.payload]));
      await window.${API}.core.listen('tick', (e) => {
        got.push(['tick', e.payload]);
        resolve(got);
      });
      await window.${API}.core.invoke('core:event:emit', { event: 'tick\\u0000more', payload: 1 });
      await window.${API}.core.invoke('core:event:emit', { event: 'tick', payload: 2 });
    })`),
    { ok: true, value: [['tick\u0000more', 1], ['tick', 2]] },
  );
});

test('a call whose arguments cannot be sent rejects with the reason, and the next call is answered', async () => {
  const cyclic = `(() => { const a = {}; a.self = a; return a; })()`;
  const deep = (depth) => `(() => { let v = []; for (let i = 0; i < ${depth}; i++) v = [v]; return { v }; })()`;
  const cases = [
    [`window.${API}.core.invoke('get_status', ${cyclic})`, 'get_status: JSON.stringify cannot serialize cyclic structures.'],
    [`window.${API}.core.invoke('get_status', { n: 1n })`, 'get_status: JSON.stringify cannot serialize BigInt.'],
    [`window.${API}.dialog.open(${cyclic})`, 'dialog:open: JSON.stringify cannot serialize cyclic structures.'],
    [`window.${API}.core.invoke('get_status', ${deep(1000000)})`, 'get_status: Maximum call stack size exceeded.'],
  ];
  for (const [call, reason] of cases) {
    assert.deepEqual(await session.settle(call), { ok: false, message: `cannot send the arguments of ${reason}` });
    assert.deepEqual(await session.settle(`window.${API}.core.invoke('core:app:name')`), { ok: true, value: TITLE }, call);
  }
  // Nesting the engine can write reaches the back end, deeper than a copy of the value could go.
  assert.deepEqual(await session.settle(`window.${API}.core.invoke('core:app:name', ${deep(30000)})`), { ok: true, value: TITLE });
});

test('at its minimum size the window keeps the controls column and scrolls only it', async () => {
  const rect = await session.cmd('POST', '/window/rect', { width: 800, height: 500 });
  assert.deepEqual({ width: rect.width, height: rect.height }, { width: 900, height: 580 });
  const layout = await session.execute(`
    const main = document.querySelector('main');
    main.style.paddingBottom = '400px';
    const result = {
      columns: [document.querySelector('.news').getBoundingClientRect().width, main.getBoundingClientRect().width],
      mainScrolls: main.scrollHeight > main.clientHeight && getComputedStyle(main).overflowY === 'auto',
      pageScrolls: document.scrollingElement.scrollHeight > document.scrollingElement.clientHeight,
    };
    main.style.paddingBottom = '';
    return result;`);
  assert.deepEqual(layout, { columns: [440, 460], mainScrolls: true, pageScrolls: false });
});
