// Document flows: the inbox with search and author filter, the page editor (rotate, filter, move,
// delete, rename), PDF and ZIP downloads, appending pages with "+ Стр.", and images behind a PIN.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const h = require('./helpers');

// Two documents from two authors: a three-page feeder scan and a one-page flatbed scan.
const env = h.useHubAndBrowser((env) => h.scanDocuments(env.hub, [
  { scannerId: 'demo_hp_escl', author: 'Мария', docTitle: 'Договор поставки', settings: { source: 'adf', dpi: 150 } },
  { scannerId: 'demo_brother_l2700dwr', author: 'Олег', docTitle: 'Паспорт объекта', settings: { source: 'platen', dpi: 150 } },
]));

async function docByTitle(title) {
  const st = await h.hubState(env.hub);
  return st.documents.find((d) => d.title === title);
}

async function pageIds(page) {
  return page.locator('#docPages .page-card').evaluateAll((cards) => cards.map((c) => c.dataset.page));
}

async function imageLoaded(locator) {
  await locator.evaluate((img) => (img.complete && img.naturalWidth > 0) ||
    new Promise((resolve, reject) => { img.onload = resolve; img.onerror = () => reject(new Error('image failed: ' + img.src)); }));
  return locator.evaluate((img) => ({ w: img.naturalWidth, h: img.naturalHeight, src: img.getAttribute('src') }));
}

async function download(page, selector) {
  const [dl] = await Promise.all([page.waitForEvent('download'), page.click(selector)]);
  const failure = await dl.failure();
  assert.equal(failure, null, 'download failed: ' + failure);
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'pelorix-dl-')), dl.suggestedFilename());
  await dl.saveAs(file);
  return { file, name: dl.suggestedFilename(), bytes: fs.readFileSync(file) };
}

function assertPdf(bytes) {
  assert.equal(bytes.subarray(0, 5).toString('latin1'), '%PDF-');
  assert.match(bytes.subarray(-32).toString('latin1'), /%%EOF\s*$/);
}

function zipEntries(file) {
  const out = execFileSync('unzip', ['-t', file], { encoding: 'utf8' });
  assert.match(out, /No errors detected/);
  return (out.match(/^\s+testing: /gm) || []).length;
}

// Names of the entries in a ZIP file, read from its central directory.
function zipNames(bytes) {
  let eocd = -1;
  for (let i = bytes.length - 22; i >= Math.max(0, bytes.length - 65557); i--) {
    if (bytes.readUInt32LE(i) === 0x06054b50) { eocd = i; break; }
  }
  assert.ok(eocd >= 0, 'end of central directory');
  const count = bytes.readUInt16LE(eocd + 10);
  let at = bytes.readUInt32LE(eocd + 16);
  const names = [];
  for (let n = 0; n < count; n++) {
    assert.equal(bytes.readUInt32LE(at), 0x02014b50, 'central directory entry');
    const nameLen = bytes.readUInt16LE(at + 28);
    const extraLen = bytes.readUInt16LE(at + 30);
    const commentLen = bytes.readUInt16LE(at + 32);
    names.push(bytes.subarray(at + 46, at + 46 + nameLen).toString('utf8'));
    at += 46 + nameLen + extraLen + commentLen;
  }
  return names;
}

// The media boxes of a PDF's pages, in file order, as [width, height].
function mediaBoxes(bytes) {
  const text = bytes.toString('latin1');
  return Array.from(text.matchAll(/\/MediaBox \[0 0 ([\d.]+) ([\d.]+)\]/g)).map((m) => [Number(m[1]), Number(m[2])]);
}

function assertBoxes(actual, expected, what) {
  assert.equal(actual.length, expected.length, what + ': ' + JSON.stringify(actual));
  actual.forEach((box, i) => {
    assert.ok(Math.abs(box[0] - expected[i][0]) < 0.02 && Math.abs(box[1] - expected[i][1]) < 0.02,
      what + ' page ' + (i + 1) + ': ' + JSON.stringify(box) + ' instead of ' + JSON.stringify(expected[i]));
  });
}

