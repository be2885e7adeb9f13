'use strict';
// Address helpers that the browser's chrome and the new-tab page share. Which addresses may
// open is the browser's own rule, given to the pages in tirvoConstants (api/constants.js, loaded
// before this file), so that a page opens exactly what the browser lets a page open.

// Bookmarks and speed-dial tiles may come from another browser's import and hold javascript:,
// data: or file: addresses; only the starts the browser lists (web addresses and about: pages)
// open. Letters are compared without regard to ASCII case, as the browser compares them.
function openableUrl(url) {
  if (typeof url !== 'string') return false;
  return tirvoConstants.openable.some(
    (start) => url.slice(0, start.length).replace(/[A-Z]/g, (c) => c.toLowerCase()) === start);
}

// A web address's favicon: the file of that name at the root of its site; none for any other
// address.
function faviconUrl(url) {
  if (!/^https?:\/\//i.test(url)) return '';
  try {
    return new URL(url).origin + '/favicon.ico';
  } catch (e) {
    return '';
  }
}
