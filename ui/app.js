'use strict';
// The functions the browser calls (window.tirvo), the user's actions and the content
// rectangle. Loaded last: everything it uses is defined by the page's other scripts.

// ---- Page object called by the browser ------------------------------------------------
window.tirvo = {
  // A push carries only the keys that changed since the last one; the others keep their
  // value, and only the parts drawn from the keys that came are drawn again.
  setState(state) {
    if (!state || typeof state !== 'object') return;
    const has = (...keys) => keys.some((k) => Object.prototype.hasOwnProperty.call(state, k));
    const first = !stateSeen;
    S = Object.assign({}, S, state);
    if (!S.settings || typeof S.settings !== 'object') S.settings = {};
    if (!S.tabstate || typeof S.tabstate !== 'object') S.tabstate = { tabs: [] };
    stateSeen = true;
    if (first || has('mod', 'settings')) applyTheme();
    if (first || has('update')) renderSettingsDot();
    if (Array.isArray(state.downloads)) {
      downloads = state.downloads;
      renderDlButton();
    }
    if (first || has('workspaces', 'active_ws')) renderWorkspaces();
    if (first || has('tabstate')) {
      renderTabs();
      renderAddress();
    }
    if (first || has('bookmarks', 'settings')) renderBmBar();
    if (first || has('extensions', 'settings')) renderExtIcons();
    if (first || has('mod', 'settings')) updateMusic();
    renderPanel();
  },
  // The whole bookmark tree for the bookmarks panel (bookmarkTree).
  setBookmarkTree(tree) {
    setBookmarkTree(tree);
  },
  // The contents of a bookmark folder the page asked for (bookmarkFolder).
  setFolder(id, children) {
    const want = folderWanted;
    if (!want || want.id !== id) return;
    folderWanted = null;
    openFolderMenu({ id, children: arr(children) }, want.x, want.y);
  },
  setTabs(tabstate) {
    S.tabstate = tabstate && typeof tabstate === 'object' ? tabstate : { tabs: [] };
    renderTabs();
    renderAddress();
  },
  // What changed in the tab strip since the last list: the tabs removed at an index and those
  // inserted there, the active tab's index, the address and the star. A workspace of thousands
  // of tabs costs one tab's text per change.
  patchTabs(p) {
    if (!p || typeof p !== 'object') return;
    const list = tabs().slice();
    const at = Math.min(Math.max(0, Math.floor(num(p.at, 0))), list.length);
    const insert = arr(p.insert);
    list.splice(at, Math.max(0, Math.floor(num(p.remove, 0))), ...insert);
    const active = num(p.active, -1);
    for (let i = 0; i < list.length; i++) {
      const t = list[i];
      if (t && typeof t === 'object' && (t.active === true) !== (i === active)) {
        list[i] = Object.assign({}, t, { active: i === active });
      }
    }
    S.tabstate = { tabs: list, address: str(p.address), bookmarked: p.bookmarked === true };
    renderTabs();
    renderAddress();
  },
  sound(name) {
    sound(String(name ?? ''));
  },
  key(kind) {
    keySound(String(kind ?? 'letter'));
  },
  focusAddress() {
    const input = $('addr');
    input.focus();
    input.select();
  },
  toast(text) {
    showToast(text);
  },
  askClose,
  popupClosed(focusLost) {
    closedPopup = popupOpen && focusLost === true ? { ext: popupOpen, at: performance.now() } : null;
    popupOpen = null;
  },
  setDownloads(list, started) {
    downloads = arr(list);
    renderDlButton();
    if (dlPopoverOpen && menuOpen) send('menuUpdate', { html: downloadsHtml() });
    if (typeof started === 'string' && started) {
      showToast('Download gestartet: ' + started);
      const btn = $('dl-btn');
      btn.classList.remove('pulse');
      void btn.offsetWidth;  // restart the animation
      btn.classList.add('pulse');
    }
  },
  agent(tool) {
    showAgent(tool);
  },
  menuPick(data, ctrl) {
    const cb = menuPickCb;
    const answer = cb ? cb(data && typeof data === 'object' ? data : {}, ctrl === true) : undefined;
    if (answer !== 'keep') hidePopover();
  },
  menuClosed() {
    menuOpen = false;
    menuPickCb = null;
    dlPopoverOpen = false;
  },
  setUpdate(info) {
    S.update = info;
    renderSettingsDot();
    if (panel === 'settings') renderPanel();
  },
  setWindow(w) {
    const max = !!(w && w.max);
    document.body.classList.toggle('max', max);
    const b = $('win-max');
    setIcon(b, max ? 'restore' : 'max');
    b.title = max ? 'Verkleinern' : 'Maximieren';
  },
};