test('inbox cards, search across titles and authors, and the author filter', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  try {
    await page.click('[data-tab=inbox]');
    const cards = page.locator('#inboxGrid .doc-card');
    assert.equal(await cards.count(), 2);
    const contract = cards.filter({ hasText: 'Договор поставки' });
    assert.equal(await contract.locator('.pill').textContent(), '3 стр.');
    assert.match(await contract.locator('.doc-meta').first().textContent(), /^Автор: Мария • HP Потоковый АПД$/);
    const cover = await imageLoaded(contract.locator('.doc-cover img'));
    assert.ok(cover.w > 0 && cover.h > cover.w, 'portrait cover thumbnail: ' + JSON.stringify(cover));
    assert.equal(await contract.locator('.doc-cover img').getAttribute('alt'), 'Превью');

    assert.deepEqual(await page.locator('#inboxAuthor option').allTextContents(), ['Все авторы (2)', 'Мария', 'Олег']);
    await page.fill('#inboxSearch', 'олег');
    assert.deepEqual(await page.locator('#inboxGrid .doc-title').allTextContents(), ['Паспорт объекта']);
    await page.fill('#inboxSearch', 'ДОГОВОР');
    assert.deepEqual(await page.locator('#inboxGrid .doc-title').allTextContents(), ['Договор поставки']);
    // Documents exist, none matches: that is said, rather than that there are no documents.
    await page.fill('#inboxSearch', 'нет такого');
    assert.equal(await page.textContent('#inboxGrid'), 'Ничего не найдено');
    await page.fill('#inboxSearch', '');
    await page.selectOption('#inboxAuthor', 'Олег');
    assert.deepEqual(await page.locator('#inboxGrid .doc-title').allTextContents(), ['Паспорт объекта']);
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
  }
});

