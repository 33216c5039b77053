// Documents for the office in the browser: search by recognised words, the searchable PDF, the
// blank-page and straightening job options with their profile default, straightening a page in
// the editor, and the text recognition and delivery settings with what delivery leaves on a
// document.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const h = require('./helpers');

// The words the seeded page "holds"; none of them is in a title or an author's name.
const WORDS = ['Накладная', 'на', 'отгрузку', 'цемента', 'марки', 'М500'];
const CEMENT = 'Документ склада';
const OTHER = 'Паспорт объекта';

// Text as the recogniser stores it beside the page, one line of words across the top.
function pageText(page) {
  const words = [];
  let x = Math.round(page.width * 0.1);
  const top = Math.round(page.height * 0.1);
  const h = Math.max(10, Math.round(page.height * 0.02));
  for (const w of WORDS) {
    const width = Math.round(h * 0.6 * w.length);
    words.push([w, x, top, x + width, top + h]);
    x += width + h;
  }
  return { version: page.version, width: page.width, height: page.height, words, text: WORDS.join(' ') };
}

// Two scanned documents with recognition off (the demo pages hold no words worth the time); the
// hub is then stopped, the first page of one of them gets a recognised text on disk, the feeder
// profile gets the blank-page default in config.json, and the hub comes back and reads both in
// at start-up as it does after any restart.
const DEFAULT_BLANK = 'demo_hp_escl';
const env = h.useHubAndBrowser(async (env) => {
  const off = await h.hubApi(env.hub, 'POST', '/api/settings/documents', { textRecognition: false });
  assert.equal(off.status, 200, JSON.stringify(off.data));
  await h.scanDocuments(env.hub, [
    { scannerId: 'demo_brother_l2700dwr', author: 'Мария', docTitle: CEMENT, settings: { source: 'platen', dpi: 150 } },
    { scannerId: 'demo_brother_l2700dwr', author: 'Олег', docTitle: OTHER, settings: { source: 'platen', dpi: 150 } },
  ]);
  const st = await h.hubState(env.hub);
  const doc = st.documents.find((d) => d.title === CEMENT);
  const first = doc.pages[0];
  const { dataDir, port } = env.hub;
  await env.hub.kill();
  fs.writeFileSync(path.join(dataDir, 'docs', doc.id, first.id + '_text.json'), JSON.stringify(pageText(first)));
  const configFile = path.join(dataDir, 'config.json');
  const config = JSON.parse(fs.readFileSync(configFile, 'utf8'));
  config.scanners.find((p) => p.id === DEFAULT_BLANK).defaultSkipBlankPages = true;
  config.scanners.find((p) => p.id === DEFAULT_BLANK).defaultUpright = true;
  fs.writeFileSync(configFile, JSON.stringify(config, null, 2));
  env.hub = await h.startHub({ dataDir, port });
  const profile = (await h.hubState(env.hub)).scanners.find((p) => p.id === DEFAULT_BLANK);
  assert.equal(profile.defaultSkipBlankPages, true, JSON.stringify(profile));
  // The hub forgets the document settings when it restarts: set recognition off again.
  const again = await h.hubApi(env.hub, 'POST', '/api/settings/documents', { textRecognition: false });
  assert.equal(again.status, 200, JSON.stringify(again.data));
  const deadline = Date.now() + 10000;
  for (;;) {
    const r = await h.hubApi(env.hub, 'GET', '/api/search?q=' + encodeURIComponent('цемента'));
    if (r.status === 200 && r.data.documents.includes(doc.id)) break;
    if (Date.now() > deadline) throw new Error('the seeded text was not indexed: ' + JSON.stringify(r.data));
    await new Promise((res) => setTimeout(res, 100));
  }
  env.cementId = doc.id;
});

async function docByTitle(title) {
  const st = await h.hubState(env.hub);
  return st.documents.find((d) => d.title === title);
}

