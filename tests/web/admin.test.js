// Admin screens: the profile form (create, validation, own-address routing, edit, delete), the
// settings tab (name, retention, addresses, data folder, log), and escaping of hub texts.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers');

let hub;
let browser;

before(async () => {
  hub = await h.startHub();
  browser = await h.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (hub) await hub.stop();
});

function capture(page, pattern) {
  const bodies = [];
  page.on('request', (req) => {
    if (pattern.test(req.url()) && req.method() !== 'GET') bodies.push({ method: req.method(), url: req.url(), body: req.postDataJSON() });
  });
  return bodies;
}

test('profile form: validation, create without probe, eSCL address routing, edit and delete', async () => {
  const { context, page } = await h.openClient(browser, hub.url);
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
  const { context, page } = await h.openClient(browser, hub.url);
  try {
    await page.click('[data-tab=settings]');
    assert.equal(await page.inputValue('#setRetention'), '0');
    assert.equal(await page.textContent('#tagAdminPin'), 'Не задан');
    assert.equal(await page.textContent('#tagAccessPin'), 'Открыто');
    assert.equal(await page.textContent('#dataDir'), (await h.hubState(hub)).dataDir);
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
    const st = await h.hubState(hub);
    assert.equal(st.hubName, 'Офис на Ленина');
    assert.equal(st.retentionHours, 168);

    // Another admin renames the hub: the field keeps what this page loaded first.
    await h.hubApi(hub, 'POST', '/api/settings', { hubName: 'Другое имя', retentionHours: -1 });
    await page.waitForFunction(() => document.getElementById('hubName').textContent === 'Другое имя');
    assert.equal(await page.inputValue('#setHubName'), 'Офис на Ленина');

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
  const r = await h.hubApi(hub, 'POST', '/api/settings', { hubName: evil, retentionHours: -1 });
  assert.equal(r.status, 200);
  const job = await h.hubApi(hub, 'POST', '/api/queue/enqueue', {
    scannerId: 'demo_brother_l2700dwr', author: '<b onmouseover=alert(1)>Злой</b>', docTitle: '<script>window.__pwned=2</script>Акт',
    settings: { source: 'platen' },
  });
  assert.equal(job.status, 201);
  await h.waitForHubState(hub, (s) => s.documents.some((d) => d.title.includes('Акт')), 'the document of the job');
  const { context, page } = await h.openClient(browser, hub.url);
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
