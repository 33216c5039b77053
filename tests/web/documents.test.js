// Document flows: the inbox with search and author filter, the page editor (rotate, filter, move,
// delete, rename), PDF and ZIP downloads, appending pages with "+ Стр.", and images behind a PIN.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const h = require('./helpers');

let hub;
let browser;

before(async () => {
  hub = await h.startHub();
  browser = await h.launchBrowser();
  // Two documents from two authors: a three-page feeder scan and a one-page flatbed scan.
  for (const [profile, source, title, author] of [
    ['demo_hp_escl', 'adf', 'Договор поставки', 'Мария'],
    ['demo_brother_l2700dwr', 'platen', 'Паспорт объекта', 'Олег'],
  ]) {
    const r = await h.hubApi(hub, 'POST', '/api/queue/enqueue', {
      scannerId: profile, author, docTitle: title, settings: { source, dpi: 150 },
    });
    assert.equal(r.status, 201, JSON.stringify(r.data));
  }
  await h.waitForHubState(hub, (s) => s.queue.jobs.length === 2 && s.queue.jobs.every((j) => j.status === 'completed'),
    'both demo jobs to complete');
});

after(async () => {
  if (browser) await browser.close();
  if (hub) await hub.stop();
});

async function docByTitle(title) {
  const st = await h.hubState(hub);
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

test('inbox cards, search across titles and authors, and the author filter', async () => {
  const { context, page } = await h.openClient(browser, hub.url);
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
    await page.fill('#inboxSearch', 'нет такого');
    assert.match(await page.textContent('#inboxGrid'), /^Документов пока нет\. Отправьте задание на сканирование во вкладке «Очередь и сканирование»\.$/);
    await page.fill('#inboxSearch', '');
    await page.selectOption('#inboxAuthor', 'Олег');
    assert.deepEqual(await page.locator('#inboxGrid .doc-title').allTextContents(), ['Паспорт объекта']);
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
  }
});

test('page editor: rotate, filter, move, delete, rename; downloads arrive valid', async () => {
  const { context, page } = await h.openClient(browser, hub.url);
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

test('"+ Стр." appends the next scan to the open document', async () => {
  const { context, page } = await h.openClient(browser, hub.url);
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
  const a = await h.openClient(browser, hub.url);
  const b = await h.openClient(browser, hub.url);
  try {
    await a.page.click('[data-tab=inbox]');
    await a.page.locator('#inboxGrid .doc-card', { hasText: 'Паспорт объекта' }).locator('[data-act=doc-open]', { hasText: 'Редактор' }).click();
    await a.page.waitForSelector('#docModal.open');
    await b.page.click('[data-tab=inbox]');
    await b.page.locator('#inboxGrid .doc-card', { hasText: 'Паспорт объекта' }).locator('[data-act=doc-delete]').click();
    await h.toastText(b.page, 'Документ удалён');
    await a.page.waitForFunction(() => !document.getElementById('docModal').classList.contains('open'));
    await a.page.waitForFunction(() => !document.getElementById('inboxGrid').textContent.includes('Паспорт объекта'));
    assert.equal(await a.page.textContent('#cntInbox'), '1');
  } finally {
    await a.context.close();
    await b.context.close();
  }
});

test('with an access PIN, thumbnails, full images and downloads carry it and load', async () => {
  const set = await h.hubApi(hub, 'POST', '/api/settings', { accessPin: '7777', retentionHours: -1 });
  assert.equal(set.status, 200);
  const { context, page } = await h.openClient(browser, hub.url, { waitLive: false });
  try {
    await page.waitForSelector('#pinModal.open');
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
    await h.hubApi(hub, 'POST', '/api/settings', { accessPin: '', retentionHours: -1 }, { 'X-Scan-Pin': '7777' });
  }
});
