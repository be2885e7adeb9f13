'use strict';
// The menus. They are drawn by the menu window above the tab views; this page builds their
// markup and answers the picks the browser hands back (tirvo.menuPick). The menu page runs no
// script from its markup (a picture that fails is taken care of there), so the markup carries
// no onerror attributes.

// ---- Menus (drawn by the menu window above the tab views) ------------------------------
// The menu page shares the style sheet; it gets the colours the theme chose for this page,
// the light variant's text and surfaces included.
const THEME_VARS = ['--accent', '--secondary', '--glass', '--glass-strong', '--panel-solid',
  '--line', '--line-strong', '--text', '--muted', '--tint', '--ok', '--bad', '--on-accent'];
function themeVars() {
  const cs = getComputedStyle(document.documentElement);
  const vars = {};
  for (const name of THEME_VARS) vars[name] = cs.getPropertyValue(name).trim();
  return vars;
}
function showPopover(x, y, html, width, onPick) {
  menuPickCb = onPick;
  menuOpen = true;
  send('menuShow', {
    x, y, html, vars: themeVars(), width: width || 0,
    maxH: Math.max(160, window.innerHeight - y - 24),
  });
}
function hidePopover() {
  if (menuOpen) send('menuHide');
  menuOpen = false;
  menuPickCb = null;
  dlPopoverOpen = false;
}

function openTabMenu(tab, x, y) {
  const others = arr(S.workspaces).map((ws, idx) => ({ ws, idx })).filter((o) => o.idx !== S.active_ws);
  const moves = others.length
    ? others.map((o) => `<button class="item" data-move="${o.idx}"><span class="emoji">${esc(o.ws && o.ws.icon)}</span>` +
        `<span>${esc(o.ws && o.ws.name)}</span></button>`).join('')
    : '<div class="label">– keine weitere –</div>';
  const html = `<button class="item" data-act="close">${iconSvg('close')}<span>Tab schließen</span></button>` +
    `<button class="item" data-act="devtools">${iconSvg('tools')}<span>Entwicklertools</span></button>` +
    '<div class="sep"></div><div class="label">In Arbeitsfläche verschieben</div>' + moves;
  const id = tab.id;
  showPopover(x, y, html, 0, (data) => {
    if (data.act === 'close') send('closeTab', { id });
    else if (data.act === 'devtools') {
      send('selectTab', { id });
      send('devtools');
    } else if (data.move != null) send('moveTab', { id, ws: Number(data.move) });
  });
}

function findBookmark(nodes, id) {
  for (const n of arr(nodes)) {
    if (!n) continue;
    if (n.id === id) return n;
    const inner = findBookmark(n.children, id);
    if (inner) return inner;
  }
  return null;
}
// A folder's contents travel with the state only where a caller put them there; the bar
// gets folders without, and the browser sends the contents when one is opened.
let folderWanted = null;
function openFolder(folder, x, y) {
  if (arr(folder.children).length) {
    openFolderMenu(folder, x, y);
    return;
  }
  folderWanted = { id: folder.id, x, y };
  send('bookmarkFolder', { id: folder.id });
}
function openFolderMenu(folder, x, y) {
  const children = arr(folder.children);
  const html = children.length ? children.map((c) => {
    c = c || {};
    if (c.url == null) {
      return `<button class="item" data-folder="${esc(c.id)}">${iconSvg('folder')}<span>${esc(c.title)}</span>` +
        '<b class="more">›</b></button>';
    }
    const url = str(c.url);
    const src = faviconUrl(url);
    const fav = src ? `<img src="${esc(src)}" alt="">` : iconSvg('globe');
    return `<button class="item" data-url="${esc(url)}" title="${esc(url)}">${fav}<span>${esc(str(c.title) || url)}</span></button>`;
  }).join('') : '<div class="label">leer</div>';
  showPopover(x, y, html, 0, (data, ctrl) => {
    if (data.url != null) {
      if (openableUrl(data.url)) send('open', { url: data.url, newTab: ctrl });
    }
    else if (data.folder != null) {
      const id = Number(data.folder);
      const inner = findBookmark(children, id) || { id, children: [] };
      setTimeout(() => openFolder(inner, x + 24, y + 24), 60);
    }
  });
}

