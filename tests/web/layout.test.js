// Layout at the desktop window's 760x540 and at 800x600, and one column below 600 px: nothing
// sticks out sideways, the top bar stays one 34 px line, and screenshots of every tab and window
// land in test-output/ for a look by eye.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers');

const env = h.useHubAndBrowser(async (env) => {
  await h.scanDocuments(env.hub, [
    { scannerId: 'demo_hp_escl', author: 'Светлана', docTitle: 'Накладные за неделю', settings: { source: 'adf' } },
    { scannerId: 'demo_brother_l2700dwr', author: 'Светлана', docTitle: 'Заявление на отпуск', settings: { source: 'platen' } },
  ]);
  // A job that stays queued while the queue is paused, to show that card too.
  await h.hubApi(env.hub, 'POST', '/api/queue/pause', { paused: true });
  await h.hubApi(env.hub, 'POST', '/api/queue/enqueue', { scannerId: 'demo_hp_escl', author: 'Игорь', docTitle: 'Срочный договор', priority: 1, settings: { source: 'adf' } });
});

// No text is clipped inside the elements that must show their whole label.
async function assertButtonsNotClipped(page, where) {
  const clipped = await page.evaluate(() => Array.from(document.querySelectorAll('.btn, .tab, .seg, .badge'))
    .filter((el) => el.offsetParent !== null && el.closest('.modal:not(.open)') === null)
    .filter((el) => el.scrollWidth > el.clientWidth + 1)
    .map((el) => el.textContent.trim()));
  assert.deepEqual(clipped, [], where + ': clipped labels');
}

// The top bar: its parts never overlap, the hub name, the version and the demo mark show in full
// (the run mode may be shortened), and it is one 34 px line whenever that line can hold them.
async function assertTopBar(page, where, oneLine) {
  const bar = await page.evaluate(() => {
    const b = document.querySelector('.topbar').getBoundingClientRect();
    const kids = Array.from(document.querySelectorAll('.topbar .brand, .topbar .tabs, .topbar .user-controls'))
      .map((e) => e.getBoundingClientRect());
    const overlaps = [];
    for (let i = 0; i < kids.length; i++) {
      for (let j = i + 1; j < kids.length; j++) {
        const across = kids[i].right > kids[j].left + 0.5 && kids[j].right > kids[i].left + 0.5;
        const down = kids[i].bottom > kids[j].top + 0.5 && kids[j].bottom > kids[i].top + 0.5;
        if (across && down) overlaps.push(i + '/' + j);
      }
    }
    const cut = Array.from(document.querySelectorAll('.topbar .hub-name, .topbar .ver-main, .topbar .ver-demo, .topbar #liveDot'))
      .filter((e) => e.scrollWidth > e.clientWidth + 1 || e.getBoundingClientRect().right > b.right + 0.5)
      .map((e) => e.className);
    return { height: b.height, overlaps, cut };
  });
  if (oneLine) assert.equal(Math.round(bar.height), 34, where + ': top bar height');
  assert.deepEqual(bar.overlaps, [], where + ': top bar parts overlap');
  assert.deepEqual(bar.cut, [], where + ': cut in the top bar');
}

async function withHubName(name, fn) {
  const before = (await h.hubState(env.hub)).hubName;
  await h.hubApi(env.hub, 'POST', '/api/settings', { hubName: name, retentionHours: -1 });
  try { await fn(); } finally { await h.hubApi(env.hub, 'POST', '/api/settings', { hubName: before, retentionHours: -1 }); }
}

