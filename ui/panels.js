'use strict';
// The drawer with its panels, the close dialog and the toast.

// ---- Panels ----------------------------------------------------------------------------
const PANEL_TITLES = {
  mods: 'Mods', bookmarks: 'Lesezeichen', import: 'Import', extensions: 'Erweiterungen',
  settings: 'Einstellungen',
};
// Contents of the panels by name; a panel without one shows an empty body.
const panelRenderers = {};
function panelTitle(name) {
  if (name === 'workspace') return editWs == null ? 'Neue Arbeitsfläche' : 'Arbeitsfläche bearbeiten';
  return PANEL_TITLES[name] || '';
}
// Draws the open panel again from the state. The bookmarks panel also asks the browser for the
// whole tree, which comes back through setBookmarkTree only when it changed.
function renderPanel() {
  if (panel === 'bookmarks') send('bookmarkTree');
  drawPanel();
}
function drawPanel() {
  if (!panel) return;
  const body = $('drawer-body');
  if (panel === 'workspace' && body.contains(document.activeElement) &&
      document.activeElement.tagName === 'INPUT') {
    return;  // typing in the name field is never lost to a push
  }
  $('drawer-title').textContent = panelTitle(panel);
  const top = body.scrollTop;
  const render = panelRenderers[panel];
  body.innerHTML = render ? render() : '';
  if (panelAfterDraw[panel]) panelAfterDraw[panel]();
  body.scrollTop = top;
}
function openPanel(name, wsIndex) {
  if (name !== 'workspace' && panel === name) {
    closePanel();
    return;
  }
  panel = name;
  editWs = name === 'workspace' && typeof wsIndex === 'number' ? wsIndex : null;
  wsDraft = null;
  wsFocusGiven = false;
  bookmarkShown = 0;
  $('drawer').hidden = false;
  document.querySelectorAll('.side-btn[data-panel]').forEach((b) =>
    b.classList.toggle('active', b.dataset.panel === name));
  if (name === 'import') send('refreshSources');
  // A panel opened afresh is drawn whole, even over a name field that had the focus.
  if ($('drawer-body').contains(document.activeElement)) document.activeElement.blur();
  $('drawer-body').scrollTop = 0;
  renderPanel();
}
function closePanel() {
  panel = null;
  editWs = null;
  wsDraft = null;
  agentSecretShown = false;
  $('drawer').hidden = true;
  $('drawer-body').innerHTML = '';
  document.querySelectorAll('.side-btn.active').forEach((b) => b.classList.remove('active'));
}


// The six panels. Each is drawn whole from the last state (S) by its entry in panelRenderers;
// the user's actions on them are read by one listener per kind of event on the drawer body.
// Rows refer to their record by its index in the list the panel was drawn from: every push
// redraws the open panel at once, so an index always names the record the user saw, and every
// value goes back to the browser exactly as the state gave it.

// ---- Shared pieces ---------------------------------------------------------------------
const setOf = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});
const isOn = (key) => setting(key) === true;

function switchHtml(key, label, hint) {
  return `<label class="sw"><input type="checkbox" data-set="${key}"${isOn(key) ? ' checked' : ''}>` +
    `<span class="sw-track"></span><span class="sw-text"><b>${label}</b>` +
    (hint ? `<small>${hint}</small>` : '') + '</span></label>';
}
function sliderHtml(key, label) {
  const v = clamp01(num(setting(key), 0));
  return `<label class="sl"><span>${label}</span>` +
    `<input type="range" min="0" max="1" step="0.05" value="${v}" data-set="${key}"></label>`;
}
function optionHtml(key, value, chosen, label, hint) {
  return `<button class="opt${chosen ? ' on' : ''}" data-set="${key}" data-val="${value}">` +
    `<b>${label}</b>${hint ? `<small>${hint}</small>` : ''}</button>`;
}
const heading = (text) => `<h3>${text}</h3>`;
const hint = (text) => `<p class="hint">${text}</p>`;

