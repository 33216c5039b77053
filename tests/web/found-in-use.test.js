// Faults people met using the client: the top bar in the desktop window, a search that must
// follow new texts, thumbnails after the hub was away, a job's page counts, the delivery folder
// check, settings typed while the saved ones arrive, wide screens, the settings cards, the phone
// layout, and the hovered primary button's contrast.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('./helpers');

const DEFAULT_NAME = 'Pelorix Hub (Общий сканер)';
const LONG_TITLE = 'Акт сверки за третий квартал с поставщиком';
const OCR_PAGE = path.resolve(__dirname, '../testdata/pages/ocr_russian.jpg');

// One document whose page, behind the hub's back, is a page of Russian text with a stale text
// beside it: the hub does not read it at start, only when the page changes.
const env = h.useHubAndBrowser(async (env) => {
  const off = await h.hubApi(env.hub, 'POST', '/api/settings/documents', { textRecognition: false });
  assert.equal(off.status, 200, JSON.stringify(off.data));
  await h.scanDocuments(env.hub, [
    { scannerId: 'demo_brother_l2700dwr', author: 'Ольга', docTitle: 'Входящие 7', settings: { source: 'platen', dpi: 150 } },
    { scannerId: 'demo_brother_l2700dwr', author: 'Ольга', docTitle: LONG_TITLE, settings: { source: 'platen', dpi: 150 } },
  ]);
  const doc = (await h.hubState(env.hub)).documents.find((d) => d.title === 'Входящие 7');
  const page = doc.pages[0];
  const { dataDir, port } = env.hub;
  await env.hub.kill();
  const folder = path.join(dataDir, 'docs', doc.id);
  for (const f of fs.readdirSync(folder)) {
    if (f.startsWith(page.id + '_') && f.endsWith('.jpg')) fs.copyFileSync(OCR_PAGE, path.join(folder, f));
  }
  fs.writeFileSync(path.join(folder, page.id + '_text.json'), JSON.stringify({
    version: page.version, width: page.width, height: page.height, words: [['старое', 10, 10, 60, 30]], text: 'старое',
  }));
  env.hub = await h.startHub({ dataDir, port });
  env.ocrDoc = doc.id;
  env.ocrPage = page.id;
});

async function barFacts(page) {
  return page.evaluate(() => {
    const bar = document.querySelector('.topbar').getBoundingClientRect();
    const name = document.getElementById('hubName');
    return { height: Math.round(bar.height), name: name.textContent, nameCut: name.scrollWidth > name.clientWidth + 1 };
  });
}

test('the top bar is one line with the default hub name from 640 px up, the name whole in the desktop window', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url, { viewport: { width: 760, height: 540 } });
  try {
    // A job in the queue shows the queue tab's count too, the widest the bar gets.
    await h.hubApi(env.hub, 'POST', '/api/queue/pause', { paused: true });
    await h.hubApi(env.hub, 'POST', '/api/queue/enqueue', { scannerId: 'demo_hp_escl', author: 'Ольга', docTitle: 'Ждёт', settings: {} });
    await page.waitForFunction(() => !document.getElementById('cntQueue').classList.contains('hidden'));
    for (const [w, hgt, whole] of [[640, 540, false], [700, 540, false], [760, 540, true], [800, 600, true], [1024, 700, true]]) {
      await page.setViewportSize({ width: w, height: hgt });
      const f = await barFacts(page);
      assert.equal(f.name, DEFAULT_NAME);
      assert.equal(f.height, 34, `top bar at ${w} px`);
      if (whole) assert.equal(f.nameCut, false, `hub name cut at ${w} px`);
      await h.assertFitsWidth(page, `top bar at ${w} px`);
    }
    h.assertNoPageErrors(page);
  } finally {
    await h.hubApi(env.hub, 'POST', '/api/queue/clear', {});
    for (const j of (await h.hubState(env.hub)).queue.jobs) await h.hubApi(env.hub, 'POST', '/api/queue/cancel', { jobId: j.id });
    await h.hubApi(env.hub, 'POST', '/api/queue/clear', {});
    await h.hubApi(env.hub, 'POST', '/api/queue/pause', { paused: false });
    await context.close();
  }
});