test('page editor: rotate, filter, move, delete, rename; downloads arrive valid', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  try {
    const doc = await docByTitle('Договор поставки');
    await page.click('[data-tab=inbox]');
    await page.locator('#inboxGrid .doc-card', { hasText: 'Договор поставки' }).locator('[data-act=doc-open]', { hasText: 'Редактор' }).click();
    await page.waitForSelector('#docModal.open');
    assert.deepEqual(await pageIds(page), doc.pages.map((p) => p.id));
    assert.deepEqual(await page.locator('#docPages .page-info b').allTextContents(), ['Стр. 1', 'Стр. 2', 'Стр. 3']);

    const p1 = doc.pages[0].id;
    const img1 = page.locator(`#docPages .page-card[data-page="${p1}"] img`);
    const before = await imageLoaded(img1);
    assert.match(before.src, /\/thumb\?v=1$/);
    assert.ok(before.h > before.w);
    assert.match(await page.getAttribute(`#docPages .page-card[data-page="${p1}"] a`, 'href'), /\/full\?v=1$/);

    // Rotate right: the hub re-renders, the version and so the address change, the image turns.
    const edits = [];
    page.on('request', (req) => { if (req.url().endsWith('/edit')) edits.push(JSON.parse(req.postData())); });
    await page.click(`#docPages .page-card[data-page="${p1}"] [data-act=page-rotate]:text-is("↻")`);
    await page.waitForFunction((id) => {
      const img = document.querySelector(`#docPages .page-card[data-page="${id}"] img`);
      return img && /\/thumb\?v=2$/.test(img.getAttribute('src'));
    }, p1);
    const turned = await imageLoaded(img1);
    assert.ok(turned.w > turned.h, 'landscape after a quarter turn: ' + JSON.stringify(turned));
    // Rotate left from 90 goes back to 0; from 0 it goes to 270.
    await page.click(`#docPages .page-card[data-page="${p1}"] [data-act=page-rotate]:text-is("↺")`);
    await page.waitForFunction((id) => /v=3$/.test(document.querySelector(`#docPages .page-card[data-page="${id}"] img`).getAttribute('src')), p1);
    await page.click(`#docPages .page-card[data-page="${p1}"] [data-act=page-rotate]:text-is("↺")`);
    await page.waitForFunction((id) => /v=4$/.test(document.querySelector(`#docPages .page-card[data-page="${id}"] img`).getAttribute('src')), p1);
    assert.deepEqual(edits.map((e) => e.rotationDeg), [90, 0, 270]);

    // A filter keeps the rotation and is highlighted.
    await page.click(`#docPages .page-card[data-page="${p1}"] [data-act=page-filter][data-arg=bw]`);
    await page.waitForSelector(`#docPages .page-card[data-page="${p1}"] [data-act=page-filter][data-arg=bw].active`);
    assert.deepEqual(edits[3], { rotationDeg: 270, filter: 'bw' });
    const edited = (await docByTitle('Договор поставки')).pages.find((p) => p.id === p1);
    assert.equal(edited.rotationDeg, 270);
    assert.equal(edited.filter, 'bw');

    // Move the first page on by one, then delete the last one.
    await page.click(`#docPages .page-card[data-page="${p1}"] [data-act=page-move][data-arg="1"]`);
    const moved = [doc.pages[1].id, p1, doc.pages[2].id];
    await page.waitForFunction((ids) => JSON.stringify(Array.from(document.querySelectorAll('#docPages .page-card')).map((c) => c.dataset.page)) === JSON.stringify(ids), moved);
    await page.click(`#docPages .page-card[data-page="${doc.pages[2].id}"] [data-act=page-delete]`);
    await page.waitForFunction(() => document.querySelectorAll('#docPages .page-card').length === 2);
    assert.deepEqual(await pageIds(page), moved.slice(0, 2));

    // Rename; a blank title sends nothing.
    await page.fill('#docTitleInput', '   ');
    await page.click('[data-act=doc-rename]');
    await page.fill('#docTitleInput', '  Договор поставки №7 ');
    await page.click('[data-act=doc-rename]');
    await h.toastText(page, 'Переименовано');
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#inboxGrid .doc-title')).some((t) => t.textContent === 'Договор поставки №7'));
    assert.ok(await docByTitle('Договор поставки №7'));

    // Downloads: both PDF layouts and the ZIP, valid files.
    const pdfA4 = await download(page, '#docModal [data-act=doc-pdf][data-arg=a4]');
    assert.match(pdfA4.name, /\.pdf$/);
    assertPdf(pdfA4.bytes);
    const pdfFit = await download(page, '#docModal [data-act=doc-pdf][data-arg=fit]');
    assertPdf(pdfFit.bytes);
    const zip = await download(page, '#docModal [data-act=doc-zip]');
    assert.match(zip.name, /\.zip$/);
    assert.equal(zipEntries(zip.file), 2);
    // The page stays alive through the downloads.
    await h.waitLive(page);
    assert.ok(await page.locator('#docModal.open').isVisible());

    await page.click('[data-act=doc-close]');
    assert.equal(await page.locator('#docModal.open').count(), 0);
    const cardPdf = await download(page, '#inboxGrid .doc-card:has-text("Договор поставки №7") [data-act=doc-pdf-card]');
    assertPdf(cardPdf.bytes);
    const cardZip = await download(page, '#inboxGrid .doc-card:has-text("Договор поставки №7") [data-act=doc-zip-card]');
    assert.equal(zipEntries(cardZip.file), 2);
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
  }
});