// ---- Mods --------------------------------------------------------------------------------
function activeModId() {
  const id = setting('active_mod');
  return typeof id === 'string' && id !== '' ? id : null;
}
// What a mod brings that the browser does not draw, named so that a mod of nothing else does
// not seem broken.
function notAppliedText(parts) {
  const list = arr(parts);
  const shaders = list.includes('shaders');
  const styles = list.includes('page_styles');
  if (shaders && styles) return 'Shader und Seitenstile werden nicht angewendet';
  if (shaders) return 'Shader werden nicht angewendet';
  if (styles) return 'Seitenstile werden nicht angewendet';
  return '';
}
panelRenderers.mods = () => {
  const mods = arr(S.mods);
  const active = activeModId();
  let h = hint('Opera-GX-Mods ändern Hintergrund, Sounds, Tastatur-Klicks, Musik und Akzentfarbe.');
  h += '<div class="btns">' +
    '<button class="btn primary" data-snd="IMPORTANT_CLICK" data-cmd="importOperaMods">Aus Opera GX übernehmen</button>' +
    '<button class="btn" data-cmd="importModFile">Datei (.crx/.zip)</button>' +
    '<button class="btn" data-cmd="importModFolder">Ordner</button></div>';
  h += heading(`Installierte Mods (${mods.length})`);
  h += '<div class="mod-grid">';
  h += `<div class="mod${active === null ? ' active' : ''}" data-mod="-1">` +
    '<img class="mod-ic" src="default-wallpaper.jpg" alt="" draggable="false">' +
    '<div class="mod-name">Tirvo Nacht</div><div class="mod-sub">Standard · ohne Mod</div></div>';
  mods.forEach((m, i) => {
    m = setOf(m);
    const note = notAppliedText(m.not_applied);
    const icon = str(m.icon)
      ? `<img class="mod-ic" src="${esc(m.icon)}" alt="" draggable="false">`
      : '<span class="mod-ic emoji">🎨</span>';
    const sub = str(m.author) + (str(m.version) ? ' · ' + str(m.version) : '');
    const on = active !== null && m.id === active ? ' active' : '';
    h += `<div class="mod${on}" data-mod="${i}" data-snd="IMPORTANT_CLICK">${icon}` +
      `<div class="mod-name">${esc(m.name)}</div><div class="mod-sub">${esc(sub)}</div>` +
      (note ? `<div class="mod-note">${esc(note)}</div>` : '') +
      `<button class="mod-x" data-rmmod="${i}" title="Entfernen">${iconSvg('trash')}</button></div>`;
  });
  h += '</div>';
  const mod = S.mod && typeof S.mod === 'object' ? S.mod : null;
  if (mod) {
    const b = Object.keys(setOf(mod.browser_sounds)).length;
    const k = Object.keys(setOf(mod.keyboard_sounds)).length;
    const m = arr(mod.music).length;
    const wp = mod.wallpaper && typeof mod.wallpaper === 'object' ? mod.wallpaper : null;
    const w = !wp ? 'keiner' : wp.video === true ? 'Video' : 'Bild';
    const note = notAppliedText(mod.not_applied);
    h += heading('Aktiver Mod') +
      `<p class="mod-sum">${b} Browser-Sounds · ${k} Tastatur-Sounds · ${m} Musikstück(e) · Hintergrund: ${w}</p>` +
      (note ? `<p class="mod-sum mod-note">${esc(note)}.</p>` : '');
  }
  return h;
};

