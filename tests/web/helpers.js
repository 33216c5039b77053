// Shared fixtures of the browser tests: a hub of our own per test file (demo mode, fresh data
// folder, ephemeral loopback port) and Debian's Chromium driven through playwright-core.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');
const { before, after } = require('node:test');

const OUT_DIR = path.join(__dirname, 'test-output');
const HUB_LINE = /^Pelorix Hub \S+ listening on (http:\/\/127\.0\.0\.1:(\d+))\s*$/m;

function hubBinary() {
  const bin = process.env.PELORIX_HUB_BIN || path.resolve(__dirname, '../../build/src/main/pelorix-hub');
  if (!fs.existsSync(bin)) throw new Error('hub executable not found: ' + bin + ' (build it or set PELORIX_HUB_BIN)');
  return bin;
}

function chromiumPath() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch (e) { /* keep looking */ }
    }
  }
  throw new Error('chromium not found on PATH (set CHROMIUM_PATH)');
}

// The loopback address the hubs of these tests listen on (the port is chosen by the system).
const HUB_HOST = process.env.PELORIX_TEST_HOST || '127.0.6.1';

// Starts `pelorix-hub -headless -demo` on HUB_HOST and learns the port from the banner it prints
// (the banner names 127.0.0.1; the hub listens only on HUB_HOST). `opts.dataDir` and `opts.port`
// start it again on the data and the port of an earlier run.
async function startHub(opts = {}) {
  const dataDir = opts.dataDir || fs.mkdtempSync(path.join(os.tmpdir(), 'pelorix-web-'));
  const listen = HUB_HOST + ':' + (opts.port || 0);
  // A system bus that does not exist: a test that turns on scanning from other programs must
  // not announce the hub's scanners through this machine's avahi-daemon to its real network.
  const env = Object.assign({}, process.env, { DBUS_SYSTEM_BUS_ADDRESS: 'unix:path=' + path.join(dataDir, 'no-bus') });
  const child = spawn(hubBinary(), ['-headless', '-demo', '-data', dataDir, '-listen', listen], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env,
  });
  let out = '';
  let err = '';
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('hub did not announce its address in time:\n' + out + err)), 20000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(HUB_LINE);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[2]));
      }
    });
    child.stderr.on('data', (d) => { err += d; });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error('hub ended before it listened (code ' + code + ', signal ' + signal + '):\n' + out + err));
    });
  });
  // A hub that dies under a test shows only as refused connections in the tests after it; its
  // exit and its last words go to the log at once.
  let stopping = false;
  exited.then(({ code, signal }) => {
    if (!stopping) {
      console.error('hub on port ' + port + ' ended unexpectedly (code ' + code + ', signal ' + signal + '); its last output:\n' +
        (out + err).slice(-4000));
    }
  });
  if (opts.port && port !== opts.port) {
    stopping = true;
    child.kill('SIGKILL');
    throw new Error('hub came back on port ' + port + ' instead of ' + opts.port + ':\n' + out + err);
  }
  const hub = {
    url: 'http://' + HUB_HOST + ':' + port,
    host: HUB_HOST,
    port,
    dataDir,
    output: () => out + err,
    // Ends the process (SIGTERM, the hub's orderly shutdown) and keeps the data folder.
    async kill() {
      stopping = true;
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        const t = setTimeout(() => child.kill('SIGKILL'), 8000);
        const res = await exited;
        clearTimeout(t);
        return res;
      }
      return exited;
    },
    async stop() {
      await hub.kill();
      fs.rmSync(dataDir, { recursive: true, force: true });
    },
  };
  return hub;
}

