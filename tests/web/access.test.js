// Access flows: first visit without PINs, the admin PIN (setup, logout, login, removal) seen by
// two clients at once, the access PIN prompt, and the author name.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers');

const env = h.useHubAndBrowser();

async function visibleTabs(page) {
  return page.locator('.tab:visible').allTextContents().then((t) => t.map((s) => s.replace(/\s+\d+\s*$/, '').trim()));
}

test('first visit without PINs: admin, four tabs, "Задать PIN", generated author', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  try {
    assert.equal(await page.title(), 'Pelorix Hub — Общая очередь сканирования');
    assert.equal(await page.getAttribute('html', 'lang'), 'ru');
    assert.deepEqual(await visibleTabs(page), ['Очередь', 'Сканы', 'Поиск', 'Настройки']);
    const role = page.locator('#roleBtn');
    assert.equal(await role.textContent(), 'Задать PIN');
    assert.equal(await role.getAttribute('title'),
      'Задать PIN администратора, чтобы обычные пользователи могли только выбирать сканеры');
    assert.equal(await page.getAttribute('#liveDot', 'title'), 'Онлайн (Live)');
    assert.match(await page.textContent('#versionLine'), /^v1\.3\.4( • .+)? \[ДЕМО\]$/);
    assert.equal(await page.locator('#profileStrip .tile').count(), 2);
    assert.equal(await page.textContent('#cntScanners'), '2');
    const author = await page.inputValue('#authorInput');
    assert.match(author, /^ПК_\d{3}$/);
    assert.equal(await page.evaluate(() => localStorage.getItem('pelorix_author')), author);
    // Admin-only controls are there for the admin.
    assert.ok(await page.locator('#pauseBtn').isVisible());
    assert.ok(await page.locator('#tab-queue > [data-act=profile-new]').isVisible());
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
  }
});

test('author from the user parameter sticks; a blank name becomes "Пользователь"', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url, { query: '/?user=%20Иванов%20' });
  try {
    assert.equal(await page.inputValue('#authorInput'), 'Иванов');
    await page.goto(env.hub.url + '/');
    await h.waitLive(page);
    assert.equal(await page.inputValue('#authorInput'), 'Иванов');
    await page.fill('#authorInput', '   ');
    await page.press('#authorInput', 'Enter');
    await page.waitForFunction(() => document.getElementById('authorInput').value === 'Пользователь');
    assert.equal(await page.evaluate(() => localStorage.getItem('pelorix_author')), 'Пользователь');
  } finally {
    await context.close();
  }
});

