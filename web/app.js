// Pelorix Hub web client. Everything on screen is drawn from the newest state snapshot that the hub
// pushes over the event stream; user actions are API calls whose effects come back the same way.
'use strict';

// ---------------------------------------------------------------------------------------------
// Client state

let state = null;
let activeTab = 'queue';
let activeDocId = null;
let selectedProfileId = storageGet(localStorage, 'pelorix_selected_profile');
const formOpts = { source: 'platen', colorMode: 'color' };
let modalIcon = 'mfp';
let accessPin = storageGet(localStorage, 'pelorix_pin');
let adminPin = storageGet(sessionStorage, 'pelorix_admin_pin');
let isAdmin = false;
let adminPinEnabled = false;
let adminModalMode = 'login';
let authorName = '';
let settingsInitialized = false;

// An admin PIN that is being set right now: a snapshot announcing the new PIN can arrive before
// the request that set it has answered, and must not drop the role of the admin who set it.
let pendingAdminPin = '';
let eventSource = null;
let toastTimer = null;
// The document chosen through "+ Стр." stays offered even when it is not among the newest ones.
let pinnedAppendDocId = '';

const $ = (id) => document.getElementById(id);

function storageGet(store, key) {
  try { return store.getItem(key) || ''; } catch (e) { return ''; }
}
function storageSet(store, key, value) {
  try { store.setItem(key, value); } catch (e) { /* storage may be disabled */ }
}
function storageRemove(store, key) {
  try { store.removeItem(key); } catch (e) { /* storage may be disabled */ }
}

// ---------------------------------------------------------------------------------------------
// Shared formatting

