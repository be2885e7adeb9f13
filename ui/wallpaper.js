'use strict';
// A mod's wallpaper in a box of its own: a picture, or a silent looping video that shows its
// first frame until it plays. A video that cannot load or decode gives way to its first frame
// as a picture; a picture that fails hides itself, so that what lies behind the box (the page's
// glows) shows. Shared by the main UI page and the new-tab page.
function wallpaperPicture(url) {
  const img = document.createElement('img');
  img.alt = '';
  img.draggable = false;
  img.addEventListener('error', () => { img.style.visibility = 'hidden'; });
  img.src = url;
  return img;
}
function showWallpaper(box, wp) {
  const frame = typeof wp.first_frame === 'string' && wp.first_frame ? wp.first_frame : '';
  if (wp.video !== true) {
    const img = wallpaperPicture(wp.url);
    box.replaceChildren(img);
    return img;
  }
  const media = document.createElement('video');
  media.autoplay = true;
  media.loop = true;
  media.muted = true;
  media.playsInline = true;
  media.setAttribute('playsinline', '');
  if (frame) media.poster = frame;
  media.addEventListener('error', () => {
    // Only while this video is still the one shown: a later wallpaper has replaced it else.
    if (media.parentNode !== box) return;
    if (frame) box.replaceChildren(wallpaperPicture(frame));
    else media.style.visibility = 'hidden';
  });
  media.src = wp.url;
  box.replaceChildren(media);
  const started = media.play();
  if (started && typeof started.catch === 'function') started.catch(() => {});
  return media;
}
