// A page of another site must not change the hub through the GETs it can make without any
// script: <img> tags pointing at the changing routes. With no PIN set, they once cleared the
// finished jobs and the log. The other site is a page served on another loopback address.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const h = require('./helpers');

const env = h.useHubAndBrowser(async (e) => {
  await h.scanDocuments(e.hub, [{ scannerId: 'demo_brother_l2700dwr', docTitle: 'Акт', settings: { source: 'platen', dpi: 100 } }]);
});

// Serves one page on 127.0.6.250 (not the hub's address, so another site to the browser).
async function otherSite(html) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(html);
  });
  await new Promise((resolve) => server.listen(0, '127.0.6.250', resolve));
  return { url: 'http://127.0.6.250:' + server.address().port + '/', close: () => new Promise((r) => server.close(r)) };
}

test('<img> tags on another site clear neither the queue nor the log', async () => {
  const before = await h.hubState(env.hub);
  assert.ok(before.queue.jobs.some((j) => j.status === 'completed'), 'a finished job to clear');
  assert.ok(before.logs.length > 0, 'log lines to clear');
  const routes = ['/api/queue/clear', '/api/logs/clear', '/api/queue/pause'];
  const imgs = routes.map((r, i) => '<img id="i' + i + '" src="' + env.hub.url + r + '"' +
    (i === 1 ? ' referrerpolicy="no-referrer"' : '') + '>').join('\n');
  const site = await otherSite('<!doctype html><title>Котики</title>' + imgs);
  const context = await env.browser.newContext();
  try {
    const page = await context.newPage();
    const sent = [];
    page.on('request', (r) => { if (r.url().startsWith(env.hub.url)) sent.push(r.url()); });
    await page.goto(site.url);
    // Every tag has had its answer (none is an image, so each ends in an error event).
    await page.waitForFunction((n) => Array.from(document.images).filter((i) => i.complete).length === n, routes.length);
    assert.deepEqual(sent.sort(), routes.map((r) => env.hub.url + r).sort(), 'each tag asked the hub');
  } finally {
    await context.close();
    await site.close();
  }
  const after = await h.hubState(env.hub);
  assert.equal(after.queue.jobs.length, before.queue.jobs.length, 'the finished jobs are still there');
  assert.equal(after.queue.paused, before.queue.paused, 'the queue did not pause');
  assert.ok(after.logs.length >= before.logs.length, 'the log was not cleared');
  // A tool that names no other site still clears, as before.
  const r = await h.hubApi(env.hub, 'GET', '/api/queue/clear');
  assert.equal(r.status, 200);
  assert.equal((await h.hubState(env.hub)).queue.jobs.length, 0);
});