// ---- Bookmarks ---------------------------------------------------------------------------
// The state carries the bar's top level only; the browser sends the whole tree while this
// panel is open (bookmarkTree, answered with tirvo.setBookmarkTree). Until it came, the top
// level is what there is to show.
//
// The tree is drawn as one list of rows in pre-order, each level 16 px further in. A tree of
// tens of thousands of bookmarks would take the engine many seconds to lay out at once, so the
// rows come in slices: the first when the panel is drawn, the next whenever the list has been
// scrolled near its end. A redraw keeps as many rows as were drawn before it.
let bookmarkTree = null;
let bookmarkRows = [];    // { node, depth } of every row, in pre-order
let bookmarkShown = 0;    // how many of them are drawn
const BOOKMARK_SLICE = 300;
function flattenBookmarks(tree) {
  const rows = [];
  // An explicit stack: the depth of a tree from the state has no limit here.
  const stack = [{ nodes: arr(tree), at: 0, depth: 0 }];
  while (stack.length) {
    const top = stack[stack.length - 1];
    if (top.at >= top.nodes.length) {
      stack.pop();
      continue;
    }
    const node = top.nodes[top.at++];
    if (!node || typeof node !== 'object') continue;
    rows.push({ node, depth: top.depth });
    if (node.url == null) stack.push({ nodes: arr(node.children), at: 0, depth: top.depth + 1 });
  }
  return rows;
}
function bookmarkRowHtml(i) {
  const { node, depth } = bookmarkRows[i];
  const indent = `style="margin-left:${depth * 16}px"`;
  if (node.url == null) {
    return `<div class="bm-row folder" data-bmrow="${i}" ${indent}>${iconSvg('folder')}` +
      `<span>${esc(node.title)}</span>` +
      `<button class="bm-x" data-bmdel="${i}" title="Ordner löschen">${iconSvg('trash')}</button></div>`;
  }
  const url = str(node.url);
  return `<div class="bm-row link" data-bmrow="${i}" data-bmopen="${i}" ${indent} title="${esc(tip(url))}">` +
    `${faviconHtml(url)}<span>${esc(str(node.title) || url)}</span>` +
    `<button class="bm-x" data-bmdel="${i}" title="Löschen">${iconSvg('trash')}</button></div>`;
}
function bookmarkSliceHtml(from, to) {
  let h = '';
  for (let i = from; i < to; i++) h += bookmarkRowHtml(i);
  return h;
}
panelRenderers.bookmarks = () => {
  bookmarkRows = flattenBookmarks(Array.isArray(bookmarkTree) ? bookmarkTree : S.bookmarks);
  let h = switchHtml('show_bookmarks_bar', 'Lesezeichenleiste anzeigen');
  if (!bookmarkRows.length) {
    return h + hint('Keine Lesezeichen. Importiere sie unter ⤓ aus Chrome, Edge oder Opera.');
  }
  bookmarkShown = Math.min(bookmarkRows.length, Math.max(bookmarkShown, BOOKMARK_SLICE));
  return h + `<div class="bm-tree">${bookmarkSliceHtml(0, bookmarkShown)}</div>`;
};
function showMoreBookmarks() {
  const body = $('drawer-body');
  const list = body.querySelector('.bm-tree');
  if (panel !== 'bookmarks' || !list || bookmarkShown >= bookmarkRows.length) return;
  if (body.scrollTop + body.clientHeight < body.scrollHeight - 400) return;
  const to = Math.min(bookmarkRows.length, bookmarkShown + BOOKMARK_SLICE);
  list.insertAdjacentHTML('beforeend', bookmarkSliceHtml(bookmarkShown, to));
  bookmarkShown = to;
}
$('drawer-body').addEventListener('scroll', showMoreBookmarks, { passive: true });
function setBookmarkTree(tree) {
  bookmarkTree = arr(tree);
  if (panel === 'bookmarks') drawPanel();
}

// ---- Import ------------------------------------------------------------------------------
panelRenderers.import = () => {
  const sources = arr(S.sources);
  let h = hint('Übernimmt Lesezeichen und Erweiterungen aus installierten Chromium-Browsern. ' +
    'Opera-GX-Mods findest du unter 🎨.');
  if (!sources.length) h += '<p class="empty">Kein unterstützter Browser gefunden.</p>';
  sources.forEach((src, i) => {
    src = setOf(src);
    const n = num(src.extensions, 0);
    const bookmarks = src.has_bookmarks === true;
    h += `<div class="src" data-src="${i}"><b>${esc(src.label)}</b>` +
      `<small>${bookmarks ? 'Lesezeichen' : 'keine Lesezeichen'} · ${esc(n)} Erweiterung(en)</small>` +
      '<div class="btns">' +
      `<button class="btn primary" data-snd="IMPORTANT_CLICK" data-import="importAll" data-src="${i}">Alles</button>` +
      (bookmarks ? `<button class="btn" data-import="importBookmarks" data-src="${i}">Lesezeichen</button>` : '') +
      (n > 0 ? `<button class="btn" data-import="importExtensions" data-src="${i}">Erweiterungen</button>` : '') +
      '</div></div>';
  });
  h += '<div class="btns"><button class="btn" data-cmd="refreshSources">↻ Neu suchen</button></div>';
  h += hint('Tipp: Schließe Chrome vor dem Import, damit alle Dateien lesbar sind.');
  return h;
};