function esc(value) {
  return String(value == null ? '' : value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

function pad2(n) { return (n < 10 ? '0' : '') + n; }

function fmtTime(unix) {
  if (!unix) return '';
  const d = new Date(unix * 1000);
  return pad2(d.getDate()) + '.' + pad2(d.getMonth() + 1) + ' ' +
    pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + ':' + pad2(d.getSeconds());
}

const PROTO_LABELS = { auto: 'Авто', wsd: 'WSD', brother_native: 'Brother 54921', escl: 'eSCL', wia: 'USB WIA' };
function protoLabel(p) {
  if (!p) return 'Авто';
  return Object.prototype.hasOwnProperty.call(PROTO_LABELS, p) ? PROTO_LABELS[p] : p;
}

function pinQuery() { return accessPin ? '?pin=' + encodeURIComponent(accessPin) : ''; }
function pinAmp() { return accessPin ? '&pin=' + encodeURIComponent(accessPin) : ''; }

// Header values must be Latin-1; a PIN typed in another script travels in the query instead.
function headerSafe(text) { return /^[\x20-\x7e\xa0-\xff]*$/.test(text); }

// How the held PINs travel with a request: in their headers, or in the query where a header
// cannot carry them. `alwaysQueryPin` also puts the access PIN into the query (the auth status
// is read that way, as the event stream, which has no headers, must be).
function withPins(url, alwaysQueryPin) {
  const headers = {};
  const query = [];
  if (accessPin) {
    if (headerSafe(accessPin)) headers['X-Scan-Pin'] = accessPin;
    if (alwaysQueryPin || !headerSafe(accessPin)) query.push('pin=' + encodeURIComponent(accessPin));
  }
  if (adminPin) {
    if (headerSafe(adminPin)) headers['X-Admin-Pin'] = adminPin;
    else query.push('adminPin=' + encodeURIComponent(adminPin));
  }
  const addr = query.length ? url + (url.indexOf('?') >= 0 ? '&' : '?') + query.join('&') : url;
  return { addr: addr, headers: headers };
}

// Sets markup only when it changed, so that unchanged lists keep their images, focus and scroll.
function setHTML(el, html) {
  if (!el) return;
  if (el._html === html) return;
  el._html = html;
  el.innerHTML = html;
  if (hubAway) syncHubActions(el);
}

// ---------------------------------------------------------------------------------------------
// Profile icons: 24x24 line drawings in the current text colour, cyan accents

const CYAN = '#00E5FF';
const PROFILE_ICONS = [
  { id: 'mfp', label: 'МФУ', svg:
    '<path d="M7 8V3h10v5"/><rect x="3" y="8" width="18" height="9" rx="2"/>' +
    '<path d="M7 14h10v7H7z"/><circle cx="17.5" cy="11" r="0.9"/>' },
  { id: 'scanner', label: 'Планшет', svg:
    '<path d="M3 11.5 19 5l1 2.4-15 6"/><rect x="3" y="13" width="18" height="7" rx="1.5"/>' +
    '<line x1="5.5" y1="15.5" x2="18.5" y2="15.5" stroke="' + CYAN + '"/><circle cx="17.5" cy="18" r="0.8"/>' },
  { id: 'adf', label: 'АПД поток', svg:
    '<path d="M6 9 8 3h8l2 6"/><line x1="7.2" y1="6" x2="16.8" y2="6" stroke="' + CYAN + '"/>' +
    '<rect x="3" y="9" width="18" height="7" rx="2"/><path d="M6 16l-1.5 4h15L18 16"/>' },
  { id: 'usb', label: 'USB WIA', svg:
    '<path d="M12 21V4"/><path d="M9.5 6 12 2.8 14.5 6"/><circle cx="12" cy="19.6" r="1.6"/>' +
    '<path d="M12 15.5 7 12V9.3"/><circle cx="7" cy="8" r="1.3"/>' +
    '<path d="M12 13.5 17 10.5V8.6"/><rect x="15.8" y="6.2" width="2.4" height="2.4"/>' },
  { id: 'office', label: 'Офис', svg:
    '<rect x="5" y="3" width="14" height="18" rx="1"/>' +
    '<path d="M8 6.5h2M14 6.5h2M8 10h2M14 10h2M8 13.5h2M14 13.5h2"/><path d="M10.5 21v-4h3v4"/>' },
  { id: 'remote', label: 'Сеть / Wi-Fi', svg:
    '<path d="M5 8.5a10 10 0 0 1 14 0"/><path d="M7.8 11.4a6 6 0 0 1 8.4 0"/>' +
    '<circle cx="12" cy="14.3" r="1"/><rect x="4" y="17.5" width="16" height="3.5" rx="1"/>' },
];

function iconSvg(id, size) {
  const icon = PROFILE_ICONS.find((i) => i.id === id) || PROFILE_ICONS[0];
  const s = size || 24;
  return '<svg class="picon" viewBox="0 0 24 24" width="' + s + '" height="' + s + '" fill="none" ' +
    'stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' +
    icon.svg + '</svg>';
}

// ---------------------------------------------------------------------------------------------
// Requests

async function api(method, url, body) {
  const { addr, headers } = withPins(url, false);
  const opts = { method: method, headers: headers, cache: 'no-store' };
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    opts.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(addr, opts);
  } catch (e) {
    throw hubUnreachable();
  }
  if (res.status === 401) {
    showPinModal();
    throw new Error('Требуется PIN-код доступа');
  }
  let text;
  try {
    text = await res.text();
  } catch (e) {
    throw hubUnreachable();
  }
  let data = {};
  try {
    data = text ? JSON.parse(text) : {};
  } catch (e) {
    data = {};
  }
  if (data === null || typeof data !== 'object') data = {};
  if (res.status === 403 && data.adminRequired) {
    // The held admin PIN (if any) is evidently no longer the hub's: stop presenting it.
    forgetAdminPin();
    isAdmin = false;
    applyRoleUI();
    openAdminModal('login');
    throw new Error(data.error || 'Требуются права администратора');
  }
  if (!res.ok) throw new Error(data.error || ('HTTP ' + res.status));
  return data;
}

// What the browser says about a failed request is English and says nothing useful; every such
// failure reaches the user as this one message, and the page goes over to the away state.
const NO_HUB_TEXT = 'Нет связи с хабом — проверьте, что хаб запущен и сеть доступна, и повторите';
function hubUnreachable() {
  const e = new Error(NO_HUB_TEXT);
  e.hubAway = true;
  hubLost();
  return e;
}

// Only the page's own errors carry a text meant for people; anything the browser threw is shown
// as a Russian sentence instead of its English message.
function failToast(e) {
  const ours = e && e.constructor === Error && e.message;
  showToast(ours ? e.message : 'Не удалось выполнить действие — обновите страницу и повторите', 'error');
}

// ---------------------------------------------------------------------------------------------
// Start, live connection and access

function initAuthor() {
  let name = storageGet(localStorage, 'pelorix_author').trim();
  if (!name) {
    try { name = (new URLSearchParams(location.search).get('user') || '').trim(); } catch (e) { name = ''; }
  }
  if (!name) name = 'ПК_' + (100 + Math.floor(Math.random() * 900));
  authorName = name;
  storageSet(localStorage, 'pelorix_author', authorName);
}

function onAuthorChange() {
  const name = $('authorInput').value.trim() || 'Пользователь';
  authorName = name;
  storageSet(localStorage, 'pelorix_author', authorName);
  $('authorInput').value = authorName;
}

async function refreshAuthRole() {
  const { addr, headers } = withPins('/api/auth/status', true);
  const st = await readAuthStatus(addr, { headers: headers, cache: 'no-store' });
  adminPinEnabled = !!st.adminPinEnabled;
  isAdmin = !!st.isAdmin;
  if (adminPinEnabled && !isAdmin && adminPin) forgetAdminPin();
  applyRoleUI();
  return st;
}

// Reads the auth status; a hub that does not answer, or answers with something that is not its
// status, fails with the away error.
async function readAuthStatus(addr, opts) {
  let st;
  try {
    const res = await fetch(addr, opts);
    st = await res.json();
  } catch (e) {
    throw hubUnreachable();
  }
  if (!st || typeof st !== 'object') throw hubUnreachable();
  return st;
}

async function boot() {
  initAuthor();
  $('authorInput').value = authorName;
  try {
    const st = await refreshAuthRole();
    if (st.pinRequired && !st.authenticated) {
      showPinModal();
      return;
    }
    state = await api('GET', '/api/state');
    renderAll();
    connectSSE();
    openDocFromAddress();
  } catch (e) {
    if (!hubAway) connectSSE();
  }
}

// "/?doc=<id>", the address behind the link of a job notice, opens that document.
function openDocFromAddress() {
  let id = '';
  try { id = new URLSearchParams(location.search).get('doc') || ''; } catch (e) { id = ''; }
  if (id && findDoc(id)) {
    switchTab('inbox');
    openDocModal(id);
  }
}

function setDot(text, cls, tip) {
  const dot = $('liveDot');
  dot.textContent = text;
  dot.className = 'live-dot ' + cls;
  dot.title = tip || '';
  dot.setAttribute('aria-label', tip || text);
}

function connectSSE() {
  if (eventSource) {
    eventSource.close();
    eventSource = null;
  }
  setDot('Подключение...', 'muted', '');
  const src = new EventSource('/api/events' + pinQuery());
  eventSource = src;
  src.addEventListener('state', (ev) => {
    if (src !== eventSource) return;
    let next;
    try { next = JSON.parse(ev.data); } catch (e) { return; }
    if (!next || typeof next !== 'object') return;
    state = next;
    setDot('●', 'online', 'Онлайн (Live)');
    if (hubAway) hubBack(true);
    renderAll();
  });
  // The page reconnects by itself, with a growing pause, instead of leaving it to the browser,
  // which retries every few seconds for ever and tells the page nothing in between.
  src.onerror = () => {
    // A new access PIN ends the streams opened without it; this client is saving that PIN
    // and reconnects with it once the hub has answered.
    if (src !== eventSource || accessPinSaving) return;
    src.close();
    eventSource = null;
    setDot('●', 'offline', 'Переподключение...');
    hubLost(true);
  };
}

// ---------------------------------------------------------------------------------------------
// Hub away: banner with a countdown, stale content greyed, hub actions disabled, retries

// Pauses between attempts, in seconds; the last one repeats.
const RETRY_DELAYS = [2, 4, 8, 15, 30];
let hubAway = false;
let retryCount = 0;
let retryTimer = null;
let countdownTimer = null;
let retryDue = 0;
let probing = false;

// Actions that send something to the hub are marked so in the action table (`hubAction`); they are
// disabled while it does not answer.
function hubAction(fn) {
  fn.reachesHub = true;
  return fn;
}
function reachesHub(act) {
  const fn = Object.prototype.hasOwnProperty.call(ACTIONS, act) ? ACTIONS[act] : null;
  return !!(fn && fn.reachesHub);
}

// Disables (or gives back) the hub actions under root; a control that was disabled for a reason
// of its own is left alone.
function syncHubActions(root) {
  (root || document).querySelectorAll('[data-act]').forEach((el) => {
    if (!reachesHub(el.dataset.act)) return;
    if (hubAway) {
      if (el.disabled || el.dataset.away) return;
      el.disabled = true;
      el.dataset.away = '1';
    } else if (el.dataset.away) {
      delete el.dataset.away;
      el.disabled = false;
    }
  });
}

// `probeNow`: try again at once (a dropped stream may only have been the hub restarting it).
function hubLost(probeNow) {
  if (!hubAway) {
    hubAway = true;
    retryCount = 0;
    document.body.classList.add('hub-away');
    $('connBanner').classList.remove('hidden');
    setBannerText('Нет связи с хабом. Повторная попытка…');
    syncHubActions();
  }
  if (probeNow) retryNow();
  else if (!probing && !retryTimer) scheduleRetry();
}

function hubBack(announce) {
  hubAway = false;
  clearRetry();
  document.body.classList.remove('hub-away');
  $('connBanner').classList.add('hidden');
  syncHubActions();
  reloadFailedImages();
  if (announce) showToast('Связь восстановлена', 'success');
}

// Thumbnails and pages asked for while the hub was away stay broken: the markup around them is
// unchanged and never redrawn. Each is asked for again once the hub answers.
function reloadFailedImages() {
  document.querySelectorAll('img[src]').forEach((img) => {
    if (!img.complete || img.naturalWidth > 0) return;
    const src = img.getAttribute('src');
    img.removeAttribute('src');
    img.setAttribute('src', src);
  });
}

// `unbroken`: a tail that a narrow screen must not split (the seconds and their unit).
function setBannerText(text, unbroken) {
  const el = $('connBannerText');
  el.textContent = unbroken ? text.replace(/ $/, '') : text;
  if (!unbroken) return;
  el.append(' ');
  const tail = document.createElement('span');
  tail.className = 'nowrap';
  tail.textContent = unbroken;
  el.append(tail);
}

function clearRetry() {
  if (retryTimer) clearTimeout(retryTimer);
  if (countdownTimer) clearInterval(countdownTimer);
  retryTimer = null;
  countdownTimer = null;
}

function scheduleRetry() {
  clearRetry();
  const delay = RETRY_DELAYS[Math.min(retryCount, RETRY_DELAYS.length - 1)];
  retryCount++;
  retryDue = Date.now() + delay * 1000;
  const tick = () => {
    const left = Math.max(1, Math.ceil((retryDue - Date.now()) / 1000));
    setBannerText('Нет связи с хабом. Повторная попытка ', 'через ' + left + ' с…');
  };
  tick();
  countdownTimer = setInterval(tick, 250);
  retryTimer = setTimeout(retryNow, delay * 1000);
}

// One attempt: ask the hub for the auth status; when it answers, open a new stream, whose first
// snapshot is the fresh state, or lock the page when the hub now wants an access PIN.
async function retryNow() {
  if (probing) return;
  clearRetry();
  probing = true;
  if (hubAway) setBannerText('Нет связи с хабом. Повторная попытка…');
  let st;
  try {
    st = await readAuthStatus('/api/auth/status' + pinQuery(), { cache: 'no-store' });
  } catch (e) {
    st = null;
  }
  probing = false;
  if (!st) {
    if (!hubAway) hubLost();
    scheduleRetry();
    return;
  }
  if (st.pinRequired && !st.authenticated) {
    // The hub answers, so it is not away; the page stays locked until the PIN is given.
    hubBack(false);
    setDot('●', 'offline', 'Переподключение...');
    showPinModal();
    return;
  }
  connectSSE();
}

function showPinModal() {
  const m = $('pinModal');
  if (m.classList.contains('open')) return;
  openModal('pinModal', true);
  setTimeout(() => { $('pinInput').value = ''; $('pinInput').focus(); }, 50);
}

async function submitPin() {
  accessPin = $('pinInput').value.trim();
  storageSet(localStorage, 'pelorix_pin', accessPin);
  try {
    state = await api('GET', '/api/state');
    closeModal('pinModal');
    renderAll();
    connectSSE();
    showToast('Доступ разрешён', 'success');
  } catch (e) {
    showToast(e && e.hubAway ? 'Хаб не отвечает — PIN не проверен. Повторите, когда связь восстановится' : 'Неверный PIN-код', 'error');
  }
}

// ---------------------------------------------------------------------------------------------
// Role

function applyRoleUI() {
  document.querySelectorAll('.admin-only').forEach((el) => el.classList.toggle('hidden', !isAdmin));
  const btn = $('roleBtn');
  if (!adminPinEnabled) {
    btn.textContent = 'Задать PIN';
    btn.className = 'btn btn-sm btn-warn';
    btn.title = 'Задать PIN администратора, чтобы обычные пользователи могли только выбирать сканеры';
  } else if (isAdmin) {
    btn.textContent = 'Админ ✓';
    btn.className = 'btn btn-sm btn-green';
    btn.title = 'Режим администратора (нажмите, чтобы выйти в режим пользователя)';
  } else {
    btn.textContent = 'Админ';
    btn.className = 'btn btn-sm btn-secondary';
    btn.title = 'Войти как администратор для добавления/настройки сканеров';
  }
  if (!isAdmin && (activeTab === 'scanners' || activeTab === 'settings')) switchTab('queue');
  if (state) {
    renderQueue();
    renderSavedProfiles();
  }
}

function onRoleButtonClick() {
  if (!adminPinEnabled) openAdminModal('setup');
  else if (isAdmin) logoutAdmin();
  else openAdminModal('login');
}

function logoutAdmin() {
  forgetAdminPin();
  isAdmin = false;
  applyRoleUI();
  renderProfilesTopBar();
  showToast('Вы вышли в режим пользователя (только выбор пресетов)', 'info');
}

function openAdminModal(mode) {
  adminModalMode = mode === 'setup' ? 'setup' : 'login';
  if (adminModalMode === 'setup') {
    $('adminModalTitle').textContent = 'Задать PIN администратора';
    $('adminModalText').textContent = 'После установки PIN добавлять и настраивать сканеры сможет только администратор, а пользователи — выбирать из сохранённых профилей.';
    $('adminModalBtn').textContent = 'Установить';
  } else {
    $('adminModalTitle').textContent = 'Вход администратора';
    $('adminModalText').textContent = 'Введите PIN администратора для управления профилями сканеров и настройками:';
    $('adminModalBtn').textContent = 'Войти';
  }
  openModal('adminModal', true);
  setTimeout(() => { $('adminPinInput').value = ''; $('adminPinInput').focus(); }, 50);
}

function forgetAdminPin() {
  adminPin = '';
  storageRemove(sessionStorage, 'pelorix_admin_pin');
}

function keepAdminPin(pin) {
  adminPin = pin;
  storageSet(sessionStorage, 'pelorix_admin_pin', pin);
}

async function submitAdminModal() {
  const pin = $('adminPinInput').value.trim();
  if (!pin) {
    showToast('Введите PIN администратора', 'error');
    return;
  }
  if (adminModalMode === 'setup') {
    pendingAdminPin = pin;
    try {
      await api('POST', '/api/settings', { adminPin: pin, retentionHours: -1 });
      keepAdminPin(pin);
      adminPinEnabled = true;
      isAdmin = true;
      closeModal('adminModal');
      applyRoleUI();
      renderProfilesTopBar();
      showToast('PIN администратора установлен. Нажмите «Админ ✓» чтобы перейти в режим пользователя.', 'success');
    } catch (e) {
      failToast(e);
    } finally {
      pendingAdminPin = '';
    }
    return;
  }
  try {
    await api('POST', '/api/auth/admin', { adminPin: pin });
    keepAdminPin(pin);
    isAdmin = true;
    closeModal('adminModal');
    applyRoleUI();
    renderProfilesTopBar();
    showToast('Режим администратора включён', 'success');
  } catch (e) {
    showToast(e && e.hubAway ? 'Хаб не отвечает — PIN не проверен. Повторите, когда связь восстановится' : 'Неверный PIN администратора', 'error');
  }
}

// ---------------------------------------------------------------------------------------------
// Modals, tabs, toasts, sharing

// Open dialogs, the top one last. Each remembers what had the focus when it opened, so that closing
// it gives the focus back there (or to the control that replaced it after a redraw).
const modalStack = [];
const FOCUSABLE = 'a[href], button:not([disabled]), input:not([type=hidden]):not([disabled]), select:not([disabled]), ' +
  'textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function topModal() { return modalStack.length ? $(modalStack[modalStack.length - 1].id) : null; }

function focusablesIn(root) {
  return Array.from(root.querySelectorAll(FOCUSABLE)).filter((el) => el.offsetParent !== null || el === document.activeElement);
}

function focusReturn(el) {
  if (!el || el === document.body) return null;
  let sel = '';
  if (el.id) sel = '#' + CSS.escape(el.id);
  else if (el.dataset && el.dataset.act) {
    sel = '[data-act="' + CSS.escape(el.dataset.act) + '"]';
    if (el.dataset.id) sel += '[data-id="' + CSS.escape(el.dataset.id) + '"]';
    if (el.dataset.arg) sel += '[data-arg="' + CSS.escape(el.dataset.arg) + '"]';
  }
  return { el: el, sel: sel };
}

function restoreFocus(back) {
  let target = back && back.el;
  if (!target || !target.isConnected || target.offsetParent === null) {
    target = back && back.sel ? document.querySelector(back.sel) : null;
  }
  const top = topModal();
  if (!target || target.offsetParent === null || (top && !top.contains(target))) {
    target = top ? (focusablesIn(top)[0] || top.querySelector('.modal-box')) : null;
  }
  if (target) target.focus();
}

// Everything outside the top dialog is inert: it takes no focus, no click and no key.
function syncModalInert() {
  const top = topModal();
  document.body.classList.toggle('has-modal', !!top);
  document.querySelectorAll('body > header, body > .top-sticky > header, body > main, body > .modal, #notices').forEach((el) => {
    el.inert = !!top && el !== top;
  });
}

// `focusLater`: the caller puts the focus into the dialog itself (the PIN fields are emptied and
// focused a moment after opening, and typing before that would be lost).
function openModal(id, focusLater) {
  const m = $(id);
  if (modalStack.some((e) => e.id === id)) return;
  modalStack.push({ id: id, back: focusReturn(document.activeElement) });
  m.classList.add('open');
  syncModalInert();
  if (hubAway) syncHubActions(m);
  if (focusLater) return;
  const first = m.querySelector('[data-autofocus]') || focusablesIn(m)[0];
  if (first) first.focus();
  else m.querySelector('.modal-box').focus();
}

function closeModal(id) {
  const m = $(id);
  m.classList.remove('open');
  const i = modalStack.findIndex((e) => e.id === id);
  if (i < 0) return;
  const wasTop = i === modalStack.length - 1;
  const entry = modalStack.splice(i, 1)[0];
  syncModalInert();
  if (wasTop) restoreFocus(entry.back);
}

// Escape closes the top dialog the way its own close button does; the access PIN prompt has none.
const MODAL_CLOSERS = {
  profileModal: () => closeModal('profileModal'),
  adminModal: () => closeModal('adminModal'),
  docModal: () => closeDocModal(),
  shareModal: () => closeModal('shareModal'),
  viewerModal: () => closeViewer(),
};

// Keys inside a dialog stay there: Tab cycles through its controls, Escape closes it.
function modalKeydown(ev) {
  const top = topModal();
  if (!top) return false;
  if (!top.contains(ev.target)) {
    ev.preventDefault();
    restoreFocus(null);
    return true;
  }
  if (ev.key === 'Escape') {
    ev.preventDefault();
    const close = MODAL_CLOSERS[top.id];
    if (close) close();
    return true;
  }
  if (ev.key === 'Tab') {
    const items = focusablesIn(top);
    if (!items.length) { ev.preventDefault(); return true; }
    const first = items[0];
    const last = items[items.length - 1];
    const i = items.indexOf(document.activeElement);
    if (ev.shiftKey && (i <= 0)) { ev.preventDefault(); last.focus(); return true; }
    if (!ev.shiftKey && (i < 0 || i === items.length - 1)) { ev.preventDefault(); first.focus(); return true; }
  }
  return false;
}

function switchTab(name) {
  // Another tab opens at its top (its search box, its first card), not at the old tab's scroll.
  if (name !== activeTab) window.scrollTo(0, 0);
  activeTab = name;
  document.querySelectorAll('.tab').forEach((b) => {
    b.classList.toggle('active', b.dataset.tab === name);
    if (b.dataset.tab === name) b.setAttribute('aria-current', 'page');
    else b.removeAttribute('aria-current');
  });
  document.querySelectorAll('.panel').forEach((p) => p.classList.toggle('active', p.id === 'tab-' + name));
  if (name === 'settings') {
    loadDocumentSettings();
    loadEsclSettings();
  }
}

function showToast(text, type) {
  const t = $('toast');
  t.textContent = text;
  t.className = 'toast show ' + (type || 'info');
  if (toastTimer) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { t.className = 'toast ' + (type || 'info'); }, 3500);
}