test('editor details: page lines, moving back, filters, the full image, export links and file names', async () => {
  const r = await h.hubApi(env.hub, 'POST', '/api/queue/enqueue', {
    scannerId: 'demo_hp_escl', author: 'Нина', docTitle: 'Акт сверки: 2026/12', settings: { source: 'adf', dpi: 150 },
  });
  assert.equal(r.status, 201);
  await h.waitForHubState(env.hub, (s) => s.queue.jobs.some((j) => j.id === r.data.id && j.status === 'completed'), 'the feeder job');
  const doc = await docByTitle('Акт сверки: 2026/12');
  const [p1, p2, p3] = doc.pages.map((p) => p.id);
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  try {
    const asked = [];
    page.on('request', (req) => { if (/\/(pdf|zip)(\?|$)/.test(new URL(req.url()).pathname + '?')) asked.push(req.url().replace(env.hub.url, '')); });
    await page.click('[data-tab=inbox]');
    const card = page.locator('#inboxGrid .doc-card', { hasText: 'Акт сверки: 2026/12' });
    assert.match(await card.locator('.doc-meta').nth(1).textContent(), /^\d\d\.\d\d \d\d:\d\d:\d\d$/);
    await card.locator('[data-act=doc-open]', { hasText: 'Редактор' }).click();
    await page.waitForSelector('#docModal.open');
    assert.deepEqual(await page.locator('#docModal .doc-actions .btn').allTextContents(), ['PDF A4', 'PDF Скан', 'PDF с текстовым слоем', 'ZIP', '+ Стр.', 'Закрыть']);
    const info = await page.locator('#docPages .page-info').first().evaluate((el) => Array.from(el.children).map((c) => c.textContent));
    assert.deepEqual(info, ['Стр. 1 • 840×1188', '150 DPI']);
    assert.equal(await page.getAttribute(`#docPages .page-card[data-page="${p2}"] img`, 'alt'), 'Стр. 2');
    assert.deepEqual(await page.locator(`#docPages .page-card[data-page="${p1}"] .page-buttons .btn`).allTextContents(), ['◀', '▶', '↺', '↻', '✕']);
    assert.deepEqual(await page.locator(`#docPages .page-card[data-page="${p1}"] .page-filters .btn`).allTextContents(), ['Ориг.', 'Док.', 'Серый', 'Ч/Б']);
    assert.deepEqual(await page.locator(`#docPages .page-card[data-page="${p1}"] .page-filters .btn.active`).allTextContents(), ['Ориг.']);

    // "◀" moves the second page to the front.
    const moves = [];
    const edits = [];
    page.on('request', (req) => {
      if (req.url().endsWith('/move')) moves.push(JSON.parse(req.postData()));
      if (req.url().endsWith('/edit')) edits.push(JSON.parse(req.postData()));
    });
    await page.click(`#docPages .page-card[data-page="${p2}"] [data-act=page-move][data-arg="-1"]`);
    await page.waitForFunction((ids) => JSON.stringify(Array.from(document.querySelectorAll('#docPages .page-card')).map((c) => c.dataset.page)) === JSON.stringify(ids), [p2, p1, p3]);
    assert.deepEqual(moves, [{ delta: -1 }]);
    assert.deepEqual(await page.locator('#docPages .page-info b').allTextContents(), ['Стр. 1', 'Стр. 2', 'Стр. 3']);

    // "↺" from 0 gives 270, "↻" from 270 gives 0; filters keep the rotation and light up alone.
    const sel = (id, rest) => `#docPages .page-card[data-page="${id}"] ${rest}`;
    const version = (id) => page.getAttribute(sel(id, 'img'), 'src').then((src) => Number(/v=(\d+)/.exec(src)[1]));
    const v0 = await version(p1);
    await page.click(sel(p1, '[data-act=page-rotate]:text-is("↺")'));
    await page.waitForFunction(([s, v]) => document.querySelector(s).getAttribute('src').includes('v=' + v), [sel(p1, 'img'), v0 + 1]);
    await page.click(sel(p1, '[data-act=page-rotate]:text-is("↻")'));
    await page.waitForFunction(([s, v]) => document.querySelector(s).getAttribute('src').includes('v=' + v), [sel(p1, 'img'), v0 + 2]);
    await page.click(sel(p1, '[data-act=page-rotate]:text-is("↻")'));
    await page.waitForSelector(sel(p1, `img[src*="v=${v0 + 3}"]`));
    await page.click(sel(p1, '[data-act=page-filter][data-arg=document]'));
    await page.waitForSelector(sel(p1, '[data-act=page-filter][data-arg=document].active'));
    await page.click(sel(p1, '[data-act=page-filter][data-arg=grayscale]'));
    await page.waitForSelector(sel(p1, '[data-act=page-filter][data-arg=grayscale].active'));
    assert.deepEqual(await page.locator(sel(p1, '.page-filters .btn.active')).allTextContents(), ['Серый']);
    assert.deepEqual(edits, [
      { rotationDeg: 270, filter: 'original' }, { rotationDeg: 0, filter: 'original' }, { rotationDeg: 90, filter: 'original' },
      { rotationDeg: 90, filter: 'document' }, { rotationDeg: 90, filter: 'grayscale' },
    ]);
    assert.deepEqual(await page.locator('#docPages .page-info').nth(1).evaluate((el) => el.children[0].textContent), 'Стр. 2 • 1188×840');

    // The page image links to the full picture, which opens in a new tab (a plain click opens the
    // page viewer instead, see viewer.test.js; the link itself stays for a new tab).
    const link = page.locator(sel(p1, 'a'));
    assert.equal(await link.getAttribute('target'), '_blank');
    const [tab] = await Promise.all([context.waitForEvent('page'), link.click({ modifiers: ['ControlOrMeta'] })]);
    await tab.waitForLoadState();
    assert.match(tab.url(), new RegExp(`/api/docs/${doc.id}/pages/${p1}/full\\?v=${v0 + 5}$`));
    const full = await tab.evaluate(() => ({ w: document.images[0].naturalWidth, h: document.images[0].naturalHeight }));
    assert.deepEqual(full, { w: 1188, h: 840 }, 'full image, turned a quarter');
    await tab.close();

    // Exports: A4 sheets (the turned page on a landscape sheet), the scan's own proportions, and the
    // ZIP of the pages in their new order, all named after the title.
    const a4 = await download(page, '#docModal [data-act=doc-pdf][data-arg=a4]');
    assert.equal(a4.name, 'Акт сверки_ 2026_12.pdf');
    assertBoxes(mediaBoxes(a4.bytes), [[595.28, 841.89], [841.89, 595.28], [595.28, 841.89]], 'A4 layout');
    const fit = await download(page, '#docModal [data-act=doc-pdf][data-arg=fit]');
    assert.equal(fit.name, 'Акт сверки_ 2026_12.pdf');
    assertBoxes(mediaBoxes(fit.bytes), [[595.28, 841.9], [595.28, 420.91], [595.28, 841.9]], 'fitted layout');
    const zip = await download(page, '#docModal [data-act=doc-zip]');
    assert.equal(zip.name, 'Акт сверки_ 2026_12.zip');
    assert.deepEqual(zipNames(zip.bytes), ['Акт сверки_ 2026_12_page_01.jpg', 'Акт сверки_ 2026_12_page_02.jpg', 'Акт сверки_ 2026_12_page_03.jpg']);
    assert.equal(zipEntries(zip.file), 3);
    await page.click('[data-act=doc-close]');
    await download(page, `#inboxGrid .doc-card[data-doc="${doc.id}"] [data-act=doc-pdf-card]`);
    await download(page, `#inboxGrid .doc-card[data-doc="${doc.id}"] [data-act=doc-zip-card]`);
    const base = `/api/docs/${doc.id}`;
    assert.deepEqual(asked, [`${base}/pdf?mode=a4`, `${base}/pdf?mode=fit`, `${base}/zip`, `${base}/pdf?mode=a4`, `${base}/zip`]);
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
  }
});

