// Admin screens: the profile form (create, validation, own-address routing, edit, delete), the
// settings tab (name, retention, addresses, data folder, log), and escaping of hub texts.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers');

const env = h.useHubAndBrowser();

function capture(page, pattern) {
  const bodies = [];
  page.on('request', (req) => {
    if (pattern.test(req.url()) && req.method() !== 'GET') bodies.push({ method: req.method(), url: req.url(), body: req.postDataJSON() });
  });
  return bodies;
}

test('profile form: validation, create without probe, eSCL address routing, edit and delete', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  try {
    const sent = capture(page, /\/api\/profiles/);
    await page.click('#tab-queue > [data-act=profile-new]');
    await page.waitForSelector('#profileModal.open');
    assert.equal(await page.textContent('#profileModalTitle'), 'Добавить новый сканер');
    assert.ok(await page.locator('#pfDiscoverBox').isVisible());
    assert.equal(await page.locator('#pfDeleteBtn').isVisible(), false);
    assert.ok(await page.isChecked('#pfProbe'));
    assert.equal(await page.inputValue('#pfPort'), '54921');
    assert.equal(await page.locator('#pfIcons .icon-opt').count(), 6);
    assert.equal(await page.getAttribute('#pfIcons .icon-opt.active', 'data-arg'), 'mfp');

    // Neither address nor USB device: refused on the spot.
    await page.fill('#pfName', 'Тестовый сканер');
    await page.click('#pfSaveBtn');
    await h.toastText(page, 'Укажите IP-адрес сканера или выберите найденное USB-устройство');
    assert.equal(sent.length, 0);

    await page.fill('#pfIp', '127.0.6.1');
    await page.fill('#pfLocation', 'Каб. 101');
    await page.fill('#pfUrl', 'http://127.0.6.1:8080/eSCL');
    await page.selectOption('#pfProto', 'escl');
    await page.click('#pfIcons .icon-opt[data-arg=office]');
    await page.uncheck('#pfProbe');
    await page.click('#pfSaveBtn');
    await h.toastText(page, 'Профиль сохранён: Тестовый сканер');
    assert.equal(await page.locator('#profileModal.open').count(), 0);
    assert.equal(sent.length, 1);
    assert.equal(sent[0].method, 'POST');
    assert.equal(sent[0].body.esclBaseUrl, 'http://127.0.6.1:8080/eSCL');
    assert.equal(sent[0].body.wsdScanUrl, '');
    assert.equal(sent[0].body.icon, 'office');
    assert.equal(sent[0].body.nativePort, 54921);
    assert.equal(sent[0].body.probeNow, false);
    assert.equal(await page.textContent('#pfSaveBtn'), 'Сохранить профиль');

    // The saved profile becomes the selected one and shows as a tile and in the saved list.
    await page.waitForSelector('#profileStrip .tile.selected:has-text("Тестовый сканер")');
    assert.equal(await page.textContent('#selectedChip'), 'Тестовый сканер');
    assert.match(await page.textContent('#profileSubtitle'), /^127\.0\.6\.1 • Каб\. 101 • Сохранён \(не проверен\)$/);
    await page.click('[data-tab=scanners]');
    const card = page.locator('#savedProfiles .saved-card', { hasText: 'Тестовый сканер' });
    assert.ok(await card.locator('.badge', { hasText: 'Офлайн' }).isVisible());
    assert.deepEqual(await card.locator('.badges .badge').allTextContents(), ['eSCL', 'eSCL']);
    assert.ok(await card.locator('[data-act=profile-web]').isVisible());
    // "Веб" opens the device's own page in a new tab (caught here, the address leads nowhere).
    await page.evaluate(() => { window.__opened = []; window.open = (...args) => { window.__opened.push(args.slice(0, 2)); return null; }; });
    await card.locator('[data-act=profile-web]').click();
    assert.deepEqual(await page.evaluate(() => window.__opened), [['http://127.0.6.1/', '_blank']]);

    // Edit: a WSD address goes to wsdScanUrl; the form shows the stored values.
    await card.locator('[data-act=profile-edit]').click();
    await page.waitForSelector('#profileModal.open');
    assert.equal(await page.textContent('#profileModalTitle'), 'Редактировать профиль сканера');
    assert.equal(await page.locator('#pfDiscoverBox').isVisible(), false);
    assert.ok(await page.locator('#pfDeleteBtn').isVisible());
    assert.equal(await page.isChecked('#pfProbe'), false);
    assert.equal(await page.inputValue('#pfUrl'), 'http://127.0.6.1:8080/eSCL');
    assert.equal(await page.getAttribute('#pfIcons .icon-opt.active', 'data-arg'), 'office');
    await page.fill('#pfUrl', 'http://127.0.6.1:5357/WSD/Scan');
    await page.fill('#pfName', 'Тестовый сканер 2');
    await page.click('#pfSaveBtn');
    await h.toastText(page, 'Профиль сохранён: Тестовый сканер 2');
    assert.equal(sent[1].method, 'PUT');
    assert.equal(sent[1].body.wsdScanUrl, 'http://127.0.6.1:5357/WSD/Scan');
    assert.equal(sent[1].body.esclBaseUrl, '');
    await page.waitForSelector('#savedProfiles .saved-card:has-text("Тестовый сканер 2")');

    // "Выбрать" selects it and returns to the queue.
    await page.locator('#savedProfiles .saved-card', { hasText: 'Brother Бухгалтерия' }).locator('[data-act=profile-choose]').click();
    assert.ok(await page.locator('#tab-queue').isVisible());
    assert.equal(await page.textContent('#selectedChip'), 'Brother Бухгалтерия');

    // Delete from the form via the tile's "⋯".
    await page.locator('#profileStrip .tile', { hasText: 'Тестовый сканер 2' }).locator('.tile-edit').click();
    await page.waitForSelector('#profileModal.open');
    assert.equal(await page.textContent('#selectedChip'), 'Brother Бухгалтерия', '"⋯" does not select the tile');
    await page.click('#pfDeleteBtn');
    await h.toastText(page, 'Профиль удалён');
    await page.waitForFunction(() => document.querySelectorAll('#profileStrip .tile').length === 2);
    assert.equal(await page.locator('#profileModal.open').count(), 0);
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
  }
});

