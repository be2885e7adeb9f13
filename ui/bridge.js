'use strict';
// The browser's chrome is drawn by a few scripts that share the page's global scope, loaded in
// this order: api/constants.js (what the browser's core gives every page: the settings'
// defaults and the addresses that may open), urls.js (address helpers shared with the new-tab
// page), bridge.js (the channel to the browser, the page state and the helpers every part
// uses), theme.js, chrome.js, panels.js, menus.js and app.js (the functions the browser calls
// and the user's actions). The page keeps no state of its own beyond what the browser pushes
// into it (tirvo.setState and the others in app.js) and answers user actions with commands.

// ---- Bridge to the browser -------------------------------------------------------------
// The host defines window.ipc at the start of every document. Opened anywhere else (a test
// page, a plain browser) the page still works; it just has no one to talk to.
function send(cmd, data) {
  const ipc = window.ipc;
  if (!ipc || typeof ipc.postMessage !== 'function') return;
  try {
    ipc.postMessage(JSON.stringify(Object.assign({ cmd }, data || {})));
  } catch (e) {
    // A closed channel is not the page's problem to report.
  }
}

// Every text that comes from the state passes through here before it becomes markup.
const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
function esc(value) {
  return String(value ?? '').replace(/[&<>"']/g, (c) => ESCAPES[c]);
}
const arr = (v) => (Array.isArray(v) ? v : []);
const str = (v) => (typeof v === 'string' ? v : '');
const $ = (id) => document.getElementById(id);

// ---- Page state (reset with every load) ----------------------------------------------
let S = {
  workspaces: [], settings: {}, bookmarks: [], mods: [], mod: null, extensions: [],
  sources: [], tabstate: { tabs: [] },
};
let stateSeen = false;
let panel = null;
let editWs = null;
let currentWallpaper = null;
let downloads = [];
let dlPopoverOpen = false;
let menuOpen = false;
let menuPickCb = null;
let popupOpen = null;

// ---- Symbols ---------------------------------------------------------------------------
const ICONS = {
  plus: 'M12 5v14M5 12h14',
  close: 'M6 6l12 12M18 6L6 18',
  min: 'M5 12h14',
  max: 'M6 6h12v12H6z',
  restore: 'M8.5 8.5h10v10h-10zM5.5 15.5v-10h10',
  back: 'M19 12H5M11 6l-6 6 6 6',
  forward: 'M5 12h14M13 6l6 6-6 6',
  reload: 'M19.5 12a7.5 7.5 0 1 1-2.2-5.3M19.5 4.5v4.5H15',
  star: 'M12 3.5l2.6 5.3 5.9.9-4.3 4.1 1 5.8L12 16.9l-5.2 2.7 1-5.8-4.3-4.1 5.9-.9z',
  search: 'M10.5 17a6.5 6.5 0 1 0 0-13 6.5 6.5 0 0 0 0 13zM15.5 15.5L20 20',
  lock: 'M8 11V8a4 4 0 0 1 8 0v3M6 11h12v9H6zM12 14.5v2',
  download: 'M12 4v11M7 10.5l5 5 5-5M5 19.5h14',
  file: 'M14 3.5H7a1.5 1.5 0 0 0-1.5 1.5v14A1.5 1.5 0 0 0 7 20.5h10a1.5 1.5 0 0 0 1.5-1.5V8zM14 3.5V8h4.5',
  open: 'M13 4.5h6.5V11M19.5 4.5L11 13M17 14.5v4a1.5 1.5 0 0 1-1.5 1.5h-10A1.5 1.5 0 0 1 4 18.5v-10A1.5 1.5 0 0 1 5.5 7h4',
  copy: 'M9 9h10.5v10.5H9zM15 9V4.5H4.5V15H9',
  pin: 'M9 4h6l-1 5 3 3v1.5H7V12l3-3zM12 13.5V20',
  puzzle: 'M10 4.5a2 2 0 0 1 4 0V6h4v4h-1.5a2 2 0 0 0 0 4H18v4.5h-4.5V17a2 2 0 0 0-4 0v1.5H5.5V14H7a2 2 0 0 0 0-4H5.5V6H10z',
  palette: 'M12 3.5a8.5 8.5 0 0 0 0 17c1.2 0 1.8-.8 1.8-1.7 0-1.3-1.1-1.6-1.1-2.7 0-1 .8-1.6 1.8-1.6h2.1a3.9 3.9 0 0 0 3.9-3.9c0-4-3.8-7.1-8.5-7.1zM7.5 12.5h.01M9 8h.01M14 7h.01M17 10.5h.01',
  bookmark: 'M7 4h10v16l-5-3.8L7 20z',
  import: 'M12 3.5v10M8 9.5l4 4 4-4M4.5 14.5v4a1.5 1.5 0 0 0 1.5 1.5h12a1.5 1.5 0 0 0 1.5-1.5v-4',
  gear: 'M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM19.4 13.5l1.6 1.2-2 3.4-1.9-.7a7 7 0 0 1-2.1 1.2l-.3 2h-4l-.3-2a7 7 0 0 1-2.1-1.2l-1.9.7-2-3.4 1.6-1.2a7 7 0 0 1 0-3l-1.6-1.2 2-3.4 1.9.7a7 7 0 0 1 2.1-1.2l.3-2h4l.3 2a7 7 0 0 1 2.1 1.2l1.9-.7 2 3.4-1.6 1.2a7 7 0 0 1 0 3z',
  music: 'M9 18V5.5l10-2V16M9 18a2.5 2.5 0 1 1-5 0 2.5 2.5 0 0 1 5 0zM19 16a2.5 2.5 0 1 1-5 0 2.5 2.5 0 0 1 5 0zM9 9.5l10-2',
  folder: 'M3.5 7A1.5 1.5 0 0 1 5 5.5h4l2 2h8A1.5 1.5 0 0 1 20.5 9v8.5A1.5 1.5 0 0 1 19 19H5a1.5 1.5 0 0 1-1.5-1.5z',
  trash: 'M4.5 7h15M9.5 7V4.5h5V7M6.5 7l1 12.5h9l1-12.5M10 11v5M14 11v5',
  globe: 'M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18zM3 12h18M12 3c2.5 2.5 3.5 5.5 3.5 9s-1 6.5-3.5 9c-2.5-2.5-3.5-5.5-3.5-9s1-6.5 3.5-9z',
  tools: 'M14.5 6.5a4 4 0 0 0 5 5l-8.5 8.5a2.1 2.1 0 0 1-3-3l8.5-8.5a4 4 0 0 1-2-2zM16.5 4a4 4 0 0 1 3.5 3.5l-2.5.5-1.5-1.5z',
};
// Markup of a symbol; the names are our own constants, never state text.
function iconSvg(name) {
  const d = ICONS[name] || ICONS.globe;
  return `<svg class="ic" viewBox="0 0 24 24" aria-hidden="true"><path d="${d}"/></svg>`;
}
function setIcon(el, name) {
  el.innerHTML = iconSvg(name);
}
document.querySelectorAll('[data-icon]').forEach((el) => setIcon(el, el.dataset.icon));

// A favicon or extension icon that fails to load gives way to a symbol.
window.__fallback = (img, name) => {
  if (!img || !img.parentNode) return;
  const holder = document.createElement('span');
  holder.innerHTML = iconSvg(ICONS[name] ? name : 'globe');
  img.replaceWith(holder.firstChild);
};
// A picture for a page: its site's favicon, the globe where there is none or it fails.
function faviconHtml(url) {
  const src = faviconUrl(str(url));
  if (!src) return iconSvg('globe');
  return `<img src="${esc(src)}" alt="" draggable="false" onerror="__fallback(this,'globe')">`;
}

const setting = (key) => (S.settings || {})[key];
// The settings of a fresh profile, as the browser's core has them: what a setting stands for
// where the pushed settings lack it or hold no usable value.
const DEFAULTS = tirvoConstants.defaults;
const settingOrDefault = (key) => setting(key) ?? DEFAULTS[key];
const num = (v, fallback) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
const clamp01 = (v) => Math.min(1, Math.max(0, v));