test('"+ Стр." appends the next scan to the open document', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  try {
    const doc = await docByTitle('Паспорт объекта');
    await page.click('[data-tab=inbox]');
    await page.locator('#inboxGrid .doc-card', { hasText: 'Паспорт объекта' }).locator('.doc-cover').click();
    await page.waitForSelector('#docModal.open');
    await page.click('[data-act=doc-append]');
    await h.toastText(page, 'Новые страницы добавятся в выбранный документ');
    assert.equal(await page.locator('#docModal.open').count(), 0);
    assert.ok(await page.locator('#tab-queue').isVisible());
    assert.equal(await page.inputValue('#jobDoc'), doc.id);
    assert.equal(await page.locator('#jobDoc option:checked').textContent(), 'Добавить в: Паспорт объекта (1 стр.)');

    await page.click('#profileStrip .tile[data-id=demo_brother_l2700dwr]');
    await page.click('#enqueueBtn');
    await h.toastText(page, /^Задание добавлено в общую очередь/);
    // The option text follows the document as its page count grows.
    await page.waitForFunction((id) => {
      const o = document.querySelector(`#jobDoc option[value="${id}"]`);
      return o && o.textContent === 'Добавить в: Паспорт объекта (2 стр.)';
    }, doc.id, { timeout: 15000 });
    const after = await docByTitle('Паспорт объекта');
    assert.equal(after.pages.length, 2);
    assert.equal(after.pages[0].id, doc.pages[0].id);
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
  }
});