// Bodies of the non-GET requests whose address matches.
function capture(page, pattern) {
  const bodies = [];
  page.on('request', (req) => {
    if (pattern.test(req.url()) && req.method() !== 'GET') bodies.push({ url: req.url(), body: req.postDataJSON() });
  });
  return bodies;
}

async function waitTitles(page, expected) {
  await page.waitForFunction((want) => {
    const got = Array.from(document.querySelectorAll('#inboxGrid .doc-title')).map((e) => e.textContent);
    return JSON.stringify(got) === JSON.stringify(want);
  }, expected);
}

async function download(page, selector) {
  const [dl] = await Promise.all([page.waitForEvent('download'), page.click(selector)]);
  const failure = await dl.failure();
  assert.equal(failure, null, 'download failed: ' + failure);
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'pelorix-dl-')), dl.suggestedFilename());
  await dl.saveAs(file);
  return { file, name: dl.suggestedFilename(), bytes: fs.readFileSync(file) };
}

test('the search box finds a document by a word of its recognised text, through the hub', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  try {
    const asked = [];
    page.on('request', (req) => { if (req.url().includes('/api/search')) asked.push(new URL(req.url()).searchParams.get('q')); });
    await page.click('[data-tab=inbox]');
    assert.equal(await page.locator('#inboxGrid .doc-card').count(), 2);

    // Typed letter by letter: the request waits for a pause in typing, not one per key.
    await page.type('#inboxSearch', 'ЦЕМЕНТА', { delay: 20 });
    await waitTitles(page, [CEMENT]);
    assert.equal(asked[asked.length - 1], 'ЦЕМЕНТА');
    assert.ok(asked.length <= 2, 'requests while typing: ' + JSON.stringify(asked));

    // Every word must be there, in any order and case; a title word counts as well.
    await page.fill('#inboxSearch', 'м500 накладная');
    await waitTitles(page, [CEMENT]);
    await page.fill('#inboxSearch', 'паспорт');
    await waitTitles(page, [OTHER]);
    // The author is still matched here, as before.
    await page.fill('#inboxSearch', 'Мария');
    await waitTitles(page, [CEMENT]);

    const answered = page.waitForResponse((r) => r.url().includes('/api/search?q=' + encodeURIComponent('цемента кирпич')));
    await page.fill('#inboxSearch', 'цемента кирпич');
    assert.equal((await (await answered).json()).documents.length, 0);
    await page.waitForFunction(() => document.getElementById('inboxGrid').textContent === 'Ничего не найдено');
    await page.setViewportSize({ width: 360, height: 640 });
    await h.assertFitsWidth(page, 'inbox with nothing found at 360 px');
    await h.assertAccessible(page, 'inbox with nothing found');

    await page.fill('#inboxSearch', '');
    assert.deepEqual((await page.locator('#inboxGrid .doc-title').allTextContents()).sort(), [CEMENT, OTHER].sort());
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
  }
});

test('"PDF с текстовым слоем" downloads a PDF whose text gives the recognised words back', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  try {
    const asked = [];
    page.on('request', (req) => { if (/\/pdf\?/.test(req.url())) asked.push(req.url().replace(env.hub.url, '')); });
    await page.click('[data-tab=inbox]');
    await page.click(`#inboxGrid .doc-card[data-doc="${env.cementId}"] [data-act=doc-open]`);
    await page.waitForSelector('#docModal.open');
    const btn = page.locator('#docModal [data-act=doc-pdf-text]');
    assert.equal(await btn.textContent(), 'PDF с текстовым слоем');
    const pdf = await download(page, '#docModal [data-act=doc-pdf-text]');
    assert.equal(pdf.name, CEMENT + '.pdf');
    assert.equal(pdf.bytes.subarray(0, 5).toString('latin1'), '%PDF-');
    assert.match(pdf.bytes.toString('latin1'), /\/Type3/, 'an invisible text layer');
    assert.deepEqual(asked, [`/api/docs/${env.cementId}/pdf?mode=a4&text=1`]);
    const text = execFileSync('pdftotext', [pdf.file, '-'], { encoding: 'utf8' });
    for (const w of ['Накладная', 'отгрузку', 'цемента']) assert.ok(text.includes(w), 'pdftotext gives "' + w + '" back: ' + text);

    // The plain export stays as it was: no text layer.
    const plain = await download(page, '#docModal [data-act=doc-pdf][data-arg=a4]');
    assert.doesNotMatch(plain.bytes.toString('latin1'), /\/Type3/);

    await page.setViewportSize({ width: 360, height: 640 });
    await h.assertFitsWidth(page, 'editor with the searchable PDF button at 360 px');
    await h.assertAccessible(page, 'editor with the searchable PDF button');
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
  }
});

