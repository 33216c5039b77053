// Client rules checked on fabricated snapshots: the hub serves the page, while the API answers
// come from the test, so that states which a demo hub cannot reach safely (discovery results,
// thirty documents, an odd retention, a queued job without position) can be shown.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers');

const env = h.useHubAndBrowser();

function profile(id, extra) {
  return Object.assign({
    id, ip: '127.0.6.' + id.length, name: 'Профиль ' + id, model: 'Модель ' + id, icon: 'mfp', location: '',
    preferredProtocol: 'auto', defaultSource: '', defaultColorMode: '', defaultPaperSize: '', defaultDpi: 0,
    hasWsd: false, hasNative54921: false, hasEscl: false, hasWia: false, statusText: 'Готов', online: false,
  }, extra);
}

function snapshot(extra) {
  const docs = [];
  for (let i = 1; i <= 30; i++) {
    docs.push({ id: 'doc_' + i, title: 'Документ ' + i, author: i % 2 ? 'Вера' : 'Глеб', scannerId: 'p1', scannerName: 'Скан', createdAt: 1767000000 + i, updatedAt: 1767000000 + 100 - i, pages: [] });
  }
  return Object.assign({
    adminPinEnabled: false, dataDir: '/srv/pelorix', defaultSettings: {}, demoMode: false,
    discovered: [
      profile('wsd_escl', { ip: '127.0.6.10', model: 'Kyocera M2540', hasWsd: true, hasEscl: true, discoverySource: 'WS-Discovery' }),
      profile('usb1', { ip: '', model: '', name: 'Canon LiDE 300', hasWia: true, wiaDeviceId: '{6BDD1FC6}\\0001', discoverySource: 'WIA' }),
      profile('escl_only', { ip: '127.0.6.12', model: '', name: 'AirScan', hasEscl: true, discoverySource: 'Подсеть' }),
    ],
    discovering: true, discoveryStatus: 'Опрос 127.0.6.10...', documents: docs, hubName: '', lanUrls: [],
    localUrl: 'http://127.0.0.1:9', logs: [], pinEnabled: false, port: 9,
    queue: { paused: false, jobs: [{
      id: 'job_1', position: 0, scannerId: 'p1', scannerName: 'Скан', author: 'Вера', clientHost: '', docTitle: 'Без места',
      priority: 0, settings: { dpi: 0 }, status: 'queued', statusMessage: 'Ждёт', pagesScanned: 0, createdAt: 0,
    }, {
      id: 'job_2', position: 0, scannerId: 'p1', scannerName: 'Скан', author: 'Глеб', clientHost: '10', docTitle: 'Сломалось',
      priority: 0, settings: { dpi: 150 }, status: 'failed', statusMessage: 'Ошибка сканирования', error: 'нет бумаги', pagesScanned: 0, createdAt: 0,
    }] },
    retentionHours: 5, runtimeMode: '', scanners: [profile('p1', { icon: 'нет-такого', preferredProtocol: 'brother_native' })], version: '',
  }, extra);
}

// `opts.events`: the body of the event stream (left pending without it); `opts.clock`: install a
// controllable clock before the page loads.
async function openWith(snap, viewport, opts = {}) {
  const context = await env.browser.newContext({ viewport: viewport || { width: 800, height: 600 } });
  context.setDefaultTimeout(10000);
  const body = JSON.stringify(snap);
  await context.route('**/api/auth/status*', (r) => r.fulfill({ contentType: 'application/json', body: JSON.stringify({ pinRequired: false, authenticated: true, adminPinEnabled: false, isAdmin: true, hubName: '', version: 'v1.3.4' }) }));
  await context.route('**/api/state', (r) => r.fulfill({ contentType: 'application/json', body }));
  // Without a body the event stream is left pending: the snapshot from /api/state stays the only one.
  await context.route('**/api/events*', (r) => {
    if (opts.events !== undefined) r.fulfill({ status: 200, contentType: 'text/event-stream', body: opts.events });
  });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  if (opts.clock) await page.clock.install();
  await page.goto(env.hub.url + '/');
  await page.waitForFunction(() => document.querySelectorAll('#queueList .job').length === 2, null, { polling: 50 });
  return { context, page };
}

