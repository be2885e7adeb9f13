'use strict';
// A mod's wallpaper in a box of its own: a picture, or a silent looping video that shows its
// first frame until it plays. One that fails to load hides itself, so that what lies behind the
// box (the page's glows) shows. Shared by the main UI page and the new-tab page.
function showWallpaper(box, wp) {
  let media;
  if (wp.video === true) {
    media = document.createElement('video');
    media.autoplay = true;
    media.loop = true;
    media.muted = true;
    media.playsInline = true;
    media.setAttribute('playsinline', '');
    if (typeof wp.first_frame === 'string' && wp.first_frame) media.poster = wp.first_frame;
    media.src = wp.url;
  } else {
    media = document.createElement('img');
    media.alt = '';
    media.draggable = false;
    media.src = wp.url;
  }
  media.addEventListener('error', () => { media.style.visibility = 'hidden'; });
  box.replaceChildren(media);
  if (media.tagName === 'VIDEO') {
    const started = media.play();
    if (started && typeof started.catch === 'function') started.catch(() => {});
  }
  return media;
}