test('settings: name and retention are saved, addresses, data folder and the log are shown', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  try {
    await page.click('[data-tab=settings]');
    assert.equal(await page.inputValue('#setRetention'), '0');
    assert.equal(await page.textContent('#tagAdminPin'), 'Не задан');
    assert.equal(await page.textContent('#tagAccessPin'), 'Открыто');
    assert.equal(await page.textContent('#dataDir'), (await h.hubState(env.hub)).dataDir);
    const urls = await page.locator('#settingsUrls code').allTextContents();
    assert.ok(urls.length >= 1, 'at least one address');
    for (const u of urls) assert.match(u, /^http:\/\/[\d.]+:\d+$/);
    assert.match(await page.textContent('#logBox'), /SERVER/);

    await page.fill('#setHubName', '  Офис на Ленина ');
    await page.selectOption('#setRetention', '168');
    const sent = capture(page, /\/api\/settings/);
    await page.click('[data-act=save-settings]');
    await h.toastText(page, 'Настройки хаба сохранены');
    assert.deepEqual(sent[0].body, { hubName: 'Офис на Ленина', retentionHours: 168 });
    await page.waitForFunction(() => document.getElementById('hubName').textContent === 'Офис на Ленина');
    const st = await h.hubState(env.hub);
    assert.equal(st.hubName, 'Офис на Ленина');
    assert.equal(st.retentionHours, 168);

    // Another admin renames the hub: the field keeps what this page loaded first.
    await h.hubApi(env.hub, 'POST', '/api/settings', { hubName: 'Другое имя', retentionHours: -1 });
    await page.waitForFunction(() => document.getElementById('hubName').textContent === 'Другое имя');
    assert.equal(await page.inputValue('#setHubName'), '  Офис на Ленина ', 'the field still holds what was typed');

    // The network window lists the same addresses.
    await page.click('[data-act=share]');
    await page.waitForSelector('#shareModal.open');
    assert.deepEqual(await page.locator('#shareUrls code').allTextContents(), urls);
    assert.equal(await page.textContent('#shareModal .cmd'), 'pelorix-hub.exe -remote http://IP:8787');
    await page.click('[data-act=share-close]');

    await page.click('[data-act=clear-logs]');
    await page.waitForFunction(() => !document.getElementById('logBox').textContent.includes('Pelorix Hub запущен'));
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
  }
});