// ---- Extensions --------------------------------------------------------------------------
// The status after the version: only for an enabled extension whose engine list is known.
function extensionStatusHtml(x) {
  if (x.enabled !== true || x.checked !== true) return '';
  if (x.loaded === true) return ' · <span class="ok">geladen</span>';
  if (typeof x.error === 'string') {
    return ` · <span class="bad" title="${esc(tip(x.error))}">wird von der Engine nicht unterstützt</span>`;
  }
  return ' · <span class="bad">nicht geladen – neu starten</span>';
}
panelRenderers.extensions = () => {
  const list = arr(S.extensions);
  let h = '';
  if (S.needs_restart === true) {
    h += '<div class="banner">Änderungen werden nach einem Neustart aktiv.' +
      '<button class="btn primary" data-cmd="restart">Jetzt neu starten</button></div>';
  }
  h += hint('Chrome-Erweiterungen laufen über WebKitGTK. Nicht jede Chrome-Schnittstelle wird ' +
    'unterstützt – einfache Erweiterungen (Werbeblocker, Passwort-Manager, Inhaltsskripte) ' +
    'funktionieren meist.');
  if (!list.length) h += '<p class="empty">Noch keine Erweiterungen. Importiere sie unter ⤓ aus Chrome.</p>';
  list.forEach((x, i) => {
    x = setOf(x);
    const on = x.enabled === true;
    const icon = str(x.icon)
      ? `<img src="${esc(x.icon)}" alt="" draggable="false" onerror="__fallback(this,'puzzle')">`
      : iconSvg('puzzle');
    h += `<div class="ext-row${on ? '' : ' off'}" data-extrow="${i}">${icon}` +
      `<div class="ext-main"><b>${esc(x.name)}</b><small>${esc(x.version)}${extensionStatusHtml(x)}</small></div>` +
      `<input type="checkbox" data-extenable="${i}" title="Aktiv"${on ? ' checked' : ''}>` +
      (on ? `<button class="ib" data-extcmd="extOptions" data-ext="${i}" title="Optionen">${iconSvg('gear')}</button>` : '') +
      `<button class="ib" data-extcmd="extRemove" data-ext="${i}" title="Entfernen">${iconSvg('trash')}</button></div>`;
  });
  h += '<div class="btns"><button class="btn" data-panelopen="import">⤓ Aus Chrome importieren</button></div>';
  return h;
};