// ---- User actions ----------------------------------------------------------------------
$('newtab').addEventListener('click', () => {
  sound('TAB_INSERT');
  send('newTab');
});
$('win-min').addEventListener('click', () => send('winMin'));
$('win-max').addEventListener('click', () => send('winMax'));
$('win-close').addEventListener('click', () => send('winClose'));
$('back').addEventListener('click', () => send('back'));
$('forward').addEventListener('click', () => send('forward'));
$('reload').addEventListener('click', () => send('reload'));
$('star').addEventListener('click', () => send('toggleBookmark'));
$('ws-add').addEventListener('click', () => openPanel('workspace'));
$('drawer-close').addEventListener('click', closePanel);
document.querySelectorAll('.side-btn[data-panel]').forEach((b) =>
  b.addEventListener('click', () => openPanel(b.dataset.panel)));
$('music-btn').addEventListener('click', () =>
  send('setSetting', { key: 'music_enabled', value: setting('music_enabled') !== true }));
$('menu-ext').addEventListener('click', openExtMenu);
$('dl-btn').addEventListener('click', () => {
  if (dlPopoverOpen && menuOpen) hidePopover();
  else openDlMenu();
});
// A press on the button of the extension whose popup is open takes the focus from the popup,
// which the browser then closes, mostly before the click comes: the click is the closing one
// all the same, however long the browser took.
// The browser may close the popup for the focus it lost, and tell this page so, before the press
// that took the focus reaches the page: a press that follows that word at once is still the
// closing one. Both wait
// in this page's queue one behind the other, so the gap is short even on a busy machine, while a
// user who closed the popup elsewhere takes longer to come back to its button.
const CLOSED_JUST_NOW_MS = 300;
let pressedWhileOpen = null;
let closedPopup = null;
$('ext-icons').addEventListener('pointerdown', (e) => {
  const b = e.target instanceof Element ? e.target.closest('[data-ext]') : null;
  const ext = b ? b.dataset.ext : null;
  const closedJustNow = closedPopup && closedPopup.ext === ext &&
    performance.now() - closedPopup.at < CLOSED_JUST_NOW_MS;
  pressedWhileOpen = ext && (popupOpen === ext || closedJustNow) ? ext : null;
  closedPopup = null;
});
$('ext-icons').addEventListener('click', (e) => {
  const b = e.target instanceof Element ? e.target.closest('[data-ext]') : null;
  if (!b) return;
  const closing = pressedWhileOpen === b.dataset.ext;
  pressedWhileOpen = null;
  closedPopup = null;
  popupOpen = closing ? null : b.dataset.ext;
  send('extPopup', closing ? { extId: b.dataset.ext, closing: true } : { extId: b.dataset.ext });
});

const wsBox = $('workspaces');
wsBox.addEventListener('click', (e) => {
  const b = e.target instanceof Element ? e.target.closest('.ws') : null;
  if (!b) return;
  const idx = Number(b.dataset.idx);
  if (idx === S.active_ws) return;
  sound('TAB_SLASH');
  send('selectWorkspace', { idx });
});
wsBox.addEventListener('contextmenu', (e) => {
  const b = e.target instanceof Element ? e.target.closest('.ws') : null;
  if (!b) return;
  e.preventDefault();
  openPanel('workspace', Number(b.dataset.idx));
});