test('"Выровнять" stacks with rotation and filters; "Ориг." takes it away again', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  try {
    const doc = await docByTitle(OTHER);
    const pid = doc.pages[0].id;
    const sent = capture(page, /\/edit$/);
    const card = `#docPages .page-card[data-page="${pid}"]`;
    const pageRecord = async () => (await docByTitle(OTHER)).pages[0];
    const waitVersion = async (v) => h.waitForHubState(env.hub, (s) => s.documents.find((d) => d.id === doc.id).pages[0].version >= v, 'page version ' + v);
    const waitPressed = (sel, want) => page.waitForFunction(([s, w]) => {
      const b = document.querySelector(s);
      return b && b.getAttribute('aria-pressed') === w;
    }, [sel, want]);

    await page.click('[data-tab=inbox]');
    await page.click(`#inboxGrid .doc-card[data-doc="${doc.id}"] [data-act=doc-open]`);
    await page.waitForSelector('#docModal.open');
    const v0 = (await pageRecord()).version;
    const straighten = card + ' [data-act=page-straighten]';
    assert.equal(await page.textContent(straighten), 'Выровнять');
    assert.equal(await page.getAttribute(straighten, 'aria-pressed'), 'false');

    await page.click(straighten);
    await waitVersion(v0 + 1);
    assert.deepEqual(sent[0].body, { rotationDeg: 0, filter: 'original', straighten: true });
    assert.equal((await pageRecord()).straighten, true);
    await waitPressed(straighten, 'true');

    // A rotation and a filter keep the straightening.
    await page.click(card + ' [data-act=page-rotate][data-arg="90"]');
    await waitVersion(v0 + 2);
    assert.deepEqual(sent[1].body, { rotationDeg: 90, filter: 'original', straighten: true });
    await page.waitForSelector(card + ' [data-act=page-filter][data-arg=document]');
    await page.click(card + ' [data-act=page-filter][data-arg=document]');
    await waitVersion(v0 + 3);
    assert.deepEqual(sent[2].body, { rotationDeg: 90, filter: 'document', straighten: true });
    let rec = await pageRecord();
    assert.equal(rec.straighten, true);
    assert.equal(rec.filter, 'document');
    await page.setViewportSize({ width: 360, height: 640 });
    await waitPressed(straighten, 'true');
    await h.assertFitsWidth(page, 'editor with a straightened page at 360 px');
    await h.assertAccessible(page, 'editor with a straightened page');

    // "Ориг." undoes filter and straightening; the rotation stays, as it does for every filter.
    await page.click(card + ' [data-act=page-filter][data-arg=original]');
    await waitVersion(v0 + 4);
    assert.deepEqual(sent[3].body, { rotationDeg: 90, filter: 'original' });
    rec = await pageRecord();
    assert.equal('straighten' in rec, false, 'the flag is gone: ' + JSON.stringify(rec));
    assert.equal(rec.rotationDeg, 90);
    await waitPressed(straighten, 'false');

    // Pressed once more it goes on, and a second press takes it off again.
    await page.click(straighten);
    await waitVersion(v0 + 5);
    await waitPressed(straighten, 'true');
    await page.click(straighten);
    await waitVersion(v0 + 6);
    assert.deepEqual(sent[5].body, { rotationDeg: 90, filter: 'original' });
    assert.equal('straighten' in (await pageRecord()), false);
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
  }
});

