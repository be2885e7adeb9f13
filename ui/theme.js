'use strict';
// Sounds, music, colours and the wallpaper of the current mod.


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
  if (!name.startsWith('HOVER')) noteActivity();
  const mod = S.mod;
  if (settingOrDefault('sounds_enabled') !== true || !mod) return;
  const sounds = mod.browser_sounds || {};
  // A name the mod lists with no files is silent; only a name it does not list falls back.
  const has = (key) => Object.prototype.hasOwnProperty.call(sounds, key);
  const list = name === 'HOVER_UP' && !has(name) ? sounds.HOVER : sounds[name];
  playUrl(pick(list), num(setting('ui_volume'), DEFAULTS.ui_volume));
}
const KEY_SOUNDS = {
  letter: 'TYPING_LETTER', space: 'TYPING_SPACE', enter: 'TYPING_ENTER', backspace: 'TYPING_BACKSPACE',
};
function keySound(kind) {
  noteActivity();
  const mod = S.mod;
  if (settingOrDefault('keyboard_sounds') !== true || !mod) return;
  const sounds = mod.keyboard_sounds || {};
  const name = KEY_SOUNDS[kind] || 'TYPING_LETTER';
  const list = Object.prototype.hasOwnProperty.call(sounds, name) ? sounds[name] : sounds.TYPING_LETTER;
  playUrl(pick(list), num(setting('keyboard_volume'), DEFAULTS.keyboard_volume));
}

// Music. A mod's background_music lists the layers of one piece, written to sound together
// ("vertical remixing"): they start from one start time and loop together. The first layer
// (#music) plays at the music volume; the others come in while the user is active in the
// browser (keys, clicks, tab actions in the last few seconds) and fade out when idle.
const music = $('music');
const layers = [music];
let musicTracks = [];
const ACTIVE_MS = 6000;     // how long an action counts as "active"
const FADE_MS = 1500;       // a full fade in or out
const FADE_STEP_MS = 100;
let lastActivity = -Infinity;
let layerLevel = 0;         // 0..1: how far the upper layers are faded in
let fadeTimer = 0;
let musicOn = false;        // music wanted and there are tracks
function musicPlay(el) {
  const started = el.play();
  if (started && typeof started.catch === 'function') started.catch(() => {});
}
function layerElement(i) {
  while (layers.length <= i) {
    const el = document.createElement('audio');
    el.id = 'music-layer-' + layers.length;
    el.preload = 'auto';
    el.hidden = true;
    layers[layers.length - 1].after(el);
    layers.push(el);
  }
  return layers[i];
}
function musicVolume() {
  return clamp01(num(setting('music_volume'), DEFAULTS.music_volume));
}
function applyLayerVolumes() {
  const volume = musicVolume();
  music.volume = volume;
  for (let i = 1; i < layers.length; i++) layers[i].volume = clamp01(volume * layerLevel);
}
function userActive() {
  return performance.now() - lastActivity < ACTIVE_MS;
}
// Steps the upper layers' level toward where the user's activity wants it; runs only while
// there is something to fade.
function fadeStep() {
  const target = musicTracks.length > 1 && musicOn && userActive() ? 1 : 0;
  const step = FADE_STEP_MS / FADE_MS;
  layerLevel = target > layerLevel ? Math.min(target, layerLevel + step)
                                   : Math.max(target, layerLevel - step);
  applyLayerVolumes();
  if (layerLevel === target && (target === 0 || musicTracks.length < 2)) {
    clearInterval(fadeTimer);
    fadeTimer = 0;
  }
}
function noteActivity() {
  lastActivity = performance.now();
  if (!fadeTimer && musicTracks.length > 1 && musicOn) {
    fadeTimer = setInterval(fadeStep, FADE_STEP_MS);
  }
}
// Any layer that has drifted from the first by more than a moment is set back beside it, so
// that a stall of one file or the wrap of a loop never lets the layers part.
function syncLayers() {
  const t = music.currentTime;
  for (let i = 1; i < musicTracks.length; i++) {
    const el = layers[i];
    const d = el.duration;
    const want = Number.isFinite(d) && d > 0 ? t % d : t;
    if (Math.abs(el.currentTime - want) > 0.15) {
      try { el.currentTime = want; } catch (e) { /* not seekable yet */ }
    }
  }
}
music.addEventListener('timeupdate', syncLayers);
// Starts every layer together from the beginning.
function startLayers(tracks) {
  layers.forEach((el, i) => {
    if (i < tracks.length) return;
    el.pause();
    if (el !== music) el.removeAttribute('src');
  });
  tracks.forEach((url, i) => {
    const el = layerElement(i);
    el.src = url;
    el.loop = true;
    try { el.currentTime = 0; } catch (e) { /* not loaded yet */ }
  });
}
function updateMusic() {
  const tracks = S.mod ? arr(S.mod.music).filter((u) => typeof u === 'string' && u) : [];
  const enabled = setting('music_enabled') === true;
  const btn = $('music-btn');
  btn.hidden = tracks.length === 0;
  btn.classList.toggle('on', enabled);
  const same = tracks.length === musicTracks.length &&
    tracks.every((url, i) => layers[i] && layers[i].getAttribute('src') === url);
  musicTracks = tracks;
  musicOn = enabled && tracks.length > 0;
  if (!musicOn) {
    layers.forEach((el) => el.pause());
    applyLayerVolumes();
    return;
  }
  if (!same) startLayers(tracks);
  applyLayerVolumes();
  for (let i = 0; i < tracks.length; i++) layers[i].loop = true;
  if (music.paused) {
    syncLayers();
    for (let i = 0; i < tracks.length; i++) musicPlay(layers[i]);
  }
  if (layerLevel > 0 && !fadeTimer) fadeTimer = setInterval(fadeStep, FADE_STEP_MS);
}
// What counts as the user's activity: trusted keys and clicks in this page, and the tab
// actions and typing in tab pages that the browser reports through tirvo.sound and tirvo.key.
document.addEventListener('keydown', (e) => { if (e.isTrusted) noteActivity(); }, true);
document.addEventListener('mousedown', (e) => { if (e.isTrusted) noteActivity(); }, true);