// ---- Settings ----------------------------------------------------------------------------
const SEARCH_ENGINES = [
  ['Google', 'https://www.google.com/search?q=%s'],
  ['DuckDuckGo', 'https://duckduckgo.com/?q=%s'],
  ['Bing', 'https://www.bing.com/search?q=%s'],
  ['Ecosia', 'https://www.ecosia.org/search?q=%s'],
  ['Startpage', 'https://www.startpage.com/do/search?q=%s'],
];
// The agent's command line carries the bearer token, which lets any local program drive the
// browser: it is shown masked until the user asks to see it, so that a screenshot or a shared
// screen does not give it away. Copying always copies the real text.
let agentSecretShown = false;
const TOKEN_MASK = '••••••••••••••••';
function agentCommand(url, token) {
  return `claude mcp add --transport http tirvo ${url} --header "Authorization: Bearer ${token}"`;
}
function updateBlockHtml() {
  const info = setOf(S.update);
  const st = setOf(info.status);
  const current = str(st.current);
  if (info.enabled !== true) {
    return `<p>Version ${esc(current)}. Automatische Updates gibt es nur in der installierten Version (Setup).</p>`;
  }
  const state = str(st.state);
  let message = str(st.message);
  if (!message && state === 'idle') message = 'noch nicht gesucht';
  let h = switchHtml('auto_update', 'Automatisch aktualisieren',
    'Neue Versionen (auch große) werden im Hintergrund geladen und beim Schließen still installiert.');
  h += `<p class="upd-line">Version ${esc(current)} · ${esc(message)}</p>`;
  if (state === 'downloading') {
    const p = Math.round(clamp01(num(st.progress, 0)) * 100);
    h += `<div class="bar"><div style="width:${p}%"></div></div>`;
  }
  const busy = state === 'checking' || state === 'downloading';
  h += '<div class="btns">' +
    `<button class="btn" data-cmd="updateCheck"${busy ? ' disabled' : ''}>Jetzt suchen</button>` +
    (state === 'ready'
      ? '<button class="btn primary" data-snd="IMPORTANT_CLICK" data-cmd="updateNow">Jetzt neu starten und installieren</button>'
      : '') + '</div>';
  return h;
}
function agentBlockHtml() {
  const mcp = setOf(S.mcp);
  const url = str(mcp.url);
  let status;
  if (mcp.running === true) status = `<span class="ok">läuft auf ${esc(url)}</span>`;
  else if (mcp.enabled === true) status = `<span class="bad">Fehler: ${esc(str(mcp.error) || 'unbekannt')}</span>`;
  else status = 'aus';
  let h = switchHtml('mcp_enabled', 'Lokale MCP-Schnittstelle',
    'KI-Agenten wie Claude Code können den Browser steuern (nur auf diesem PC, mit Token). ' +
    'Änderung nach Neustart aktiv.');
  h += `<p class="mcp-status">Status: ${status}</p>`;
  const token = str(mcp.token);
  if (!token) return h;
  const shown = agentCommand(url, agentSecretShown ? token : TOKEN_MASK);
  h += '<p>Befehl für Claude Code:</p>' +
    `<div class="cmdbox" id="mcp-cmd">${esc(shown)}</div>` +
    '<div class="btns">' +
    `<button class="btn" data-agent="reveal">${agentSecretShown ? 'Verbergen' : 'Anzeigen'}</button>` +
    '<button class="btn" data-agent="copyCommand">Befehl kopieren</button>' +
    '<button class="btn" data-agent="copyToken">Nur Token kopieren</button></div>' +
    `<p class="hint">Andere Agenten: HTTP-MCP-Server <b>${esc(url)}</b> mit Header ` +
    '<b>Authorization: Bearer &lt;Token&gt;</b>.</p>';
  return h;
}
panelRenderers.settings = () => {
  const mode = setting('session_mode');
  let h = heading('Beim Schließen des Browsers') + '<div class="opts">' +
    optionHtml('session_mode', 'restore', mode === 'restore', 'Websites gespeichert lassen',
      'Alle Tabs aller Arbeitsflächen sind beim nächsten Start wieder da.') +
    optionHtml('session_mode', 'discard', mode === 'discard', 'Websites nicht speichern',
      'Jeder Start beginnt mit einem neuen Tab.') +
    optionHtml('session_mode', 'ask', mode === 'ask', 'Jedes Mal fragen',
      'Beim Schließen erscheint eine Abfrage.') + '</div>';
  h += heading('Suche') + '<select data-set="search_engine" id="search-engine">' +
    SEARCH_ENGINES.map(([name, url]) =>
      `<option value="${url}"${setting('search_engine') === url ? ' selected' : ''}>${name}</option>`).join('') +
    '</select>';
  h += heading('Sounds &amp; Musik') +
    switchHtml('sounds_enabled', 'Browser-Sounds (Klicks, Tabs)') + sliderHtml('ui_volume', 'Lautstärke') +
    switchHtml('keyboard_sounds', 'Tastatur-Sounds') + sliderHtml('keyboard_volume', 'Lautstärke') +
    switchHtml('music_enabled', 'Hintergrundmusik') + sliderHtml('music_volume', 'Lautstärke');
  const light = setting('wallpaper_variant') === 'light';
  h += heading('Hintergrund') + '<div class="opts two">' +
    optionHtml('wallpaper_variant', 'dark', !light, 'Dunkle Variante') +
    optionHtml('wallpaper_variant', 'light', light, 'Helle Variante') + '</div>' +
    sliderHtml('wallpaper_dim', 'Abdunkeln') + switchHtml('show_bookmarks_bar', 'Lesezeichenleiste anzeigen');
  h += heading('Updates') + updateBlockHtml();
  h += heading('KI-Steuerung (MCP)') + agentBlockHtml();
  h += heading('Daten') + `<p class="path">${esc(S.data_dir)}</p>` +
    '<div class="btns"><button class="btn" data-cmd="openFolder">Ordner öffnen</button></div>';
  return h;
};
const panelAfterDraw = {
  // A template that is none of the five marks no option (a list box would show its first).
  settings() {
    const select = $('search-engine');
    if (select && !SEARCH_ENGINES.some(([, url]) => url === setting('search_engine'))) {
      select.selectedIndex = -1;
    }
  },
};