test('job options reach the enqueue request; the blank-page default comes from the profile', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  try {
    const st = await h.hubState(env.hub);
    const plain = st.scanners.find((p) => p.id !== DEFAULT_BLANK);
    await page.click(`#profileStrip [data-act=select-profile][data-id="${plain.id}"]`);
    assert.equal(await page.isChecked('#jobSkipBlank'), false, 'off by default');
    assert.equal(await page.isChecked('#jobStraighten'), false);

    // Without the options the request reads as before.
    const sent = capture(page, /\/api\/queue\/enqueue$/);
    await page.selectOption('#jobDpi', '150');
    await page.click('[data-act=enqueue]');
    await h.toastText(page, /^Задание добавлено в общую очередь/);
    assert.equal('skipBlankPages' in sent[0].body.settings, false);
    assert.equal('straighten' in sent[0].body.settings, false);

    await page.check('#jobSkipBlank');
    await page.check('#jobStraighten');
    await page.fill('#jobTitle', 'С опциями');
    await page.click('[data-act=enqueue]');
    await page.waitForFunction(() => document.getElementById('jobTitle').value === '');
    assert.equal(sent[1].body.settings.skipBlankPages, true);
    assert.equal(sent[1].body.settings.straighten, true);
    assert.equal(sent[1].body.settings.dpi, 150, 'beside the other settings');
    await h.waitForHubState(env.hub, (s) => s.queue.jobs.some((j) => j.docTitle === 'С опциями' && j.status === 'completed'), 'the job with options');

    // Choosing a profile takes its default over, either way.
    await page.click(`#profileStrip [data-act=select-profile][data-id="${DEFAULT_BLANK}"]`);
    assert.equal(await page.isChecked('#jobSkipBlank'), true);
    assert.equal(await page.isChecked('#jobUpright'), true);
    await page.click(`#profileStrip [data-act=select-profile][data-id="${plain.id}"]`);
    assert.equal(await page.isChecked('#jobSkipBlank'), false);
    assert.equal(await page.isChecked('#jobUpright'), false);

    // The profile form shows the default and sends it with the profile.
    const saved = capture(page, /\/api\/profiles\//);
    await page.click(`#profileStrip .tile-edit[data-id="${DEFAULT_BLANK}"]`);
    await page.waitForSelector('#profileModal.open');
    assert.equal(await page.isChecked('#pfSkipBlank'), true);
    assert.equal(await page.isChecked('#pfUpright'), true);
    await page.setViewportSize({ width: 360, height: 640 });
    await h.assertFitsWidth(page, 'profile form at 360 px');
    await h.assertAccessible(page, 'profile form with the blank-page default');
    await page.setViewportSize({ width: 800, height: 600 });
    await page.click('[data-act=profile-save]');
    await h.toastText(page, /^Профиль сохранён: /);
    assert.equal(saved[0].body.defaultSkipBlankPages, true);
    assert.equal(saved[0].body.defaultUpright, true);

    await page.click(`#profileStrip .tile-edit[data-id="${plain.id}"]`);
    await page.waitForSelector('#profileModal.open');
    assert.equal(await page.isChecked('#pfSkipBlank'), false);
    await page.click('[data-act=profile-save]');
    await h.toastText(page, /^Профиль сохранён: /);
    assert.equal(saved[1].body.defaultSkipBlankPages, false);
    assert.equal(saved[1].body.defaultUpright, false);
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
  }
});