function hubUrls() {
  if (!state) return [];
  const lan = Array.isArray(state.lanUrls) ? state.lanUrls.filter((u) => u) : [];
  if (lan.length) return lan;
  return state.localUrl ? [state.localUrl] : [];
}

function urlListHTML() {
  const urls = hubUrls();
  if (!urls.length) return '<div class="muted">Локальная сеть не обнаружена</div>';
  return urls.map((u) =>
    '<div class="url-row"><code>' + esc(u) + '</code>' +
    '<button type="button" class="btn btn-sm btn-secondary" data-act="copy" data-arg="' + esc(u) + '">Копировать</button></div>'
  ).join('');
}

function openShareHubModal() {
  setHTML($('shareUrls'), urlListHTML());
  openModal('shareModal');
}

// Plain-HTTP pages on the LAN have no clipboard interface; the selection copy still works there.
function legacyCopy(text) {
  const ta = document.createElement('textarea');
  ta.value = text;
  ta.setAttribute('readonly', '');
  ta.style.position = 'fixed';
  ta.style.opacity = '0';
  document.body.appendChild(ta);
  ta.select();
  let ok = false;
  try { ok = document.execCommand('copy'); } catch (e) { ok = false; }
  document.body.removeChild(ta);
  return ok;
}

function copyText(text, message) {
  const done = () => showToast(message || ('Скопировано: ' + text), 'success');
  if (navigator.clipboard && navigator.clipboard.writeText) {
    navigator.clipboard.writeText(text).then(done, () => { if (legacyCopy(text)) done(); });
  } else if (legacyCopy(text)) {
    done();
  }
}

// ---------------------------------------------------------------------------------------------
// Rendering a snapshot

function renderAll() {
  if (!state) return;
  $('hubName').textContent = state.hubName || 'Pelorix Hub';
  $('hubName').title = $('hubName').textContent;
  // Three parts, so that a narrow bar shortens the run mode and never the demo mark.
  const verMain = state.version || 'v1.3.4';
  const verMode = state.runtimeMode ? ' • ' + state.runtimeMode : '';
  const verDemo = state.demoMode ? ' [ДЕМО]' : '';
  setHTML($('versionLine'), '<span class="ver-main">' + esc(verMain) + '</span>' +
    (verMode ? '<span class="ver-mode">' + esc(verMode) + '</span>' : '') +
    (verDemo ? '<span class="ver-demo">' + esc(verDemo) + '</span>' : ''));
  $('versionLine').title = verMain + verMode + verDemo;

  const snapAdmin = !!state.adminPinEnabled;
  if (snapAdmin !== adminPinEnabled) {
    adminPinEnabled = snapAdmin;
    if (!snapAdmin) isAdmin = true;
    else if (!adminPin && !pendingAdminPin) isAdmin = false;
    applyRoleUI();
  }

  renderPinTags();

  const jobs = jobsOf(state);
  const active = jobs.filter((j) => isActiveJob(j.status)).length;
  $('cntQueue').textContent = String(active);
  $('cntQueue').classList.toggle('hidden', active === 0);
  $('cntInbox').textContent = String(docsOf(state).length);
  $('cntScanners').textContent = String(profilesOf(state).length);

  renderProfilesTopBar();
  renderDocSelect();
  renderQueue();
  renderDiscovery();
  renderSavedProfiles();
  renderAuthorFilter();
  refreshSearch();
  renderInbox();
  renderSettings();
  if ($('shareModal').classList.contains('open')) setHTML($('shareUrls'), urlListHTML());
  if ($('profileModal').classList.contains('open')) renderProfileDiscoverChips();
  if (activeDocId) renderDocModal();
  if (viewer.pageId) renderViewer();
  trackMyJobs();
}

// A job still waiting or scanning; the others have ended.
function isActiveJob(status) { return status === 'queued' || status === 'running'; }

function jobsOf(s) { return s && s.queue && Array.isArray(s.queue.jobs) ? s.queue.jobs : []; }
function docsOf(s) { return s && Array.isArray(s.documents) ? s.documents : []; }
function profilesOf(s) { return s && Array.isArray(s.scanners) ? s.scanners : []; }
function discoveredOf(s) { return s && Array.isArray(s.discovered) ? s.discovered : []; }
function findProfile(id) { return profilesOf(state).find((p) => p.id === id) || null; }
function findDoc(id) { return docsOf(state).find((d) => d.id === id) || null; }
// A local scanner, saved as a profile or offered by discovery.
function isWiaProfile(p) { return !!(p && (p.hasWia || p.wiaDeviceId)); }

// ---------------------------------------------------------------------------------------------
// Profile strip and new job

function setSelectValue(el, value) {
  if (value === undefined || value === null || value === '' || value === 0) return;
  const v = String(value);
  if (Array.from(el.options).some((o) => o.value === v)) el.value = v;
}

function setSegment(group, value) {
  if (!value) return;
  const box = group === 'source' ? $('segSource') : $('segColor');
  const btn = box.querySelector('[data-arg="' + CSS.escape(value) + '"]');
  if (!btn) return;
  formOpts[group] = value;
  box.querySelectorAll('.seg').forEach((b) => {
    b.classList.toggle('active', b === btn);
    b.setAttribute('aria-pressed', String(b === btn));
  });
}

function takeOverDefaults(p) {
  setSelectValue($('jobProto'), p.preferredProtocol);
  setSelectValue($('jobDpi'), p.defaultDpi);
  setSelectValue($('jobPaper'), p.defaultPaperSize);
  setSegment('source', p.defaultSource);
  setSegment('colorMode', p.defaultColorMode);
  // A yes/no default is always taken over: the key is there only when it is true.
  $('jobSkipBlank').checked = !!p.defaultSkipBlankPages;
  $('jobUpright').checked = !!p.defaultUpright;
}

function storeSelectedProfile(id) {
  selectedProfileId = id;
  storageSet(localStorage, 'pelorix_selected_profile', id);
}

function selectProfile(id, withDefaults) {
  storeSelectedProfile(id);
  const p = findProfile(id);
  if (p && withDefaults) takeOverDefaults(p);
  renderProfilesTopBar();
}

function profileSecondLine(p) {
  return (isWiaProfile(p) ? 'USB WIA' : (p.ip || '')) + ' • ' + protoLabel(p.preferredProtocol);
}

function renderProfilesTopBar() {
  const profiles = profilesOf(state);
  if (profiles.length && !profiles.some((p) => p.id === selectedProfileId)) {
    storeSelectedProfile(profiles[0].id);
    takeOverDefaults(profiles[0]);
  }
  const sel = findProfile(selectedProfileId);
  $('selectedChip').textContent = sel ? (sel.name || sel.model || '') : 'Не выбран';
  $('selectedChip').title = $('selectedChip').textContent;

  let sub;
  if (sel) {
    sub = isWiaProfile(sel) ? 'USB WIA' : (sel.ip || '');
    if (sel.location) sub += ' • ' + sel.location;
    sub += ' • ' + (sel.statusText || '');
  } else {
    sub = isAdmin ? 'Добавьте профиль ниже' : 'Нет доступных сканеров (обратитесь к администратору)';
  }
  $('profileSubtitle').textContent = sub;
  $('profileSubtitle').title = sub;

  let actions = '';
  if (sel) {
    actions += '<button type="button" class="btn btn-sm btn-secondary" data-act="probe" data-id="' + esc(sel.id) + '">Проверить</button>';
    if (isAdmin) actions += '<button type="button" class="btn btn-sm btn-secondary" data-act="profile-edit" data-id="' + esc(sel.id) + '">Изм.</button>';
  }
  setHTML($('profileQuickActions'), actions);

  let html;
  if (!profiles.length) {
    html = '<div class="empty-line muted">' + (isAdmin
      ? 'Нет сохранённых профилей. Нажмите «Добавить новый сканер» ниже.'
      : 'Администратор ещё не добавил профили сканеров.') + '</div>';
  } else {
    html = profiles.map((p) => {
      const name = p.name || p.model || '';
      const second = profileSecondLine(p);
      const selected = p.id === selectedProfileId;
      return '<div class="tile' + (selected ? ' selected' : '') + '" data-id="' + esc(p.id) + '" title="' + esc(name + ' — ' + second) + '">' +
        '<button type="button" class="tile-main" data-act="select-profile" data-id="' + esc(p.id) + '" aria-pressed="' + selected + '">' +
        '<span class="tile-icon">' + iconSvg(p.icon, 24) + '<span class="status-dot ' + (p.online ? 'on' : 'off') + '"></span></span>' +
        '<span class="tile-text"><span class="tile-name">' + esc(name) + '</span><span class="tile-sub">' + esc(second) + '</span>' +
        '<span class="sr-only">' + (p.online ? 'Онлайн' : 'Офлайн') + '</span></span></button>' +
        (isAdmin ? '<button type="button" class="tile-edit" title="Редактировать" aria-label="' + esc('Редактировать: ' + name) + '" data-act="profile-edit" data-id="' + esc(p.id) + '">⋯</button>' : '') +
        '</div>';
    }).join('');
  }
  setHTML($('profileStrip'), html);
}

function renderDocSelect() {
  const el = $('jobDoc');
  const docs = docsOf(state);
  const current = el.value;
  const shown = docs.slice(0, 25);
  if (pinnedAppendDocId && !shown.some((d) => d.id === pinnedAppendDocId)) {
    const pinned = findDoc(pinnedAppendDocId);
    if (pinned) shown.push(pinned);
  }
  const html = '<option value="">Создать новый документ</option>' + shown.map((d) =>
    '<option value="' + esc(d.id) + '">' + esc('Добавить в: ' + (d.title || '') + ' (' + (d.pages || []).length + ' стр.)') + '</option>'
  ).join('');
  if (el._html !== html) {
    el._html = html;
    el.innerHTML = html;
  }
  el.value = shown.some((d) => d.id === current) ? current : '';
}

function setAppendDoc(docId) {
  pinnedAppendDocId = docId;
  renderDocSelect();
  $('jobDoc').value = docId;
  if ($('jobDoc').value !== docId) $('jobDoc').value = '';
}

const PRESETS = {
  doc: { source: 'platen', colorMode: 'color', dpi: 300, paper: 'a4' },
  fast: { source: 'platen', colorMode: 'color', dpi: 150, paper: 'a4' },
  bw: { source: 'platen', colorMode: 'bw', dpi: 300, paper: 'a4' },
  adf: { source: 'adf', colorMode: 'grayscale', dpi: 200, paper: 'a4' },
  photo: { source: 'platen', colorMode: 'color', dpi: 600, paper: 'a4' },
};