test('an open search follows the texts the hub recognises after it was typed', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  try {
    await page.click('[data-tab=inbox]');
    const answered = page.waitForResponse((r) => r.url().includes('/api/search?q='));
    await page.fill('#inboxSearch', 'покупателю');
    const on = await h.hubApi(env.hub, 'POST', '/api/settings/documents', { textRecognition: true });
    assert.equal(on.status, 200, JSON.stringify(on.data));
    await answered;
    await page.waitForFunction(() => document.getElementById('inboxGrid').textContent === 'Ничего не найдено');
    // The page changes: the hub reads its new version in the background.
    const edited = await h.hubApi(env.hub, 'POST', `/api/docs/${env.ocrDoc}/pages/${env.ocrPage}/edit`, { rotationDeg: 0, filter: 'document' });
    assert.equal(edited.status, 200, JSON.stringify(edited.data));
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#inboxGrid .doc-title')).map((e) => e.textContent).join() === 'Входящие 7',
      null, { timeout: 60000 });
    // The protocol log counts the words in Russian.
    const line = (await h.hubState(env.hub)).logs.find((l) => l.includes('Распознан текст страницы ' + env.ocrPage));
    const m = line && line.match(/: (\d+) (\S+)$/);
    assert.ok(m, 'log line: ' + line);
    const n = Number(m[1]);
    const form = n % 100 >= 11 && n % 100 <= 14 ? 'слов' : n % 10 === 1 ? 'слово' : n % 10 >= 2 && n % 10 <= 4 ? 'слова' : 'слов';
    assert.equal(m[2], form, line);
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
  }
});

test('on a phone: thumbnails that failed while the hub was away load when it is back; banner, bar, tabs and notices', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url, { viewport: { width: 360, height: 740 } });
  const { dataDir, port } = env.hub;
  let away = false;
  try {
    // A tab opens at its top, whatever the last one was scrolled to.
    await page.evaluate(() => window.scrollTo(0, 400));
    assert.ok(await page.evaluate(() => window.scrollY > 100), 'the queue tab scrolls at 360x740');
    const barBottom = await page.evaluate(() => document.querySelector('.topbar').getBoundingClientRect().bottom);
    assert.ok(barBottom <= 0, 'the bar scrolls away with the page on a phone: bottom at ' + barBottom);
    // The hub goes away while the inbox has never been shown: its thumbnails fail.
    away = true;
    await env.hub.kill();
    await page.waitForSelector('#connBanner:not(.hidden)');
    await page.waitForFunction(() => /через\s\d+\sс…/.test(document.getElementById('connBannerText').textContent), null, { timeout: 15000 });
    const bannerLines = await page.evaluate(() => {
      // The line of each character from the seconds to the end.
      const t = document.getElementById('connBannerText');
      const walk = document.createTreeWalker(t, NodeFilter.SHOW_TEXT);
      const tops = new Set();
      let seen = false;
      for (let n = walk.nextNode(); n; n = walk.nextNode()) {
        for (let i = 0; i < n.textContent.length; i++) {
          if (!seen && /\d/.test(n.textContent[i])) seen = true;
          if (!seen || n.textContent[i] === ' ') continue;
          const r = document.createRange();
          r.setStart(n, i);
          r.setEnd(n, i + 1);
          tops.add(Math.round(r.getBoundingClientRect().top));
        }
      }
      return tops.size;
    });
    assert.equal(bannerLines, 1, 'the seconds and their unit stay on one line');
    await page.evaluate(() => window.scrollTo(0, 300));
    const banner = await page.evaluate(() => document.getElementById('connBanner').getBoundingClientRect().top);
    assert.ok(banner > -1 && banner < 2, 'the away banner stays at the top: ' + banner);
    await page.evaluate(() => document.querySelector('[data-tab=inbox]').click());
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#inboxGrid img')).some((i) => i.complete && i.naturalWidth === 0),
      null, { timeout: 15000 });
    env.hub = await h.startHub({ dataDir, port });
    away = false;
    await h.toastText(page, 'Связь восстановлена', { timeout: 40000 });
    await page.waitForFunction(() => {
      const imgs = Array.from(document.querySelectorAll('#inboxGrid img'));
      return imgs.some((i) => i.naturalWidth > 0) && !imgs.some((i) => i.complete && i.naturalWidth === 0);
    }, null, { timeout: 15000 });

    await page.click('[data-tab=queue]');
    await page.evaluate(() => window.scrollTo(0, 400));
    await page.evaluate(() => document.querySelector('[data-tab=inbox]').click());
    assert.equal(await page.evaluate(() => window.scrollY), 0, 'the inbox opens at its top');

    // A job of this browser ends: its notice leaves the last card's buttons reachable.
    await page.click('[data-tab=queue]');
    await page.click('#profileStrip .tile[data-id=demo_brother_l2700dwr] .tile-main');
    await page.click('#enqueueBtn');
    await page.waitForSelector('#notices .notice', { timeout: 30000 });
    await page.evaluate(() => {
      const l = document.getElementById('queueList');
      l.scrollTop = l.scrollHeight;
      window.scrollTo(0, document.documentElement.scrollHeight);
    });
    const covered = await page.evaluate(() => {
      const btns = Array.from(document.querySelectorAll('#tab-queue .queue-card button')).filter((b) => b.offsetParent);
      const b = btns[btns.length - 1];
      const r = b.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return hit && (hit === b || b.contains(hit)) ? '' : b.textContent + ' under ' + (hit && hit.className);
    });
    assert.equal(covered, '', 'the bottom card\'s last button is covered');
    // Scrolled to the end, the whole last card is clear of the notices, whatever its height.
    const clear = await page.evaluate(() => document.querySelector('#tab-queue .queue-card').getBoundingClientRect().bottom -
      document.getElementById('notices').getBoundingClientRect().top);
    assert.ok(clear <= 1, 'the last card reaches ' + clear + ' px under the notices');
    h.assertNoPageErrors(page);
  } finally {
    if (away) env.hub = await h.startHub({ dataDir, port });
    await context.close();
  }
});

