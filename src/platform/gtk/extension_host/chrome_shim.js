// The chrome.* and browser.* interfaces of one extension context: a content script's world, an
// extension page, or the background. The host puts this script in front of the extension's own
// scripts with a configuration object as the argument of the function below:
//   { id, kind: "content" | "page", handler, key, manifest, messages, ui_language,
//     background: the path of the background page }
// Every call goes to the host over the extension's own message handler, whose answer comes back
// as the Promise of postMessage. Events (messages, storage changes) arrive through one pending
// "listen" call that the host answers when it has something for this context.
(function (config) {
  'use strict';
  const marker = Symbol.for('tirvo.extension.' + config.id);
  if (globalThis[marker]) return;
  Object.defineProperty(globalThis, marker, { value: true });

  // Captured before any other script of this world runs, so that later changes to the built-ins
  // cannot reroute what this shim sends.
  const handler = window.webkit.messageHandlers[config.handler];
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify, parse = JSON.parse;
  const context = Math.random().toString(36).slice(2) + Date.now().toString(36);
  let lastError;

  function call(op, args) {
    const message = Object.assign({ op: op, context: context }, args || {});
    if (config.key) message.key = config.key;
    return post(stringify(message)).then(text => {
      const answer = parse(text);
      if (answer && answer.error !== undefined) throw new Error(answer.error);
      return answer ? answer.value : undefined;
    });
  }

  // Chrome's calling conventions: a last function argument is a callback that receives the
  // value with runtime.lastError set on failure; without one, the call gives a Promise.
  function api(op, build) {
    return function () {
      const args = Array.prototype.slice.call(arguments);
      const callback = typeof args[args.length - 1] === 'function' ? args.pop() : null;
      let promise;
      try {
        promise = call(op, build ? build.apply(null, args) : {});
      } catch (e) {
        promise = Promise.reject(e);
      }
      if (!callback) return promise;
      promise.then(value => callback(value), error => {
        lastError = { message: error.message };
        try { callback(); } finally { lastError = undefined; }
      });
      return undefined;
    };
  }

  function missing(name) {
    return function () {
      throw new Error(name + ' wird von diesem Browser nicht unterstützt.');
    };
  }

  function event() {
    const listeners = [];
    return {
      addListener(fn) {
        if (typeof fn === 'function' && !listeners.includes(fn)) listeners.push(fn);
        listen();
      },
      removeListener(fn) {
        const i = listeners.indexOf(fn);
        if (i >= 0) listeners.splice(i, 1);
      },
      hasListener(fn) { return listeners.includes(fn); },
      hasListeners() { return listeners.length > 0; },
      _listeners: listeners,
    };
  }

  const onMessage = event();
  const onChanged = event();
  const onInstalled = event();
  const areaEvents = { local: event(), sync: event(), session: event() };
  const tabEvents = { onUpdated: event(), onActivated: event(), onRemoved: event() };

  // Runs the listeners of one delivered message; the first sendResponse or returned Promise
  // answers it, and the host hears when none will.
  function deliver(item) {
    let answered = false, pending = false;
    const respond = (has, value) => {
      if (answered) return;
      answered = true;
      let text;
      try { text = stringify(value); } catch (e) { text = undefined; }
      call('respond', { mid: item.mid, has: has, value: text === undefined ? null : parse(text) })
        .catch(() => {});
    };
    for (const fn of onMessage._listeners.slice()) {
      let result;
      try {
        result = fn(item.message, item.sender, value => respond(true, value));
      } catch (e) {
        console.error(e);
        continue;
      }
      if (result === true) pending = true;
      else if (result && typeof result.then === 'function') {
        pending = true;
        result.then(value => respond(true, value), error => respond(true, { error: String(error) }));
      }
    }
    if (!pending) respond(false, null);
  }

  function dispatch(items) {
    for (const item of items) {
      try {
        if (item.type === 'message') deliver(item);
        else if (item.type === 'storage') {
          for (const fn of onChanged._listeners.slice()) fn(item.changes, item.area);
          const area = areaEvents[item.area];
          if (area) for (const fn of area._listeners.slice()) fn(item.changes);
        } else if (item.type === 'tabs') {
          const tabEvent = tabEvents[item.event];
          if (tabEvent) for (const fn of tabEvent._listeners.slice()) fn.apply(null, item.args);
        } else if (item.type === 'installed') {
          for (const fn of onInstalled._listeners.slice()) fn({ reason: 'install' });
        }
      } catch (e) {
        console.error(e);
      }
    }
  }

  const isBackground = config.kind === 'page' && config.background &&
    location.pathname === config.background;
  let listening = false;
  function listen() {
    if (listening) return;
    // The background starts listening once its scripts have run and registered their
    // listeners, so that the messages the host kept for it find them.
    if (isBackground && document.readyState !== 'complete') {
      window.addEventListener('load', listen, { once: true });
      return;
    }
    listening = true;
    const next = () => {
      call('listen').then(items => {
        dispatch(items || []);
        next();
      }, () => { listening = false; });
    };
    next();
  }

  function storageArea(name) {
    return {
      get: api('storage.get', keys => ({ area: name, keys: keys === undefined ? null : keys })),
      set: api('storage.set', items => ({ area: name, items: items })),
      remove: api('storage.remove', keys => ({ area: name, keys: keys })),
      clear: api('storage.clear', () => ({ area: name })),
      getBytesInUse: api('storage.bytes', keys => ({ area: name, keys: keys === undefined ? null : keys })),
      onChanged: areaEvents[name],
    };
  }

  const base = 'chrome-extension://' + config.id + '/';

  function getMessage(name, substitutions) {
    const entry = config.messages[String(name).toLowerCase()];
    if (!entry) {
      if (String(name) === '@@extension_id') return config.id;
      if (String(name) === '@@ui_locale') return config.ui_language;
      return '';
    }
    const subs = substitutions === undefined ? [] :
      Array.isArray(substitutions) ? substitutions.map(String) : [String(substitutions)];
    const placeholders = entry.placeholders || {};
    let text = String(entry.message).replace(/\$([A-Za-z0-9_@]+)\$/g, (all, key) => {
      const p = placeholders[key.toLowerCase()] || placeholders[key];
      return p && p.content !== undefined ? String(p.content) : all;
    });
    return text.replace(/\$(\d)|\$\$/g, (all, digit) => {
      if (!digit) return '$';
      const i = Number(digit) - 1;
      return i >= 0 && i < subs.length ? subs[i] : '';
    });
  }

  const runtime = {
    id: config.id,
    getURL: path => base + String(path).replace(/^\/+/, ''),
    getManifest: () => parse(stringify(config.manifest)),
    sendMessage: api('sendMessage', function () {
      // (message), (extensionId, message) or either with options; only this extension is reached.
      const args = Array.prototype.slice.call(arguments);
      const addressed = args.length >= 2 && (typeof args[0] === 'string' || args[0] === null ||
                                             args[0] === undefined);
      if (addressed && typeof args[0] === 'string' && args[0] !== config.id) {
        throw new Error('Nachrichten an andere Erweiterungen werden nicht unterstützt.');
      }
      const message = addressed ? args[1] : args[0];
      return { message: message === undefined ? null : parse(stringify(message) || 'null') };
    }),
    onMessage: onMessage,
    onInstalled: onInstalled,
    getPlatformInfo: api('platform'),
    get lastError() { return lastError; },
    connect: missing('runtime.connect'),
    onConnect: { addListener: missing('runtime.onConnect') },
  };
  if (config.kind === 'page') {
    runtime.openOptionsPage = missing('runtime.openOptionsPage');
  }

  const i18n = {
    getMessage: getMessage,
    getUILanguage: () => config.ui_language,
    getAcceptLanguages: callback => {
      const list = [config.ui_language, 'en'];
      if (typeof callback === 'function') callback(list);
      return Promise.resolve(list);
    },
  };

  const storage = {
    local: storageArea('local'),
    sync: storageArea('sync'),
    onChanged: onChanged,
  };
  if (config.kind === 'page') storage.session = storageArea('session');

  const chrome = { runtime: runtime, i18n: i18n, storage: storage };
  if (config.kind === 'page') {
    const action = {
      setBadgeText: api('action.setBadgeText', details => ({ details: details })),
      setBadgeBackgroundColor: api('action.setBadgeBackgroundColor', details => ({ details: details })),
      getBadgeText: api('action.getBadgeText', details => ({ details: details || {} })),
      setIcon: api('action.setIcon', details => ({ details: { path: details && details.path } })),
      setTitle: api('action.setTitle', details => ({ details: details })),
    };
    chrome.action = action;
    chrome.browserAction = action;
    // Addresses are taken relative to the calling page, as in Chrome.
    const address = url => url === undefined || url === null ? undefined : new URL(String(url), location.href).href;
    const tabs = {
      query: api('tabs.query', query => ({ query: query || {} })),
      get: api('tabs.get', tabId => ({ tabId: tabId })),
      create: api('tabs.create', properties => ({
        properties: Object.assign({}, properties, { url: address((properties || {}).url) }),
      })),
      update: api('tabs.update', function () {
        // (properties) or (tabId, properties)
        const withId = typeof arguments[0] === 'number';
        const properties = (withId ? arguments[1] : arguments[0]) || {};
        return {
          tabId: withId ? arguments[0] : undefined,
          properties: Object.assign({}, properties, { url: address(properties.url) }),
        };
      }),
      remove: api('tabs.remove', tabIds => ({ tabIds: tabIds })),
      sendMessage: api('tabs.sendMessage', (tabId, message) => ({
        tabId: tabId, message: message === undefined ? null : parse(stringify(message) || 'null'),
      })),
      onUpdated: tabEvents.onUpdated,
      onActivated: tabEvents.onActivated,
      onRemoved: tabEvents.onRemoved,
      TAB_ID_NONE: -1,
    };
    chrome.tabs = new Proxy(tabs, {
      get: (t, name) => name in t ? t[name] : typeof name === 'string' ? missing('tabs.' + name) : undefined,
    });
  } else {
    // Content scripts have no tab interface in Chrome.
    chrome.tabs = new Proxy({}, { get: (t, name) => typeof name === 'string' ? missing('tabs.' + name) : undefined });
  }

  for (const name of ['chrome', 'browser']) {
    if (globalThis[name] && globalThis[name].runtime && globalThis[name].runtime.id) continue;
    Object.defineProperty(globalThis, name, { value: chrome, configurable: false, writable: false });
  }

  if (isBackground) {
    // The background of a manifest version 3 extension runs as a page script: it gets the
    // worker's importScripts, loading each file synchronously from the extension's own origin.
    globalThis.importScripts = function () {
      for (const url of arguments) {
        const full = new URL(String(url), location.href);
        if (full.origin !== location.origin) throw new Error('importScripts: fremder Ursprung ' + full);
        const request = new XMLHttpRequest();
        request.open('GET', full.href, false);
        request.send();
        if (request.status !== 200) throw new Error('importScripts: ' + full + ' nicht gefunden');
        (0, eval)(request.responseText + '\n//# sourceURL=' + full.href);
      }
    };
    listen();
  }
})