// ---- Workspace ---------------------------------------------------------------------------
const WORKSPACE_ICONS = ['🏠', '💼', '🎮', '🎵', '📚', '🛒', '💬', '🎬', '🧪', '💻', '⭐', '🔥',
  '🐉', '🌙', '⚽', '✈️', '🍕', '🎨'];
// What the user typed and picked since the panel opened; a push that redraws the panel while
// the focus is elsewhere (on an icon) keeps them.
let wsDraft = null;
let wsFocusGiven = false;  // the name field takes the focus once, when the panel opens
function editedWorkspace() {
  const list = arr(S.workspaces);
  return editWs != null && editWs < list.length ? setOf(list[editWs]) : null;
}
panelRenderers.workspace = () => {
  const ws = editedWorkspace();
  if (!wsDraft) wsDraft = { name: ws ? str(ws.name) : '', icon: ws ? str(ws.icon) : '⭐' };
  const editing = editWs != null;
  let h = heading('Name') +
    `<input id="ws-name" class="field" placeholder="z. B. Schule, Streaming …" value="${esc(wsDraft.name)}" spellcheck="false">`;
  h += heading('Symbol') + '<div class="ws-icons">' +
    WORKSPACE_ICONS.map((icon, i) =>
      `<button class="ws-icon emoji${icon === wsDraft.icon ? ' on' : ''}" data-wsicon="${i}">${icon}</button>`).join('') +
    '</div>';
  h += '<div class="btns">' +
    `<button class="btn primary" data-snd="IMPORTANT_CLICK" data-ws="save">${editing ? 'Speichern' : 'Erstellen'}</button>` +
    (editing && arr(S.workspaces).length > 1 ? '<button class="btn" data-ws="delete">Löschen</button>' : '') +
    '</div>';
  h += hint('Rechtsklick auf eine Arbeitsfläche öffnet diese Einstellungen. Tabs verschiebst du per Rechtsklick auf den Tab.');
  return h;
};
panelAfterDraw.workspace = () => {
  const input = $('ws-name');
  if (input && !wsFocusGiven) {
    wsFocusGiven = true;
    input.focus();
  }
};
function saveWorkspace() {
  const name = str(wsDraft && wsDraft.name).trim();
  const icon = str(wsDraft && wsDraft.icon);
  if (editWs == null) send('newWorkspace', { name, icon });
  else send('editWorkspace', { idx: editWs, name, icon });
  closePanel();
}

