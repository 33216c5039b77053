// Queue flows: choosing a demo profile and presets, queueing a feeder job and watching it run and
// complete live in two browsers, then pause, urgent jobs, cancel, retry and clearing.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers');

const env = h.useHubAndBrowser();

async function formState(page) {
  return page.evaluate(() => ({
    source: document.querySelector('#segSource .seg.active').dataset.arg,
    colorMode: document.querySelector('#segColor .seg.active').dataset.arg,
    dpi: document.getElementById('jobDpi').value,
    paper: document.getElementById('jobPaper').value,
    protocol: document.getElementById('jobProto').value,
  }));
}

function jobCard(page, title) {
  return page.locator('#queueList .job', { has: page.locator('.job-title', { hasText: title }) });
}

test('profile selection and presets fill the new-job form', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  try {
    // With nothing stored the first profile is chosen and its defaults taken over.
    const first = await page.evaluate(() => localStorage.getItem('pelorix_selected_profile'));
    assert.equal(first, 'demo_brother_l2700dwr');
    assert.equal(await page.textContent('#selectedChip'), 'Brother Бухгалтерия');
    assert.deepEqual(await formState(page), { source: 'platen', colorMode: 'color', dpi: '300', paper: 'a4', protocol: 'wsd' });
    assert.equal(await page.textContent('#profileSubtitle'), '192.168.1.50 • Каб. 204 • Готов (Демо)');

    await page.click('#profileStrip .tile[data-id=demo_hp_escl]');
    assert.equal(await page.textContent('#selectedChip'), 'HP Потоковый АПД');
    assert.deepEqual(await formState(page), { source: 'adf', colorMode: 'grayscale', dpi: '200', paper: 'a4', protocol: 'escl' });
    assert.ok(await page.locator('#profileStrip .tile[data-id=demo_hp_escl].selected').isVisible());
    const tip = await page.getAttribute('#profileStrip .tile[data-id=demo_hp_escl]', 'title');
    assert.equal(tip, 'HP Потоковый АПД — 192.168.1.55 • eSCL');

    await page.selectOption('#jobProto', 'wsd');
    await page.click('[data-act=preset][data-arg=photo]');
    await h.toastText(page, 'Применён пресет');
    assert.deepEqual(await formState(page), { source: 'platen', colorMode: 'color', dpi: '600', paper: 'a4', protocol: 'wsd' });
    await page.click('[data-act=preset][data-arg=bw]');
    assert.deepEqual(await formState(page), { source: 'platen', colorMode: 'bw', dpi: '300', paper: 'a4', protocol: 'wsd' });
    await page.click('[data-act=preset][data-arg=adf]');
    assert.deepEqual(await formState(page), { source: 'adf', colorMode: 'grayscale', dpi: '200', paper: 'a4', protocol: 'wsd' });

    // A stored profile id that no longer exists falls back to the first profile.
    await page.evaluate(() => localStorage.setItem('pelorix_selected_profile', 'prof_gone'));
    await page.reload();
    await h.waitLive(page);
    assert.equal(await page.textContent('#selectedChip'), 'Brother Бухгалтерия');
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
  }
});