test('texts from the state are shown as text, never as markup', async () => {
  const evil = '<img src=x onerror="window.__pwned=1">Хаб & "кавычки"';
  const r = await h.hubApi(env.hub, 'POST', '/api/settings', { hubName: evil, retentionHours: -1 });
  assert.equal(r.status, 200);
  const job = await h.hubApi(env.hub, 'POST', '/api/queue/enqueue', {
    scannerId: 'demo_brother_l2700dwr', author: '<b onmouseover=alert(1)>Злой</b>', docTitle: '<script>window.__pwned=2</script>Акт',
    settings: { source: 'platen' },
  });
  assert.equal(job.status, 201);
  await h.waitForHubState(env.hub, (s) => s.documents.some((d) => d.title.includes('Акт')), 'the document of the job');
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  try {
    await page.waitForFunction((t) => document.getElementById('hubName').textContent === t, evil);
    const card = page.locator('#queueList .job', { hasText: 'Акт' });
    assert.equal(await card.locator('.job-title').textContent(), '<script>window.__pwned=2</script>Акт');
    assert.match(await card.locator('.job-meta').textContent(), /^От: <b onmouseover=alert\(1\)>Злой<\/b> \(/);
    await page.click('[data-tab=inbox]');
    assert.equal(await page.locator('#inboxGrid .doc-title').first().textContent(), '<script>window.__pwned=2</script>Акт');
    assert.ok(await page.locator('#inboxAuthor option', { hasText: '<b onmouseover=alert(1)>Злой</b>' }).count() === 1);
    assert.equal(await page.locator('main img[src=x], main b[onmouseover], main script').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
  }
});

test('settings tab: a new admin PIN and a new access PIN take effect at once; copy buttons', async () => {
  const a = await h.openClient(env.browser, env.hub.url, { permissions: ['clipboard-read', 'clipboard-write'] });
  const b = await h.openClient(env.browser, env.hub.url);
  const page = a.page;
  try {
    await page.click('[data-tab=settings]');
    const first = (await page.locator('#settingsUrls code').allTextContents())[0];
    await page.locator('#settingsUrls [data-act=copy]').first().click();
    await h.toastText(page, 'Скопировано: ' + first);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), first);
    await page.click('[data-act=copy-logs]');
    await h.toastText(page, 'Журнал скопирован');
    const [clip, box] = await page.evaluate(async () => [await navigator.clipboard.readText(), document.getElementById('logBox').textContent]);
    assert.ok(clip.length > 0 && box.startsWith(clip.split('\n')[0]), 'log copied: ' + clip.slice(0, 80));

    // A new admin PIN: this client stays admin and presents it from now on; the other one is not admin.
    const sent = capture(page, /\/api\/settings/);
    await page.fill('#setAdminPin', ' 8642 ');
    await page.click('[data-act=save-settings]');
    await h.toastText(page, 'Настройки хаба сохранены');
    assert.equal(sent[0].body.adminPin, '8642');
    assert.equal('accessPin' in sent[0].body, false);
    assert.equal(await page.inputValue('#setAdminPin'), '');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('pelorix_admin_pin')), '8642');
    await page.waitForFunction(() => document.getElementById('tagAdminPin').textContent === 'Задан');
    assert.equal(await page.textContent('#roleBtn'), 'Админ ✓');
    assert.ok(await page.locator('#tab-settings').isVisible());
    await b.page.waitForFunction(() => document.getElementById('roleBtn').textContent === 'Админ');

    // A new access PIN: the next admin call carries both PINs, the stream is reopened with the PIN.
    const streams = [];
    page.on('request', (req) => { if (req.url().includes('/api/events')) streams.push(req.url()); });
    await page.fill('#setAccessPin', '1357');
    await page.click('[data-act=save-settings]');
    // The toast of the first save may still show: wait for this save's own effect first.
    await page.waitForFunction(() => document.getElementById('setAccessPin').value === '');
    await h.toastText(page, 'Настройки хаба сохранены');
    assert.equal(sent[1].body.accessPin, '1357');
    assert.equal('adminPin' in sent[1].body, false);
    assert.equal(await page.evaluate(() => localStorage.getItem('pelorix_pin')), '1357');
    await h.waitLive(page);
    assert.ok(streams.length > 0 && streams[streams.length - 1].endsWith('/api/events?pin=1357'), streams.join(', '));
    await page.waitForFunction(() => document.getElementById('tagAccessPin').textContent === 'Задан');

    // The other client's stream, opened without the PIN, is ended by the hub: its page asks for the PIN.
    await b.page.waitForSelector('#pinModal.open');
    assert.equal(await b.page.evaluate(() => eventSource), null);

    // Both PINs removed again from the tab.
    await page.click('[data-act=clear-admin-pin]');
    await h.toastText(page, 'PIN администратора сброшен');
    await page.click('[data-act=clear-access-pin]');
    await h.toastText(page, 'Общий PIN входа сброшен');
    assert.deepEqual(sent.slice(2).map((s) => s.body), [{ adminPin: '', retentionHours: -1 }, { accessPin: '', retentionHours: -1 }]);
    await h.waitLive(page);
    const st = await h.hubState(env.hub);
    assert.equal(st.pinEnabled, false);
    assert.equal(st.adminPinEnabled, false);
    assert.equal(await page.evaluate(() => [localStorage.getItem('pelorix_pin'), sessionStorage.getItem('pelorix_admin_pin')].join('|')), '|');
    h.assertNoPageErrors(page);
    h.assertNoPageErrors(b.page);
  } finally {
    await a.context.close();
    await b.context.close();
    await h.hubApi(env.hub, 'POST', '/api/settings', { accessPin: '', adminPin: '', retentionHours: -1 }, { 'X-Scan-Pin': '1357', 'X-Admin-Pin': '8642' });
  }
});