test('admin PIN: setup, another client loses admin live, logout, wrong and right login, removal', async () => {
  const a = await h.openClient(env.browser, env.hub.url);
  const b = await h.openClient(env.browser, env.hub.url);
  try {
    const pa = a.page;
    const pb = b.page;
    // Setup from A.
    await pa.click('#roleBtn');
    await h.waitDialog(pa, 'adminModal', 'adminPinInput');
    assert.equal(await pa.textContent('#adminModalTitle'), 'Задать PIN администратора');
    assert.equal(await pa.textContent('#adminModalBtn'), 'Установить');
    await pa.click('#adminModalBtn');
    await h.toastText(pa, 'Введите PIN администратора');
    await pa.fill('#adminPinInput', '4321');
    await pa.press('#adminPinInput', 'Enter');
    await h.toastText(pa, 'PIN администратора установлен. Нажмите «Админ ✓» чтобы перейти в режим пользователя.');
    assert.ok(!(await pa.locator('#adminModal').evaluate((el) => el.classList.contains('open'))));
    await pa.waitForFunction(() => document.getElementById('roleBtn').textContent === 'Админ ✓');
    assert.deepEqual(await visibleTabs(pa), ['Очередь', 'Сканы', 'Поиск', 'Настройки']);
    assert.equal(await pa.evaluate(() => sessionStorage.getItem('pelorix_admin_pin')), '4321');

    // B follows with the next snapshot: no admin controls at all.
    await pb.waitForFunction(() => document.getElementById('roleBtn').textContent === 'Админ');
    assert.deepEqual(await visibleTabs(pb), ['Очередь', 'Сканы']);
    assert.equal(await pb.locator('#pauseBtn').isVisible(), false);
    assert.equal(await pb.locator('#tab-queue > [data-act=profile-new]').isVisible(), false);
    assert.equal(await pb.locator('#profileStrip .tile-edit').count(), 0);
    assert.equal(await pb.locator('#profileQuickActions [data-act=profile-edit]').count(), 0);
    assert.ok(await pb.locator('#profileQuickActions [data-act=probe]').isVisible());
    assert.ok(await pb.locator('[data-act=clear-finished]').isVisible());
    assert.equal(await pb.getAttribute('#roleBtn', 'title'), 'Войти как администратор для добавления/настройки сканеров');

    // Logout from the settings tab lands on the queue tab.
    await pa.click('[data-tab=settings]');
    assert.ok(await pa.locator('#tab-settings').isVisible());
    await pa.waitForFunction(() => document.getElementById('tagAdminPin').textContent === 'Задан');
    await pa.click('#roleBtn');
    await h.toastText(pa, 'Вы вышли в режим пользователя (только выбор пресетов)');
    assert.deepEqual(await visibleTabs(pa), ['Очередь', 'Сканы']);
    assert.ok(await pa.locator('#tab-queue').isVisible());
    assert.equal(await pa.evaluate(() => sessionStorage.getItem('pelorix_admin_pin')), null);

    // Login: a wrong PIN keeps the dialog open, the right one restores the role.
    await pa.click('#roleBtn');
    await h.waitDialog(pa, 'adminModal', 'adminPinInput');
    assert.equal(await pa.textContent('#adminModalTitle'), 'Вход администратора');
    assert.equal(await pa.textContent('#adminModalBtn'), 'Войти');
    await pa.fill('#adminPinInput', '0000');
    await pa.click('#adminModalBtn');
    await h.toastText(pa, 'Неверный PIN администратора');
    assert.ok(await pa.locator('#adminModal.open').isVisible());
    await pa.fill('#adminPinInput', '4321');
    await pa.click('#adminModalBtn');
    await h.toastText(pa, 'Режим администратора включён');
    assert.deepEqual(await visibleTabs(pa), ['Очередь', 'Сканы', 'Поиск', 'Настройки']);

    // The role survives a reload of the tab (session storage).
    await pa.reload();
    await h.waitLive(pa);
    await pa.waitForFunction(() => document.getElementById('roleBtn').textContent === 'Админ ✓');

    // An admin call without the PIN drops the role and opens the login.
    const r = await h.hubApi(env.hub, 'POST', '/api/queue/pause', { paused: false });
    assert.equal(r.status, 403);
    assert.equal(r.data.adminRequired, true);

    // Removing the admin PIN makes every client an admin again, live.
    await pa.click('[data-tab=settings]');
    await pa.click('[data-act=clear-admin-pin]');
    await h.toastText(pa, 'PIN администратора сброшен');
    await pb.waitForFunction(() => document.getElementById('roleBtn').textContent === 'Задать PIN');
    assert.deepEqual(await visibleTabs(pb), ['Очередь', 'Сканы', 'Поиск', 'Настройки']);
    assert.equal(await pa.textContent('#roleBtn'), 'Задать PIN');
    h.assertNoPageErrors(pa);
    h.assertNoPageErrors(pb);
  } finally {
    await a.context.close();
    await b.context.close();
  }
});