test('a finished job that dropped blank pages says the kept and the dropped count once each', async () => {
  await h.scanDocuments(env.hub, [{ scannerId: 'demo_brother_l2700dwr', author: 'Ольга', docTitle: 'С пустыми', settings: { dpi: 100 } }]);
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  try {
    // The hub's record of such a job (the demo scanner delivers no blank pages).
    const id = await page.evaluate(() => {
      const j = state.queue.jobs.find((x) => x.status === 'completed');
      const draw = window.renderJobCard;
      window.renderJobCard = (x) => draw(x.id === j.id
        ? Object.assign({}, x, { pagesScanned: 2, blankPagesSkipped: 2, statusMessage: 'Готово (4 стр.)' }) : x);
      renderQueue();
      return j.id;
    });
    const card = page.locator(`#queueList .job[data-job="${id}"]`);
    assert.equal(await card.locator('.job-status').textContent(), 'Готово (2 стр.)');
    const text = await card.textContent();
    assert.ok(!text.includes('4 стр.'), 'the card contradicts its badge: ' + text);
    assert.equal((text.match(/\d+ стр\./g) || []).length, 1, 'one kept count: ' + text);
    assert.equal(await card.locator('.job-blank').textContent(), 'пропущено пустых страниц: 2');
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
  }
});

test('a delivery folder that cannot take files is refused when saved, in Russian', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  const good = fs.mkdtempSync(path.join(os.tmpdir(), 'pelorix-delivery-'));
  try {
    await page.click('[data-tab=settings]');
    const cases = [
      ['/nonexistent/сканы', 'папка доставки /nonexistent/сканы не найдена'],
      ['/etc/hostname', 'путь доставки /etc/hostname не является папкой'],
    ];
    for (const [folder, message] of cases) {
      await page.fill('#setDeliveryFolder', folder);
      await page.click('[data-act=save-doc-settings]');
      await h.toastText(page, message, { type: 'error' });
      assert.equal((await h.hubApi(env.hub, 'GET', '/api/settings/documents')).data.deliveryFolder, '', folder + ' was saved');
    }
    await page.fill('#setDeliveryFolder', good);
    await page.click('[data-act=save-doc-settings]');
    await h.toastText(page, 'Настройки документов сохранены', { type: 'success' });
    assert.equal((await h.hubApi(env.hub, 'GET', '/api/settings/documents')).data.deliveryFolder, good);
    assert.deepEqual(fs.readdirSync(good), [], 'the test file was removed');
    h.assertNoPageErrors(page);
  } finally {
    await h.hubApi(env.hub, 'POST', '/api/settings/documents', { deliveryFolder: '' });
    await context.close();
    fs.rmSync(good, { recursive: true, force: true });
  }
});

test('what the admin types in the settings is kept when the saved values arrive later', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  try {
    // A slow link: the saved document settings take a while.
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route('**/api/settings/documents', async (route) => {
      if (route.request().method() === 'GET') await held;
      await route.continue();
    });
    await page.click('[data-tab=settings]');
    await page.fill('#setDeliveryPattern', '{date}_{title}');
    await page.selectOption('#setDeliveryFormat', 'pdf-text');
    await page.fill('#setHubName', 'Бухгалтерия');
    const arrived = page.waitForResponse((r) => r.url().endsWith('/api/settings/documents') && r.request().method() === 'GET');
    release();
    await arrived;
    await page.waitForTimeout(200);
    assert.equal(await page.inputValue('#setDeliveryPattern'), '{date}_{title}');
    assert.equal(await page.inputValue('#setDeliveryFormat'), 'pdf-text');
    assert.equal(await page.inputValue('#setHubName'), 'Бухгалтерия');
    // Fields left alone still show what the hub has.
    assert.equal(await page.inputValue('#setDeliveryFolder'), '');
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
  }
});

