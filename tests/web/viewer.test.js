// Conveniences of the inbox: the page viewer (large page, zoom, pan, arrow keys), one page saved as
// JPEG, the notice when a job this browser started ends (the browser's notification when allowed,
// an in-page notice always) with the number of running jobs in the tab title; and both names of
// the page served uncached.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const h = require('./helpers');

const env = h.useHubAndBrowser((env) => h.scanDocuments(env.hub, [
  { scannerId: 'demo_hp_escl', author: 'Мария', docTitle: 'Договор: поставка', settings: { source: 'adf', dpi: 150 } },
]));

async function theDoc() {
  return (await h.hubState(env.hub)).documents.find((d) => d.title === 'Договор: поставка');
}

function viewerState(page) {
  return page.evaluate(() => {
    const img = document.getElementById('viewerImg');
    const stage = document.getElementById('viewerStage');
    return {
      title: document.getElementById('viewerTitle').textContent,
      src: img.getAttribute('src'),
      width: img.offsetWidth,
      natural: img.naturalWidth,
      zoom: document.getElementById('viewerZoom').textContent,
      left: stage.scrollLeft,
      top: stage.scrollTop,
      fits: img.offsetWidth <= stage.clientWidth && img.offsetHeight <= stage.clientHeight,
    };
  });
}

async function loaded(page) {
  await page.waitForFunction(() => {
    const img = document.getElementById('viewerImg');
    return img.complete && img.naturalWidth > 0 && !document.getElementById('viewerStage').classList.contains('loading');
  });
}

test('page viewer: a thumbnail opens the page large; zoom, pan, arrow keys; Escape back to the editor', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  try {
    const doc = await theDoc();
    const [p1, p2, p3] = doc.pages;
    await page.click('[data-tab=inbox]');
    await page.click('#inboxGrid .doc-cover');
    await page.waitForSelector('#docModal.open');
    await page.click(`#docPages .page-card[data-page="${p1.id}"] .page-img`);
    await page.waitForSelector('#viewerModal.open');
    await loaded(page);
    let v = await viewerState(page);
    assert.equal(v.title, 'Стр. 1 из 3');
    assert.match(v.src, new RegExp(`/api/docs/${doc.id}/pages/${p1.id}/full\\?v=1$`));
    assert.equal(v.natural, p1.width, 'the full image, not the thumbnail');
    assert.ok(v.fits, 'opens fitted to the window');
    assert.equal(await page.textContent('#viewerDocTitle'), 'Договор: поставка');
    assert.equal(await page.locator('#viewerPrev').isDisabled(), true);

    // Zoom in five steps: larger than the stage, and dragging moves the page.
    const fitWidth = v.width;
    for (let i = 0; i < 5; i++) await page.click('[data-act=viewer-zoom][data-arg=in]');
    v = await viewerState(page);
    assert.ok(v.width > fitWidth * 3 && !v.fits, 'zoomed: ' + JSON.stringify(v));
    assert.ok(Math.abs(parseInt(v.zoom, 10) - (fitWidth / p1.width) * 1.25 ** 5 * 100) <= 1, v.zoom);
    const box = await page.locator('#viewerStage').boundingBox();
    const before = await viewerState(page);
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2 - 120, box.y + box.height / 2 - 90, { steps: 5 });
    await page.mouse.up();
    v = await viewerState(page);
    assert.ok(Math.abs(v.left - before.left - 120) <= 2 && Math.abs(v.top - before.top - 90) <= 2, 'panned: ' + JSON.stringify([before, v]));
    // The wheel zooms too, and "0" fits the page again.
    await page.mouse.wheel(0, 200);
    assert.ok((await viewerState(page)).width < v.width);
    await page.keyboard.press('0');
    assert.ok((await viewerState(page)).fits);

    // Arrow keys: next, next, no further; back.
    await page.keyboard.press('ArrowRight');
    await loaded(page);
    v = await viewerState(page);
    assert.equal(v.title, 'Стр. 2 из 3');
    assert.match(v.src, new RegExp(`/pages/${p2.id}/full`));
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await loaded(page);
    assert.equal((await viewerState(page)).title, 'Стр. 3 из 3');
    assert.match((await viewerState(page)).src, new RegExp(`/pages/${p3.id}/full`));
    assert.equal(await page.locator('#viewerNext').isDisabled(), true);
    await page.keyboard.press('ArrowLeft');
    assert.equal((await viewerState(page)).title, 'Стр. 2 из 3');

    // An edit made elsewhere shows in the open viewer: the address carries the new version.
    const r = await h.hubApi(env.hub, 'POST', `/api/docs/${doc.id}/pages/${p2.id}/edit`, { rotationDeg: 90, filter: 'original' });
    assert.equal(r.status, 200);
    await page.waitForFunction((id) => /\/full\?v=2$/.test(document.getElementById('viewerImg').getAttribute('src')) && id, p2.id);
    await loaded(page);
    assert.equal((await viewerState(page)).natural, p2.height, 'turned a quarter');

    // Escape closes the viewer only; the focus is back in the editor, on the thumbnail it came from.
    await page.keyboard.press('Escape');
    await page.waitForSelector('#viewerModal:not(.open)', { state: 'attached' });
    assert.ok(await page.locator('#docModal.open').isVisible());
    assert.equal(await page.evaluate(() => document.activeElement.closest('.page-card').dataset.page), p1.id);
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
  }
});