test('a 403 from an admin call drops the role and opens the admin login', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  try {
    // Another admin sets a PIN; this client still holds no PIN and is not admin any more, but
    // force the stale view by calling the pause route from the page itself.
    const set = await h.hubApi(env.hub, 'POST', '/api/settings', { adminPin: '9999', retentionHours: -1 });
    assert.equal(set.status, 200);
    await page.waitForFunction(() => document.getElementById('roleBtn').textContent === 'Админ');
    await page.evaluate(() => togglePauseQueue());
    await page.waitForSelector('#adminModal.open');
    assert.equal(await page.textContent('#adminModalTitle'), 'Вход администратора');
    await h.toastText(page, 'Требуются права администратора');
  } finally {
    await context.close();
    const clear = await h.hubApi(env.hub, 'POST', '/api/settings', { adminPin: '', retentionHours: -1 }, { 'X-Admin-Pin': '9999' });
    assert.equal(clear.status, 200);
  }
});

test('access PIN: saved in settings, a new visitor is locked until the right PIN, then removed', async () => {
  const a = await h.openClient(env.browser, env.hub.url);
  let c = null;
  try {
    const pa = a.page;
    await pa.click('[data-tab=settings]');
    await pa.fill('#setAccessPin', ' 2468 ');
    await pa.click('[data-act=save-settings]');
    await h.toastText(pa, 'Настройки хаба сохранены');
    assert.equal(await pa.inputValue('#setAccessPin'), '');
    assert.equal(await pa.evaluate(() => localStorage.getItem('pelorix_pin')), '2468');
    await pa.waitForFunction(() => document.getElementById('tagAccessPin').textContent === 'Задан');
    await h.waitLive(pa);

    // The hub now refuses callers without the PIN.
    assert.equal((await h.hubApi(env.hub, 'GET', '/api/state')).status, 401);

    c = await h.openClient(env.browser, env.hub.url, { waitLive: false });
    const pc = c.page;
    const streams = [];
    pc.on('request', (req) => { if (req.url().includes('/api/events')) streams.push(req.url()); });
    await h.waitDialog(pc, 'pinModal', 'pinInput');
    assert.equal(await pc.textContent('#pinModal h3'), 'Требуется PIN-код');
    assert.equal(await pc.getAttribute('#pinInput', 'placeholder'), 'PIN-код');
    assert.equal(await pc.locator('#pinModal [data-act$=close]').count(), 0);
    assert.equal(await pc.locator('#profileStrip .tile').count(), 0, 'nothing is loaded behind the prompt');

    await pc.fill('#pinInput', '1111');
    await pc.press('#pinInput', 'Enter');
    await h.toastText(pc, 'Неверный PIN-код');
    assert.ok(await pc.locator('#pinModal.open').isVisible());

    await pc.fill('#pinInput', '2468');
    await pc.click('#pinModal [data-act=pin-submit]');
    await h.toastText(pc, 'Доступ разрешён');
    await h.waitLive(pc);
    assert.equal(await pc.locator('#pinModal.open').count(), 0);
    assert.equal(await pc.locator('#profileStrip .tile').count(), 2);
    assert.ok(streams.some((u) => u.endsWith('/api/events?pin=2468')), 'stream address: ' + streams.join(', '));

    // The PIN is remembered across visits.
    await pc.reload();
    await h.waitLive(pc);
    assert.equal(await pc.locator('#pinModal.open').count(), 0);

    // Removing the access PIN opens the hub again.
    await pa.click('[data-act=clear-access-pin]');
    await h.toastText(pa, 'Общий PIN входа сброшен');
    assert.equal(await pa.evaluate(() => localStorage.getItem('pelorix_pin')), null);
    await pa.waitForFunction(() => document.getElementById('tagAccessPin').textContent === 'Открыто');
    await h.waitLive(pa);
    assert.equal((await h.hubApi(env.hub, 'GET', '/api/state')).status, 200);
    h.assertNoPageErrors(pa);
    h.assertNoPageErrors(pc);
  } finally {
    await a.context.close();
    if (c) await c.context.close();
    await h.hubApi(env.hub, 'POST', '/api/settings', { accessPin: '', retentionHours: -1 }, { 'X-Scan-Pin': '2468' });
  }
});
