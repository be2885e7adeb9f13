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
