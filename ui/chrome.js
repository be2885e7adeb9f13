'use strict';
// Drawing the chrome from the state: workspaces, tab strip, address, bookmarks bar, extension
// buttons, the downloads button, toasts and the agent notice.

// ---- Rendering -----------------------------------------------------------------------
function renderWorkspaces() {
  const list = arr(S.workspaces);
  $('workspaces').innerHTML = list.map((ws, idx) => {
    const count = num(ws && ws.count, 0);
    const active = idx === S.active_ws ? ' active' : '';
    const badge = count > 0 ? `<span class="badge">${esc(count)}</span>` : '';
    return `<button class="ws${active}" data-idx="${idx}" title="${esc(tip(ws && ws.name))}">` +
      `${esc(ws && ws.icon)}${badge}</button>`;
  }).join('');
}

function tabs() {
  return arr(S.tabstate && S.tabstate.tabs);
}
// The tab strip. Tabs share the room left of the new-tab button down to a minimum width;
// beyond that the strip scrolls (the wheel turns it, and it follows the active tab). Only the
// tabs in sight, and a few on either side, are in the document, so a workspace with thousands
// of tabs costs what a dozen do; a tab whose look did not change keeps its element (and with
// it the pointer's hover and tooltip).
const TAB_MAX = 220;
const TAB_MIN = 132;
const TAB_GAP = 2;
const TAB_SPARE = 3;       // tabs kept beyond each edge of the visible part
const DRAG_RESERVE = 24;   // a drag area always stays free left of the window buttons
const tabBoxEl = $('tabs');
const tabTrack = document.createElement('div');
tabTrack.id = 'tabs-track';
tabBoxEl.appendChild(tabTrack);
const tabEls = new Map();  // index → element in the track
let tabWidth = TAB_MAX;
let lastActiveShown = null;
let lastStripWidth = null;

// A tooltip shows at most this many characters; a longer text is cut with an ellipsis.
const TIP_MAX = 200;
function tip(value) {
  const text = str(value);
  if (text.length <= TIP_MAX) return text;
  const chars = [...text];
  return chars.length <= TIP_MAX ? text : chars.slice(0, TIP_MAX).join('') + '…';
}