// Starts one simulated network scanner (pelorix-devsim, built next to the hub) and learns its
// address from the line it prints; only loopback addresses are used.
async function startDevice(args) {
  const bin = process.env.PELORIX_DEVSIM_BIN || path.resolve(path.dirname(hubBinary()), '../../tools/devsim/pelorix-devsim');
  if (!fs.existsSync(bin)) throw new Error('device simulator not found: ' + bin + ' (build it or set PELORIX_DEVSIM_BIN)');
  const child = spawn(bin, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const esclBase = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('device simulator did not start:\n' + out)), 10000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /(https?:\/\/\S+)/.exec(out);
      if (m && out.includes('\n')) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.stderr.on('data', (d) => { out += d; });
    exited.then((code) => {
      clearTimeout(timer);
      reject(new Error('device simulator ended (code ' + code + '):\n' + out));
    });
  });
  return {
    esclBase,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await exited;
      }
    },
  };
}

async function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath(),
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--no-first-run', '--disable-dev-shm-usage'],
  });
}

// The fixture of one test file: a hub and a browser started before its first test and ended after
// its last. `prepare(env)` runs once both are up (documents to scan, settings to make). A test may
// replace `env.hub`, as `restartHub` does; the one left there at the end is stopped.
function useHubAndBrowser(prepare) {
  const env = {
    hub: null,
    browser: null,
    // Stops the hub and starts it again on its port with its data folder; gives the old one's exit.
    async restartHub() {
      const { dataDir, port } = env.hub;
      const ended = await env.hub.kill();
      env.hub = await startHub({ dataDir, port });
      return ended;
    },
  };
  before(async () => {
    env.hub = await startHub();
    env.browser = await launchBrowser();
    if (prepare) await prepare(env);
  });
  after(async () => {
    if (env.browser) await env.browser.close();
    if (env.hub) await env.hub.stop();
  });
  return env;
}

// Queues the demo jobs (enqueue bodies) and waits until every job of the queue has completed.
async function scanDocuments(hub, jobs) {
  for (const job of jobs) {
    const r = await hubApi(hub, 'POST', '/api/queue/enqueue', job);
    assert.equal(r.status, 201, JSON.stringify(r.data));
  }
  await waitForHubState(hub, (s) => s.queue.jobs.length >= jobs.length && s.queue.jobs.every((j) => j.status === 'completed'),
    'the demo jobs to complete');
}

// Opens the client in a fresh browser context (its own storage); page errors fail the test later.
async function openClient(browser, url, opts = {}) {
  const context = await browser.newContext({
    viewport: opts.viewport || { width: 800, height: 600 },
    acceptDownloads: true,
    locale: 'ru-RU',
    permissions: opts.permissions || [],
  });
  context.setDefaultTimeout(10000);
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  await page.goto(url + (opts.query || '/'));
  if (opts.waitLive !== false) await waitLive(page);
  return { context, page };
}

async function waitLive(page) {
  await page.waitForSelector('#liveDot.online', { timeout: 15000 });
}

function assertNoPageErrors(page) {
  assert.deepEqual(page.errors, [], 'page errors: ' + page.errors.join('; '));
}

// Direct API calls for setting up and checking the hub's state.
async function hubApi(hub, method, route, body, headers = {}) {
  const opts = { method, headers: Object.assign({}, headers) };
  if (body !== undefined) {
    opts.headers['Content-Type'] = 'application/json';
    opts.body = JSON.stringify(body);
  }
  const res = await fetch(hub.url + route, opts);
  const text = await res.text();
  let data = null;
  try { data = JSON.parse(text); } catch (e) { data = text; }
  return { status: res.status, data };
}

async function hubState(hub, headers = {}) {
  const r = await hubApi(hub, 'GET', '/api/state', undefined, headers);
  assert.equal(r.status, 200, 'state: ' + JSON.stringify(r.data));
  return r.data;
}

