'use strict';
// The menu page: shows the menu markup the main page built, reports the box's size so that the
// browser can fit the menu view around it, and hands clicks back with the item's data.
(() => {
  // The host defines window.ipc at the start of every document; without it nothing is sent.
  function send(obj) {
    const ipc = window.ipc;
    if (!ipc || typeof ipc.postMessage !== 'function') return;
    try {
      ipc.postMessage(JSON.stringify(obj));
    } catch (e) {
      // Nothing to report to.
    }
  }

  const box = document.getElementById('popover');

  // The browser fits its menu view around the box, so every change of content reports the
  // box's size once layout has settled; the body's 12 px on each side hold the shadow.
  // Layout sizes are whole 64ths of a pixel; a reading taken while the entry animation moves
  // the box carries a trace of rounding beyond that, which must not cost a whole pixel more.
  const whole = (v) => Math.ceil(Math.round(v * 64) / 64);
  function measure() {
    const r = box.getBoundingClientRect();
    send({ t: 'size', w: whole(r.width) + 24, h: whole(r.height) + 24 });
  }
  function reportSize() {
    // The view is hidden until the browser has the size, and a hidden view draws no frames:
    // then the box is measured at once (and again on the first frame once it shows).
    if (document.visibilityState !== 'visible') measure();
    requestAnimationFrame(measure);
  }

  // A favicon that fails to load is removed. The page runs no inline script, so instead of an
  // onerror attribute one listener sees every failed picture (error events do not bubble: it
  // listens in the capture phase).
  window.__fallback = (img) => {
    if (img && img.parentNode) img.remove();
  };
  document.addEventListener('error', (e) => {
    if (e.target instanceof HTMLImageElement) window.__fallback(e.target);
  }, true);

  // Shows the markup, with the theme's variables, a given width and a largest height.
  function showMenu(html, vars, width, maxH) {
    const root = document.documentElement.style;
    if (vars && typeof vars === 'object') {
      for (const [name, value] of Object.entries(vars)) {
        if (value !== null && value !== undefined && String(value) !== '') {
          root.setProperty(name, String(value));
        }
      }
    }
    box.style.width = typeof width === 'number' && width > 0 ? width + 'px' : '';
    if (typeof maxH === 'number' && maxH > 0) {
      box.style.maxHeight = Math.max(120, maxH) + 'px';
      box.style.overflowY = 'auto';
    } else {
      box.style.maxHeight = '';
      box.style.overflowY = '';
    }
    box.innerHTML = typeof html === 'string' ? html : '';
    box.scrollTop = 0;
    box.classList.remove('enter');
    void box.offsetWidth;  // restart the entry animation
    box.classList.add('enter');
    reportSize();
  }

  window.menu = {
    // A menu drawn once, unseen, before the first real one: the engine sets up its layers for
    // it then rather than on the user's first click.
    prepare() {
      showMenu('<button class="item"><svg class="ic" viewBox="0 0 24 24"><path d="M6 6l12 12M18 6L6 18"/></svg>' +
        '<span>Tab schließen</span></button><button class="item"><span class="emoji">🙂</span><span>Arbeitsfläche</span></button>' +
        '<div class="sep"></div><div class="label">Vorbereitung</div>' +
        '<button class="item"><img src="icon.svg" alt=""><span>Eintrag</span></button>', null, 0, 0);
    },
    show(html, vars, width, maxH) {
      showMenu(html, vars, width, maxH);
    },
    update(html) {
      const top = box.scrollTop;
      box.innerHTML = typeof html === 'string' ? html : '';
      box.scrollTop = top;
      reportSize();
    },
  };

  const PICKABLE = '.item, .pin, [data-dlopen], [data-dlfolder], [data-dlcancel], [data-dlroot], [data-dlclear]';

  function pickTarget(target, selector) {
    if (!(target instanceof Element)) return null;
    const el = target.closest(selector);
    return el && box.contains(el) ? el : null;
  }

  box.addEventListener('click', (e) => {
    if (e.button !== 0) return;
    const el = pickTarget(e.target, PICKABLE);
    if (!el) return;
    send({ t: 'pick', data: Object.assign({}, el.dataset), ctrl: e.ctrlKey });
  });
  // A middle click opens an item's link in a new tab; on a pin button it means nothing.
  box.addEventListener('auxclick', (e) => {
    if (e.button !== 1) return;
    e.preventDefault();
    const el = pickTarget(e.target, '.item, .pin');
    if (!el || !el.matches('.item')) return;
    send({ t: 'pick', data: Object.assign({}, el.dataset), ctrl: true });
  });
  // A middle press would otherwise start autoscrolling in a scrolling menu.
  box.addEventListener('mousedown', (e) => {
    if (e.button === 1) e.preventDefault();
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      send({ t: 'close' });
    }
  });
  document.addEventListener('contextmenu', (e) => e.preventDefault());
})();
