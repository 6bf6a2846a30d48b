// Events to the page of a freshly started launcher, whose top frame a script replaces while
// events are on their way to it: about:blank, and the launcher's own address with its host
// in capitals, both of which the window answers by loading its page again.
// Started by tests/e2e/run, which provides the display and the driver.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { API, openLauncher } from './harness.mjs';
import { waitFor } from './webdriver.mjs';

let session;

before(async () => {
  session = await openLauncher();
}, { timeout: 60000 });

after(async () => {
  await session?.end();
}, { timeout: 30000 });

// A thousand events from the page, then `navigation` after `delay` ms (at once when none).
function floodThen(navigation, delay) {
  const go = delay === undefined ? navigation : `setTimeout(() => { ${navigation} }, ${delay});`;
  return `for (let i = 0; i < 1000; i++) window.${API}.core.invoke('core:event:emit', { event: 'flood', payload: i });
    window.qhvMark = 'old';
    ${go}`;
}

test('events reach the page again after a new document replaced it while events were on their way', async () => {
  const blank = "location.href = 'about:blank';";
  const capitals = "location.href = 'qhv://LOCALHOST/index.html';";
  const disturbances = [
    ['a thousand events, then about:blank', [floodThen(blank)]],
    ['the same, about:blank a moment later', [floodThen(blank, 0)]],
    ['about:blank three times in a row', [floodThen(blank), floodThen(blank, 0), floodThen(blank, 20)]],
    ['the launcher\'s address with its host in capitals', [floodThen(capitals), floodThen(capitals, 0)]],
  ];
  for (const [what, scripts] of disturbances) {
    for (const script of scripts) {
      await session.execute(script);
      await waitFor(`a fresh launcher page after ${what}`, async () => {
        const [mark, ready, href] = await session.execute('return [window.qhvMark ?? null, document.readyState, location.href]');
        return mark === null && ready === 'complete' && href === 'qhv://localhost/index.html' ? true : undefined;
      });
    }
    // A listener of the fresh page hears an event emitted now, within a few seconds.
    await session.settle(`(window.pings = []) && window.${API}.core.listen('ping', (e) => window.pings.push(e.payload))`);
    assert.deepEqual(await session.settle(`window.${API}.core.invoke('get_status').then(() => 'answered')`), { ok: true, value: 'answered' });
    await session.settle(`window.${API}.core.invoke('core:event:emit', { event: 'ping', payload: ${JSON.stringify(what)} })`);
    const heard = await waitFor(
      `the event after ${what}`,
      async () => {
        const pings = await session.execute('return window.pings');
        return pings.length ? pings : undefined;
      },
      5000,
    );
    assert.deepEqual(heard, [what]);
  }
});