function applyPreset(name) {
  const p = PRESETS[name];
  if (!p) return;
  setSegment('source', p.source);
  setSegment('colorMode', p.colorMode);
  $('jobDpi').value = String(p.dpi);
  $('jobPaper').value = p.paper;
  showToast('Применён пресет', 'info');
}

async function probeProfile(id) {
  showToast('Проверка подключения профиля...', 'info');
  try {
    const r = await api('POST', '/api/profiles/' + encodeURIComponent(id) + '/probe', {});
    if (r.online) showToast('Онлайн: ' + (r.name || r.model || ''), 'success');
    else showToast('Нет ответа: ' + (r.ip || ''), 'error');
  } catch (e) {
    failToast(e);
  }
}

async function enqueueScan() {
  const sel = findProfile(selectedProfileId);
  if (!sel) {
    if (isAdmin) {
      showToast('Выберите профиль сканера наверху или добавьте новый', 'error');
      openProfileModal(null);
    } else {
      showToast('Нет доступных профилей сканеров — обратитесь к администратору', 'error');
    }
    return;
  }
  const dpi = parseInt($('jobDpi').value, 10);
  const body = {
    scannerId: sel.id,
    author: authorName,
    docTitle: $('jobTitle').value.trim(),
    appendDocId: $('jobDoc').value,
    priority: $('jobUrgent').checked ? 1 : 0,
    settings: {
      protocol: $('jobProto').value,
      source: formOpts.source,
      colorMode: formOpts.colorMode,
      paperSize: $('jobPaper').value,
      dpi: isNaN(dpi) ? 300 : dpi,
    },
  };
  // Sent only when chosen, so that a job without them reads exactly as before.
  if ($('jobSkipBlank').checked) body.settings.skipBlankPages = true;
  if ($('jobStraighten').checked) body.settings.straighten = true;
  if ($('jobUpright').checked) body.settings.upright = true;
  try {
    const job = await api('POST', '/api/queue/enqueue', body);
    rememberMyJob(job);
    $('jobTitle').value = '';
    $('jobUrgent').checked = false;
    showToast('Задание добавлено в общую очередь (' + (job.position ? '#' + job.position : 'запуск') + ')', 'success');
  } catch (e) {
    failToast(e);
  }
}

// ---------------------------------------------------------------------------------------------
// Queue

function renderQueue() {
  if (!state) return;
  const jobs = jobsOf(state);
  const paused = !!(state.queue && state.queue.paused);
  const running = jobs.filter((j) => j.status === 'running').length;
  const queued = jobs.filter((j) => j.status === 'queued').length;
  $('queueSummary').textContent = (paused ? 'ОЧЕРЕДЬ НА ПАУЗЕ • ' : '') +
    'Выполняется: ' + running + ' • В очереди: ' + queued + ' • Всего: ' + jobs.length;
  const pb = $('pauseBtn');
  pb.textContent = paused ? '▶ Продолжить' : 'Пауза';
  pb.classList.toggle('btn-secondary', !paused);

  const html = jobs.length
    ? jobs.map(renderJobCard).join('')
    : '<div class="empty-box"><b>Общая очередь пуста</b><div class="muted">Выберите профиль сканера наверху и нажмите «Поставить в общую очередь».</div></div>';
  setHTML($('queueList'), html);
}

function jobBadge(j) {
  switch (j.status) {
    case 'running': return ['Сканируется', 'badge-cyan', 'running'];
    case 'queued': return ['В очереди #' + (j.position ? j.position : '?'), '', 'queued'];
    case 'completed': return ['Готово (' + (j.pagesScanned || 0) + ' стр.)', 'badge-green', ''];
    case 'failed': return ['Ошибка', 'badge-red', 'failed'];
    default: return ['Отменено', 'badge-warn', ''];
  }
}

// The badge of a finished job already says "Готово" with the pages kept; the hub's own "Готово (N
// стр.)" counts the dropped blank pages too and would contradict it, so it is left out.
function jobMessage(j) {
  const msg = j.statusMessage || '';
  if (j.status === 'completed' && /^Готово \(\d+ стр\.\)$/.test(msg)) return '';
  return msg;
}

function renderJobCard(j) {
  const [text, tone, border] = jobBadge(j);
  const settings = j.settings || {};
  let html = '<div class="job' + (border ? ' ' + border : '') + '" data-job="' + esc(j.id) + '">';
  html += '<div class="job-top"><div class="job-title">' + esc(j.docTitle || '') +
    (j.priority > 0 ? ' <span class="badge badge-warn">СРОЧНО</span>' : '') + '</div>' +
    '<span class="badge ' + tone + ' job-status">' + esc(text) + '</span></div>';
  html += '<div class="job-meta muted">От: <b>' + esc(j.author || '') + '</b> (' + esc(j.clientHost || 'локально') + ') • ' +
    esc(j.scannerName || '') + ' • ' + esc(settings.dpi || 300) + ' DPI • ' + esc(fmtTime(j.createdAt)) + '</div>';
  html += '<div class="job-msg">' + esc(jobMessage(j)) +
    (j.error ? ' — <span class="job-error">' + esc(j.error) + '</span>' : '') + '</div>';
  if (j.blankPagesSkipped > 0) html += '<div class="job-msg muted job-blank">пропущено пустых страниц: ' + esc(j.blankPagesSkipped) + '</div>';
  if (j.status === 'running') html += '<div class="progress" role="progressbar" aria-label="Сканируется"><div class="bar"></div></div>';
  let buttons = '';
  if (isActiveJob(j.status)) {
    buttons += '<button type="button" class="btn btn-sm btn-danger-ghost" data-act="job-cancel" data-id="' + esc(j.id) + '">Отменить</button>';
  }
  if (j.status === 'failed' || j.status === 'cancelled') {
    buttons += '<button type="button" class="btn btn-sm btn-secondary" data-act="job-retry" data-id="' + esc(j.id) + '">Повторить</button>';
  }
  if (j.targetDocId) {
    buttons += '<button type="button" class="btn btn-sm" data-act="doc-open" data-id="' + esc(j.targetDocId) + '">Открыть →</button>';
  }
  if (buttons) html += '<div class="job-actions">' + buttons + '</div>';
  return html + '</div>';
}

async function togglePauseQueue() {
  const paused = !!(state && state.queue && state.queue.paused);
  try { await api('POST', '/api/queue/pause', { paused: !paused }); } catch (e) { failToast(e); }
}

async function clearFinishedJobs() {
  try {
    await api('POST', '/api/queue/clear', {});
    showToast('Завершённые задания очищены', 'info');
  } catch (e) { failToast(e); }
}

async function cancelJob(id) {
  try {
    cancelledHere.add(id);
    await api('POST', '/api/queue/cancel', { jobId: id });
    showToast('Задание отменено', 'info');
  } catch (e) { failToast(e); }
}

async function retryJob(id) {
  try {
    rememberMyJob(await api('POST', '/api/queue/retry', { jobId: id }));
    showToast('Задание поставлено в очередь повторно', 'success');
  } catch (e) { failToast(e); }
}

// ---------------------------------------------------------------------------------------------
// Inbox and page editor

function docPath(docId) { return '/api/docs/' + encodeURIComponent(docId); }
function pagePath(docId, pageId) { return docPath(docId) + '/pages/' + encodeURIComponent(pageId); }
function thumbUrl(docId, page) { return pagePath(docId, page.id) + '/thumb?v=' + encodeURIComponent(page.version || 0) + pinAmp(); }
function fullUrl(docId, page) { return pagePath(docId, page.id) + '/full?v=' + encodeURIComponent(page.version || 0) + pinAmp(); }

function renderAuthorFilter() {
  const el = $('inboxAuthor');
  const docs = docsOf(state);
  const authors = Array.from(new Set(docs.map((d) => d.author).filter((a) => a))).sort();
  const current = el.value;
  const html = '<option value="">Все авторы (' + docs.length + ')</option>' +
    authors.map((a) => '<option value="' + esc(a) + '">' + esc(a) + '</option>').join('');
  if (el._html !== html) {
    el._html = html;
    el.innerHTML = html;
  }
  el.value = authors.indexOf(current) >= 0 ? current : '';
}

// The hub searches titles and recognised texts; its answer for the text in the box is kept here.
// Until it arrives (or while the hub is away) titles and authors are matched here, as before.
const search = { timer: null, seq: 0, query: '', ids: null, docsKey: '', at: 0 };
const SEARCH_DELAY_MS = 250;
// Texts are recognised in the background and change no document: a snapshot asks again for the
// words on screen when the answer is older than this.
const SEARCH_STALE_MS = 5000;

function searchText() { return $('inboxSearch').value.trim(); }

// What the hub's answer depends on besides the words: which documents exist, when they changed,
// and the recognised texts (which change no document: the hub counts them in `textsVersion`).
function docsSearchKey() {
  return (state && state.textsVersion || 0) + '|' + docsOf(state).map((d) => d.id + ':' + (d.updatedAt || 0)).join(',');
}

function scheduleSearch() {
  clearTimeout(search.timer);
  search.timer = null;
  const q = searchText();
  if (!q) {
    search.seq++;
    search.query = '';
    search.ids = null;
    return;
  }
  search.timer = setTimeout(runSearch, SEARCH_DELAY_MS);
}

async function runSearch() {
  search.timer = null;
  const q = searchText();
  if (!q) return;
  const seq = ++search.seq;
  const key = docsSearchKey();
  let r;
  try {
    r = await api('GET', '/api/search?q=' + encodeURIComponent(q));
  } catch (e) {
    return;  // the local match stays on screen; the away banner says why
  }
  if (seq !== search.seq || q !== searchText()) return;
  search.query = q;
  search.ids = new Set(Array.isArray(r.documents) ? r.documents : []);
  search.docsKey = key;
  search.at = Date.now();
  renderInbox();
}

function onSearchInput() {
  scheduleSearch();
  renderInbox();
}

// A new snapshot may bring new documents or texts: ask again for the words on screen.
function refreshSearch() {
  // A request already due keeps its turn, so a stream of snapshots cannot postpone it for ever.
  if (!searchText() || search.timer) return;
  if (search.docsKey !== docsSearchKey() || Date.now() - search.at > SEARCH_STALE_MS) scheduleSearch();
}

function docMatches(d, q) {
  const low = q.toLowerCase();
  if (String(d.author || '').toLowerCase().indexOf(low) >= 0) return true;
  if (search.ids && search.query === q) return search.ids.has(d.id);
  return String(d.title || '').toLowerCase().indexOf(low) >= 0;
}

function deliveryHTML(d, cls) {
  if (d.deliveryError) {
    return '<div class="' + cls + ' delivery-error" role="note">⚠ Не доставлен в папку: ' + esc(d.deliveryError) + '</div>';
  }
  if (d.deliveredFile) {
    return '<div class="' + cls + ' delivery-ok muted" title="' + esc(d.deliveredFile) + '">Доставлен: ' + esc(d.deliveredFile) + '</div>';
  }
  return '';
}