test('refusals reach the user: a profile that does not answer, a retry whose scanner is gone', async () => {
  // A profile at a loopback address where nothing listens.
  const made = await h.hubApi(env.hub, 'POST', '/api/profiles', { name: 'Молчун', ip: '127.0.6.9', preferredProtocol: 'escl', probeNow: false });
  assert.equal(made.status, 201, JSON.stringify(made.data));
  const id = made.data.id;
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  try {
    await page.click(`#profileStrip .tile[data-id="${id}"]`);
    const toasts = await h.recordToasts(page);
    await page.click('#profileQuickActions [data-act=probe]');
    await h.toastText(page, 'Нет ответа: 127.0.6.9', { type: 'error', timeout: 20000 });
    // The first toast may have been replaced at once; it was shown all the same.
    assert.deepEqual((await toasts()).slice(-2), ['info:Проверка подключения профиля...', 'error:Нет ответа: 127.0.6.9']);

    // A job on that profile, cancelled; the profile is removed; the retry is refused with the hub's reason.
    await page.click('#pauseBtn');
    await page.waitForFunction(() => document.getElementById('pauseBtn').textContent === '▶ Продолжить');
    await page.fill('#jobTitle', 'Без сканера');
    await page.click('#enqueueBtn');
    const card = page.locator('#queueList .job', { hasText: 'Без сканера' });
    await card.locator('[data-act=job-cancel]').click();
    await card.locator('.job-status', { hasText: 'Отменено' }).waitFor();
    assert.equal((await h.hubApi(env.hub, 'DELETE', '/api/profiles/' + encodeURIComponent(id))).status, 200);
    await page.waitForFunction((pid) => !document.querySelector(`#profileStrip .tile[data-id="${pid}"]`), id);
    await card.locator('[data-act=job-retry]').click();
    await h.toastText(page, 'сканер не найден (сначала выберите или добавьте сканер)', { type: 'error' });
    await page.click('#pauseBtn');
    await page.waitForFunction(() => document.getElementById('pauseBtn').textContent === 'Пауза');
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
    await h.hubApi(env.hub, 'POST', '/api/queue/pause', { paused: false });
  }
});