const tabBox = $('tabs');
function tabOf(e) {
  const el = e.target instanceof Element ? e.target.closest('.tab') : null;
  return el ? tabs()[Number(el.dataset.i)] || null : null;
}
tabBox.addEventListener('click', (e) => {
  const t = tabOf(e);
  if (!t) return;
  if (e.target.closest('.x')) send('closeTab', { id: t.id });
  else send('selectTab', { id: t.id });
});
tabBox.addEventListener('mousedown', (e) => {
  if (e.button === 1) e.preventDefault();  // no autoscroll on a middle press
});
tabBox.addEventListener('auxclick', (e) => {
  const t = tabOf(e);
  if (!t || e.button !== 1) return;
  e.preventDefault();
  sound('TAB_CLOSE');
  send('closeTab', { id: t.id });
});
tabBox.addEventListener('contextmenu', (e) => {
  const t = tabOf(e);
  if (!t) return;
  e.preventDefault();
  openTabMenu(t, e.clientX, e.clientY);
});

const bmBar = $('bmbar');
function bookmarkOf(e) {
  const el = e.target instanceof Element ? e.target.closest('.bm') : null;
  return el ? { el, bm: arr(S.bookmarks)[Number(el.dataset.i)] || null } : null;
}
bmBar.addEventListener('click', (e) => {
  const hit = bookmarkOf(e);
  if (!hit || !hit.bm) return;
  if (hit.bm.url == null) {
    const r = hit.el.getBoundingClientRect();
    openFolder(hit.bm, r.left, r.bottom + 2);
  } else if (openableUrl(hit.bm.url)) {
    send('open', { url: str(hit.bm.url), newTab: e.ctrlKey });
  }
});
bmBar.addEventListener('mousedown', (e) => {
  if (e.button === 1) e.preventDefault();
});
bmBar.addEventListener('auxclick', (e) => {
  const hit = bookmarkOf(e);
  if (!hit || !hit.bm || e.button !== 1 || hit.bm.url == null) return;
  e.preventDefault();
  if (openableUrl(hit.bm.url)) send('open', { url: str(hit.bm.url), newTab: true });
});

// Address input.
const addr = $('addr');
$('addr-form').addEventListener('submit', (e) => {
  e.preventDefault();
  send('navigate', { url: addr.value });
  addr.blur();
});
addr.addEventListener('focus', () => setTimeout(() => addr.select(), 0));
addr.addEventListener('keydown', (e) => {
  if (!e.isTrusted) return;  // only the user's own key presses
  if (e.key === 'Escape') {
    addr.value = str(S.tabstate && S.tabstate.address);
    addr.blur();
    return;
  }
  if (e.repeat || e.ctrlKey || e.altKey) return;
  if (e.key === 'Backspace') keySound('backspace');
  else if (e.key === 'Enter') keySound('enter');
  else if (e.key === ' ') keySound('space');
  else if ([...e.key].length === 1) keySound('letter');
});

// The engine reports Ctrl+Shift+Tab with the key "Unidentified": where the key says nothing,
// the key's place on the keyboard names it. Digits always go by their place, whatever Shift
// or the layout made of them.
function shortcutKey(e) {
  const code = str(e.code);
  const key = str(e.key) === 'Unidentified' ? '' : str(e.key).toLowerCase();
  if (code.startsWith('Digit')) return code.slice(5);
  if (code === 'Tab') return 'tab';
  if (!key && code.startsWith('Key')) return code.slice(3).toLowerCase();
  return key;
}

// A key press that is no browser shortcut may be an extension's command, as in a tab page:
// named as Chrome names its keys, it goes to the browser, and the key keeps its own action.
const extensionKeyCodes = ['Comma', 'Period', 'Home', 'End', 'PageUp', 'PageDown', 'Space',
                           'Insert', 'Delete'];