test('formatting rules', async () => {
  const { context, page } = await openWith(snapshot());
  try {
    const r = await page.evaluate(() => ({
      zero: fmtTime(0),
      time: fmtTime(Math.floor(new Date(2026, 0, 5, 7, 8, 9).getTime() / 1000)),
      labels: ['auto', 'wsd', 'brother_native', 'escl', 'wia', 'other', ''].map(protoLabel),
      esc: esc('<a href="x">&</a>'),
    }));
    assert.equal(r.zero, '');
    assert.equal(r.time, '05.01 07:08:09');
    assert.deepEqual(r.labels, ['Авто', 'WSD', 'Brother 54921', 'eSCL', 'USB WIA', 'other', 'Авто']);
    assert.ok(r.esc.startsWith('&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;'));
  } finally {
    await context.close();
  }
});

test('queue, documents list and brand from an unusual snapshot', async () => {
  const { context, page } = await openWith(snapshot());
  try {
    assert.equal(await page.textContent('#hubName'), 'Pelorix Hub');
    assert.equal(await page.textContent('#versionLine'), 'v1.3.4');
    const queued = page.locator('#queueList .job', { hasText: 'Без места' });
    assert.equal(await queued.locator('.job-status').textContent(), 'В очереди #?');
    assert.match(await queued.locator('.job-meta').textContent(), /^От: Вера \(локально\) • Скан • 300 DPI • $/);
    const failed = page.locator('#queueList .job', { hasText: 'Сломалось' });
    assert.equal(await failed.locator('.job-status').textContent(), 'Ошибка');
    assert.equal(await failed.locator('.job-msg').textContent(), 'Ошибка сканирования — нет бумаги');
    assert.ok(await failed.locator('[data-act=job-retry]').isVisible());
    assert.equal(await failed.locator('[data-act=job-cancel]').count(), 0);
    assert.equal(await page.textContent('#cntQueue'), '1');

    // "Создать новый документ" and the 25 newest documents.
    const options = await page.locator('#jobDoc option').allTextContents();
    assert.equal(options.length, 26);
    assert.equal(options[0], 'Создать новый документ');
    assert.equal(options[1], 'Добавить в: Документ 1 (0 стр.)');
    assert.equal(options[25], 'Добавить в: Документ 25 (0 стр.)');

    // A profile whose defaults are unset keeps the form as it is; an unknown icon shows the first one.
    assert.deepEqual(await page.evaluate(() => [document.getElementById('jobDpi').value, document.getElementById('jobProto').value]), ['300', 'brother_native']);
    assert.equal(await page.locator('#profileStrip .tile .picon').count(), 1);
    assert.match(await page.textContent('#profileStrip .tile-sub'), / • Brother 54921$/);

    // A document without pages: "Нет страниц", and its PDF is refused in place.
    await page.click('[data-tab=inbox]');
    assert.equal(await page.locator('#inboxGrid .doc-card').first().locator('.no-pages').textContent(), 'Нет страниц');
    assert.deepEqual(await page.locator('#inboxAuthor option').allTextContents(), ['Все авторы (30)', 'Вера', 'Глеб']);
    await page.locator('#inboxGrid .doc-card').first().locator('[data-act=doc-pdf-card]').click();
    await h.toastText(page, 'в документе нет страниц');
    await page.locator('#inboxGrid .doc-card').first().locator('.doc-cover').click();
    assert.equal(await page.textContent('#docPages'), 'В этом документе пока нет страниц.');
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('settings and search from an unusual snapshot', async () => {
  const { context, page } = await openWith(snapshot());
  try {
    await page.click('[data-tab=settings]');
    // A retention outside the list leaves no choice, and saving then sends 0.
    assert.equal(await page.evaluate(() => document.getElementById('setRetention').selectedIndex), -1);
    const sent = [];
    await context.route('**/api/settings', (r) => { sent.push(r.request().postDataJSON()); r.fulfill({ contentType: 'application/json', body: '{"hubName":"x","pinEnabled":false,"adminPinEnabled":false,"retentionHours":0}' }); });
    await page.click('[data-act=save-settings]');
    await h.toastText(page, 'Настройки хаба сохранены');
    assert.deepEqual(sent[0], { hubName: '', retentionHours: 0 });
    assert.equal(await page.textContent('#settingsUrls code'), 'http://127.0.0.1:9');
    assert.equal(await page.textContent('#logBox'), 'Журнал пуст');

    await page.click('[data-tab=scanners]');
    assert.ok(await page.locator('#discoverQuickBtn').isDisabled());
    assert.ok(await page.locator('#discoverDeepBtn').isDisabled());
    assert.equal(await page.textContent('#discoveryBannerText'), 'Опрос 127.0.6.10...');
    assert.equal(await page.textContent('#discoveryResults .found-title'), 'Найденные устройства (3):');
    const first = page.locator('#discoveryResults .found-card').first();
    assert.deepEqual(await first.locator('.badge').allTextContents(), ['WSD', 'eSCL']);
    assert.equal(await first.locator('.small').textContent(), '127.0.6.10 • WS-Discovery');

    // WSD and eSCL: protocol wsd with the MFP icon.
    await first.locator('[data-act=profile-from-found]').click();
    await h.toastText(page, 'Поля заполнены из найденного устройства');
    assert.deepEqual(await page.evaluate(() => [pfName.value, pfModel.value, pfIp.value, pfProto.value, modalIcon]),
      ['Kyocera M2540', 'Kyocera M2540', '127.0.6.10', 'wsd', 'mfp']);
    assert.deepEqual(await page.locator('#pfDiscoverChips .chip').allTextContents(),
      ['Kyocera M2540 (127.0.6.10)', 'Canon LiDE 300 (USB)', 'AirScan (127.0.6.12)']);
    // A USB device: no address, its WIA id, protocol wia and the USB icon.
    await page.click('#pfDiscoverChips .chip >> nth=1');
    assert.deepEqual(await page.evaluate(() => [pfName.value, pfIp.value, pfWiaId.value, pfProto.value, modalIcon]),
      ['Canon LiDE 300', '', '{6BDD1FC6}\\0001', 'wia', 'usb']);
    // eSCL only: the flatbed icon.
    await page.click('#pfDiscoverChips .chip >> nth=2');
    assert.deepEqual(await page.evaluate(() => [pfName.value, pfProto.value, modalIcon]), ['AirScan', 'escl', 'scanner']);
    assert.ok(await page.locator('#pfDiscoverBtn').isDisabled());
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('no profiles: hints for admin and user, and queueing is refused in place', async () => {
  const { context, page } = await openWith(snapshot({ scanners: [] }));
  try {
    assert.equal(await page.textContent('#profileStrip'), 'Нет сохранённых профилей. Нажмите «Добавить новый сканер» ниже.');
    assert.equal(await page.textContent('#profileSubtitle'), 'Добавьте профиль ниже');
    assert.equal(await page.textContent('#selectedChip'), 'Не выбран');
    await page.click('#enqueueBtn');
    await h.toastText(page, 'Выберите профиль сканера наверху или добавьте новый');
    await page.waitForSelector('#profileModal.open');
    await page.click('#profileModal [data-act=profile-close] >> nth=0');
    // As a plain user.
    await page.evaluate(() => { isAdmin = false; adminPinEnabled = true; applyRoleUI(); renderProfilesTopBar(); });
    assert.equal(await page.textContent('#profileStrip'), 'Администратор ещё не добавил профили сканеров.');
    assert.equal(await page.textContent('#profileSubtitle'), 'Нет доступных сканеров (обратитесь к администратору)');
    await page.click('#enqueueBtn');
    await h.toastText(page, 'Нет доступных профилей сканеров — обратитесь к администратору');
    assert.equal(await page.locator('#profileModal.open').count(), 0);
  } finally {
    await context.close();
  }
});

test('a toast shown 2 s after another stays for 3.5 s from its own start', async () => {
  const { context, page } = await openWith(snapshot(), null, { clock: true });
  try {
    const shown = () => page.evaluate(() => {
      const t = document.getElementById('toast');
      return t.classList.contains('show') ? t.className + '|' + t.textContent : '';
    });
    await page.evaluate(() => showToast('Первый', 'info'));
    assert.equal(await shown(), 'toast show info|Первый');
    await page.clock.runFor(2000);
    await page.evaluate(() => showToast('Второй', 'error'));
    assert.equal(await shown(), 'toast show error|Второй');
    await page.clock.runFor(3400);
    assert.equal(await shown(), 'toast show error|Второй', 'still shown 3.4 s after its start');
    await page.clock.runFor(200);
    assert.equal(await shown(), '', 'gone 3.6 s after its start');
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('failed calls show the hub\'s error text, or "HTTP " and the status when the answer is no JSON', async () => {
  const { context, page } = await openWith(snapshot());
  try {
    await context.route('**/api/queue/enqueue', (r) => r.fulfill({ status: 502, contentType: 'text/plain', body: 'Bad Gateway' }));
    await page.click('#enqueueBtn');
    await h.toastText(page, 'HTTP 502', { type: 'error' });
    await context.route('**/api/queue/clear', (r) => r.fulfill({ status: 409, contentType: 'application/json', body: JSON.stringify({ error: 'Очередь <занята>' }) }));
    await page.click('[data-act=clear-finished]');
    await h.toastText(page, 'Очередь <занята>', { type: 'error' });
    await context.route('**/api/docs/**', (r) => r.fulfill({ status: 404, contentType: 'application/json', body: JSON.stringify({ error: 'документ не найден' }) }));
    await page.click('[data-tab=inbox]');
    await page.locator('#inboxGrid .doc-card').first().locator('[data-act=doc-delete]').click();
    await h.toastText(page, 'документ не найден', { type: 'error' });
    // A 403 with adminRequired drops the role and opens the admin login, with the hub's reason.
    await context.route('**/api/profiles/*', (r) => r.fulfill({ status: 403, contentType: 'application/json', body: JSON.stringify({ error: 'Удалять сканеры может только администратор', adminRequired: true }) }));
    await page.click('[data-tab=scanners]');
    await page.locator('#savedProfiles [data-act=profile-delete]').first().click();
    await h.toastText(page, 'Удалять сканеры может только администратор', { type: 'error' });
    await page.waitForSelector('#adminModal.open');
    assert.equal(await page.textContent('#adminModalTitle'), 'Вход администратора');
    assert.equal(await page.locator('[data-tab=settings]').isVisible(), false);
    assert.ok(await page.locator('#tab-queue').isVisible(), 'back on the queue tab');
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('a state frame that does not parse is ignored; the next good one is shown', async () => {
  const next = snapshot({ hubName: 'Второй снимок', documents: [] });
  const events = 'event: state\ndata: {"hubName": "Сломанный"\n\n' + ': ping\n\n' +
    'event: state\ndata: ' + JSON.stringify(next) + '\n\n';
  const { context, page } = await openWith(snapshot(), null, { events });
  try {
    await page.waitForFunction(() => document.getElementById('hubName').textContent === 'Второй снимок');
    assert.equal(await page.textContent('#cntInbox'), '0');
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('what a queued job sends, the queue position in the toast, and the start of a search', async () => {
  const { context, page } = await openWith(snapshot({ discovering: false, discoveryStatus: '' }));
  try {
    const sent = [];
    let position = 0;
    await context.route('**/api/queue/enqueue', (r) => {
      sent.push(r.request().postDataJSON());
      r.fulfill({ status: 201, contentType: 'application/json', body: JSON.stringify({ id: 'job_9', position, status: 'queued' }) });
    });
    await page.fill('#authorInput', '  Зоя ');
    await page.press('#authorInput', 'Enter');
    await page.fill('#jobTitle', '  Справка  ');
    await page.selectOption('#jobDoc', 'doc_3');
    await page.click('#segSource [data-arg=adf_duplex]');
    await page.click('#segColor [data-arg=bw]');
    await page.selectOption('#jobDpi', '150');
    await page.selectOption('#jobPaper', 'legal');
    await page.selectOption('#jobProto', 'escl');
    await page.check('#jobUrgent');
    await page.click('#enqueueBtn');
    await h.toastText(page, 'Задание добавлено в общую очередь (запуск)', { type: 'success' });
    assert.deepEqual(sent[0], {
      scannerId: 'p1', author: 'Зоя', docTitle: 'Справка', appendDocId: 'doc_3', priority: 1,
      settings: { protocol: 'escl', source: 'adf_duplex', colorMode: 'bw', paperSize: 'legal', dpi: 150 },
    });
    assert.equal(await page.inputValue('#jobTitle'), '');
    assert.equal(await page.isChecked('#jobUrgent'), false);
    position = 3;
    await page.click('#enqueueBtn');
    await h.toastText(page, 'Задание добавлено в общую очередь (#3)', { type: 'success' });
    assert.deepEqual([sent[1].docTitle, sent[1].priority, sent[1].appendDocId], ['', 0, 'doc_3']);

    // A search start shows its toast also when the hub says a run is already going on.
    const asked = [];
    await context.route('**/api/scanners/discover', (r) => {
      asked.push(r.request().postDataJSON());
      r.fulfill({ contentType: 'application/json', body: JSON.stringify({ started: false, message: 'Поиск уже выполняется' }) });
    });
    await page.click('[data-tab=scanners]');
    await page.click('#discoverDeepBtn');
    await h.toastText(page, 'Поиск сканеров запущен...', { type: 'info' });
    await Promise.all([page.waitForResponse('**/api/scanners/discover'), page.click('#discoverQuickBtn')]);
    assert.deepEqual(asked, [{ deep: true }, { deep: false }]);
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});