function renderInbox() {
  if (!state) return;
  const author = $('inboxAuthor').value;
  const q = searchText();
  const all = docsOf(state);
  const docs = all.filter((d) => {
    if (author && d.author !== author) return false;
    return !q || docMatches(d, q);
  });
  let html;
  if (!docs.length && all.length && q) {
    html = '<div class="empty-box wide">Ничего не найдено</div>';
  } else if (!docs.length) {
    html = '<div class="empty-box wide">Документов пока нет. Отправьте задание на сканирование во вкладке «Очередь и сканирование».</div>';
  } else {
    html = docs.map((d) => {
      const pages = d.pages || [];
      const cover = pages.length
        ? '<img src="' + esc(thumbUrl(d.id, pages[0])) + '" alt="Превью" loading="lazy">'
        : '<div class="no-pages muted">Нет страниц</div>';
      return '<div class="doc-card" data-doc="' + esc(d.id) + '">' +
        '<button type="button" class="doc-cover" data-act="doc-open" data-id="' + esc(d.id) + '" aria-label="' + esc('Открыть документ «' + (d.title || '') + '» — ' + pages.length + ' стр.') + '">' + cover +
        '<span class="pill">' + pages.length + ' стр.</span></button>' +
        '<div class="doc-body">' +
        '<div class="doc-title" title="' + esc(d.title || '') + '">' + esc(d.title || '') + '</div>' +
        '<div class="doc-meta muted">Автор: <b>' + esc(d.author || '') + '</b> • ' + esc(d.scannerName || '') + '</div>' +
        '<div class="doc-meta muted">' + esc(fmtTime(d.updatedAt)) + '</div>' +
        deliveryHTML(d, 'doc-meta') +
        '<div class="doc-buttons">' +
        '<button type="button" class="btn btn-sm btn-secondary" data-act="doc-pdf-card" data-id="' + esc(d.id) + '">PDF</button>' +
        '<button type="button" class="btn btn-sm btn-secondary" data-act="doc-zip-card" data-id="' + esc(d.id) + '">ZIP</button>' +
        '<button type="button" class="btn btn-sm" data-act="doc-open" data-id="' + esc(d.id) + '">Редактор</button>' +
        '<button type="button" class="btn btn-sm btn-danger-ghost" data-act="doc-delete" data-id="' + esc(d.id) + '" title="Удалить документ" aria-label="' + esc('Удалить документ «' + (d.title || '') + '»') + '">✕</button>' +
        '</div></div></div>';
    }).join('');
  }
  setHTML($('inboxGrid'), html);
}

async function deleteDoc(id) {
  try {
    await api('DELETE', docPath(id));
    showToast('Документ удалён', 'info');
  } catch (e) { failToast(e); }
}

function downloadDocPdf(docId, mode, withText) {
  const d = findDoc(docId);
  // The hub refuses a PDF of an empty document with a plain-text error page; navigating to it
  // would replace the client, so the refusal is shown here instead.
  if (d && !(d.pages || []).length) {
    showToast('в документе нет страниц', 'error');
    return;
  }
  location.href = docPath(docId) + '/pdf?mode=' + encodeURIComponent(mode || 'a4') + (withText ? '&text=1' : '') + pinAmp();
}

function downloadDocZip(docId) {
  location.href = docPath(docId) + '/zip' + pinQuery();
}

function openDocModal(id) {
  const d = findDoc(id);
  if (!d) return;
  activeDocId = id;
  $('docTitleInput').value = d.title || '';
  $('docPages')._html = null;
  renderDocModal();
  openModal('docModal');
}

function renderDocModal() {
  if (!activeDocId) return;
  const d = findDoc(activeDocId);
  if (!d) {
    closeDocModal();
    return;
  }
  const delivery = deliveryHTML(d, 'doc-delivery-line');
  setHTML($('docDelivery'), delivery);
  $('docDelivery').classList.toggle('hidden', !delivery);
  const pages = d.pages || [];
  let html;
  if (!pages.length) {
    html = '<div class="empty-box wide">В этом документе пока нет страниц.</div>';
  } else {
    html = pages.map((p, i) => {
      const n = i + 1;
      const filter = p.filter || 'original';
      const rot = p.rotationDeg || 0;
      const fbtn = (value, label) => '<button type="button" class="btn btn-xs' + (filter === value ? ' active' : ' btn-secondary') + '" ' +
        'aria-pressed="' + (filter === value) + '" data-act="page-filter" data-id="' + esc(p.id) + '" data-arg="' + value + '">' + label + '</button>';
      const ibtn = (act, arg, label, text, cls) => '<button type="button" class="btn btn-xs ' + (cls || 'btn-secondary') + '" title="' + label + '" ' +
        'aria-label="' + esc(label + ', стр. ' + n) + '" data-act="' + act + '" data-id="' + esc(p.id) + '"' + (arg === '' ? '' : ' data-arg="' + arg + '"') + '>' + text + '</button>';
      return '<div class="page-card" data-page="' + esc(p.id) + '">' +
        '<a class="page-img" href="' + esc(fullUrl(d.id, p)) + '" target="_blank" rel="noopener" data-act="page-view" data-id="' + esc(p.id) + '" ' +
        'title="Открыть страницу крупно">' +
        '<img src="' + esc(thumbUrl(d.id, p)) + '" alt="' + esc('Стр. ' + n) + '"></a>' +
        '<div class="page-info"><span><b>Стр. ' + n + '</b> • ' + esc((p.width || 0) + '×' + (p.height || 0)) + '</span>' +
        '<span class="muted">' + esc(p.dpi || 0) + ' DPI</span></div>' +
        '<div class="page-buttons">' +
        ibtn('page-move', '-1', 'Сдвинуть назад', '◀') +
        ibtn('page-move', '1', 'Сдвинуть вперёд', '▶') +
        ibtn('page-rotate', String((rot + 270) % 360), 'Повернуть влево', '↺') +
        ibtn('page-rotate', String((rot + 90) % 360), 'Повернуть вправо', '↻') +
        ibtn('page-delete', '', 'Удалить страницу', '✕', 'btn-danger-ghost') +
        '</div>' +
        '<div class="page-filters">' + fbtn('original', 'Ориг.') + fbtn('document', 'Док.') + fbtn('grayscale', 'Серый') + fbtn('bw', 'Ч/Б') + '</div>' +
        '<div class="page-extra"><button type="button" class="btn btn-xs' + (p.straighten ? ' active' : ' btn-secondary') + '" aria-pressed="' + !!p.straighten + '" ' +
        'title="Выровнять наклон и обрезать поля сканера" aria-label="' + esc('Выровнять, стр. ' + n) + '" data-act="page-straighten" data-id="' + esc(p.id) + '">Выровнять</button></div>' +
        '</div>';
    }).join('');
  }
  setHTML($('docPages'), html);
}

function closeDocModal() {
  if (viewer.pageId) closeViewer();
  activeDocId = null;
  closeModal('docModal');
}

function activePage(pageId) {
  const d = findDoc(activeDocId);
  return d ? (d.pages || []).find((p) => p.id === pageId) || null : null;
}

async function renameActiveDoc() {
  const title = $('docTitleInput').value.trim();
  if (!title || !activeDocId) return;
  try {
    await api('POST', docPath(activeDocId) + '/rename', { title: title });
    showToast('Переименовано', 'success');
  } catch (e) { failToast(e); }
}

// The hub renders every edit from the original scan, so each request carries the whole set:
// straightening is sent along with rotations and filters or it would be dropped.
async function editDocPage(pageId, rotationDeg, filter, straighten) {
  if (!activeDocId) return;
  const body = { rotationDeg: rotationDeg, filter: filter };
  if (straighten) body.straighten = true;
  try {
    await api('POST', pagePath(activeDocId, pageId) + '/edit', body);
  } catch (e) { failToast(e); }
}

async function moveDocPage(pageId, delta) {
  if (!activeDocId) return;
  try {
    await api('POST', pagePath(activeDocId, pageId) + '/move', { delta: delta });
  } catch (e) { failToast(e); }
}

async function deleteDocPage(pageId) {
  if (!activeDocId) return;
  try {
    await api('DELETE', pagePath(activeDocId, pageId));
  } catch (e) { failToast(e); }
}

function appendToActiveDoc() {
  const id = activeDocId;
  if (!id) return;
  closeDocModal();
  switchTab('queue');
  setAppendDoc(id);
  showToast('Новые страницы добавятся в выбранный документ', 'info');
}

// ---------------------------------------------------------------------------------------------
// Page viewer: one page large, zoom and pan, next and previous; download of one page

const viewer = { pageId: null, scale: 1, fit: 1, natW: 0, natH: 0, src: '', drag: null };
const ZOOM_STEP = 1.25;

function viewerDoc() { return activeDocId ? findDoc(activeDocId) : null; }