function extensionKey(e) {
  if (!(e.ctrlKey || e.altKey) || (e.ctrlKey && e.altKey) || e.repeat) return;
  const code = str(e.code);
  let key = '';
  if (/^Key[A-Z]$/.test(code)) key = code.slice(3);
  else if (/^Digit[0-9]$/.test(code)) key = code.slice(5);
  else if (code.startsWith('Arrow')) key = code.slice(5);
  else if (extensionKeyCodes.includes(code)) key = code;
  if (key) send('extKey', { k: (e.ctrlKey ? 'Ctrl+' : 'Alt+') + (e.shiftKey ? 'Shift+' : '') + key });
}

// Shortcuts while the page has the focus (tab pages report theirs through the browser).
document.addEventListener('keydown', (e) => {
  if (!e.isTrusted) return;  // only the user's own key presses
  if (e.key === 'Escape') {
    if (menuOpen) hidePopover();
    else if (panel) closePanel();
    return;
  }
  if (!e.ctrlKey && !e.metaKey) {
    if (e.key === 'F5') {
      e.preventDefault();
      send('reload');
    } else {
      extensionKey(e);
    }
    return;
  }
  const k = shortcutKey(e);
  let handled = true;
  if (k === 't') {
    sound('TAB_INSERT');
    send('newTab');
  } else if (k === 'w') {
    const active = tabs().find((t) => t && t.active === true);
    if (active) {
      sound('TAB_CLOSE');
      send('closeTab', { id: active.id });
    }
  } else if (k === 'l') {
    window.tirvo.focusAddress();
  } else if (k === 'd') {
    send('toggleBookmark');
  } else if (k === 'tab') {
    send('cycleTab', { dir: e.shiftKey ? -1 : 1 });
  } else if (/^[1-9]$/.test(k)) {
    const n = Number(k);
    if (e.shiftKey) {
      sound('TAB_SLASH');
      send('selectWorkspace', { idx: n - 1 });
    } else {
      const t = tabs()[n - 1];
      if (t) send('selectTab', { id: t.id });
    }
  } else {
    handled = false;
    extensionKey(e);
  }
  if (handled) e.preventDefault();
});

// The browser's own context menu has nothing to offer on the chrome, except in text.
document.addEventListener('contextmenu', (e) => {
  const t = e.target instanceof Element ? e.target : null;
  if (!t || !t.closest('input, textarea, #drawer-body')) e.preventDefault();
});

// Window frame: resize strips and drag areas.
document.querySelectorAll('.edge').forEach((el) => {
  el.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    send('winResize', { dir: el.dataset.dir });
  });
});
// A press in a drag area moves the window, unless it lands on something clickable.
function inDragArea(target) {
  if (!(target instanceof Element)) return false;
  if (target.closest('button, .tab, input, #workspaces')) return false;
  return target.closest('.drag') !== null;
}
document.addEventListener('mousedown', (e) => {
  if (e.button === 0 && e.detail < 2 && inDragArea(e.target)) {
    e.preventDefault();
    send('winDrag');
  }
});
document.addEventListener('dblclick', (e) => {
  if (inDragArea(e.target)) {
    e.preventDefault();
    send('winMax');
  }
});

// ---- Content rectangle -----------------------------------------------------------------
const content = $('content');
let lastRect = null;
function reportRect(force) {
  const r = content.getBoundingClientRect();
  const rect = { x: r.x, y: r.y, w: r.width, h: r.height };
  if (!force && lastRect && lastRect.x === rect.x && lastRect.y === rect.y &&
      lastRect.w === rect.w && lastRect.h === rect.h) {
    return;
  }
  lastRect = rect;
  send('rect', rect);
}
window.addEventListener('resize', () => {
  reportRect(true);
  renderTabs();
});
// The focus went to a tab's view (or another program): the input shows the address again.
window.addEventListener('blur', () => renderAddress());

send('ready');
reportRect(true);
// Observing starts with one notice for the current size; the rectangle was just sent, so
// only real changes (drawer, bookmarks bar, window size) go out again.
if (typeof ResizeObserver === 'function') {
  new ResizeObserver(() => reportRect(false)).observe(content);
}
