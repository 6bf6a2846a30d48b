// A small W3C WebDriver client over plain HTTP, enough to drive the launcher's window
// through WebKitWebDriver. Every command throws on a WebDriver error with its message.

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export class WebDriverError extends Error {
  constructor(command, error, message) {
    super(`${command}: ${error}: ${message}`);
    this.error = error;
  }
}

async function call(base, method, path, body) {
  const res = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  const value = text ? JSON.parse(text).value : null;
  if (!res.ok) throw new WebDriverError(`${method} ${path}`, value?.error, value?.message);
  return value;
}

export class Session {
  static async start(base, capabilities) {
    const value = await call(base, 'POST', '/session', { capabilities });
    return new Session(base, value.sessionId);
  }

  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  cmd(method, path, body) {
    return call(this.base, method, `/session/${this.id}${path}`, body);
  }

  end() {
    return call(this.base, 'DELETE', `/session/${this.id}`);
  }

  title() {
    return this.cmd('GET', '/title');
  }

  windowRect() {
    return this.cmd('GET', '/window/rect');
  }

  windowHandles() {
    return this.cmd('GET', '/window/handles');
  }

  // Runs `body` (a function body) in the page; arguments are passed as `arguments`.
  execute(body, ...args) {
    return this.cmd('POST', '/execute/sync', { script: body, args });
  }

  // Like execute, but the page answers by calling the last argument.
  executeAsync(body, ...args) {
    return this.cmd('POST', '/execute/async', { script: body, args });
  }

  // Runs `call` (an expression yielding a promise) in the page; answers how it settled:
  // { ok: true, value } or { ok: false, message }.
  settle(call) {
    return this.executeAsync(
      `const done = arguments[arguments.length - 1];
       Promise.resolve().then(() => ${call}).then(
         (value) => done({ ok: true, value: value === undefined ? null : value }),
         (err) => done({ ok: false, message: String(err && err.message !== undefined ? err.message : err) }));`,
    );
  }

  async find(css) {
    const found = await this.cmd('POST', '/element', { using: 'css selector', value: css });
    return found[ELEMENT];
  }

  click(element) {
    return this.cmd('POST', `/element/${element}/click`, {});
  }

  switchToFrame(element) {
    return this.cmd('POST', '/frame', { id: element === null ? null : { [ELEMENT]: element } });
  }

  async screenshot() {
    return Buffer.from(await this.cmd('GET', '/screenshot'), 'base64');
  }
}

// Polls `probe` until it returns something other than undefined, or throws after `limitMs`.
export async function waitFor(what, probe, limitMs = 15000) {
  const deadline = Date.now() + limitMs;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value !== undefined) return value;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export function waitForDriver(base) {
  return waitFor('WebKitWebDriver', async () => ((await call(base, 'GET', '/status')).ready ? true : undefined));
}