test('one page saved as JPEG from the viewer, named like the page in the ZIP', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  try {
    const doc = await theDoc();
    await page.click('[data-tab=inbox]');
    await page.click('#inboxGrid .doc-cover');
    await page.click('#docPages .page-img >> nth=2');
    await loaded(page);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#viewerModal [data-act=page-download]')]);
    assert.equal(download.suggestedFilename(), 'Договор_ поставка_page_03.jpg');
    const bytes = fs.readFileSync(await download.path());
    const res = await fetch(env.hub.url + `/api/docs/${doc.id}/pages/${doc.pages[2].id}/full`);
    assert.deepEqual(bytes, Buffer.from(await res.arrayBuffer()), 'the page as the hub serves it');
    assert.deepEqual([...bytes.subarray(0, 2)], [0xff, 0xd8]);
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
  }
});

// Stands in for the browser's notifications: records each one and counts permission requests.
function fakeNotifications() {
  window.__notes = [];
  window.__asked = 0;
  class FakeNotification {
    constructor(title, opts) {
      this.title = title;
      this.body = opts && opts.body;
      this.tag = opts && opts.tag;
      window.__notes.push(this);
    }
    close() { this.closed = true; }
  }
  FakeNotification.permission = 'default';
  FakeNotification.requestPermission = () => {
    window.__asked++;
    FakeNotification.permission = 'granted';
    return Promise.resolve('granted');
  };
  window.Notification = FakeNotification;
}

test('a job this browser started: count in the tab title, then a notification and a notice that open the document', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  try {
    await page.addInitScript(fakeNotifications);
    await page.reload();
    await h.waitLive(page);
    const base = 'Pelorix Hub — Общая очередь сканирования';
    assert.equal(await page.title(), base);

    // A job queued by someone else gets no notice here.
    const foreign = await h.hubApi(env.hub, 'POST', '/api/queue/enqueue', { scannerId: 'demo_brother_l2700dwr', author: 'Олег', docTitle: 'Чужой скан', settings: { source: 'platen', dpi: 100 } });
    assert.equal(foreign.status, 201);

    await page.click('#profileStrip .tile[data-id=demo_hp_escl]');
    await page.fill('#jobTitle', 'Счета за май');
    await page.click('[data-act=seg][data-arg=adf]');
    await page.click('#enqueueBtn');
    await page.waitForFunction((b) => document.title === '(1) ' + b, base);
    assert.equal(await page.evaluate(() => window.__asked), 1, 'permission asked on the click that queued');

    await page.locator('#notices .notice', { hasText: 'Счета за май' }).waitFor({ timeout: 30000 });
    const notice = page.locator('#notices .notice', { hasText: 'Счета за май' });
    const st = await h.hubState(env.hub);
    const job = st.queue.jobs.find((j) => j.docTitle === 'Счета за май');
    assert.equal(job.status, 'completed');
    assert.equal(await notice.locator('.notice-text').textContent(), `Скан готов: «Счета за май» — ${job.pagesScanned} стр.`);
    assert.equal(await notice.locator('a').getAttribute('href'), '/?doc=' + job.targetDocId);
    await page.waitForFunction((b) => document.title === b, base);
    const notes = await page.evaluate(() => window.__notes.map((n) => ({ title: n.title, body: n.body, tag: n.tag })));
    assert.deepEqual(notes, [{ title: 'Скан готов', body: `«Счета за май» — ${job.pagesScanned} стр.`, tag: job.id }]);

    // The foreign job ended too, unannounced here.
    await h.waitForHubState(env.hub, (s) => s.queue.jobs.every((j) => j.status === 'completed'), 'the foreign job');
    await page.waitForTimeout(300);
    assert.equal(await page.locator('#notices .notice', { hasText: 'Чужой скан' }).count(), 0);

    // The notice's link opens the document in the editor.
    await notice.locator('a').click();
    await page.waitForSelector('#docModal.open');
    assert.equal(await page.inputValue('#docTitleInput'), 'Счета за май');
    await page.keyboard.press('Escape');
    // So does a click on the browser's notification.
    await page.evaluate(() => window.__notes[0].onclick());
    await page.waitForSelector('#docModal.open');
    assert.equal(await page.inputValue('#docTitleInput'), 'Счета за май');
    await page.keyboard.press('Escape');
    // And the link as an address, in a new tab or after a reload.
    await page.goto(env.hub.url + '/?doc=' + encodeURIComponent(job.targetDocId));
    await page.waitForSelector('#docModal.open');
    assert.equal(await page.inputValue('#docTitleInput'), 'Счета за май');
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
  }
});

