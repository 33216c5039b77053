// Keyboard and assistive use: a dialog driven by the keyboard alone (focus held inside, Escape,
// focus given back, keys never reaching the page behind), tab order and visible focus, axe-core on
// every screen and dialog, and a 360 px wide phone screen without sideways scrolling or cut text.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers');

const env = h.useHubAndBrowser((env) => h.scanDocuments(env.hub, [
  { scannerId: 'demo_hp_escl', author: 'Мария', docTitle: 'Договор поставки', settings: { source: 'adf', dpi: 100 } },
]));

// What has the focus: its id, else its action and label.
function focused(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return 'body';
    return el.id || ((el.dataset && el.dataset.act) || el.tagName) + ':' + (el.getAttribute('aria-label') || el.textContent.trim());
  });
}

function inside(page, sel) {
  return page.evaluate((s) => document.querySelector(s).contains(document.activeElement), sel);
}

test('a dialog by keyboard alone: focus stays inside, Escape closes, focus returns, Enter never reaches the page', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  try {
    const jobsBefore = (await h.hubState(env.hub)).queue.jobs.length;
    // The role button is reached by tabbing, past the tabs and the author field, in page order.
    const order = [];
    for (let i = 0; i < 12 && (await focused(page)) !== 'roleBtn'; i++) {
      await page.keyboard.press('Tab');
      order.push(await focused(page));
    }
    assert.deepEqual(order.slice(0, 6), ['tab:Очередь 0', 'tab:Сканы 1', 'tab:Поиск 2', 'tab:Настройки', 'authorInput', 'roleBtn']);

    await page.keyboard.press('Enter');
    await h.waitDialog(page, 'adminModal', 'adminPinInput');
    assert.equal(await page.evaluate(() => document.querySelector('main').inert && document.querySelector('header').inert), true);
    // Enter on the empty field is the dialog's own business: a hint, and no job behind it.
    await page.keyboard.press('Enter');
    await h.toastText(page, 'Введите PIN администратора');
    // Tab and Shift+Tab go round the dialog's three controls and never leave it.
    const round = [];
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press('Tab');
      round.push(await focused(page));
    }
    assert.deepEqual(round, ['adminModalBtn', 'admin-close:Закрыть', 'adminPinInput', 'adminModalBtn']);
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(page), 'admin-close:Закрыть');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#adminModal:not(.open)', { state: 'attached' });
    assert.equal(await focused(page), 'roleBtn', 'focus back on the button that opened the dialog');
    assert.equal(await page.evaluate(() => document.querySelector('main').inert), false);

    // Again, and this time set the PIN with the keyboard only.
    await page.keyboard.press('Space');
    await h.waitDialog(page, 'adminModal', 'adminPinInput');
    await page.keyboard.type('2468');
    await page.keyboard.press('Enter');
    await h.toastText(page, 'PIN администратора установлен. Нажмите «Админ ✓» чтобы перейти в режим пользователя.');
    assert.equal(await focused(page), 'roleBtn');

    // The editor: opened from a cover by keyboard; thirty tabs never leave it; Escape gives the
    // focus back to that cover.
    await page.click('[data-tab=inbox]');
    await page.focus('#inboxGrid .doc-cover');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#docModal.open');
    assert.ok(await inside(page, '#docModal'));
    for (let i = 0; i < 30; i++) {
      await page.keyboard.press(i % 7 === 6 ? 'Shift+Tab' : 'Tab');
      assert.ok(await inside(page, '#docModal'), 'focus left the editor at tab ' + i + ': ' + (await focused(page)));
    }
    await page.keyboard.press('Escape');
    await page.waitForSelector('#docModal:not(.open)', { state: 'attached' });
    assert.match(await focused(page), /^doc-open:Открыть документ «Договор поставки» — 3 стр\.$/);
    assert.equal((await h.hubState(env.hub)).queue.jobs.length, jobsBefore, 'no key queued a job');

    // The access PIN prompt has no way out: Escape leaves it open.
    await h.hubApi(env.hub, 'POST', '/api/settings', { adminPin: '', retentionHours: -1 }, { 'X-Admin-Pin': '2468' });
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
  }
});

test('every control shows where the focus is, and the access PIN prompt keeps it', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  try {
    const noRing = [];
    for (let i = 0; i < 25; i++) {
      await page.keyboard.press('Tab');
      const ring = await page.evaluate(() => {
        const el = document.activeElement;
        const st = getComputedStyle(el);
        return { who: el.id || el.className, ok: st.outlineStyle !== 'none' && parseFloat(st.outlineWidth) >= 2 };
      });
      if (!ring.ok) noRing.push(ring.who);
    }
    assert.deepEqual(noRing, [], 'controls without a visible focus ring');
  } finally {
    await context.close();
  }
  await h.hubApi(env.hub, 'POST', '/api/settings', { accessPin: '7531', retentionHours: -1 });
  const locked = await h.openClient(env.browser, env.hub.url, { waitLive: false });
  try {
    await h.waitDialog(locked.page, 'pinModal', 'pinInput');
    await locked.page.keyboard.press('Escape');
    await locked.page.keyboard.press('Tab');
    await locked.page.keyboard.press('Tab');
    assert.ok(await locked.page.locator('#pinModal.open').isVisible());
    assert.ok(await inside(locked.page, '#pinModal'));
    await h.assertAccessible(locked.page, 'access PIN prompt');
  } finally {
    await locked.context.close();
    await h.hubApi(env.hub, 'POST', '/api/settings', { accessPin: '', retentionHours: -1 }, { 'X-Scan-Pin': '7531' });
  }
});