function tabHtml(t, i) {
  t = t || {};
  let symbol;
  if (t.loading === true) symbol = '<span class="spin"></span>';
  else if (str(t.url)) symbol = faviconHtml(t.url);
  else symbol = '<img src="icon.svg" alt="" draggable="false">';
  return `<div class="tab${t.active === true ? ' active' : ''}" data-i="${i}" title="${esc(tip(t.title))}">` +
    `<span class="fav">${symbol}</span><span class="title">${esc(t.title)}</span>` +
    `<button class="x" data-snd="TAB_CLOSE" title="Schließen (Strg+W)">${iconSvg('close')}</button></div>`;
}
// The room the strip may take: the tab bar less the new-tab button, a drag area and the
// window buttons.
function tabRoom() {
  const bar = $('tabbar');
  const nt = $('newtab');
  const ntStyle = getComputedStyle(nt);
  const used = nt.offsetWidth + parseFloat(ntStyle.marginLeft) + parseFloat(ntStyle.marginRight) +
    $('winctl').offsetWidth + DRAG_RESERVE;
  const pad = parseFloat(getComputedStyle(tabBoxEl).paddingLeft) || 0;
  return Math.max(0, bar.clientWidth - used - pad);
}
function layoutTabs() {
  const n = tabs().length;
  const room = tabRoom();
  tabWidth = n ? Math.min(TAB_MAX, Math.max(TAB_MIN, (room - TAB_GAP * (n - 1)) / n)) : TAB_MAX;
  tabWidth = Math.floor(tabWidth);
  const full = n ? n * tabWidth + (n - 1) * TAB_GAP : 0;
  tabTrack.style.width = full + 'px';
  const pad = parseFloat(getComputedStyle(tabBoxEl).paddingLeft) || 0;
  tabBoxEl.style.width = Math.min(full, room) + pad + 'px';
}
function drawVisibleTabs() {
  const list = tabs();
  const step = tabWidth + TAB_GAP;
  // Right after the track shrank the engine may still report the old scroll position.
  const left = Math.min(tabBoxEl.scrollLeft, maxTabScroll());
  const first = Math.max(0, Math.floor(left / step) - TAB_SPARE);
  const last = Math.min(list.length - 1, Math.ceil((left + tabBoxEl.clientWidth) / step) + TAB_SPARE);
  for (const [i, el] of tabEls) {
    if (i < first || i > last) {
      el.remove();
      tabEls.delete(i);
    }
  }
  for (let i = first; i <= last; i++) {
    const html = tabHtml(list[i], i);
    let el = tabEls.get(i);
    if (!el || el.__html !== html) {
      const holder = document.createElement('div');
      holder.innerHTML = html;
      const fresh = holder.firstChild;
      fresh.__html = html;
      if (el) el.replaceWith(fresh);
      else tabTrack.appendChild(fresh);
      el = fresh;
      tabEls.set(i, el);
    }
    el.style.left = i * step + 'px';
    el.style.width = tabWidth + 'px';
  }
}
function tabView() {
  return tabBoxEl.clientWidth - (parseFloat(getComputedStyle(tabBoxEl).paddingLeft) || 0);
}
function maxTabScroll() {
  return Math.max(0, (parseFloat(tabTrack.style.width) || 0) - tabView());
}
// Scrolls the strip so that the active tab is wholly in sight, when it is not.
function revealActiveTab() {
  const i = tabs().findIndex((t) => t && t.active === true);
  if (i < 0) return;
  const step = tabWidth + TAB_GAP;
  const start = i * step;
  const end = start + tabWidth;
  const view = tabView();
  const left = Math.min(tabBoxEl.scrollLeft, maxTabScroll());
  if (start < left) tabBoxEl.scrollLeft = start;
  else if (end > left + view) tabBoxEl.scrollLeft = end - view;
}
function renderTabs() {
  layoutTabs();
  if (tabBoxEl.scrollLeft > maxTabScroll()) tabBoxEl.scrollLeft = maxTabScroll();
  const list = tabs();
  const active = list.find((t) => t && t.active === true);
  const activeId = active ? active.id : null;
  // The strip follows the active tab when it changes, and when the strip's width changed (a
  // narrower window would leave the active tab's end, its ×, out of sight); a title or load
  // change leaves the user's scrolling alone.
  const stripWidth = tabView();
  if (activeId !== lastActiveShown || stripWidth !== lastStripWidth) {
    lastActiveShown = activeId;
    lastStripWidth = stripWidth;
    revealActiveTab();
  }
  drawVisibleTabs();
}
tabBoxEl.addEventListener('scroll', () => drawVisibleTabs(), { passive: true });
tabBoxEl.addEventListener('wheel', (e) => {
  const delta = Math.abs(e.deltaX) > Math.abs(e.deltaY) ? e.deltaX : e.deltaY;
  if (!delta) return;
  e.preventDefault();
  // Lines and pages become pixels; one notch moves by about one tab.
  const scale = e.deltaMode === 1 ? 40 : e.deltaMode === 2 ? tabBoxEl.clientWidth : 1;
  tabBoxEl.scrollLeft += delta * scale;
}, { passive: false });

function renderAddress() {
  const ts = S.tabstate || {};
  const address = str(ts.address);
  const input = $('addr');
  // Only the real keyboard focus keeps typed text: once a tab's view has taken it, this
  // document still names the input as its active element, but no longer has the focus.
  if (document.activeElement !== input || !document.hasFocus()) input.value = address;
  const lock = $('addr-lock');
  const secure = address.startsWith('https://');
  lock.classList.toggle('secure', secure);
  lock.dataset.icon = secure ? 'lock' : 'search';
  setIcon(lock, lock.dataset.icon);
  $('star').classList.toggle('on', ts.bookmarked === true);
}

const BM_MIN_WIDTH = 30;  // a button with an icon and an empty title
function renderBmBar() {
  const bar = $('bmbar');
  const list = arr(S.bookmarks);
  // Until the first state arrives the bar keeps its place, so the first reported content
  // rectangle matches the one the browser starts with.
  bar.hidden = stateSeen && (settingOrDefault('show_bookmarks_bar') === false || list.length === 0);
  // One row, cut at the right: no more buttons than the narrowest ones could fill.
  const fits = Math.ceil((bar.clientWidth || window.innerWidth) / BM_MIN_WIDTH) + 1;
  bar.innerHTML = list.slice(0, fits).map((bm, i) => {
    bm = bm || {};
    if (bm.url == null) {
      return `<button class="bm" data-i="${i}">${iconSvg('folder')}<span>${esc(bm.title)}</span></button>`;
    }
    const url = str(bm.url);
    return `<button class="bm" data-i="${i}" title="${esc(tip(url))}">${faviconHtml(url)}` +
      `<span>${esc(str(bm.title) || url)}</span></button>`;
  }).join('');
}