// ---- Contrast ----------------------------------------------------------------------------
// A colour text as the engine resolves it, as [r, g, b, a] with r, g, b in 0..255.
const toneProbe = document.createElement('i');
toneProbe.hidden = true;
function resolveColor(text) {
  toneProbe.style.color = '';
  toneProbe.style.color = text;
  if (!toneProbe.isConnected) document.documentElement.append(toneProbe);
  const computed = getComputedStyle(toneProbe).color;
  // rgb(r, g, b) and rgba(r, g, b, a), or color(srgb r g b / a) for mixed colours (0..1).
  const m = /^(rgba?|color)\(\s*(?:srgb\s+)?([^)]*)\)$/.exec(computed);
  if (!m) return [0, 0, 0, 1];
  const parts = m[2].split(/[\s,/]+/).filter(Boolean).map(Number);
  const scale = m[1] === 'color' ? 255 : 1;
  const [r = 0, g = 0, b = 0] = parts;
  return [r * scale, g * scale, b * scale, parts.length > 3 ? parts[3] : 1];
}
// Relative luminance and contrast ratio as WCAG defines them.
function luminance([r, g, b]) {
  const lin = (c) => {
    c /= 255;
    return c <= 0.04045 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}
function contrast(a, b) {
  const la = luminance(a);
  const lb = luminance(b);
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}
// A light secondary colour (a mod's light variant) turns the chrome light: dark text on light
// surfaces. 0.18 is where black and white text have the same contrast against a colour. Text on
// the accent is black or white, whichever reads better.
function applyTone() {
  const root = document.documentElement;
  const secondary = resolveColor(getComputedStyle(root).getPropertyValue('--secondary').trim());
  if (luminance(secondary) > 0.18) root.dataset.tone = 'light';
  else delete root.dataset.tone;
  const accent = resolveColor(getComputedStyle(root).getPropertyValue('--accent').trim());
  const onAccent = contrast(accent, [0, 0, 0]) > contrast(accent, [255, 255, 255]) ? '#000' : '#fff';
  root.style.setProperty('--on-accent', onAccent);
}

function applyTheme() {
  const root = document.documentElement.style;
  const mod = S.mod;
  if (mod && str(mod.accent)) root.setProperty('--accent', mod.accent);
  else root.removeProperty('--accent');
  if (mod && str(mod.secondary)) root.setProperty('--secondary', mod.secondary);
  else root.removeProperty('--secondary');
  applyTone();
  $('wall-dim').style.opacity = String(num(setting('wallpaper_dim'), DEFAULTS.wallpaper_dim));

  const wp = mod && mod.wallpaper && str(mod.wallpaper.url)
    ? mod.wallpaper : { url: 'default-wallpaper.jpg', video: false };
  if (wp.url === currentWallpaper) return;
  currentWallpaper = wp.url;
  showWallpaper($('wall-media'), wp);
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