// Opens every screen and dialog in turn and hands each to `check`.
async function everyScreen(page, check) {
  for (const tab of ['queue', 'inbox', 'scanners', 'settings']) {
    await page.click(`[data-tab=${tab}]`);
    await check('tab ' + tab);
  }
  await page.click('[data-tab=queue]');
  await page.click('[data-act=profile-new] >> nth=0');
  await check('profile form, new');
  await page.keyboard.press('Escape');
  await page.click('#profileStrip .tile[data-id=demo_hp_escl] .tile-edit');
  await check('profile form, edit');
  await page.keyboard.press('Escape');
  await page.click('#roleBtn');
  await h.waitDialog(page, 'adminModal', 'adminPinInput');
  await check('admin dialog');
  await page.keyboard.press('Escape');
  await page.click('[data-act=share]');
  await check('network sharing');
  await page.keyboard.press('Escape');
  await page.click('[data-tab=inbox]');
  await page.click('#inboxGrid .doc-cover');
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#docPages img')).every((i) => i.complete && i.naturalWidth > 0));
  await check('document editor');
  await page.click('#docPages .page-img >> nth=0');
  await page.waitForSelector('#viewerModal.open #viewerImg[src]');
  await page.waitForFunction(() => !document.getElementById('viewerStage').classList.contains('loading'));
  await check('page viewer');
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#docModal:not(.open)', { state: 'attached' });
}

test('axe-core finds nothing serious on any screen or dialog, nor while the hub is away', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  try {
    await everyScreen(page, (where) => h.assertAccessible(page, where));
    await page.click('[data-tab=queue]');
    const { dataDir, port } = env.hub;
    await env.hub.kill();
    await page.waitForSelector('#connBanner:not(.hidden)');
    await h.assertAccessible(page, 'hub away');
    env.hub = await h.startHub({ dataDir, port });
    await page.waitForSelector('#connBanner.hidden', { state: 'attached', timeout: 40000 });
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
  }
});

// Text that is cut: a box whose content is wider than the box and which does not scroll.
async function assertNothingCut(page, where) {
  const cut = await page.evaluate(() => Array.from(document.querySelectorAll('body *')).filter((el) => {
    if (el.offsetParent === null && getComputedStyle(el).position !== 'fixed') return false;
    if (el.closest('.modal:not(.open)') || el.closest('.viewer-stage') || el.classList.contains('sr-only')) return false;
    const st = getComputedStyle(el);
    if (st.overflowX === 'auto' || st.overflowX === 'scroll' || st.overflowX === 'visible') return false;
    if (!el.textContent.trim() || el.tagName === 'SELECT' || el.tagName === 'INPUT') return false;
    return el.scrollWidth > el.clientWidth + 1;
  }).map((el) => (el.id || el.className) + ': ' + el.textContent.trim().slice(0, 40)));
  assert.deepEqual(cut, [], where + ': cut text');
}

test('at 360 px wide nothing scrolls sideways or is cut, on every screen and dialog', async () => {
  await h.hubApi(env.hub, 'POST', '/api/settings', { hubName: 'Бухгалтерия и отдел кадров, 3 этаж', retentionHours: -1 });
  const { context, page } = await h.openClient(env.browser, env.hub.url, { viewport: { width: 360, height: 740 } });
  try {
    await everyScreen(page, async (where) => {
      await h.assertFitsWidth(page, where + ' at 360');
      await assertNothingCut(page, where + ' at 360');
      await page.screenshot({ path: h.screenshotPath('360x740-' + where.replace(/[^a-z]+/gi, '-')) });
    });
    // The whole hub name and the demo mark are on screen, wrapped if need be.
    const brand = await page.evaluate(() => {
      const r = document.getElementById('hubName').getBoundingClientRect();
      const d = document.querySelector('.ver-demo').getBoundingClientRect();
      return { name: document.getElementById('hubName').textContent, inside: r.right <= innerWidth && d.right <= innerWidth && d.width > 0 };
    });
    assert.deepEqual(brand, { name: 'Бухгалтерия и отдел кадров, 3 этаж', inside: true });
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
    await h.hubApi(env.hub, 'POST', '/api/settings', { hubName: 'Pelorix Hub', retentionHours: -1 });
  }
});