test('a wide screen: wider content and cards, whole titles, and the queue as tall as the window allows', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url, { viewport: { width: 1920, height: 1080 } });
  try {
    await h.hubApi(env.hub, 'POST', '/api/queue/pause', { paused: true });
    for (const t of ['Первый', 'Второй', 'Третий', 'Четвёртый']) {
      await h.hubApi(env.hub, 'POST', '/api/queue/enqueue', { scannerId: 'demo_hp_escl', author: 'Ольга', docTitle: t, settings: {} });
    }
    await page.waitForFunction(() => document.querySelectorAll('#queueList .job').length >= 4);
    const q = await page.evaluate(() => {
      const l = document.getElementById('queueList');
      return { fits: l.scrollHeight <= l.clientHeight + 1, main: document.querySelector('main').getBoundingClientRect().width };
    });
    assert.ok(q.fits, 'the queue list cuts its jobs with room below');
    assert.ok(q.main > 1500, 'content width at 1920 px: ' + q.main);
    await page.click('[data-tab=inbox]');
    const cards = await page.evaluate(() => Array.from(document.querySelectorAll('#inboxGrid .doc-card')).map((c) => {
      const t = c.querySelector('.doc-title');
      return { w: c.getBoundingClientRect().width, title: t.textContent, cut: t.scrollHeight > t.clientHeight + 1 };
    }));
    const long = cards.find((c) => c.title === LONG_TITLE);
    assert.ok(long, JSON.stringify(cards));
    assert.equal(long.cut, false, 'the long title is cut');
    assert.ok(cards.every((c) => c.w >= 230), 'cards at 1920 px: ' + JSON.stringify(cards.map((c) => c.w)));
    h.assertNoPageErrors(page);
  } finally {
    for (const j of (await h.hubState(env.hub)).queue.jobs) if (j.status === 'queued') await h.hubApi(env.hub, 'POST', '/api/queue/cancel', { jobId: j.id });
    await h.hubApi(env.hub, 'POST', '/api/queue/clear', {});
    await h.hubApi(env.hub, 'POST', '/api/queue/pause', { paused: false });
    await context.close();
  }
});

test('settings: one save per card, each saying what it saves, and the cards line up', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url, { viewport: { width: 760, height: 540 } });
  try {
    await page.click('[data-tab=settings]');
    for (const [w, hgt] of [[760, 540], [1920, 1080]]) {
      await page.setViewportSize({ width: w, height: hgt });
      const f = await page.evaluate(() => {
        const cards = Array.from(document.querySelectorAll('#tab-settings .card'));
        const saves = cards.map((c) => Array.from(c.querySelectorAll('button')).filter((b) => b.textContent.startsWith('Сохранить')).map((b) => b.textContent));
        const cols = document.querySelector('#tab-settings .cols').getBoundingClientRect();
        const docs = document.querySelector('#tab-settings .docs-settings-card').getBoundingClientRect();
        return { saves, edges: [Math.round(docs.left - cols.left), Math.round(docs.right - cols.right)] };
      });
      const withSave = f.saves.filter((s) => s.length);
      assert.ok(withSave.every((s) => s.length === 1), 'one save per card: ' + JSON.stringify(f.saves));
      assert.equal(new Set(withSave.map((s) => s[0])).size, withSave.length, 'save buttons that read alike: ' + JSON.stringify(f.saves));
      assert.deepEqual(f.edges, [0, 0], `the documents card's edges against the columns above at ${w} px`);
    }
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
  }
});

test('the hovered primary button keeps its text readable (axe-core contrast)', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  try {
    await page.hover('#enqueueBtn');
    await page.addScriptTag({ path: require.resolve('axe-core/axe.min.js') });
    const found = await page.evaluate(async () => {
      const r = await window.axe.run('#enqueueBtn', { runOnly: ['color-contrast'] });
      return r.violations.map((v) => v.nodes.map((n) => n.failureSummary).join(' | '));
    });
    assert.deepEqual(found, []);
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
  }
});