test('a job cancelled by someone else is announced; one cancelled here is not', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  try {
    // The queue is paused, so both jobs wait until they are cancelled.
    assert.equal((await h.hubApi(env.hub, 'POST', '/api/queue/pause', { paused: true })).status, 200);
    await page.click('#profileStrip .tile[data-id=demo_brother_l2700dwr]');
    for (const title of ['Отменит другой', 'Отменю сам']) {
      await page.fill('#jobTitle', title);
      await page.click('#enqueueBtn');
      await page.locator('#queueList .job', { hasText: title }).waitFor();
    }
    await page.waitForFunction(() => document.title.startsWith('(2) '));
    const jobs = (await h.hubState(env.hub)).queue.jobs;
    const theirs = jobs.find((j) => j.docTitle === 'Отменит другой');
    assert.equal((await h.hubApi(env.hub, 'POST', '/api/queue/cancel', { jobId: theirs.id })).status, 200);
    const notice = page.locator('#notices .notice', { hasText: 'Отменит другой' });
    await notice.waitFor();
    assert.equal(await notice.locator('.notice-text').textContent(), 'Сканирование отменено: «Отменит другой»');
    assert.equal(await notice.locator('a').count(), 0, 'no document to open');
    await page.waitForFunction(() => document.title.startsWith('(1) '));

    await page.locator('#queueList .job', { hasText: 'Отменю сам' }).locator('[data-act=job-cancel]').click();
    await h.toastText(page, 'Задание отменено');
    await page.waitForFunction(() => document.title === 'Pelorix Hub — Общая очередь сканирования');
    assert.equal(await page.locator('#notices .notice', { hasText: 'Отменю сам' }).count(), 0);
    await notice.locator('[data-act=notice-close]').click();
    assert.equal(await notice.count(), 0);
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
    await h.hubApi(env.hub, 'POST', '/api/queue/pause', { paused: false });
  }
});

// Holds every event of the live stream back for a while once asked to, in order, so that the
// answer to a request can arrive before the state that follows it.
function slowEvents() {
  window.__eventDelay = 0;
  const add = EventSource.prototype.addEventListener;
  EventSource.prototype.addEventListener = function (type, fn, opts) {
    return add.call(this, type, (ev) => {
      const d = window.__eventDelay;
      if (d > 0) setTimeout(() => fn.call(this, ev), d);
      else fn.call(this, ev);
    }, opts);
  };
}

test('a job queued here counts in the tab title even when its state comes after the answer', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  try {
    await page.addInitScript(slowEvents);
    await page.reload();
    await h.waitLive(page);
    assert.equal((await h.hubApi(env.hub, 'POST', '/api/queue/pause', { paused: true })).status, 200);
    await page.click('#profileStrip .tile[data-id=demo_brother_l2700dwr]');
    await page.fill('#jobTitle', 'Ответ раньше состояния');
    await page.evaluate(() => { window.__eventDelay = 1500; });
    await page.click('#enqueueBtn');
    await h.toastText(page, /^Задание добавлено в общую очередь/);
    await page.waitForFunction(() => document.title.startsWith('(1) '));
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
    const jobs = (await h.hubState(env.hub)).queue.jobs.filter((j) => j.docTitle === 'Ответ раньше состояния');
    for (const j of jobs) await h.hubApi(env.hub, 'POST', '/api/queue/cancel', { jobId: j.id });
    await h.hubApi(env.hub, 'POST', '/api/queue/pause', { paused: false });
  }
});

test('/ and /index.html are both served with Cache-Control no-store; /index.html redirects to /', async () => {
  const res = await fetch(env.hub.url + '/index.html', { redirect: 'manual' });
  assert.equal(res.status, 301);
  assert.equal(res.headers.get('cache-control'), 'no-store');
  assert.equal(res.headers.get('location'), './');
  const root = await fetch(env.hub.url + '/');
  assert.equal(root.headers.get('cache-control'), 'no-store');
  // A browser sent to /index.html ends on / with the page.
  const { context, page } = await h.openClient(env.browser, env.hub.url, { query: '/index.html' });
  try {
    assert.equal(new URL(page.url()).pathname, '/');
    assert.equal(await page.title(), 'Pelorix Hub — Общая очередь сканирования');
  } finally {
    await context.close();
  }
});