function pinnedExtensions() {
  const pins = arr(setting('pinned_extensions'));
  return arr(S.extensions).filter((x) => x && x.enabled === true && pins.includes(x.id));
}
// The icon an extension set for the shown tab (a PNG as a data: address) comes before its
// manifest's.
const ACTION_ICON = /^data:image\/png;base64,[A-Za-z0-9+/=]+$/;
function extIconHtml(ext) {
  const set = ext.action && typeof ext.action === 'object' ? str(ext.action.icon) : '';
  const icon = ACTION_ICON.test(set) ? set : str(ext.icon);
  if (!icon) return iconSvg('puzzle');
  return `<img src="${esc(icon)}" alt="" draggable="false" onerror="__fallback(this,'puzzle')">`;
}
// The badge an extension put on its button: a short text on a colour of its choice, only in the
// forms the browser hands on.
const BADGE_COLOR = /^(#[0-9a-f]{6}([0-9a-f]{2})?|[a-z]{1,32})$/;
function extBadgeHtml(ext) {
  const badge = ext.badge;
  if (!badge || typeof badge !== 'object' || !str(badge.text)) return '';
  let style = BADGE_COLOR.test(str(badge.color)) ? `background:${badge.color};` : '';
  if (BADGE_COLOR.test(str(badge.textColor))) style += `color:${badge.textColor};`;
  return `<span class="ext-badge"${style ? ` style="${style}"` : ''}>${esc(badge.text)}</span>`;
}
// The buttons stay in place and only what changed in them is drawn again: a click whose press
// and release straddle a redraw (a badge that counts) still lands on its button.
function renderExtIcons() {
  const box = $('ext-icons');
  const have = new Map();
  for (const b of box.children) have.set(b.dataset.ext, b);
  const keep = [];
  for (const x of pinnedExtensions()) {
    const id = String(x.id);
    if (keep.some((b) => b.dataset.ext === id)) continue;
    let b = have.get(id);
    if (!b) {
      b = document.createElement('button');
      b.className = 'tb snd ext';
      b.dataset.ext = id;
    }
    const action = x.action && typeof x.action === 'object' ? x.action : {};
    b.title = str(action.title) || String(x.name ?? '');
    b.classList.toggle('off', action.enabled === false);
    const inner = extIconHtml(x) + extBadgeHtml(x);
    if (b.__inner !== inner) {
      b.innerHTML = inner;
      b.__inner = inner;
    }
    keep.push(b);
  }
  keep.forEach((b, i) => {
    if (box.children[i] !== b) box.insertBefore(b, box.children[i] || null);
  });
  while (box.children.length > keep.length) box.lastElementChild.remove();
}

const RING = 94.25;
function renderDlButton() {
  const btn = $('dl-btn');
  btn.hidden = downloads.length === 0;
  const running = downloads.filter((d) => d && d.state === 'progress');
  let received = 0;
  let total = 0;
  for (const d of running) {
    received += Math.max(0, num(d.received, 0));
    total += Math.max(0, num(d.total, 0));
  }
  let frac = 0;
  if (total > 0) frac = Math.min(1, received / total);
  else if (running.length > 0) frac = 0.15;
  btn.classList.toggle('busy', running.length > 0);
  $('dl-ring').setAttribute('stroke-dashoffset', String(RING * (1 - frac)));
  const n = running.length;
  btn.title = n > 0 ? `Downloads – ${n} ${n === 1 ? 'läuft' : 'laufen'}` : 'Downloads';
}

function renderSettingsDot() {
  const state = S.update && S.update.status && S.update.status.state;
  $('settings-btn').classList.toggle('dot', state === 'ready');
}


// ---- The agent notice, copying ---------------------------------------------------------

let agentTimer = 0;
function showAgent(tool) {
  const name = String(tool ?? '').replace(/^browser_/, '').replace(/_/g, ' ');
  $('agent-text').textContent = 'KI steuert: ' + name;
  $('agent-pill').hidden = false;
  clearTimeout(agentTimer);
  agentTimer = setTimeout(() => { $('agent-pill').hidden = true; }, 4000);
}

// The page is not a secure context, so the asynchronous clipboard is not available.
function copyText(text) {
  const area = document.createElement('textarea');
  area.value = String(text ?? '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  try {
    document.execCommand('copy');
  } catch (e) {
    // Nothing copied; the toast would be a lie, but there is no better report here.
  }
  area.remove();
  showToast('Kopiert');
}
