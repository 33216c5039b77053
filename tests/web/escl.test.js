// Settings for scanning from other programs (eSCL): the switches with what they mean, the address
// of each profile that a program can use, and that the switch really opens and closes the
// hub's scanners to such programs.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers');

const env = h.useHubAndBrowser();

test('eSCL settings: explanation, each profile\'s address, on and off', async () => {
  const { context, page } = await h.openClient(env.browser, env.hub.url);
  try {
    const caps = () => fetch(env.hub.url + '/eSCL/demo_hp_escl/ScannerCapabilities').then((r) => r.status);
    assert.equal(await caps(), 404, 'off until the admin turns it on');

    await page.click('[data-tab=settings]');
    const card = page.locator('.escl-settings-card');
    await card.waitFor();
    assert.equal(await page.isChecked('#setEsclServer'), false);
    assert.equal(await page.isChecked('#setEsclWithoutPin'), false);
    assert.match(await page.textContent('#setEsclHint'), /общую очередь/);
    assert.match(await page.textContent('#setEsclPinHint'), /без PIN-кода/);
    assert.match(await page.textContent('#setEsclPinHint'), /PIN администратора для сканирования не нужен/);

    // Each profile with the address a program can use: the hub's LAN address where it has one.
    const s = await h.hubState(env.hub);
    const base = (s.lanUrls && s.lanUrls.length) ? s.lanUrls[0] : env.hub.url;
    await page.waitForSelector('#esclAddresses .escl-address[data-id=demo_hp_escl]');
    const rows = await page.locator('#esclAddresses .escl-address').evaluateAll((els) =>
      els.map((e) => [e.dataset.id, e.querySelector('code').textContent]));
    assert.deepEqual(rows.sort(), [
      ['demo_brother_l2700dwr', base + '/eSCL/demo_brother_l2700dwr'],
      ['demo_hp_escl', base + '/eSCL/demo_hp_escl'],
    ]);

    const sent = [];
    page.on('request', (r) => { if (r.url().endsWith('/api/settings/escl') && r.method() === 'POST') sent.push(r.postDataJSON()); });
    // The same toast twice: each save waits for its own answer to be shown.
    const save = async () => {
      const answered = page.waitForResponse((r) => r.url().endsWith('/api/settings/escl') && r.request().method() === 'POST');
      await page.click('#saveEsclSettingsBtn');
      await answered;
      await h.toastText(page, 'Настройки сканирования из программ сохранены');
      await page.waitForFunction(() => !document.getElementById('saveEsclSettingsBtn').disabled);
    };
    await page.check('#setEsclServer');
    await save();
    assert.deepEqual(sent, [{ esclServer: true, esclWithoutPin: false, esclSkipInbox: false }]);
    assert.equal(await caps(), 200, 'switched on, the scanners answer');
    // Where the hub cannot announce (no avahi-daemon for this test's hub), the settings say why.
    await page.waitForSelector('#setEsclNote:not([hidden])');
    assert.match(await page.textContent('#setEsclNote'), /подключатся по адресу/);

    await page.uncheck('#setEsclServer');
    await save();
    assert.equal(await caps(), 404, 'switched off again');
    assert.equal(await page.locator('#setEsclNote').isHidden(), true);
    await h.assertAccessible(page, 'eSCL settings');
    h.assertNoPageErrors(page);
  } finally {
    await context.close();
  }
});