test('a feeder job runs and completes live in two browsers', async () => {
  const a = await h.openClient(env.browser, env.hub.url, { query: '/?user=Анна' });
  const b = await h.openClient(env.browser, env.hub.url);
  try {
    const pa = a.page;
    const pb = b.page;
    assert.equal(await pb.textContent('#queueSummary'), 'Выполняется: 0 • В очереди: 0 • Всего: 0');
    assert.match(await pb.textContent('#queueList'), /Общая очередь пуста/);

    await pa.click('#profileStrip .tile[data-id=demo_hp_escl]');
    await pa.fill('#jobTitle', 'Счета декабрь');
    // B waits for the job to show up running, without any reload.
    const seenRunning = pb.waitForFunction(() => {
      const card = Array.from(document.querySelectorAll('#queueList .job')).find((c) => c.textContent.includes('Счета декабрь'));
      return card && card.classList.contains('running') && card.querySelector('.progress .bar') &&
        card.querySelector('.job-status').textContent === 'Сканируется';
    }, null, { timeout: 15000 });
    await pa.click('#enqueueBtn');
    await h.toastText(pa, /^Задание добавлено в общую очередь \((#\d+|запуск)\)$/);
    assert.equal(await pa.inputValue('#jobTitle'), '');
    await seenRunning;
    // While it runs, the queue tab counts it.
    await pb.waitForFunction(() => document.getElementById('cntQueue').textContent === '1' &&
      !document.getElementById('cntQueue').classList.contains('hidden'));

    for (const page of [pa, pb]) {
      const card = jobCard(page, 'Счета декабрь');
      await card.locator('.job-status', { hasText: 'Готово (3 стр.)' }).waitFor({ timeout: 20000 });
      const meta = await card.locator('.job-meta').textContent();
      assert.match(meta, /^От: Анна \(127\.0\.0\.1\) • HP Потоковый АПД • 200 DPI • \d\d\.\d\d \d\d:\d\d:\d\d$/);
      assert.equal(await card.locator('.progress').count(), 0);
      assert.ok(await card.locator('[data-act=doc-open]', { hasText: 'Открыть →' }).isVisible());
      assert.equal(await card.locator('[data-act=job-cancel]').count(), 0);
    }
    await pb.waitForFunction(() => document.getElementById('cntQueue').classList.contains('hidden'));
    assert.equal(await pb.textContent('#cntInbox'), '1');

    const st = await h.hubState(env.hub);
    assert.equal(st.documents.length, 1);
    assert.equal(st.documents[0].title, 'Счета декабрь');
    assert.equal(st.documents[0].pages.length, 3);
    const job = st.queue.jobs.find((j) => j.docTitle === 'Счета декабрь');
    assert.equal(job.author, 'Анна');
    assert.deepEqual([job.settings.source, job.settings.colorMode, job.settings.dpi], ['adf', 'grayscale', 200]);

    // "Открыть →" opens the document in the editor.
    await jobCard(pb, 'Счета декабрь').locator('[data-act=doc-open]').click();
    await pb.waitForSelector('#docModal.open');
    assert.equal(await pb.inputValue('#docTitleInput'), 'Счета декабрь');
    assert.equal(await pb.locator('#docPages .page-card').count(), 3);
    h.assertNoPageErrors(pa);
    h.assertNoPageErrors(pb);
  } finally {
    await a.context.close();
    await b.context.close();
  }
});

test('pause, urgent job, cancel, retry, resume and clear', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  try {
    await page.click('#pauseBtn');
    await page.waitForFunction(() => document.getElementById('pauseBtn').textContent === '▶ Продолжить');
    assert.match(await page.textContent('#queueSummary'), /^ОЧЕРЕДЬ НА ПАУЗЕ • Выполняется: 0 • В очереди: 0 • Всего: \d+$/);

    await page.click('#profileStrip .tile[data-id=demo_brother_l2700dwr]');
    await page.fill('#jobTitle', 'Срочный акт');
    await page.check('#jobUrgent');
    await page.click('#enqueueBtn');
    await h.toastText(page, /^Задание добавлено в общую очередь \(#1\)$/);
    assert.equal(await page.isChecked('#jobUrgent'), false);
    const card = jobCard(page, 'Срочный акт');
    await card.locator('.job-status', { hasText: 'В очереди #1' }).waitFor();
    assert.ok(await card.locator('.badge', { hasText: 'СРОЧНО' }).isVisible());
    assert.ok(await card.evaluate((el) => el.classList.contains('queued')));

    await card.locator('[data-act=job-cancel]').click();
    await h.toastText(page, 'Задание отменено');
    await card.first().locator('.job-status', { hasText: 'Отменено' }).waitFor();

    await card.first().locator('[data-act=job-retry]').click();
    await h.toastText(page, 'Задание поставлено в очередь повторно');
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#queueList .job'))
      .some((c) => c.textContent.includes('Срочный акт') && c.querySelector('.job-status').textContent.startsWith('В очереди #')));

    await page.click('#pauseBtn');
    await page.waitForFunction(() => document.getElementById('pauseBtn').textContent === 'Пауза');
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#queueList .job'))
      .some((c) => c.textContent.includes('Срочный акт') && c.querySelector('.job-status').textContent === 'Готово (1 стр.)'),
    null, { timeout: 15000 });

    await page.click('[data-act=clear-finished]');
    await h.toastText(page, 'Завершённые задания очищены');
    await page.waitForFunction(() => document.querySelectorAll('#queueList .job').length === 0);
    assert.equal(await page.textContent('#queueSummary'), 'Выполняется: 0 • В очереди: 0 • Всего: 0');
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
  }
});

test('cancelling a running feeder job keeps the pages scanned so far', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  try {
    await page.click('#profileStrip .tile[data-id=demo_hp_escl]');
    await page.fill('#jobTitle', 'Прерванный пакет');
    await page.click('#enqueueBtn');
    const card = jobCard(page, 'Прерванный пакет');
    // Cancel while the demo feeder waits for its second page.
    await card.locator('.job-msg', { hasText: 'страницы 2 из 3' }).waitFor({ timeout: 15000 });
    assert.ok(await card.evaluate((el) => el.classList.contains('running')));
    await card.locator('[data-act=job-cancel]').click();
    await h.toastText(page, 'Задание отменено');
    await card.locator('.job-status', { hasText: 'Отменено' }).waitFor();
    assert.ok(await card.locator('.job-status.badge-warn').isVisible());
    assert.equal(await card.locator('.progress').count(), 0);
    assert.equal(await card.locator('[data-act=job-cancel]').count(), 0);
    assert.ok(await card.locator('[data-act=job-retry]', { hasText: 'Повторить' }).isVisible());
    // The pages delivered before the cancel form a document that the card opens.
    await card.locator('[data-act=doc-open]', { hasText: 'Открыть →' }).click();
    await page.waitForSelector('#docModal.open');
    const n = await page.locator('#docPages .page-card').count();
    assert.ok(n >= 1 && n < 3, n + ' pages kept');
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
  }
});