test('a job card tells how many blank pages were dropped', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  try {
    // The demo scanner delivers no blank pages: one finished job is drawn as if two had been
    // dropped, in this snapshot and the ones after it.
    const id = await page.evaluate(() => {
      const j = state.queue.jobs.find((x) => x.status === 'completed');
      const draw = window.renderJobCard;
      window.renderJobCard = (x) => draw(x.id === j.id ? Object.assign({}, x, { blankPagesSkipped: 2 }) : x);
      renderQueue();
      return j.id;
    });
    assert.equal(await page.textContent(`#queueList .job[data-job="${id}"] .job-blank`), 'пропущено пустых страниц: 2');
    assert.equal(await page.locator('#queueList .job-blank').count(), 1, 'only the job that dropped pages says so');
    await page.setViewportSize({ width: 360, height: 640 });
    await h.assertFitsWidth(page, 'queue with a dropped-pages line at 360 px');
    await h.assertAccessible(page, 'queue with a dropped-pages line');
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
  }
});

test('settings card: recognition switch, delivery folder, pattern and format; errors; delivery on the document', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'pelorix-delivery-'));
  try {
    const initial = await h.hubApi(env.hub, 'GET', '/api/settings/documents');
    await page.click('[data-tab=settings]');
    await page.waitForFunction(() => document.getElementById('setDeliveryPattern').value !== '');
    assert.equal(await page.inputValue('#setDeliveryPattern'), initial.data.deliveryPattern);
    assert.equal(await page.inputValue('#setDeliveryFolder'), '');
    assert.equal(await page.inputValue('#setDeliveryFormat'), 'pdf');
    assert.equal(await page.isChecked('#setTextRecognition'), false, 'turned off by the fixture');
    assert.equal(await page.isDisabled('#setTextRecognition'), !initial.data.textRecognitionAvailable);
    if (!initial.data.textRecognitionAvailable) assert.equal(await page.textContent('#setTextNote'), initial.data.textRecognitionNote);
    for (const ph of ['{date}', '{time}', '{profile}', '{title}']) assert.ok((await page.textContent('#setDeliveryPatternHint')).includes(ph), ph);

    // The hub's refusal is shown as it says it, and nothing changes.
    const sent = capture(page, /\/api\/settings\/documents$/);
    await page.fill('#setDeliveryFolder', 'scans');
    await page.click('[data-act=save-doc-settings]');
    await h.toastText(page, 'папку доставки нужно указать полным путём', { type: 'error' });
    assert.equal((await h.hubApi(env.hub, 'GET', '/api/settings/documents')).data.deliveryFolder, '');

    await page.fill('#setDeliveryFolder', folder);
    await page.fill('#setDeliveryPattern', '{title}_{date}');
    await page.selectOption('#setDeliveryFormat', 'pdf-text');
    if (initial.data.textRecognitionAvailable) await page.check('#setTextRecognition');
    await page.click('[data-act=save-doc-settings]');
    await h.toastText(page, 'Настройки документов сохранены', { type: 'success' });
    const want = { deliveryFolder: folder, deliveryPattern: '{title}_{date}', deliveryFormat: 'pdf-text' };
    if (initial.data.textRecognitionAvailable) want.textRecognition = true;
    assert.deepEqual(sent[1].body, want);
    let now = (await h.hubApi(env.hub, 'GET', '/api/settings/documents')).data;
    assert.equal(now.deliveryFolder, folder);
    assert.equal(now.deliveryPattern, '{title}_{date}');
    assert.equal(now.deliveryFormat, 'pdf-text');
    assert.equal(now.textRecognition, initial.data.textRecognitionAvailable);

    // Opened again, the card shows what the hub holds. Recognition goes off again and the plain
    // PDF is delivered, so that delivery does not wait for texts.
    await page.reload();
    await h.waitLive(page);
    await page.click('[data-tab=settings]');
    await page.waitForFunction((f) => document.getElementById('setDeliveryFolder').value === f, folder);
    assert.equal(await page.inputValue('#setDeliveryFormat'), 'pdf-text');
    if (initial.data.textRecognitionAvailable) await page.uncheck('#setTextRecognition');
    await page.selectOption('#setDeliveryFormat', 'pdf');
    await page.click('[data-act=save-doc-settings]');
    await h.toastText(page, 'Настройки документов сохранены', { type: 'success' });
    now = (await h.hubApi(env.hub, 'GET', '/api/settings/documents')).data;
    assert.equal(now.deliveryFormat, 'pdf');
    assert.equal(now.textRecognition, false);
    await page.setViewportSize({ width: 360, height: 640 });
    await h.assertFitsWidth(page, 'settings with the documents card at 360 px');
    await h.assertAccessible(page, 'settings with the documents card');
    await page.setViewportSize({ width: 800, height: 600 });

    // A finished job is delivered; the card names the file.
    await h.scanDocuments(env.hub, [{ scannerId: 'demo_brother_l2700dwr', author: 'Мария', docTitle: 'Доставка', settings: { dpi: 100 } }]);
    let st = await h.waitForHubState(env.hub, (s) => s.documents.some((d) => d.title === 'Доставка' && (d.deliveredFile || d.deliveryError)), 'the delivery');
    const delivered = st.documents.find((d) => d.title === 'Доставка');
    assert.equal(delivered.deliveryError, undefined, JSON.stringify(delivered));
    assert.ok(fs.readdirSync(folder).includes(delivered.deliveredFile), 'the file is in the folder: ' + fs.readdirSync(folder));
    assert.match(delivered.deliveredFile, /^Доставка_\d{4}-\d\d-\d\d\.pdf$/);
    // The hub pushes no snapshot of its own after a delivery: any later change brings it.
    await h.hubApi(env.hub, 'POST', '/api/logs/clear', {});
    await page.click('[data-tab=inbox]');
    const okCard = `#inboxGrid .doc-card[data-doc="${delivered.id}"]`;
    await page.waitForSelector(okCard + ' .delivery-ok');
    assert.equal(await page.textContent(okCard + ' .delivery-ok'), 'Доставлен: ' + delivered.deliveredFile);

    // A folder that is gone: the document says why, as a warning, on its card and in the editor.
    // (The hub refuses a missing folder when it is set: this one goes away afterwards.)
    const gone = path.join(folder, 'нет такой папки');
    fs.mkdirSync(gone);
    const r = await h.hubApi(env.hub, 'POST', '/api/settings/documents', { deliveryFolder: gone });
    assert.equal(r.status, 200, JSON.stringify(r.data));
    fs.rmdirSync(gone);
    await h.scanDocuments(env.hub, [{ scannerId: 'demo_brother_l2700dwr', author: 'Мария', docTitle: 'Не доставлен', settings: { dpi: 100 } }]);
    st = await h.waitForHubState(env.hub, (s) => s.documents.some((d) => d.title === 'Не доставлен' && (d.deliveredFile || d.deliveryError)), 'the failed delivery');
    const failed = st.documents.find((d) => d.title === 'Не доставлен');
    assert.ok(failed.deliveryError, JSON.stringify(failed));
    await h.hubApi(env.hub, 'POST', '/api/logs/clear', {});
    const badCard = `#inboxGrid .doc-card[data-doc="${failed.id}"]`;
    await page.waitForSelector(badCard + ' .delivery-error');
    assert.equal(await page.textContent(badCard + ' .delivery-error'), '⚠ Не доставлен в папку: ' + failed.deliveryError);
    await page.click(badCard + ' [data-act=doc-open]');
    await page.waitForSelector('#docModal.open');
    assert.equal(await page.textContent('#docDelivery .delivery-error'), '⚠ Не доставлен в папку: ' + failed.deliveryError);
    await page.setViewportSize({ width: 360, height: 640 });
    await h.assertFitsWidth(page, 'editor with a delivery warning at 360 px');
    await h.assertAccessible(page, 'editor with a delivery warning');
    await page.click('[data-act=doc-close]');
    await h.assertFitsWidth(page, 'inbox with delivery lines at 360 px');
    await h.assertAccessible(page, 'inbox with delivery lines');
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
    await h.hubApi(env.hub, 'POST', '/api/settings/documents', { deliveryFolder: '' });
    fs.rmSync(folder, { recursive: true, force: true });
  }
});

