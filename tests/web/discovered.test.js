// Saving a discovered device keeps the service addresses discovery found: a scanner announced
// by DNS-SD on a port nobody guesses is saved with its eSCL base address. The snapshot is made
// here; the hub only serves the page.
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

const found = {
  id: 'prof_127_0_6_20_ab12', ip: '127.0.6.20', name: 'Canon MF440 Series', model: 'Canon MF440 Series', icon: 'mfp',
  hasWsd: false, hasNative54921: false, hasEscl: true, hasWia: false, online: true, statusText: 'Готов (eSCL)',
  esclBaseUrl: 'http://127.0.6.20:8090/eSCL', wsdScanUrl: '', discoverySource: 'mDNS (eSCL)',
};

async function open() {
  const context = await browser.newContext({ viewport: { width: 900, height: 700 } });
  context.setDefaultTimeout(10000);
  const snap = {
    adminPinEnabled: false, dataDir: '/srv', defaultSettings: {}, demoMode: false, discovered: [found], discovering: false,
    discoveryStatus: 'Найдено устройств: 1 (выберите нужное для сохранения в профиль)', documents: [], hubName: '',
    lanUrls: [], localUrl: 'http://127.0.0.1:9', logs: [], pinEnabled: false, port: 9, queue: { paused: false, jobs: [] },
    retentionHours: 0, runtimeMode: '', scanners: [], version: '',
  };
  await context.route('**/api/auth/status*', (r) => r.fulfill({ contentType: 'application/json', body: JSON.stringify({ pinRequired: false, authenticated: true, adminPinEnabled: false, isAdmin: true, hubName: '', version: 'v1.3.4' }) }));
  await context.route('**/api/state', (r) => r.fulfill({ contentType: 'application/json', body: JSON.stringify(snap) }));
  await context.route('**/api/events*', () => {});
  const sent = [];
  await context.route('**/api/profiles', (r) => {
    const body = r.request().postDataJSON();
    sent.push(body);
    r.fulfill({ status: 201, contentType: 'application/json', body: JSON.stringify(Object.assign({}, found, body, { id: 'prof_saved' })) });
  });
  const page = await context.newPage();
  await page.goto(hub.url + '/');
  await page.click('[data-tab=scanners]');
  await page.waitForSelector('#discoveryResults .found-card');
  return { context, page, sent };
}

async function until(f) {
  for (let i = 0; i < 200 && !f(); i++) await new Promise((r) => setTimeout(r, 25));
  assert.ok(f());
}

test('a discovered eSCL scanner is saved with the base address discovery found', async () => {
  const { context, page, sent } = await open();
  try {
    assert.equal(await page.locator('#discoveryResults .found-card .small').textContent(), '127.0.6.20 • mDNS (eSCL)');
    await page.click('#discoveryResults [data-act=profile-from-found]');
    await page.uncheck('#pfProbe');
    await page.click('#pfSaveBtn');
    await h.toastText(page, 'Профиль сохранён: Canon MF440 Series');
    assert.equal(sent.length, 1);
    assert.deepEqual([sent[0].ip, sent[0].preferredProtocol, sent[0].esclBaseUrl, sent[0].wsdScanUrl],
      ['127.0.6.20', 'escl', 'http://127.0.6.20:8090/eSCL', '']);

    // An own address typed by the admin wins; a form opened afresh forgets the found one.
    await page.click('#discoveryResults [data-act=profile-from-found]');
    await page.fill('#pfUrl', 'http://127.0.6.20:9090/eSCL');
    await page.uncheck('#pfProbe');
    await page.click('#pfSaveBtn');
    await until(() => sent.length === 2);
    assert.equal(sent[1].esclBaseUrl, 'http://127.0.6.20:9090/eSCL');
    await page.click('#tab-scanners [data-act=profile-new]');
    await page.fill('#pfIp', '127.0.6.21');
    await page.uncheck('#pfProbe');
    await page.click('#pfSaveBtn');
    await until(() => sent.length === 3);
    assert.deepEqual([sent[2].esclBaseUrl, sent[2].wsdScanUrl], ['', '']);
  } finally {
    await context.close();
  }
});