test('a profile checked against a simulated eSCL scanner: saved with the check, online, re-checked', async () => {
  const device = await h.startDevice(['--device', 'escl', '--address', '127.0.6.20', '--port', '0', '--model', 'Canon MF445dw']);
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  try {
    const labels = [];
    await page.exposeFunction('__label', (t) => labels.push(t));
    await page.evaluate(() => {
      const b = document.getElementById('pfSaveBtn');
      new MutationObserver(() => window.__label(b.textContent)).observe(b, { childList: true, characterData: true, subtree: true });
    });
    const toasts = await h.recordToasts(page);
    await page.click('#tab-queue > [data-act=profile-new]');
    await page.waitForSelector('#profileModal.open');
    await page.fill('#pfName', 'Сканер у окна');
    await page.fill('#pfIp', '127.0.6.20');
    await page.fill('#pfUrl', device.esclBase);
    assert.ok(await page.isChecked('#pfProbe'), 'a new profile is checked when saved');
    await page.click('#pfSaveBtn');
    await h.toastText(page, 'Профиль сохранён: Сканер у окна', { type: 'success' });
    assert.deepEqual(labels.slice(0, 2), ['Проверка и сохранение...', 'Сохранить профиль']);

    // The check found the device: model, eSCL flag and the online state come from it.
    const tile = page.locator('#profileStrip .tile', { hasText: 'Сканер у окна' });
    await tile.locator('.status-dot.on').waitFor();
    assert.equal(await page.textContent('#selectedChip'), 'Сканер у окна');
    await page.click('[data-tab=scanners]');
    const card = page.locator('#savedProfiles .saved-card', { hasText: 'Сканер у окна' });
    assert.ok(await card.locator('.badge', { hasText: 'Онлайн' }).isVisible());
    assert.deepEqual(await card.locator('.badges .badge').allTextContents(), ['Авто', 'eSCL']);
    const stored = (await h.hubState(env.hub)).scanners.find((p) => p.name === 'Сканер у окна');
    assert.equal(stored.model, 'Canon MF445dw');
    assert.equal(stored.online, true);

    await card.locator('[data-act=probe]').click();
    await h.toastText(page, 'Онлайн: Сканер у окна', { type: 'success' });
    assert.deepEqual((await toasts()).slice(-2), ['info:Проверка подключения профиля...', 'success:Онлайн: Сканер у окна']);

    // The device goes away: the next check reports it silent, and the profile shows offline.
    await device.stop();
    await card.locator('[data-act=probe]').click();
    await h.toastText(page, 'Нет ответа: 127.0.6.20', { type: 'error', timeout: 20000 });
    await card.locator('.badge', { hasText: 'Офлайн' }).waitFor();
    await card.locator('[data-act=profile-delete]').click();
    await h.toastText(page, 'Профиль удалён');
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
    await device.stop();
  }
});