test('a hub that recognises text: the switch is enabled and the note says what the text serves', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  try {
    // Every build carries the engine now, the Windows one too: the hub's own answer, unchanged.
    const answer = await h.hubApi(env.hub, 'GET', '/api/settings/documents');
    assert.equal(answer.data.textRecognitionAvailable, true, JSON.stringify(answer.data));
    assert.equal(answer.data.textRecognitionNote, '');
    await page.click('[data-tab=settings]');
    await page.waitForFunction(() => document.getElementById('setTextNote').textContent.startsWith('Текст страниц распознаётся'));
    assert.equal(await page.isDisabled('#setTextRecognition'), false);
    assert.doesNotMatch(await page.getAttribute('#setTextNote', 'class'), /note-warn/);
    await page.check('#setTextRecognition');
    assert.equal(await page.isChecked('#setTextRecognition'), true);
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
  }
});

test('a hub that cannot recognise text: the switch is off and disabled, the reason is shown and not sent', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  const NOTE = 'распознавание текста недоступно: не найдены языковые данные Tesseract (rus, eng)';
  try {
    // A copy whose language data is missing answers so (the hub of this test has it).
    await page.route('**/api/settings/documents', async (route) => {
      if (route.request().method() !== 'GET') return route.continue();
      const res = await route.fetch();
      const body = Object.assign(await res.json(), { textRecognition: true, textRecognitionAvailable: false, textRecognitionNote: NOTE });
      return route.fulfill({ response: res, json: body });
    });
    const sent = capture(page, /\/api\/settings\/documents$/);
    await page.click('[data-tab=settings]');
    await page.waitForFunction((n) => document.getElementById('setTextNote').textContent === n, NOTE);
    assert.equal(await page.isDisabled('#setTextRecognition'), true);
    assert.equal(await page.isChecked('#setTextRecognition'), false);
    assert.match(await page.getAttribute('#setTextNote', 'class'), /note-warn/);
    await page.setViewportSize({ width: 360, height: 640 });
    await h.assertFitsWidth(page, 'settings without recognition at 360 px');
    await h.assertAccessible(page, 'settings without recognition');
    await page.click('[data-act=save-doc-settings]');
    await h.toastText(page, 'Настройки документов сохранены', { type: 'success' });
    assert.equal('textRecognition' in sent[0].body, false, JSON.stringify(sent[0].body));
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
  }
});