function openExtMenu() {
  const r = $('menu-ext').getBoundingClientRect();
  const pins = arr(setting('pinned_extensions'));
  const enabled = arr(S.extensions).filter((x) => x && x.enabled === true);
  const rows = enabled.length ? enabled.map((x) => {
    const pinned = pins.includes(x.id);
    const icon = str(x.icon) ? `<img src="${esc(x.icon)}" alt="" draggable="false">` : iconSvg('puzzle');
    return `<div class="row"><button class="item" data-ext="${esc(x.id)}">${icon}<span>${esc(x.name)}</span>${extBadgeHtml(x)}</button>` +
      `<button class="pin${pinned ? ' on' : ''}" data-pin="${esc(x.id)}" title="${pinned ? 'Lösen' : 'Anpinnen'}">` +
      `${iconSvg('pin')}</button></div>`;
  }).join('') : '<div class="label">Keine aktiven Erweiterungen</div>';
  const html = '<div class="label">Erweiterungen</div>' + rows + '<div class="sep"></div>' +
    `<button class="item" data-manage="1">${iconSvg('gear')}<span>Erweiterungen verwalten</span></button>`;
  showPopover(r.right - 300, r.bottom + 4, html, 300, (data) => {
    if (data.pin != null) {
      const id = data.pin;
      const current = arr(setting('pinned_extensions')).filter((p) => typeof p === 'string');
      const on = !current.includes(id);
      sound(on ? 'FEATURE_SWITCH_ON' : 'FEATURE_SWITCH_OFF');
      send('setSetting', { key: 'pinned_extensions', value: on ? current.concat([id]) : current.filter((p) => p !== id) });
    } else if (data.ext != null) {
      popupOpen = data.ext;
      send('extPopup', { extId: data.ext });
    } else if (data.manage != null) {
      openPanel('extensions');
    }
  });
}

function fmtSize(n) {
  n = num(n, 0);
  if (n <= 0) return '';
  if (n < 1024 * 1024) return (n / 1024).toFixed(0) + ' KB';
  if (n < 1024 * 1024 * 1024) return (n / 1024 / 1024).toFixed(1) + ' MB';
  return (n / 1024 / 1024 / 1024).toFixed(2) + ' GB';
}
function downloadsHtml() {
  let html = '<div class="label">Downloads</div>';
  if (!downloads.length) return html + '<div class="label">Keine Downloads</div>';
  html += downloads.map((d) => {
    d = d || {};
    const id = esc(num(d.id, 0));
    const total = num(d.total, -1);
    const received = num(d.received, 0);
    const done = d.state === 'done';
    let status;
    let bar = '';
    let actions;
    if (d.state === 'progress') {
      status = esc(fmtSize(received));
      let p = 15;
      if (total > 0) {
        p = Math.round(received / total * 100);
        status += ' von ' + esc(fmtSize(total)) + ' · ' + p + ' %';
      }
      bar = `<div class="dl-bar"><div style="width:${Math.min(100, Math.max(0, p))}%"></div></div>`;
      actions = `<button data-dlcancel="${id}">Abbrechen</button>`;
    } else if (done) {
      status = esc(fmtSize(total > 0 ? total : received)) + ' · fertig';
      actions = `<button data-dlopen="${id}">Öffnen</button><button data-dlfolder="${id}">Im Ordner anzeigen</button>`;
    } else {
      status = `<span class="failed">${esc(str(d.reason) || 'Abgebrochen oder fehlgeschlagen')}</span>`;
      actions = '';
    }
    const name = esc(str(d.name) || str(d.url));
    return `<div class="dl">${iconSvg('file')}<div class="dl-main">` +
      `<span class="dl-name"${done ? ` data-dlopen="${id}"` : ''} title="${esc(d.path)}">${name}</span>` +
      `<div class="dl-status${d.state === 'failed' ? ' failed' : ''}">${status}</div>${bar}` +
      (actions ? `<div class="dl-actions">${actions}</div>` : '') + '</div></div>';
  }).join('');
  return html + '<div class="sep"></div>' +
    `<button class="item" data-dlroot="1">${iconSvg('folder')}<span>Downloads-Ordner</span></button>` +
    `<button class="item" data-dlclear="1">${iconSvg('trash')}<span>Liste leeren</span></button>`;
}
function openDlMenu() {
  const r = $('dl-btn').getBoundingClientRect();
  showPopover(r.right - 340, r.bottom + 4, downloadsHtml(), 340, (data) => {
    if (data.dlopen != null) send('dlOpen', { dlId: Number(data.dlopen) });
    else if (data.dlfolder != null) send('dlFolder', { dlId: Number(data.dlfolder) });
    else if (data.dlcancel != null) {
      send('dlCancel', { dlId: Number(data.dlcancel) });
      return 'keep';
    } else if (data.dlroot != null) send('dlRoot');
    else if (data.dlclear != null) {
      send('dlClear');
      return 'keep';
    } else return 'keep';  // the name of an unfinished download
    return undefined;
  });
  dlPopoverOpen = true;
}
