// The live connection: the dot follows the event stream, the browser reconnects by itself when the
// hub goes away and comes back (same port, same data), nothing polls meanwhile, and a hub that asks
// for an access PIN after the reconnect (a new PIN ends the streams opened without it) locks the
// page until the PIN is given.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers');

const env = h.useHubAndBrowser();

function apiCalls(page) {
  const calls = [];
  page.on('request', (req) => {
    const u = new URL(req.url());
    if (u.pathname.startsWith('/api/')) calls.push(u.pathname + u.search);
  });
  return calls;
}

test('the hub goes away and comes back: red dot, the browser reconnects, live again without polling', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  try {
    assert.equal(await page.textContent('#liveDot'), '●');
    assert.equal(await page.getAttribute('#liveDot', 'title'), 'Онлайн (Live)');
    const calls = apiCalls(page);
    const { dataDir, port } = env.hub;

    const ended = await env.hub.kill();
    assert.equal(ended.code, 0, 'orderly exit on SIGTERM');
    await page.waitForSelector('#liveDot.offline');
    assert.equal(await page.textContent('#liveDot'), '●');
    assert.equal(await page.getAttribute('#liveDot', 'title'), 'Переподключение...');
    // The last state stays on screen while the hub is away.
    assert.equal(await page.locator('#profileStrip .tile').count(), 2);

    env.hub = await h.startHub({ dataDir, port });
    await page.waitForSelector('#liveDot.online', { timeout: 20000 });
    assert.equal(await page.getAttribute('#liveDot', 'title'), 'Онлайн (Live)');

    // The stream is really live again: a job queued by someone else shows up by itself.
    const r = await h.hubApi(env.hub, 'POST', '/api/queue/enqueue', {
      scannerId: 'demo_brother_l2700dwr', author: 'Пётр', docTitle: 'После перезапуска', settings: { source: 'platen' },
    });
    assert.equal(r.status, 201);
    await page.locator('#queueList .job', { hasText: 'После перезапуска' }).waitFor();

    // Meanwhile the page only reconnected the stream and asked for the auth status; it never
    // fetched the state by itself (page images aside, nothing else went to the API).
    assert.ok(calls.some((c) => c.startsWith('/api/events')), calls.join(', '));
    assert.ok(calls.some((c) => c.startsWith('/api/auth/status')), calls.join(', '));
    assert.deepEqual(calls.filter((c) => !/^\/api\/(events|auth\/status|docs\/)/.test(c)), []);
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
  }
});

test('a hub that asks for an access PIN after the reconnect locks the page', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  try {
    // Another admin sets an access PIN: the hub ends the stream opened without it (it would
    // go on showing every state), and the page's reconnect finds that a PIN is needed.
    const streams = [];
    page.on('request', (req) => { if (req.url().includes('/api/events')) streams.push(req.url()); });
    const set = await h.hubApi(env.hub, 'POST', '/api/settings', { accessPin: '3579', retentionHours: -1 });
    assert.equal(set.status, 200);
    await h.waitDialog(page, 'pinModal', 'pinInput', 20000);
    assert.equal(await page.getAttribute('#liveDot', 'title'), 'Переподключение...');
    // The client gave up its stream instead of retrying it without a PIN.
    assert.equal(await page.evaluate(() => eventSource), null);

    await page.fill('#pinInput', '3579');
    await page.press('#pinInput', 'Enter');
    await h.toastText(page, 'Доступ разрешён');
    await h.waitLive(page);
    assert.ok(streams.length > 0 && streams[streams.length - 1].endsWith('/api/events?pin=3579'), streams.join(', '));
    assert.equal(await page.evaluate(() => localStorage.getItem('pelorix_pin')), '3579');
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
    await h.hubApi(env.hub, 'POST', '/api/settings', { accessPin: '', retentionHours: -1 }, { 'X-Scan-Pin': '3579' });
  }
});
