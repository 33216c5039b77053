// The hub stopped and started again while a page is open: a Russian banner with a countdown at
// once, stale content greyed, hub actions disabled, growing pauses between attempts, a fresh state
// and «Связь восстановлена» without a reload; no English text from the browser ever shown; and the
// access PIN prompt telling a hub that does not answer from a wrong PIN.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers');

const env = h.useHubAndBrowser((env) => h.scanDocuments(env.hub, [
  { scannerId: 'demo_brother_l2700dwr', author: 'Анна', docTitle: 'Акт сверки', settings: { source: 'platen', dpi: 100 } },
]));

// Every text the page shows from now on in the banner ("banner:…") and in toasts ("type:…").
async function recordTexts(page) {
  const toasts = await h.recordToasts(page);
  await page.evaluate(() => {
    window.__banner = [];
    const b = document.getElementById('connBanner');
    new MutationObserver(() => {
      const t = b.classList.contains('hidden') ? '(hidden)' : document.getElementById('connBannerText').textContent;
      if (window.__banner[window.__banner.length - 1] !== t) window.__banner.push(t);
    }).observe(b, { attributes: true, childList: true, characterData: true, subtree: true });
  });
  return async () => ({ toasts: await toasts(), banner: await page.evaluate(() => window.__banner.slice()) });
}

test('hub stopped and started again: banner, countdown, disabled actions, growing pauses, fresh state', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  try {
    const texts = await recordTexts(page);
    await page.locator('#queueList .job', { hasText: 'Акт сверки' }).waitFor();
    const { dataDir, port } = env.hub;
    await env.hub.kill();

    await page.waitForSelector('#connBanner:not(.hidden)');
    assert.match(await page.textContent('#connBannerText'), /^Нет связи с хабом\. Повторная попытка(…| через \d+ с…)$/);
    assert.equal(await page.getAttribute('#connBanner', 'role'), 'alert');
    // Stale content stays, greyed; what needs the hub is disabled, the rest is not.
    assert.equal(await page.locator('#queueList .job', { hasText: 'Акт сверки' }).count(), 1);
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('main')).filter), 'grayscale(1)');
    for (const sel of ['#enqueueBtn', '[data-act=clear-finished]', '#profileQuickActions [data-act=probe]']) {
      assert.equal(await page.locator(sel).isDisabled(), true, sel + ' disabled');
    }
    assert.equal(await page.locator('[data-tab=inbox]').isDisabled(), false, 'tabs still switch');
    assert.equal(await page.locator('[data-act=preset] >> nth=0').isDisabled(), false, 'presets still apply');

    // An action tried anyway (Enter in the editor's title field) is answered in Russian.
    await page.click('[data-tab=inbox]');
    await page.click('#inboxGrid .doc-cover');
    await page.waitForSelector('#docModal.open');
    assert.equal(await page.locator('#docModal [data-act=doc-rename]').isDisabled(), true);
    assert.equal(await page.locator('#docModal [data-act=page-delete]').first().isDisabled(), true);
    await page.fill('#docTitleInput', 'Новое название');
    await page.press('#docTitleInput', 'Enter');
    await h.toastText(page, 'Нет связи с хабом — проверьте, что хаб запущен и сеть доступна, и повторите');
    await page.keyboard.press('Escape');

    // The pauses between attempts grow: the countdown starts at 2 s, then 4 s.
    await page.waitForFunction(() => window.__banner.some((t) => / через 4 с…$/.test(t)), null, { timeout: 15000 });

    env.hub = await h.startHub({ dataDir, port });
    await h.toastText(page, 'Связь восстановлена', { type: 'success', timeout: 20000 });
    assert.ok(await page.locator('#connBanner.hidden').count(), 'banner gone');
    assert.equal(await page.locator('#enqueueBtn').isDisabled(), false);
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('main')).filter), 'none');
    // The fresh state: the restarted hub has no jobs (its queue lives in memory), the document stays.
    await page.click('[data-tab=queue]');
    await page.locator('#queueList .empty-box').waitFor();
    assert.equal(await page.textContent('#cntInbox'), '1');
    assert.equal(await page.getAttribute('#liveDot', 'title'), 'Онлайн (Live)');

    const seen = await texts();
    const starts = seen.banner.filter((t) => / через \d+ с…$/.test(t)).map((t) => Number(/через (\d+) с/.exec(t)[1]));
    const firsts = starts.filter((n, i) => i === 0 || n > starts[i - 1]);
    assert.deepEqual(firsts.slice(0, 2), [2, 4], 'countdowns: ' + seen.banner.join(' | '));
    // Nothing English from the browser or from fetch reached the user.
    const shown = [...seen.toasts.map((t) => t.slice(t.indexOf(':') + 1)), ...seen.banner.filter((t) => t !== '(hidden)')];
    const english = shown.filter((t) => /[A-Za-z]{3,}/.test(t.replace(/\b(PIN|HTTP|Pelorix Hub)\b/g, '')));
    assert.deepEqual(english, []);
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
  }
});

test('the access PIN prompt tells a hub that does not answer from a wrong PIN', async () => {
  const set = await h.hubApi(env.hub, 'POST', '/api/settings', { accessPin: '8642', retentionHours: -1 });
  assert.equal(set.status, 200);
  const { context, page } = await h.openClient(env.browser, env.hub.url, { waitLive: false });
  try {
    await h.waitDialog(page, 'pinModal', 'pinInput');
    const { dataDir, port } = env.hub;
    await env.hub.kill();
    // The right PIN, but nobody to check it.
    await page.fill('#pinInput', '8642');
    await page.press('#pinInput', 'Enter');
    await h.toastText(page, 'Хаб не отвечает — PIN не проверен. Повторите, когда связь восстановится', { type: 'error' });
    assert.ok(await page.locator('#pinModal.open').isVisible(), 'still locked');
    await page.waitForSelector('#connBanner:not(.hidden)');

    env.hub = await h.startHub({ dataDir, port });
    // The hub is back (and wants a PIN): the banner goes, the prompt stays.
    await page.waitForSelector('#connBanner.hidden', { state: 'attached', timeout: 20000 });
    await page.fill('#pinInput', '1111');
    await page.press('#pinInput', 'Enter');
    await h.toastText(page, 'Неверный PIN-код', { type: 'error' });
    await page.fill('#pinInput', '8642');
    await page.press('#pinInput', 'Enter');
    await h.toastText(page, 'Доступ разрешён');
    await h.waitLive(page);
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
    await h.hubApi(env.hub, 'POST', '/api/settings', { accessPin: '', retentionHours: -1 }, { 'X-Scan-Pin': '8642' });
  }
});