for (const [w, hgt] of [[760, 540], [800, 600]]) {
  test(`every tab and window at ${w}x${hgt}`, async () => {
    const { context, page } = await h.openClient(env.browser, env.hub.url, { viewport: { width: w, height: hgt }, query: '/?user=Светлана' });
    try {
      const size = `${w}x${hgt}`;
      // The demo hub's own name is too long for one line beside the tabs at these widths.
      await assertTopBar(page, size, false);
      await withHubName('Офис', async () => {
        await page.waitForFunction(() => document.getElementById('hubName').textContent === 'Офис');
        await assertTopBar(page, size + ', short name', true);
      });
      await page.waitForFunction(() => document.getElementById('hubName').textContent !== 'Офис');
      const cols = await page.evaluate(() => getComputedStyle(document.querySelector('#tab-queue .cols')).gridTemplateColumns.split(' ').length);
      assert.equal(cols, 2, 'two columns at ' + size);
      for (const tab of ['queue', 'inbox', 'scanners', 'settings']) {
        await page.click(`[data-tab=${tab}]`);
        if (tab === 'inbox') {
          await page.waitForFunction(() => Array.from(document.querySelectorAll('#inboxGrid img')).every((i) => i.complete && i.naturalWidth > 0));
        }
        await h.assertFitsWidth(page, `${tab} at ${size}`);
        await assertButtonsNotClipped(page, `${tab} at ${size}`);
        await page.screenshot({ path: h.screenshotPath(`${size}-${tab}`) });
      }
      await page.click('[data-tab=inbox]');
      await page.locator('#inboxGrid .doc-card', { hasText: 'Накладные за неделю' }).locator('.doc-cover').click();
      await page.waitForFunction(() => Array.from(document.querySelectorAll('#docPages img')).every((i) => i.complete && i.naturalWidth > 0));
      await assertButtonsNotClipped(page, `editor at ${size}`);
      await page.screenshot({ path: h.screenshotPath(`${size}-editor`) });
      await page.click('[data-act=doc-close]');
      await page.click('[data-tab=queue]');
      await page.click('#profileStrip .tile[data-id=demo_hp_escl] .tile-edit');
      await page.screenshot({ path: h.screenshotPath(`${size}-profile-form`) });
      const boxFits = await page.evaluate(() => {
        const r = document.querySelector('#profileModal .modal-box').getBoundingClientRect();
        return r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth;
      });
      assert.ok(boxFits, 'profile form fits the window (it scrolls inside)');
      await page.click('#profileModal [data-act=profile-close] >> nth=0');
      await page.click('[data-act=share]');
      await page.screenshot({ path: h.screenshotPath(`${size}-share`) });
      await page.click('[data-act=share-close]');
      await page.click('#roleBtn');
      await page.waitForSelector('#adminModal.open');
      await page.screenshot({ path: h.screenshotPath(`${size}-admin-setup`) });
      await page.click('[data-act=admin-close]');
      h.assertNoPageErrors(page);
    } finally {
      await context.close();
    }
  });
}

test('one column below 600 px, and the access PIN prompt', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url, { viewport: { width: 480, height: 760 } });
  try {
    for (const tab of ['queue', 'settings']) {
      await page.click(`[data-tab=${tab}]`);
      const cols = await page.evaluate((t) => getComputedStyle(document.querySelector(`#tab-${t} .cols`)).gridTemplateColumns.split(' ').length, tab);
      assert.equal(cols, 1, tab + ' in one column');
      await h.assertFitsWidth(page, tab + ' at 480');
      await page.screenshot({ path: h.screenshotPath(`480x760-${tab}`), fullPage: true });
    }
  } finally {
    await context.close();
  }
  const set = await h.hubApi(env.hub, 'POST', '/api/settings', { accessPin: '5555', retentionHours: -1 });
  assert.equal(set.status, 200);
  const locked = await h.openClient(env.browser, env.hub.url, { viewport: { width: 760, height: 540 }, waitLive: false });
  try {
    await locked.page.waitForSelector('#pinModal.open');
    await locked.page.screenshot({ path: h.screenshotPath('760x540-pin-prompt') });
  } finally {
    await locked.context.close();
    await h.hubApi(env.hub, 'POST', '/api/settings', { accessPin: '', retentionHours: -1 }, { 'X-Scan-Pin': '5555' });
  }
});