// ---- Actions -----------------------------------------------------------------------------
function sendSetting(key, value) {
  send('setSetting', { key, value });
}
const drawerBody = $('drawer-body');
drawerBody.addEventListener('click', (e) => {
  const el = e.target instanceof Element ? e.target : null;
  if (!el) return;
  const at = (attr) => el.closest(`[${attr}]`);
  const index = (node, attr) => Number(node.getAttribute(attr));
  let node;
  if ((node = at('data-cmd'))) {
    if (!node.disabled) send(node.dataset.cmd);
  } else if ((node = at('data-import'))) {
    const src = setOf(arr(S.sources)[index(node, 'data-src')]);
    send(node.dataset.import, { key: src.key });
  } else if ((node = at('data-rmmod'))) {
    const m = setOf(arr(S.mods)[index(node, 'data-rmmod')]);
    send('removeMod', { modId: m.id });
  } else if ((node = at('data-mod'))) {
    const i = index(node, 'data-mod');
    sendSetting('active_mod', i < 0 ? null : setOf(arr(S.mods)[i]).id);
  } else if ((node = at('data-bmdel'))) {
    const row = bookmarkRows[index(node, 'data-bmdel')];
    if (row) send('removeBookmark', { id: row.node.id });
  } else if ((node = at('data-bmopen'))) {
    const row = bookmarkRows[index(node, 'data-bmopen')];
    if (row) send('open', { url: row.node.url, newTab: true });
  } else if ((node = at('data-extcmd'))) {
    const x = setOf(arr(S.extensions)[index(node, 'data-ext')]);
    send(node.dataset.extcmd, { extId: x.id });
  } else if ((node = at('data-panelopen'))) {
    openPanel(node.dataset.panelopen);
  } else if ((node = at('data-val'))) {
    sendSetting(node.dataset.set, node.dataset.val);
  } else if ((node = at('data-agent'))) {
    const mcp = setOf(S.mcp);
    const act = node.dataset.agent;
    if (act === 'reveal') {
      agentSecretShown = !agentSecretShown;
      drawPanel();
    } else if (act === 'copyCommand') {
      copyText(agentCommand(str(mcp.url), str(mcp.token)));
    } else {
      copyText(str(mcp.token));
    }
  } else if ((node = at('data-wsicon'))) {
    wsDraft.icon = WORKSPACE_ICONS[index(node, 'data-wsicon')];
    drawerBody.querySelectorAll('.ws-icon').forEach((b) => b.classList.toggle('on', b === node));
  } else if ((node = at('data-ws'))) {
    if (node.dataset.ws === 'save') {
      saveWorkspace();
    } else {
      send('deleteWorkspace', { idx: editWs });
      closePanel();
    }
  }
});
drawerBody.addEventListener('change', (e) => {
  const el = e.target;
  if (!(el instanceof HTMLInputElement || el instanceof HTMLSelectElement)) return;
  if (el.dataset.extenable != null) {
    const x = setOf(arr(S.extensions)[Number(el.dataset.extenable)]);
    sound(el.checked ? 'FEATURE_SWITCH_ON' : 'FEATURE_SWITCH_OFF');
    send('extEnable', { extId: x.id, on: el.checked });
  } else if (el.dataset.set && el.type === 'checkbox') {
    sound(el.checked ? 'FEATURE_SWITCH_ON' : 'FEATURE_SWITCH_OFF');
    sendSetting(el.dataset.set, el.checked);
  } else if (el.dataset.set && el.type === 'range') {
    // A slider's change comes when it is released, not on every step of the drag.
    sendSetting(el.dataset.set, Number(el.value));
  } else if (el.dataset.set) {
    sendSetting(el.dataset.set, el.value);
  }
});
drawerBody.addEventListener('input', (e) => {
  if (e.target instanceof HTMLInputElement && e.target.id === 'ws-name' && wsDraft) {
    wsDraft.name = e.target.value;
  }
});
drawerBody.addEventListener('keydown', (e) => {
  if (e.target instanceof HTMLInputElement && e.target.id === 'ws-name' && e.key === 'Enter' &&
      !e.isComposing) {
    e.preventDefault();
    wsDraft.name = e.target.value;
    saveWorkspace();
  }
});

// ---- Close dialog ----------------------------------------------------------------------
function askClose() {
  $('close-remember').checked = false;
  $('modal').hidden = false;
  $('close-keep').focus();
}
$('close-keep').addEventListener('click', () =>
  send('closeAnswer', { keep: true, remember: $('close-remember').checked }));
$('close-discard').addEventListener('click', () =>
  send('closeAnswer', { keep: false, remember: $('close-remember').checked }));
$('close-cancel').addEventListener('click', () => {
  $('modal').hidden = true;
  send('closeCancel');
});

// ---- Toast -----------------------------------------------------------------------------
let toastTimer = 0;
function showToast(text) {
  const t = $('toast');
  t.textContent = String(text ?? '');
  t.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { t.hidden = true; }, 4000);
}