test('while the hub is away the search box matches titles here; the hub answers once it is back', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  try {
    await page.click('[data-tab=inbox]');
    await page.locator('#inboxGrid .doc-card').first().waitFor();
    const { dataDir, port } = env.hub;
    await env.hub.kill();
    await page.waitForSelector('#connBanner:not(.hidden)');
    await page.fill('#inboxSearch', 'паспорт');
    await waitTitles(page, [OTHER]);
    // Only the hub knows the page texts.
    await page.fill('#inboxSearch', 'цемента');
    await page.waitForFunction(() => document.getElementById('inboxGrid').textContent === 'Ничего не найдено');

    env.hub = await h.startHub({ dataDir, port });
    await h.hubApi(env.hub, 'POST', '/api/settings/documents', { textRecognition: false });
    await page.waitForSelector('#connBanner.hidden', { state: 'attached', timeout: 20000 });
    // The restarted hub reads the stored texts in again in the background; a recognised text
    // changes no document, so the page asks again with a later snapshot (any change brings one).
    const deadline = Date.now() + 20000;
    for (;;) {
      const shown = await page.locator('#inboxGrid .doc-title').allTextContents();
      if (shown.length === 1 && shown[0] === CEMENT) break;
      if (Date.now() > deadline) throw new Error('the hub\'s answer did not reach the page: ' + JSON.stringify(shown));
      await h.hubApi(env.hub, 'POST', '/api/logs/clear', {});
      await new Promise((res) => setTimeout(res, 500));
    }
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
  }
});
