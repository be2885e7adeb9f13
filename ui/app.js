'use strict';
// The browser's chrome. It keeps no state of its own beyond what the browser pushes into it
// (tirvo.setState and the other functions below) and answers user actions with commands.
(() => {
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
  function faviconUrl(url) {
    if (!/^https?:\/\//i.test(url)) return '';
    try {
      return new URL(url).origin + '/favicon.ico';
    } catch (e) {
      return '';
    }
  }
  // A picture for a page: its site's favicon, the globe where there is none or it fails.
  function faviconHtml(url) {
    const src = faviconUrl(str(url));
    if (!src) return iconSvg('globe');
    return `<img src="${esc(src)}" alt="" draggable="false" onerror="__fallback(this,'globe')">`;
  }

  // ---- Sounds, music and theme -----------------------------------------------------------
  const setting = (key) => (S.settings || {})[key];
  const num = (v, fallback) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
  const clamp01 = (v) => Math.min(1, Math.max(0, v));

  // One preloaded element per file; every play uses a fresh copy so that sounds may overlap.
  const audioCache = new Map();
  function playUrl(url, volume) {
    if (!url) return;
    try {
      let base = audioCache.get(url);
      if (!base) {
        base = new Audio();
        base.preload = 'auto';
        base.src = url;
        audioCache.set(url, base);
      }
      const copy = base.cloneNode();
      copy.volume = clamp01(num(volume, 1));
      const started = copy.play();
      if (started && typeof started.catch === 'function') started.catch(() => {});
    } catch (e) {
      // A sound that cannot play is simply not heard.
    }
  }
  function pick(list) {
    const files = arr(list).filter((u) => typeof u === 'string' && u);
    return files.length ? files[Math.floor(Math.random() * files.length)] : '';
  }
  function sound(name) {
    const mod = S.mod;
    if (setting('sounds_enabled') !== true || !mod) return;
    const sounds = mod.browser_sounds || {};
    let list = sounds[name];
    if (name === 'HOVER_UP' && !arr(list).length) list = sounds.HOVER;
    playUrl(pick(list), num(setting('ui_volume'), 0.6));
  }
  const KEY_SOUNDS = {
    letter: 'TYPING_LETTER', space: 'TYPING_SPACE', enter: 'TYPING_ENTER', backspace: 'TYPING_BACKSPACE',
  };
  function keySound(kind) {
    const mod = S.mod;
    if (setting('keyboard_sounds') !== true || !mod) return;
    const sounds = mod.keyboard_sounds || {};
    let list = sounds[KEY_SOUNDS[kind] || 'TYPING_LETTER'];
    if (!arr(list).length) list = sounds.TYPING_LETTER;
    playUrl(pick(list), num(setting('keyboard_volume'), 0.5));
  }

  const music = $('music');
  let musicTracks = [];
  let musicIndex = 0;
  function musicPlay() {
    const started = music.play();
    if (started && typeof started.catch === 'function') started.catch(() => {});
  }
  function startTrack(index) {
    musicIndex = index;
    music.src = musicTracks[index];
    music.loop = musicTracks.length === 1;
  }
  music.addEventListener('ended', () => {
    if (musicTracks.length < 2) return;
    startTrack((musicIndex + 1) % musicTracks.length);
    musicPlay();
  });
  function updateMusic() {
    const tracks = S.mod ? arr(S.mod.music).filter((u) => typeof u === 'string' && u) : [];
    musicTracks = tracks;
    const enabled = setting('music_enabled') === true;
    const btn = $('music-btn');
    btn.hidden = tracks.length === 0;
    btn.classList.toggle('on', enabled);
    music.volume = clamp01(num(setting('music_volume'), 0.3));
    if (!enabled || tracks.length === 0) {
      music.pause();
      return;
    }
    const current = tracks.indexOf(music.getAttribute('src') || '');
    if (current < 0) startTrack(0);
    else musicIndex = current;
    music.loop = tracks.length === 1;
    if (music.paused) musicPlay();
  }

  function applyTheme() {
    const root = document.documentElement.style;
    const mod = S.mod;
    if (mod && str(mod.accent)) root.setProperty('--accent', mod.accent);
    else root.removeProperty('--accent');
    if (mod && str(mod.secondary)) root.setProperty('--secondary', mod.secondary);
    else root.removeProperty('--secondary');
    $('wall-dim').style.opacity = String(num(setting('wallpaper_dim'), 0.25));

    const wp = mod && mod.wallpaper && str(mod.wallpaper.url)
      ? mod.wallpaper : { url: 'default-wallpaper.jpg', video: false };
    if (wp.url === currentWallpaper) return;
    currentWallpaper = wp.url;
    const box = $('wall-media');
    box.replaceChildren();
    let media;
    if (wp.video === true) {
      media = document.createElement('video');
      media.autoplay = true;
      media.loop = true;
      media.muted = true;
      media.playsInline = true;
      media.setAttribute('playsinline', '');
      if (str(wp.first_frame)) media.poster = wp.first_frame;
      media.src = wp.url;
    } else {
      media = document.createElement('img');
      media.alt = '';
      media.draggable = false;
      media.src = wp.url;
    }
    // A wallpaper that fails leaves the glows of #wall visible.
    media.addEventListener('error', () => { media.style.visibility = 'hidden'; });
    box.appendChild(media);
    if (media.tagName === 'VIDEO') {
      const started = media.play();
      if (started && typeof started.catch === 'function') started.catch(() => {});
    }
  }

  // Hover sounds: once per element entered (not for moves between its parts), at most every
  // 70 ms. Click sounds run in the capture phase, so they come before the element's own.
  let lastHover = 0;
  document.addEventListener('mouseover', (e) => {
    const el = e.target instanceof Element ? e.target.closest('.snd, .tab, .ws, .bm, .mod') : null;
    if (!el || (e.relatedTarget instanceof Node && el.contains(e.relatedTarget))) return;
    const now = performance.now();
    if (now - lastHover < 70) return;
    lastHover = now;
    sound('HOVER');
  });
  document.addEventListener('click', (e) => {
    const el = e.target instanceof Element
      ? e.target.closest('button, .tab, .ws, .bm, .mod, .opt') : null;
    if (el) sound(el.dataset.snd || 'CLICK');
  }, true);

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
    // The strip follows the active tab when it changes; a title or load change leaves the
    // user's scrolling alone.
    if (activeId !== lastActiveShown) {
      lastActiveShown = activeId;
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
    bar.hidden = stateSeen && (setting('show_bookmarks_bar') === false || list.length === 0);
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
  function extIconHtml(ext) {
    if (!str(ext.icon)) return iconSvg('puzzle');
    return `<img src="${esc(ext.icon)}" alt="" draggable="false" onerror="__fallback(this,'puzzle')">`;
  }
  function renderExtIcons() {
    $('ext-icons').innerHTML = pinnedExtensions().map((x) =>
      `<button class="tb snd ext" data-ext="${esc(x.id)}" title="${esc(x.name)}">${extIconHtml(x)}</button>`,
    ).join('');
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
  function renderPanel() {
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
    body.scrollTop = top;
  }
  function openPanel(name, wsIndex) {
    if (name !== 'workspace' && panel === name) {
      closePanel();
      return;
    }
    panel = name;
    editWs = name === 'workspace' && typeof wsIndex === 'number' ? wsIndex : null;
    $('drawer').hidden = false;
    document.querySelectorAll('.side-btn[data-panel]').forEach((b) =>
      b.classList.toggle('active', b.dataset.panel === name));
    if (name === 'import') send('refreshSources');
    $('drawer-body').scrollTop = 0;
    renderPanel();
  }
  function closePanel() {
    panel = null;
    editWs = null;
    $('drawer').hidden = true;
    $('drawer-body').innerHTML = '';
    document.querySelectorAll('.side-btn.active').forEach((b) => b.classList.remove('active'));
  }

  // ---- Menus (drawn by the menu window above the tab views) ------------------------------
  function themeVars() {
    const cs = getComputedStyle(document.documentElement);
    return {
      '--accent': cs.getPropertyValue('--accent').trim(),
      '--secondary': cs.getPropertyValue('--secondary').trim(),
    };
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
      const fav = src ? `<img src="${esc(src)}" alt="" onerror="__fallback(this)">` : iconSvg('globe');
      return `<button class="item" data-url="${esc(url)}" title="${esc(url)}">${fav}<span>${esc(str(c.title) || url)}</span></button>`;
    }).join('') : '<div class="label">leer</div>';
    showPopover(x, y, html, 0, (data, ctrl) => {
      if (data.url != null) send('open', { url: data.url, newTab: ctrl });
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
      return `<div class="row"><button class="item" data-ext="${esc(x.id)}">${extIconHtml(x)}<span>${esc(x.name)}</span></button>` +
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
        status = '<span class="failed">Abgebrochen oder fehlgeschlagen</span>';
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

  // ---- Toasts, the agent notice, copying -------------------------------------------------
  let toastTimer = 0;
  function showToast(text) {
    const t = $('toast');
    t.textContent = String(text ?? '');
    t.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => { t.hidden = true; }, 4000);
  }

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
    popupClosed() {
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
  $('ext-icons').addEventListener('click', (e) => {
    const b = e.target instanceof Element ? e.target.closest('[data-ext]') : null;
    if (!b) return;
    popupOpen = b.dataset.ext;
    send('extPopup', { extId: b.dataset.ext });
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
    } else {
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
    send('open', { url: str(hit.bm.url), newTab: true });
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
})();