// The name the ZIP gives the same page, so one page saved alone matches the archive's.
function pageFileName(d, n) {
  let stem = String(d.title || '').trim().replace(/[\\/:*?"<>|]/g, '_');
  if (!stem) stem = 'Pelorix_Document';
  return stem + '_page_' + pad2(n) + '.jpg';
}

function openViewer(pageId) {
  const d = viewerDoc();
  if (!d || !(d.pages || []).some((p) => p.id === pageId)) return;
  viewer.pageId = pageId;
  viewer.src = '';
  openModal('viewerModal');
  renderViewer();
  $('viewerStage').focus();
}

function closeViewer() {
  viewer.pageId = null;
  viewer.src = '';
  $('viewerImg').removeAttribute('src');
  closeModal('viewerModal');
}

// Drawn on opening, on every step and on every snapshot: the page may have been edited (new
// version, new address), moved or deleted meanwhile.
function renderViewer() {
  if (!viewer.pageId) return;
  const d = viewerDoc();
  const pages = d ? (d.pages || []) : [];
  let i = pages.findIndex((p) => p.id === viewer.pageId);
  if (i < 0) {
    closeViewer();
    return;
  }
  const p = pages[i];
  $('viewerTitle').textContent = 'Стр. ' + (i + 1) + ' из ' + pages.length;
  $('viewerDocTitle').textContent = d.title || '';
  $('viewerPrev').disabled = i === 0;
  $('viewerNext').disabled = i === pages.length - 1;
  const src = fullUrl(d.id, p);
  if (src !== viewer.src) {
    viewer.src = src;
    const img = $('viewerImg');
    $('viewerStage').classList.add('loading');
    $('viewerMsg').textContent = 'Загрузка страницы…';
    img.alt = 'Стр. ' + (i + 1);
    img.onload = () => {
      if (viewer.src !== src) return;
      $('viewerStage').classList.remove('loading');
      $('viewerMsg').textContent = '';
      const keep = viewer.natW === img.naturalWidth && viewer.natH === img.naturalHeight && viewer.scale !== viewer.fit;
      viewer.natW = img.naturalWidth;
      viewer.natH = img.naturalHeight;
      computeFit();
      if (!keep) viewer.scale = viewer.fit;
      applyZoom();
    };
    img.onerror = () => {
      if (viewer.src !== src) return;
      $('viewerMsg').textContent = hubAway ? NO_HUB_TEXT : 'Не удалось загрузить страницу';
    };
    img.src = src;
  }
}

function computeFit() {
  const stage = $('viewerStage');
  if (!viewer.natW || !viewer.natH) return;
  viewer.fit = Math.min(1, (stage.clientWidth - 8) / viewer.natW, (stage.clientHeight - 8) / viewer.natH);
}

function applyZoom(cx, cy) {
  const stage = $('viewerStage');
  const img = $('viewerImg');
  if (!viewer.natW) return;
  const min = Math.min(viewer.fit, 1);
  const max = Math.max(4, viewer.fit);
  const rect = stage.getBoundingClientRect();
  // The point under the pointer (or the middle of the stage) stays where it is.
  const px = cx === undefined ? stage.clientWidth / 2 : cx - rect.left;
  const py = cy === undefined ? stage.clientHeight / 2 : cy - rect.top;
  const oldW = img.offsetWidth || 1;
  const fx = (stage.scrollLeft + px - img.offsetLeft) / oldW;
  const fy = (stage.scrollTop + py - img.offsetTop) / (img.offsetHeight || 1);
  viewer.scale = Math.min(max, Math.max(min, viewer.scale));
  img.style.width = Math.round(viewer.natW * viewer.scale) + 'px';
  img.style.height = Math.round(viewer.natH * viewer.scale) + 'px';
  stage.scrollLeft = img.offsetLeft + fx * img.offsetWidth - px;
  stage.scrollTop = img.offsetTop + fy * img.offsetHeight - py;
  $('viewerZoom').textContent = Math.round(viewer.scale * 100) + ' %';
  stage.classList.toggle('zoomed', img.offsetWidth > stage.clientWidth || img.offsetHeight > stage.clientHeight);
}

function zoomViewer(how, cx, cy) {
  if (how === 'in') viewer.scale *= ZOOM_STEP;
  else if (how === 'out') viewer.scale /= ZOOM_STEP;
  else { computeFit(); viewer.scale = viewer.fit; }
  applyZoom(cx, cy);
}

function stepViewer(delta) {
  const d = viewerDoc();
  const pages = d ? (d.pages || []) : [];
  const i = pages.findIndex((p) => p.id === viewer.pageId);
  const j = i + delta;
  if (i < 0 || j < 0 || j >= pages.length) return;
  viewer.pageId = pages[j].id;
  viewer.natW = 0;
  renderViewer();
}

function viewerKeydown(ev) {
  if (ev.target && /^(INPUT|SELECT|TEXTAREA)$/.test(ev.target.tagName)) return false;
  switch (ev.key) {
    case 'ArrowLeft': case 'PageUp': stepViewer(-1); break;
    case 'ArrowRight': case 'PageDown': stepViewer(1); break;
    case '+': case '=': zoomViewer('in'); break;
    case '-': zoomViewer('out'); break;
    case '0': zoomViewer('fit'); break;
    default: return false;
  }
  ev.preventDefault();
  return true;
}

function downloadActivePage(pageId) {
  const d = viewerDoc();
  if (!d) return;
  const pages = d.pages || [];
  const i = pages.findIndex((p) => p.id === pageId);
  if (i < 0) return;
  const a = document.createElement('a');
  a.href = fullUrl(d.id, pages[i]);
  a.download = pageFileName(d, i + 1);
  document.body.appendChild(a);
  a.click();
  a.remove();
}

function initViewer() {
  const stage = $('viewerStage');
  stage.addEventListener('wheel', (ev) => {
    if (!viewer.natW) return;
    ev.preventDefault();
    zoomViewer(ev.deltaY < 0 ? 'in' : 'out', ev.clientX, ev.clientY);
  }, { passive: false });
  stage.addEventListener('pointerdown', (ev) => {
    if (ev.button !== 0 || ev.pointerType === 'touch') return;
    viewer.drag = { x: ev.clientX, y: ev.clientY, left: stage.scrollLeft, top: stage.scrollTop };
    stage.setPointerCapture(ev.pointerId);
    stage.classList.add('dragging');
  });
  stage.addEventListener('pointermove', (ev) => {
    if (!viewer.drag) return;
    stage.scrollLeft = viewer.drag.left - (ev.clientX - viewer.drag.x);
    stage.scrollTop = viewer.drag.top - (ev.clientY - viewer.drag.y);
  });
  const end = () => { viewer.drag = null; stage.classList.remove('dragging'); };
  stage.addEventListener('pointerup', end);
  stage.addEventListener('pointercancel', end);
  stage.addEventListener('dblclick', (ev) => zoomViewer(viewer.scale > viewer.fit * 1.01 ? 'fit' : 'in', ev.clientX, ev.clientY));
  window.addEventListener('resize', () => {
    if (!viewer.pageId || !viewer.natW) return;
    const atFit = Math.abs(viewer.scale - viewer.fit) < 1e-6;
    computeFit();
    if (atFit) viewer.scale = viewer.fit;
    applyZoom();
  });
}

// ---------------------------------------------------------------------------------------------
// Jobs of this browser: a notice when one ends, their number in the tab title

const BASE_TITLE = document.title;
// Job id → the status this browser saw last; kept in persistent storage so that a reload still
// hears of the end of a job started before it.
let myJobs = readMyJobs();
// Jobs this browser cancelled itself: their end needs no notice.
const cancelledHere = new Set();
// Jobs queued here that no state has shown yet, with when they were queued: the answer to the
// request can arrive before the state that lists the job, and until then its absence from the
// queue does not mean it was cleared.
const notYetSeen = new Map();
const NOT_YET_SEEN_MS = 60000;

function readMyJobs() {
  try {
    const v = JSON.parse(storageGet(localStorage, 'pelorix_my_jobs') || '{}');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch (e) { return {}; }
}
function saveMyJobs() { storageSet(localStorage, 'pelorix_my_jobs', JSON.stringify(myJobs)); }

function rememberMyJob(job) {
  if (!job || !job.id) return;
  myJobs[job.id] = job.status || 'queued';
  notYetSeen.set(job.id, Date.now());
  saveMyJobs();
  askNotificationPermission();
  if (state) trackMyJobs();
}

// Asked on the click that queues a job, the moment the question makes sense to the user.
function askNotificationPermission() {
  try {
    if (window.isSecureContext && 'Notification' in window && Notification.permission === 'default') {
      Notification.requestPermission().catch(() => {});
    }
  } catch (e) { /* no notifications in this browser */ }
}

function trackMyJobs() {
  const jobs = jobsOf(state);
  let changed = false;
  let active = 0;
  for (const id of Object.keys(myJobs)) {
    const j = jobs.find((x) => x.id === id);
    if (!j) {
      const queuedAt = notYetSeen.get(id);
      if (queuedAt !== undefined && Date.now() - queuedAt < NOT_YET_SEEN_MS) {
        if (isActiveJob(myJobs[id])) active++;
        continue;
      }
      notYetSeen.delete(id);
      // Cleared from the queue, or lost with a restart of the hub.
      delete myJobs[id];
      changed = true;
      continue;
    }
    notYetSeen.delete(id);
    if (isActiveJob(j.status)) active++;
    if (myJobs[id] === j.status) continue;
    if (isActiveJob(myJobs[id]) && !isActiveJob(j.status)) jobEnded(j);
    myJobs[id] = j.status;
    changed = true;
  }
  if (changed) saveMyJobs();
  const title = active ? '(' + active + ') ' + BASE_TITLE : BASE_TITLE;
  if (document.title !== title) document.title = title;
}

function jobEnded(j) {
  if (j.status === 'cancelled' && cancelledHere.has(j.id)) return;
  const doc = j.targetDocId ? findDoc(j.targetDocId) : null;
  const name = '«' + ((doc && doc.title) || j.docTitle || 'Без названия') + '»';
  let head;
  let body;
  let type;
  if (j.status === 'completed') {
    head = 'Скан готов';
    body = name + ' — ' + (j.pagesScanned || 0) + ' стр.';
    type = 'success';
  } else if (j.status === 'failed') {
    head = 'Сканирование не удалось';
    body = name + (j.error ? ' — ' + j.error : '');
    type = 'error';
  } else {
    head = 'Сканирование отменено';
    body = name;
    type = 'info';
  }
  const docId = doc ? doc.id : '';
  showNotice(head + ': ' + body, type, docId);
  systemNotification(head, body, j.id, docId);
}

function systemNotification(head, body, tag, docId) {
  try {
    if (!window.isSecureContext || !('Notification' in window) || Notification.permission !== 'granted') return;
    const n = new Notification(head, { body: body, tag: tag, lang: 'ru' });
    n.onclick = () => {
      try { window.focus(); } catch (e) { /* the browser may refuse */ }
      if (docId) openDocFromNotice(docId);
      n.close();
    };
  } catch (e) { /* the in-page notice is there anyway */ }
}

// In-page notices: they stay longer than a toast and carry a link to the document.
const NOTICE_MS = 15000;
function showNotice(text, type, docId) {
  const box = document.createElement('div');
  box.className = 'notice ' + type;
  box.innerHTML = '<span class="notice-text">' + esc(text) + '</span>' +
    (docId ? '<a class="notice-link" href="/?doc=' + encodeURIComponent(docId) + '" data-act="notice-open" data-id="' + esc(docId) + '">Открыть</a>' : '') +
    '<button type="button" class="notice-close" data-act="notice-close" title="Закрыть уведомление" aria-label="Закрыть уведомление">✕</button>';
  $('notices').appendChild(box);
  while ($('notices').children.length > 4) $('notices').firstElementChild.remove();
  setTimeout(() => box.remove(), NOTICE_MS);
}

// Notices stay for 15 s over the bottom right corner: the page gets as much room below its last
// card, so that card's buttons can still be scrolled clear of them.
function syncNoticeRoom() {
  const box = $('notices');
  const room = box.children.length ? Math.max(0, window.innerHeight - box.getBoundingClientRect().top) + 8 : 0;
  document.querySelector('main').style.paddingBottom = room ? room + 'px' : '';
}

// The bar's height, for the narrow layout in which the bar scrolls away and only the away
// banner below it stays in sight (style.css, --bar-h).
function syncBarHeight() {
  document.documentElement.style.setProperty('--bar-h', document.querySelector('.topbar').offsetHeight + 'px');
}

function openDocFromNotice(docId) {
  if (!findDoc(docId)) {
    showToast('Документ уже удалён', 'error');
    return;
  }
  while (modalStack.length && topModal().id !== 'pinModal') {
    const close = MODAL_CLOSERS[topModal().id];
    if (!close) break;
    close();
  }
  switchTab('inbox');
  openDocModal(docId);
}

// ---------------------------------------------------------------------------------------------
// Scanner search and saved profiles

function renderDiscovery() {
  if (!state) return;
  const busy = !!state.discovering;
  $('discoverQuickBtn').disabled = busy;
  $('discoverDeepBtn').disabled = busy;
  $('pfDiscoverBtn').disabled = busy;
  $('discoveryBanner').classList.toggle('hidden', !busy);
  $('discoveryBannerText').textContent = state.discoveryStatus || 'Поиск...';

  const list = discoveredOf(state);
  let html;
  if (!list.length) {
    html = '<div class="empty-line muted">' + esc(state.discoveryStatus ||
      'Нажмите кнопку поиска выше, чтобы найти сетевые (WSD / Brother 54921 / eSCL) или USB-сканеры.') + '</div>';
  } else {
    html = '<div class="found-title"><b>Найденные устройства (' + list.length + '):</b></div>' + list.map((d, i) => {
      let badges = '';
      if (d.hasWsd) badges += '<span class="badge badge-green">WSD</span>';
      if (d.hasNative54921) badges += '<span class="badge badge-cyan">Brother 54921</span>';
      if (d.hasEscl) badges += '<span class="badge">eSCL</span>';
      if (d.hasWia) badges += '<span class="badge badge-warn">Windows USB WIA</span>';
      return '<div class="found-card">' +
        '<div class="found-main"><div class="found-name">' + esc(d.model || d.name || '') + '</div>' +
        '<div class="muted small">' + esc((d.ip || '') + ' • ' + (d.discoverySource || '')) + '</div>' +
        '<div class="badges">' + badges + '</div></div>' +
        '<button type="button" class="btn btn-sm btn-accent" data-act="profile-from-found" data-arg="' + i + '">Сохранить в профиль</button>' +
        '</div>';
    }).join('');
  }
  setHTML($('discoveryResults'), html);
}

async function discoverScanners(deep) {
  try {
    await api('POST', '/api/scanners/discover', { deep: !!deep });
    showToast('Поиск сканеров запущен...', 'info');
  } catch (e) { failToast(e); }
}

function renderSavedProfiles() {
  if (!state) return;
  const profiles = profilesOf(state);
  let html;
  if (!profiles.length) {
    html = '<div class="empty-line muted">Сохранённых профилей нет. Нажмите «Добавить новый сканер».</div>';
  } else {
    html = profiles.map((p) => {
      let line = (p.ip || '');
      if (p.location) line += ' • ' + p.location;
      line += ' • ' + (p.statusText || '');
      let badges = '<span class="badge badge-cyan">' + esc(protoLabel(p.preferredProtocol)) + '</span>';
      if (p.hasWsd) badges += '<span class="badge badge-green">WSD</span>';
      if (p.hasNative54921) badges += '<span class="badge">54921</span>';
      if (p.hasEscl) badges += '<span class="badge">eSCL</span>';
      if (p.hasWia) badges += '<span class="badge badge-warn">WIA</span>';
      const web = p.ip && !isWiaProfile(p)
        ? '<button type="button" class="btn btn-xs btn-secondary" data-act="profile-web" data-id="' + esc(p.id) + '">Веб</button>' : '';
      return '<div class="saved-card" data-profile="' + esc(p.id) + '">' +
        '<div class="saved-top"><span class="saved-icon">' + iconSvg(p.icon, 22) + '</span>' +
        '<div class="saved-main"><div class="saved-name">' + esc(p.name || p.model || '') + '</div>' +
        '<div class="muted small">' + esc(line) + '</div></div>' +
        '<span class="badge ' + (p.online ? 'badge-green' : 'badge-warn') + '">' + (p.online ? 'Онлайн' : 'Офлайн') + '</span></div>' +
        '<div class="badges">' + badges + '</div>' +
        '<div class="saved-buttons">' +
        '<button type="button" class="btn btn-xs" data-act="profile-choose" data-id="' + esc(p.id) + '">Выбрать</button>' +
        '<button type="button" class="btn btn-xs btn-secondary" data-act="profile-edit" data-id="' + esc(p.id) + '">Изм.</button>' +
        '<button type="button" class="btn btn-xs btn-secondary" data-act="probe" data-id="' + esc(p.id) + '">Проверить</button>' +
        web +
        '<button type="button" class="btn btn-xs btn-danger-ghost" data-act="profile-delete" data-id="' + esc(p.id) + '">Удалить</button>' +
        '</div></div>';
    }).join('');
  }
  setHTML($('savedProfiles'), html);
}

async function deleteProfile(id) {
  try {
    await api('DELETE', '/api/profiles/' + encodeURIComponent(id));
    showToast('Профиль удалён', 'info');
  } catch (e) { failToast(e); }
}

// ---------------------------------------------------------------------------------------------
// Profile form

function renderIconPicker() {
  setHTML($('pfIcons'), PROFILE_ICONS.map((i) =>
    '<button type="button" class="icon-opt' + (i.id === modalIcon ? ' active' : '') + '" data-act="pick-icon" data-arg="' + i.id + '" title="' + esc(i.label) + '">' +
    iconSvg(i.id, 22) + '<span>' + esc(i.label) + '</span></button>').join(''));
}

function renderProfileDiscoverChips() {
  const list = discoveredOf(state);
  let html;
  if (!list.length) {
    html = '<span class="muted small">' + (state && state.discovering
      ? 'Идёт поиск устройств...'
      : 'Нажмите «Найти устройства» или введите IP вручную ниже.') + '</span>';
  } else {
    html = list.map((d, i) => '<button type="button" class="chip chip-btn" data-act="fill-from-found" data-arg="' + i + '">' +
      esc((d.model || d.name || '') + ' (' + (isWiaProfile(d) ? 'USB' : (d.ip || '')) + ')') + '</button>').join('');
  }
  setHTML($('pfDiscoverChips'), html);
}

function setFormSelect(el, value, fallback) {
  const v = String(value || fallback);
  el.value = Array.from(el.options).some((o) => o.value === v) ? v : String(fallback);
}

function openProfileModal(id) {
  const p = id ? findProfile(id) : null;
  $('profileModalTitle').textContent = p ? 'Редактировать профиль сканера' : 'Добавить новый сканер';
  $('pfId').value = p ? p.id : '';
  $('pfWiaId').value = p ? (p.wiaDeviceId || '') : '';
  $('pfName').value = p ? (p.name || '') : '';
  $('pfLocation').value = p ? (p.location || '') : '';
  $('pfIp').value = p && !isWiaProfile(p) ? (p.ip || '') : '';
  setFormSelect($('pfProto'), p && p.preferredProtocol, 'auto');
  $('pfPort').value = String((p && p.nativePort) || 54921);
  $('pfModel').value = p ? (p.model || '') : '';
  $('pfUrl').value = p ? (p.wsdScanUrl || p.esclBaseUrl || '') : '';
  formFoundUrls = { wsdScanUrl: '', esclBaseUrl: '' };
  setFormSelect($('pfSource'), p && p.defaultSource, 'platen');
  setFormSelect($('pfColor'), p && p.defaultColorMode, 'color');
  setFormSelect($('pfDpi'), p && p.defaultDpi, 300);
  setFormSelect($('pfPaper'), p && p.defaultPaperSize, 'a4');
  $('pfSkipBlank').checked = !!(p && p.defaultSkipBlankPages);
  $('pfUpright').checked = !!(p && p.defaultUpright);
  $('pfProbe').checked = !p;
  $('pfDeleteBtn').classList.toggle('hidden', !p);
  $('pfDiscoverBox').classList.toggle('hidden', !!p);
  modalIcon = (p && p.icon && PROFILE_ICONS.some((i) => i.id === p.icon)) ? p.icon : 'mfp';
  renderIconPicker();
  renderProfileDiscoverChips();
  openModal('profileModal');
}

// The service addresses of the discovered device the form was filled from: saved with the
// profile unless the admin types an own address, so that the first job goes where discovery
// found the scanner (an eSCL port announced by DNS-SD is guessed by nobody).
let formFoundUrls = { wsdScanUrl: '', esclBaseUrl: '' };

function fillProfileFromDiscovered(index) {
  const d = discoveredOf(state)[index];
  if (!d) return;
  formFoundUrls = { wsdScanUrl: d.wsdScanUrl || '', esclBaseUrl: d.esclBaseUrl || '' };
  $('pfName').value = d.model || d.name || ('Сканер ' + (d.ip || ''));
  $('pfModel').value = d.model || '';
  $('pfIp').value = isWiaProfile(d) ? '' : (d.ip || '');
  $('pfWiaId').value = d.wiaDeviceId || '';
  let proto = null;
  let icon = null;
  if (isWiaProfile(d)) { proto = 'wia'; icon = 'usb'; }
  else if (d.hasWsd) { proto = 'wsd'; icon = 'mfp'; }
  else if (d.hasNative54921) { proto = 'brother_native'; icon = 'mfp'; }
  else if (d.hasEscl) { proto = 'escl'; icon = 'scanner'; }
  if (proto) {
    $('pfProto').value = proto;
    modalIcon = icon;
    renderIconPicker();
  }
  showToast('Поля заполнены из найденного устройства', 'info');
}

function openProfileFromDiscovered(index) {
  openProfileModal(null);
  fillProfileFromDiscovered(index);
}

async function saveProfileForm() {
  const url = $('pfUrl').value.trim();
  const isEscl = url.toLowerCase().indexOf('/escl') >= 0;
  const port = parseInt($('pfPort').value, 10);
  const dpi = parseInt($('pfDpi').value, 10);
  const body = {
    id: $('pfId').value.trim(),
    name: $('pfName').value.trim(),
    location: $('pfLocation').value.trim(),
    ip: $('pfIp').value.trim(),
    wiaDeviceId: $('pfWiaId').value.trim(),
    model: $('pfModel').value.trim(),
    icon: modalIcon,
    preferredProtocol: $('pfProto').value,
    nativePort: isNaN(port) ? 54921 : port,
    defaultDpi: isNaN(dpi) ? 300 : dpi,
    defaultSource: $('pfSource').value,
    defaultColorMode: $('pfColor').value,
    defaultPaperSize: $('pfPaper').value,
    defaultSkipBlankPages: $('pfSkipBlank').checked,
    defaultUpright: $('pfUpright').checked,
    probeNow: $('pfProbe').checked,
    wsdScanUrl: url ? (isEscl ? '' : url) : formFoundUrls.wsdScanUrl,
    esclBaseUrl: url ? (isEscl ? url : '') : formFoundUrls.esclBaseUrl,
  };
  if (!body.ip && !body.wiaDeviceId) {
    showToast('Укажите IP-адрес сканера или выберите найденное USB-устройство', 'error');
    return;
  }
  const btn = $('pfSaveBtn');
  btn.disabled = true;
  btn.textContent = body.probeNow ? 'Проверка и сохранение...' : 'Сохранение...';
  try {
    const saved = body.id
      ? await api('PUT', '/api/profiles/' + encodeURIComponent(body.id), body)
      : await api('POST', '/api/profiles', body);
    closeModal('profileModal');
    if (saved && saved.id) {
      storeSelectedProfile(saved.id);
      // The hub pushes the new state before it answers, so that snapshot may already be drawn;
      // redraw now when it holds the profile (otherwise the next snapshot brings both).
      if (findProfile(saved.id)) renderProfilesTopBar();
    }
    showToast('Профиль сохранён: ' + ((saved && saved.name) || ''), 'success');
  } catch (e) {
    failToast(e);
  } finally {
    btn.disabled = false;
    btn.textContent = 'Сохранить профиль';
  }
}

async function deleteEditingProfile() {
  const id = $('pfId').value.trim();
  if (!id) return;
  await deleteProfile(id);
  closeModal('profileModal');
}

// ---------------------------------------------------------------------------------------------
// Settings and protocol log

function renderPinTags() {
  const a = $('tagAdminPin');
  a.textContent = state.adminPinEnabled ? 'Задан' : 'Не задан';
  a.className = 'badge ' + (state.adminPinEnabled ? 'badge-green' : 'badge-warn');
  const p = $('tagAccessPin');
  p.textContent = state.pinEnabled ? 'Задан' : 'Открыто';
  p.className = 'badge' + (state.pinEnabled ? ' badge-green' : '');
}

// Values the hub sends into the settings fields never replace what the admin has changed there
// (they arrive a moment after the tab opens, a round trip later on a slow link); a save makes
// the fields it sent the hub's again.
function fillField(el, value) {
  if (el.dataset.edited) return;
  if (el.type === 'checkbox') el.checked = !!value;
  else el.value = value;
}
function markEdited(ev) {
  const el = ev.target;
  if (el && el.closest && el.closest('#tab-settings') && /^(INPUT|SELECT|TEXTAREA)$/.test(el.tagName)) el.dataset.edited = '1';
}
function forgetEdits(ids) { ids.forEach((id) => { delete $(id).dataset.edited; }); }
const HUB_SETTINGS_FIELDS = ['setHubName', 'setRetention'];
const DOCUMENT_SETTINGS_FIELDS = ['setTextRecognition', 'setDeliveryFolder', 'setDeliveryPattern', 'setDeliveryFormat'];

function renderSettings() {
  if (!settingsInitialized) {
    settingsInitialized = true;
    fillField($('setHubName'), state.hubName || '');
    fillField($('setRetention'), String(state.retentionHours || 0));
  }
  setHTML($('settingsUrls'), urlListHTML());
  $('dataDir').textContent = state.dataDir || '';
  const logs = Array.isArray(state.logs) ? state.logs : [];
  const text = logs.length ? logs.join('\n') : 'Журнал пуст';
  const box = $('logBox');
  if (box.textContent !== text) box.textContent = text;
  box.scrollTop = box.scrollHeight;
}

let accessPinSaving = false;

async function saveHubSettings() {
  const retention = parseInt($('setRetention').value, 10);
  const body = { hubName: $('setHubName').value.trim(), retentionHours: isNaN(retention) ? 0 : retention };
  const newAccess = $('setAccessPin').value.trim();
  const newAdmin = $('setAdminPin').value.trim();
  if (newAccess) body.accessPin = newAccess;
  if (newAdmin) body.adminPin = newAdmin;
  if (newAdmin) pendingAdminPin = newAdmin;
  accessPinSaving = !!newAccess;
  try {
    await api('POST', '/api/settings', body);
    forgetEdits(HUB_SETTINGS_FIELDS);
    if (newAccess) {
      accessPin = newAccess;
      storageSet(localStorage, 'pelorix_pin', accessPin);
      $('setAccessPin').value = '';
    }
    if (newAdmin) {
      keepAdminPin(newAdmin);
      adminPinEnabled = true;
      isAdmin = true;
      $('setAdminPin').value = '';
    }
    applyRoleUI();
    connectSSE();
    showToast('Настройки хаба сохранены', 'success');
  } catch (e) {
    failToast(e);
  } finally {
    pendingAdminPin = '';
    accessPinSaving = false;
  }
}

// Text recognition and delivery live behind their own admin route; the card is filled from it
// when the settings tab opens, so a later snapshot never overwrites what the admin is typing.
function fillDocumentSettings(r) {
  const available = r.textRecognitionAvailable !== false;
  const box = $('setTextRecognition');
  if (!available) delete box.dataset.edited;
  fillField(box, !!r.textRecognition && available);
  box.disabled = !available;
  const waiting = available && r.textRecognition ? Number(r.pagesWaitingForText) || 0 : 0;
  $('setTextNote').textContent = available
    ? 'Текст страниц распознаётся в фоне: по нему работает поиск в «Сканах» и «PDF с текстовым слоем».' +
      (waiting > 0 ? ` Ждут распознавания: ${waiting} стр.` : '')
    : (r.textRecognitionNote || 'Распознавание текста недоступно в этой сборке');
  $('setTextNote').classList.toggle('note-warn', !available);
  fillField($('setDeliveryFolder'), r.deliveryFolder || '');
  fillField($('setDeliveryPattern'), r.deliveryPattern || '');
  fillField($('setDeliveryFormat'), r.deliveryFormat === 'pdf-text' ? 'pdf-text' : 'pdf');
}

async function loadDocumentSettings() {
  if (!isAdmin) return;
  try {
    fillDocumentSettings(await api('GET', '/api/settings/documents'));
  } catch (e) {
    if (!e.hubAway) failToast(e);
  }
}

async function saveDocumentSettings() {
  const body = {
    deliveryFolder: $('setDeliveryFolder').value.trim(),
    deliveryPattern: $('setDeliveryPattern').value.trim(),
    deliveryFormat: $('setDeliveryFormat').value,
  };
  // A switch this build cannot honour is not sent, so saving the rest never changes it.
  if (!$('setTextRecognition').disabled) body.textRecognition = $('setTextRecognition').checked;
  const btn = $('saveDocSettingsBtn');
  btn.disabled = true;
  try {
    const saved = await api('POST', '/api/settings/documents', body);
    forgetEdits(DOCUMENT_SETTINGS_FIELDS);
    fillDocumentSettings(saved);
    showToast('Настройки документов сохранены', 'success');
  } catch (e) {
    failToast(e);
  } finally {
    btn.disabled = false;
  }
}

// Scanning from other programs (eSCL) has its own admin route, like the document settings.
// The address a program uses is the hub's LAN address, not the loopback one of the window on
// the hub's own PC.
function esclBase() {
  const host = location.hostname;
  const loopback = host === 'localhost' || host.startsWith('127.') || host === '[::1]';
  const lan = state && Array.isArray(state.lanUrls) ? state.lanUrls.filter((u) => u) : [];
  return loopback && lan.length ? lan[0] : location.origin;
}

function fillEsclSettings(r) {
  $('setEsclServer').checked = !!r.esclServer;
  $('setEsclWithoutPin').checked = !!r.esclWithoutPin;
  $('setEsclSkipInbox').checked = !!r.esclSkipInbox;
  const note = $('setEsclNote');
  note.textContent = r.announceProblem || '';
  note.hidden = !r.announceProblem;
  const profiles = Array.isArray(r.profiles) ? r.profiles : [];
  const base = esclBase();
  setHTML($('esclAddresses'), profiles.length
    ? profiles.map((p) => {
      const url = base + p.path;
      return '<div class="url-row escl-address" data-id="' + esc(p.id) + '"><span>' + esc(p.name) + '</span> <code>' +
        esc(url) + '</code><button type="button" class="btn btn-sm btn-secondary" data-act="copy" data-arg="' +
        esc(url) + '">Копировать</button></div>';
    }).join('')
    : '<div class="muted">Нет профилей сканеров</div>');
}

async function loadEsclSettings() {
  if (!isAdmin) return;
  try {
    fillEsclSettings(await api('GET', '/api/settings/escl'));
  } catch (e) {
    if (!e.hubAway) failToast(e);
  }
}

async function saveEsclSettings() {
  const body = {
    esclServer: $('setEsclServer').checked,
    esclWithoutPin: $('setEsclWithoutPin').checked,
    esclSkipInbox: $('setEsclSkipInbox').checked,
  };
  const btn = $('saveEsclSettingsBtn');
  btn.disabled = true;
  try {
    fillEsclSettings(await api('POST', '/api/settings/escl', body));
    showToast('Настройки сканирования из программ сохранены', 'success');
  } catch (e) {
    failToast(e);
  } finally {
    btn.disabled = false;
  }
}

async function clearAdminPin() {
  try {
    await api('POST', '/api/settings', { adminPin: '', retentionHours: -1 });
    forgetAdminPin();
    adminPinEnabled = false;
    isAdmin = true;
    applyRoleUI();
    showToast('PIN администратора сброшен', 'info');
  } catch (e) { failToast(e); }
}

async function clearAccessPin() {
  try {
    await api('POST', '/api/settings', { accessPin: '', retentionHours: -1 });
    accessPin = '';
    storageRemove(localStorage, 'pelorix_pin');
    connectSSE();
    showToast('Общий PIN входа сброшен', 'info');
  } catch (e) { failToast(e); }
}

function copyLogs() { copyText($('logBox').textContent, 'Журнал скопирован'); }

async function clearLogs() {
  try { await api('POST', '/api/logs/clear', {}); } catch (e) { /* a failed clear changes nothing */ }
}

// ---------------------------------------------------------------------------------------------
// Wiring: one delegated click handler; every button names its action in data-act, and `hubAction`
// marks the actions that send something to the hub.

const ACTIONS = {
  'tab': (el) => switchTab(el.dataset.tab),
  'role': () => onRoleButtonClick(),
  'share': () => openShareHubModal(),
  'share-close': () => closeModal('shareModal'),
  'copy': (el) => copyText(el.dataset.arg),
  'admin-close': () => closeModal('adminModal'),
  'admin-submit': hubAction(() => submitAdminModal()),
  'pin-submit': () => submitPin(),
  'select-profile': (el) => selectProfile(el.dataset.id, true),
  'probe': hubAction((el) => probeProfile(el.dataset.id)),
  'profile-new': () => openProfileModal(null),
  'profile-edit': (el) => openProfileModal(el.dataset.id),
  'profile-close': () => closeModal('profileModal'),
  'profile-save': hubAction(() => saveProfileForm()),
  'profile-delete-form': hubAction(() => deleteEditingProfile()),
  'profile-delete': hubAction((el) => deleteProfile(el.dataset.id)),
  'profile-choose': (el) => { selectProfile(el.dataset.id, true); switchTab('queue'); },
  'profile-web': (el) => {
    const p = findProfile(el.dataset.id);
    if (p && p.ip) window.open('http://' + p.ip + '/', '_blank', 'noopener');
  },
  'profile-from-found': (el) => openProfileFromDiscovered(parseInt(el.dataset.arg, 10)),
  'fill-from-found': (el) => fillProfileFromDiscovered(parseInt(el.dataset.arg, 10)),
  'pick-icon': (el) => { modalIcon = el.dataset.arg; renderIconPicker(); },
  'discover': hubAction((el) => discoverScanners(el.dataset.arg === 'deep')),
  'preset': (el) => applyPreset(el.dataset.arg),
  'seg': (el) => setSegment(el.dataset.group, el.dataset.arg),
  'enqueue': hubAction(() => enqueueScan()),
  'pause': hubAction(() => togglePauseQueue()),
  'clear-finished': hubAction(() => clearFinishedJobs()),
  'job-cancel': hubAction((el) => cancelJob(el.dataset.id)),
  'job-retry': hubAction((el) => retryJob(el.dataset.id)),
  'doc-open': (el) => openDocModal(el.dataset.id),
  'doc-delete': hubAction((el) => deleteDoc(el.dataset.id)),
  'doc-pdf-card': hubAction((el) => downloadDocPdf(el.dataset.id, 'a4')),
  'doc-zip-card': hubAction((el) => downloadDocZip(el.dataset.id)),
  'doc-rename': hubAction(() => renameActiveDoc()),
  'doc-pdf': hubAction((el) => { if (activeDocId) downloadDocPdf(activeDocId, el.dataset.arg); }),
  'doc-pdf-text': hubAction((el) => { if (activeDocId) downloadDocPdf(activeDocId, el.dataset.arg, true); }),
  'doc-zip': hubAction(() => { if (activeDocId) downloadDocZip(activeDocId); }),
  'doc-append': () => appendToActiveDoc(),
  'doc-close': () => closeDocModal(),
  'page-move': hubAction((el) => moveDocPage(el.dataset.id, parseInt(el.dataset.arg, 10))),
  'page-rotate': hubAction((el) => {
    const p = activePage(el.dataset.id);
    if (p) editDocPage(p.id, parseInt(el.dataset.arg, 10), p.filter || 'original', !!p.straighten);
  }),
  'page-filter': hubAction((el) => {
    const p = activePage(el.dataset.id);
    // "Ориг." undoes the straightening as it undoes the filters; the rotation stays.
    if (p) editDocPage(p.id, p.rotationDeg || 0, el.dataset.arg, el.dataset.arg !== 'original' && !!p.straighten);
  }),
  'page-straighten': hubAction((el) => {
    const p = activePage(el.dataset.id);
    if (p) editDocPage(p.id, p.rotationDeg || 0, p.filter || 'original', !p.straighten);
  }),
  'page-delete': hubAction((el) => deleteDocPage(el.dataset.id)),
  'page-view': (el) => openViewer(el.dataset.id),
  'page-download': hubAction(() => downloadActivePage(viewer.pageId)),
  'viewer-prev': () => stepViewer(-1),
  'viewer-next': () => stepViewer(1),
  'viewer-zoom': (el) => zoomViewer(el.dataset.arg),
  'viewer-close': () => closeViewer(),
  'notice-open': (el) => { el.closest('.notice').remove(); openDocFromNotice(el.dataset.id); },
  'notice-close': (el) => el.closest('.notice').remove(),
  'retry-now': () => retryNow(),
  'save-settings': hubAction(() => saveHubSettings()),
  'save-doc-settings': hubAction(() => saveDocumentSettings()),
  'save-escl-settings': hubAction(() => saveEsclSettings()),
  'clear-admin-pin': hubAction(() => clearAdminPin()),
  'clear-access-pin': hubAction(() => clearAccessPin()),
  'copy-logs': () => copyLogs(),
  'clear-logs': hubAction(() => clearLogs()),
};

// Links that also work as plain links (open in a new tab with a modified click) act in the page
// only on a plain click.
const LINK_ACTIONS = new Set(['page-view', 'notice-open']);

document.addEventListener('click', (ev) => {
  const el = ev.target.closest('[data-act]');
  if (!el || el.disabled) return;
  const fn = ACTIONS[el.dataset.act];
  if (!fn) return;
  if (LINK_ACTIONS.has(el.dataset.act) && (ev.button !== 0 || ev.ctrlKey || ev.metaKey || ev.shiftKey || ev.altKey)) return;
  ev.preventDefault();
  if (hubAway && reachesHub(el.dataset.act)) {
    showToast(NO_HUB_TEXT, 'error');
    return;
  }
  fn(el);
});

document.addEventListener('keydown', (ev) => {
  if (modalKeydown(ev)) return;
  const top = topModal();
  if (top && top.id === 'viewerModal' && viewerKeydown(ev)) return;
  if (ev.key !== 'Enter') return;
  const t = ev.target;
  if (t.id === 'pinInput') { ev.preventDefault(); submitPin(); }
  else if (t.id === 'adminPinInput') { ev.preventDefault(); submitAdminModal(); }
  else if (t.id === 'docTitleInput') { ev.preventDefault(); renameActiveDoc(); }
  else if (t.id === 'authorInput') { ev.preventDefault(); t.blur(); }
}, true);

$('authorInput').addEventListener('change', onAuthorChange);
new MutationObserver(syncNoticeRoom).observe($('notices'), { childList: true });
if (window.ResizeObserver) new ResizeObserver(syncBarHeight).observe(document.querySelector('.topbar'));
syncBarHeight();
document.addEventListener('input', markEdited, true);
document.addEventListener('change', markEdited, true);
initViewer();
$('inboxSearch').addEventListener('input', onSearchInput);
$('inboxAuthor').addEventListener('change', renderInbox);

boot();