test('the editor closes when another client deletes its document', async () => {
  const a = await h.openClient(env.browser, env.hub.url);
  const b = await h.openClient(env.browser, env.hub.url);
  try {
    await a.page.click('[data-tab=inbox]');
    await a.page.locator('#inboxGrid .doc-card', { hasText: 'Паспорт объекта' }).locator('[data-act=doc-open]', { hasText: 'Редактор' }).click();
    await a.page.waitForSelector('#docModal.open');
    await b.page.click('[data-tab=inbox]');
    await b.page.locator('#inboxGrid .doc-card', { hasText: 'Паспорт объекта' }).locator('[data-act=doc-delete]').click();
    await h.toastText(b.page, 'Документ удалён');
    await a.page.waitForFunction(() => !document.getElementById('docModal').classList.contains('open'));
    await a.page.waitForFunction(() => !document.getElementById('inboxGrid').textContent.includes('Паспорт объекта'));
    assert.equal(await a.page.textContent('#cntInbox'), String((await h.hubState(env.hub)).documents.length));
  } finally {
    await a.context.close();
    await b.context.close();
  }
});

test('with an access PIN, thumbnails, full images and downloads carry it and load', async () => {
  const set = await h.hubApi(env.hub, 'POST', '/api/settings', { accessPin: '7777', retentionHours: -1 });
  assert.equal(set.status, 200);
  const { context, page } = await h.openClient(env.browser, env.hub.url, { waitLive: false });
  try {
    await h.waitDialog(page, 'pinModal', 'pinInput');
    await page.fill('#pinInput', '7777');
    await page.press('#pinInput', 'Enter');
    await h.waitLive(page);
    await page.click('[data-tab=inbox]');
    const cover = page.locator('#inboxGrid .doc-cover img').first();
    const img = await imageLoaded(cover);
    assert.match(img.src, /\/thumb\?v=\d+&pin=7777$/);
    await page.locator('#inboxGrid .doc-cover').first().click();
    const href = await page.getAttribute('#docPages .page-card a', 'href');
    assert.match(href, /\/full\?v=\d+&pin=7777$/);
    const full = await page.evaluate(async (u) => (await fetch(u)).status, href);
    assert.equal(full, 200);
    const zip = await download(page, '#docModal [data-act=doc-zip]');
    assert.ok(zipEntries(zip.file) >= 1);
    const pdf = await download(page, '#docModal [data-act=doc-pdf][data-arg=a4]');
    assertPdf(pdf.bytes);
    // Without the PIN the same image is refused.
    const bare = await page.evaluate(async (u) => (await fetch(u.replace(/&pin=.*$/, ''))).status, href);
    assert.equal(bare, 401);
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
    await h.hubApi(env.hub, 'POST', '/api/settings', { accessPin: '', retentionHours: -1 }, { 'X-Scan-Pin': '7777' });
  }
});