// Waits for a condition on the hub's state (demo jobs take about a second per page).
async function waitForHubState(hub, predicate, what, headers = {}, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  let last = null;
  while (Date.now() < deadline) {
    last = await hubState(hub, headers);
    if (predicate(last)) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('timed out waiting for ' + what + '; last state: ' + JSON.stringify(last && last.queue));
}

// Waits until the toast shows the text (or matches the pattern), of the given type if one is named.
async function toastText(page, expected, opts = {}) {
  const isRe = expected instanceof RegExp;
  await page.waitForFunction(([src, re, type]) => {
    const t = document.querySelector('#toast.show');
    if (!t || (type && !t.classList.contains(type))) return false;
    return re ? new RegExp(src).test(t.textContent) : t.textContent === src;
  }, [isRe ? expected.source : expected, isRe, opts.type || ''], opts.timeout ? { timeout: opts.timeout } : {});
  return page.locator('#toast.show').textContent();
}

// Records every toast the page shows from now on, also those replaced before anyone could look;
// the returned function reads the list ("type:text").
async function recordToasts(page) {
  await page.evaluate(() => {
    window.__toasts = [];
    const t = document.getElementById('toast');
    new MutationObserver(() => {
      if (!t.classList.contains('show')) return;
      const type = ['success', 'error', 'info'].find((c) => t.classList.contains(c)) || '';
      const entry = type + ':' + t.textContent;
      if (window.__toasts[window.__toasts.length - 1] !== entry) window.__toasts.push(entry);
    }).observe(t, { attributes: true, childList: true, characterData: true, subtree: true });
  });
  return () => page.evaluate(() => window.__toasts.slice());
}

// Waits until a dialog is open and its field has the focus: the client empties and focuses the
// field shortly after opening, which would wipe out text typed before that.
async function waitDialog(page, modal, input, timeout) {
  await page.waitForSelector('#' + modal + '.open', timeout ? { timeout } : {});
  await page.waitForFunction((id) => document.activeElement && document.activeElement.id === id, input, timeout ? { timeout } : {});
}

// Every visible element lies within the viewport's width, and the page does not scroll sideways.
async function assertFitsWidth(page, where) {
  const problems = await page.evaluate(() => {
    const out = [];
    const vw = document.documentElement.clientWidth;
    if (document.documentElement.scrollWidth > vw) out.push('page scrolls sideways: ' + document.documentElement.scrollWidth + ' > ' + vw);
    for (const el of document.querySelectorAll('body *')) {
      const r = el.getBoundingClientRect();
      if (!r.width || !r.height) continue;
      const style = getComputedStyle(el);
      if (style.visibility === 'hidden' || style.position === 'fixed') continue;
      // Elements inside a box that scrolls sideways on purpose (the profile strip) are fine.
      if (el.closest('.profile-strip') && !el.classList.contains('profile-strip')) continue;
      if (r.left < -0.5 || r.right > vw + 0.5) out.push((el.id || el.className || el.tagName) + ' [' + Math.round(r.left) + ',' + Math.round(r.right) + ']');
    }
    return out.slice(0, 10);
  });
  assert.deepEqual(problems, [], where);
}

// Runs axe-core in the page (injected for the test only) and fails on serious or critical findings.
const AXE_SOURCE = require.resolve('axe-core/axe.min.js');
async function assertAccessible(page, where) {
  if (!(await page.evaluate(() => !!window.axe))) await page.addScriptTag({ path: AXE_SOURCE });
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => v.id + ' (' + v.impact + '): ' + v.nodes.slice(0, 4).map((n) => n.target.join(' ') + ' ' + (n.failureSummary || '').split('\n')[1]).join(' | '));
  });
  assert.deepEqual(found, [], where + ': axe-core');
}

function screenshotPath(name) {
  fs.mkdirSync(OUT_DIR, { recursive: true });
  return path.join(OUT_DIR, name + '.png');
}

module.exports = {
  OUT_DIR, startHub, startDevice, launchBrowser, useHubAndBrowser, scanDocuments, openClient, waitLive, assertNoPageErrors, hubApi, hubState,
  waitForHubState, toastText, recordToasts, waitDialog, screenshotPath, assertFitsWidth, assertAccessible,
};
