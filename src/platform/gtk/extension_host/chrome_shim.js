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
        // A build may need a moment (an icon drawn into an image first): it then gives a
        // Promise of the arguments.
        const built = build ? build.apply(null, args) : {};
        promise = built && typeof built.then === 'function' ? built.then(a => call(op, a))
                                                           : call(op, built);
      } catch (e) {
        promise = Promise.reject(e);
      }
      return settle(promise, callback);
    };
  }

  // Hands a call's outcome to its callback, with runtime.lastError set while it runs on
  // failure, or gives the Promise when there is no callback.
  function settle(promise, callback) {
    if (!callback) return promise;
    promise.then(value => callback(value), error => {
      lastError = { message: error.message };
      try { callback(); } finally { lastError = undefined; }
    });
    return undefined;
  }

  function unsupportedText(name) {
    return name + ' wird von diesem Browser nicht unterstützt.';
  }

  // A method of a content script's missing interface: it throws at once, as calling an
  // interface that content scripts do not have does in Chrome.
  function missing(name) {
    return function () {
      throw new Error(unsupportedText(name));
    };
  }

  // A method Chrome offers that this host lacks: the call fails the way Chrome's calls fail,
  // by runtime.lastError in its callback or by a rejected Promise, so that the rest of the
  // extension goes on.
  function unsupported(name) {
    return function () {
      const callback = typeof arguments[arguments.length - 1] === 'function'
        ? arguments[arguments.length - 1] : null;
      return settle(Promise.reject(new Error(unsupportedText(name))), callback);
    };
  }

  // Every event by its full name ("action.onClicked"), so that the host's deliveries find it.
  const events = Object.create(null);
  function event(name, live) {
    const listeners = [];
    const e = {
      addListener(fn) {
        if (typeof fn === 'function' && !listeners.includes(fn)) listeners.push(fn);
        if (live === false) return;
        listen();
        // The host sends a named event only to contexts that listen for it.
        if (name && !subscribed.has(name)) {
          subscribed.add(name);
          if (listening) call('subscribe', { event: name }).catch(() => {});
        }
      },
      removeListener(fn) {
        const i = listeners.indexOf(fn);
        if (i >= 0) listeners.splice(i, 1);
      },
      hasListener(fn) { return listeners.includes(fn); },
      hasListeners() { return listeners.length > 0; },
      _listeners: listeners,
    };
    if (name) events[name] = e;
    return e;
  }

  // One of Chrome's interfaces: the members the host has, and for every other name what
  // Chrome would have there: an event that takes listeners (and never fires) for "on…", a
  // method that fails for anything else. Names that are no methods in Chrome (then, toJSON,
  // constants in capitals) stay undefined, so that awaiting or printing the object works.
  function namespace(name, members) {
    return new Proxy(members, {
      get(target, key) {
        if (key in target) return target[key];
        if (typeof key !== 'string' || key === 'then' || key === 'toJSON' ||
            !/^[a-z]/.test(key)) return undefined;
        target[key] = /^on[A-Z]/.test(key) ? event(name + '.' + key, false)
                                           : unsupported(name + '.' + key);
        return target[key];
      },
    });
  }

  const onMessage = event('runtime.onMessage');
  const onChanged = event('storage.onChanged');
  const onInstalled = event('runtime.onInstalled');
  const areaEvents = { local: event(), sync: event(), session: event() };
  const tabEvents = {
    onUpdated: event('tabs.onUpdated'), onActivated: event('tabs.onActivated'),
    onRemoved: event('tabs.onRemoved'), onCreated: event('tabs.onCreated'),
    onMoved: event('tabs.onMoved'),
  };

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
        } else if (item.type === 'port') {
          portEvent(item);
        } else if (item.type === 'event') {
          // Any other event: its full name and Chrome's listener arguments.
          const target = events[item.event];
          if (target) {
            for (const fn of target._listeners.slice()) {
              try { fn.apply(null, item.args || []); } catch (e) { reportError(e); }
            }
          }
        }
      } catch (e) {
        console.error(e);
      }
    }
  }

  const isBackground = config.kind === 'page' && config.background &&
    location.pathname === config.background;
  let listening = false;
  const subscribed = new Set();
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
      call('listen', { events: Array.from(subscribed) }).then(items => {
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

  // Chrome's interfaces that an extension page may name; those the host lacks are there all
  // the same (see namespace above).
  const CHROME_NAMESPACES = [
    'alarms', 'bookmarks', 'browsingData', 'commands', 'contentSettings', 'contextMenus',
    'cookies', 'debugger', 'declarativeContent', 'declarativeNetRequest', 'desktopCapture',
    'devtools', 'dns', 'downloads', 'extension', 'fontSettings', 'gcm', 'history', 'identity',
    'idle', 'management', 'notifications', 'offscreen', 'omnibox', 'pageCapture', 'permissions',
    'power', 'printing', 'privacy', 'proxy', 'readingList', 'scripting', 'search', 'sessions',
    'sidePanel', 'system', 'tabCapture', 'tabGroups', 'topSites', 'tts', 'ttsEngine',
    'userScripts', 'webNavigation', 'webRequest', 'windows',
  ];

  // Chrome's events.UrlFilter: every condition given must hold.
  function urlFilterMatches(f, text) {
    let u;
    try { u = new URL(text); } catch (e) { return false; }
    if (!f || typeof f !== 'object') return true;
    const host = u.hostname, path = u.pathname, query = u.search.replace(/^\?/, '');
    const full = u.href.replace(/#.*$/, '');
    const checks = {
      hostContains: v => host.includes(v), hostEquals: v => host === v,
      hostPrefix: v => host.startsWith(v), hostSuffix: v => host.endsWith(v),
      pathContains: v => path.includes(v), pathEquals: v => path === v,
      pathPrefix: v => path.startsWith(v), pathSuffix: v => path.endsWith(v),
      queryContains: v => query.includes(v), queryEquals: v => query === v,
      queryPrefix: v => query.startsWith(v), querySuffix: v => query.endsWith(v),
      urlContains: v => full.includes(v), urlEquals: v => full === v,
      urlPrefix: v => full.startsWith(v), urlSuffix: v => full.endsWith(v),
      urlMatches: v => { try { return new RegExp(v).test(full); } catch (e) { return false; } },
      originAndPathMatches: v => {
        try { return new RegExp(v).test(u.origin + u.pathname); } catch (e) { return false; }
      },
      schemes: v => Array.isArray(v) && v.includes(u.protocol.replace(/:$/, '')),
      ports: v => Array.isArray(v) && v.some(p => {
        const port = Number(u.port || (u.protocol === 'https:' ? 443 : 80));
        return Array.isArray(p) ? port >= p[0] && port <= p[1] : port === p;
      }),
    };
    return Object.keys(f).every(k => !(k in checks) || checks[k](f[k]));
  }

  let reported = 0;
  function reportError(error) {
    // A page that throws in a loop cannot fill the error stream: the host keeps its own bound,
    // and this context stops telling after a while.
    if (++reported > 200) return;
    let text;
    try {
      text = error && error.stack ? String(error) + '\n' + String(error.stack) : String(error);
    } catch (e) {
      text = 'unlesbarer Fehler';
    }
    call('error', { text: text.slice(0, 4000), url: location.href.slice(0, 500) }).catch(() => {});
  }

  // The icon of action.setIcon as the browser shows it: a PNG as a data: address, drawn from
  // an ImageData or read from a file of the extension (a path or a set of sizes of either).
  function pickSize(value) {
    if (!value || typeof value !== 'object' || value instanceof ImageData ||
        ('width' in value && 'data' in value)) return value;
    const sizes = Object.keys(value).map(Number).filter(n => n > 0).sort((a, b) => a - b);
    // The smallest at least 32 pixels wide, the largest if none is.
    const size = sizes.find(n => n >= 32) || sizes[sizes.length - 1];
    return size === undefined ? undefined : value[String(size)];
  }
  function iconDetails(d) {
    const out = { details: { tabId: d.tabId } };
    const image = pickSize(d.imageData);
    if (image) {
      const data = image instanceof ImageData ? image
        : new ImageData(new Uint8ClampedArray(image.data), image.width, image.height);
      const canvas = document.createElement('canvas');
      canvas.width = data.width;
      canvas.height = data.height;
      canvas.getContext('2d').putImageData(data, 0, 0);
      out.details.icon = canvas.toDataURL('image/png');
      return out;
    }
    const path = pickSize(d.path);
    if (typeof path !== 'string') throw new Error('setIcon braucht path oder imageData.');
    return fetch(base + path.replace(/^\/+/, '')).then(r => {
      if (!r.ok) throw new Error('Das Symbol „' + path + '“ fehlt.');
      return r.blob();
    }).then(blob => new Promise((done, fail) => {
      const reader = new FileReader();
      reader.onload = () => { out.details.icon = reader.result; done(out); };
      reader.onerror = () => fail(new Error('Das Symbol „' + path + '“ ist unlesbar.'));
      reader.readAsDataURL(blob);
    }));
  }

  // Ports of runtime.connect and tabs.connect: each end is a Port object; what one end sends,
  // the other hears, until one of them disconnects.
  const ports = Object.create(null);
  function makePort(id, name, sender) {
    const onPortMessage = event();
    const onPortDisconnect = event();
    let open = true;
    const port = {
      name: name,
      sender: sender,
      onMessage: onPortMessage,
      onDisconnect: onPortDisconnect,
      postMessage(message) {
        if (!open) throw new Error('Attempting to use a disconnected port object');
        const text = stringify(message === undefined ? null : message);
        call('port.post', { port: id, message: parse(text === undefined ? 'null' : text) })
          .catch(() => {});
      },
      disconnect() {
        if (!open) return;
        open = false;
        delete ports[id];
        call('port.close', { port: id }).catch(() => {});
      },
      _closed() {
        open = false;
        delete ports[id];
        for (const fn of onPortDisconnect._listeners.slice()) {
          try { fn(port); } catch (e) { reportError(e); }
        }
      },
      _message(message) {
        for (const fn of onPortMessage._listeners.slice()) {
          try { fn(message, port); } catch (e) { reportError(e); }
        }
      },
    };
    ports[id] = port;
    return port;
  }
  function openPort(name, tabId) {
    const id = Math.random().toString(36).slice(2) + Date.now().toString(36);
    const port = makePort(id, name, undefined);
    listen();
    const args = { port: id, name: name };
    if (tabId !== undefined) args.tabId = tabId;
    call('port.open', args).catch(error => {
      lastError = { message: error.message };
      try { port._closed(); } finally { lastError = undefined; }
    });
    return port;
  }
  function portEvent(item) {
    if (item.kind === 'connect') {
      const port = makePort(item.port, item.name, item.sender);
      for (const fn of onConnect._listeners.slice()) {
        try { fn(port); } catch (e) { reportError(e); }
      }
    } else if (ports[item.port]) {
      if (item.kind === 'message') {
        ports[item.port]._message(item.message);
      } else if (item.kind === 'disconnect') {
        // A port that found nobody closes with Chrome's error in runtime.lastError.
        if (item.error) lastError = { message: item.error };
        try { ports[item.port]._closed(); } finally { lastError = undefined; }
      }
    }
  }
  const onConnect = event('runtime.onConnect');

  const runtime = namespace('runtime', {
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
    onConnect: onConnect,
    connect: function () {
      // (extensionId?, connectInfo?); only this extension is reached.
      const args = Array.prototype.slice.call(arguments);
      if (typeof args[0] === 'string' && args[0] !== config.id) {
        throw new Error('Verbindungen zu anderen Erweiterungen werden nicht unterstützt.');
      }
      const info = typeof args[0] === 'string' ? args[1] : args[0];
      return openPort(info && info.name !== undefined ? String(info.name) : '', undefined);
    },
    getPlatformInfo: api('platform'),
    get lastError() { return lastError; },
    OnInstalledReason: {
      INSTALL: 'install', UPDATE: 'update', CHROME_UPDATE: 'chrome_update',
      SHARED_MODULE_UPDATE: 'shared_module_update',
    },
    PlatformOs: { LINUX: 'linux', MAC: 'mac', WIN: 'win', ANDROID: 'android', CROS: 'cros' },
  });

  const i18n = namespace('i18n', {
    getMessage: getMessage,
    getUILanguage: () => config.ui_language,
    getAcceptLanguages: callback => {
      const list = [config.ui_language, 'en'];
      if (typeof callback === 'function') callback(list);
      return Promise.resolve(list);
    },
  });

  const storage = {
    local: storageArea('local'),
    sync: storageArea('sync'),
    onChanged: onChanged,
  };
  if (config.kind === 'page') storage.session = storageArea('session');

  const chrome = { runtime: runtime, i18n: i18n, storage: namespace('storage', storage) };
  if (config.kind === 'page') {
    // The action's calls take details with an optional tabId; enable, disable and isEnabled take
    // the tab's id itself.
    const details = d => ({ details: d && typeof d === 'object' ? d : {} });
    const byTab = tabId => ({ details: typeof tabId === 'number' ? { tabId: tabId } : {} });
    const action = {
      onClicked: event('action.onClicked'),
      setIcon: api('action.setIcon', d => iconDetails(d || {})),
      getUserSettings: () => Promise.resolve({ isOnToolbar: true }),
    };
    for (const method of ['setBadgeText', 'getBadgeText', 'setBadgeBackgroundColor',
                          'getBadgeBackgroundColor', 'setBadgeTextColor', 'getBadgeTextColor',
                          'setTitle', 'getTitle', 'setPopup', 'getPopup']) {
      action[method] = api('action.' + method, details);
    }
    for (const method of ['enable', 'disable', 'isEnabled']) {
      action[method] = api('action.' + method, byTab);
    }
    chrome.action = namespace('action', action);
    chrome.browserAction = namespace('browserAction', action);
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
      move: api('tabs.move', (tabIds, properties) => ({ tabIds: tabIds, properties: properties })),
      sendMessage: api('tabs.sendMessage', (tabId, message) => ({
        tabId: tabId, message: message === undefined ? null : parse(stringify(message) || 'null'),
      })),
      connect: (tabId, info) => openPort(info && info.name !== undefined ? String(info.name) : '',
                                         Number(tabId)),
      reload: api('tabs.reload', tabId => ({ tabId: typeof tabId === 'number' ? tabId : undefined })),
      onUpdated: tabEvents.onUpdated,
      onActivated: tabEvents.onActivated,
      onRemoved: tabEvents.onRemoved,
      onCreated: tabEvents.onCreated,
      onMoved: tabEvents.onMoved,
      TAB_ID_NONE: -1,
    };
    chrome.tabs = namespace('tabs', tabs);
    // The browser's one window, as Chrome describes a window.
    const withOptions = (first, second) => typeof first === 'number'
      ? { windowId: first, queryOptions: second || {} } : { queryOptions: first || {} };
    chrome.windows = namespace('windows', {
      get: api('windows.get', withOptions),
      getCurrent: api('windows.getCurrent', withOptions),
      getLastFocused: api('windows.getLastFocused', withOptions),
      getAll: api('windows.getAll', withOptions),
      update: api('windows.update', (windowId, updateInfo) => ({
        windowId: windowId, updateInfo: updateInfo || {},
      })),
      WINDOW_ID_CURRENT: -2,
      WINDOW_ID_NONE: -1,
    });
    // Tabs are never grouped here: every query finds no group.
    chrome.tabGroups = namespace('tabGroups', {
      query: function () {
        const callback = typeof arguments[arguments.length - 1] === 'function'
          ? arguments[arguments.length - 1] : null;
        return settle(Promise.resolve([]), callback);
      },
      TAB_GROUP_ID_NONE: -1,
    });
    // A function to run goes over as its source text, as Chrome serialises it; Chrome's older
    // name "function" is taken too.
    const scripting = {
      executeScript: api('scripting.executeScript', injection => {
        const d = Object.assign({}, injection);
        const fn = d.func || d.function;
        delete d.function;
        d.func = typeof fn === 'function' ? String(fn) : undefined;
        return { details: d };
      }),
    };
    for (const method of ['insertCSS', 'removeCSS', 'registerContentScripts',
                          'getRegisteredContentScripts', 'updateContentScripts',
                          'unregisterContentScripts']) {
      scripting[method] = api('scripting.' + method, d => ({ details: d === undefined ? null : d }));
    }
    scripting.ExecutionWorld = { ISOLATED: 'ISOLATED', MAIN: 'MAIN' };
    chrome.scripting = namespace('scripting', scripting);
    // alarms.create(name?, info) and the others with an optional name first, as in Chrome.
    const alarmName = name => ({ name: typeof name === 'string' ? name : '' });
    chrome.alarms = namespace('alarms', {
      create: api('alarms.create', (name, info) => typeof name === 'string'
        ? { name: name, info: info === undefined ? null : info }
        : { name: '', info: name === undefined ? null : name }),
      get: api('alarms.get', alarmName),
      getAll: api('alarms.getAll'),
      clear: api('alarms.clear', alarmName),
      clearAll: api('alarms.clearAll'),
      onAlarm: event('alarms.onAlarm'),
    });
    const dnr = {
      MAX_NUMBER_OF_DYNAMIC_RULES: 30000, MAX_NUMBER_OF_SESSION_RULES: 30000,
      GUARANTEED_MINIMUM_STATIC_RULES: 30000, DYNAMIC_RULESET_ID: '_dynamic',
      SESSION_RULESET_ID: '_session',
    };
    for (const method of ['updateDynamicRules', 'getDynamicRules', 'updateSessionRules',
                          'getSessionRules', 'updateEnabledRulesets', 'getEnabledRulesets',
                          'getAvailableStaticRuleCount']) {
      dnr[method] = api('declarativeNetRequest.' + method,
                        d => ({ details: d === undefined ? null : d }));
    }
    chrome.declarativeNetRequest = namespace('declarativeNetRequest', dnr);
    // webNavigation's events take Chrome's URL filters: a listener hears only the addresses
    // one of its filters matches.
    const navigation = {};
    for (const name of ['onBeforeNavigate', 'onCommitted', 'onDOMContentLoaded', 'onCompleted',
                        'onErrorOccurred']) {
      const e = event('webNavigation.' + name);
      const add = e.addListener;
      e.addListener = (fn, filter) => {
        if (typeof fn !== 'function') return add(fn);
        const filters = filter && Array.isArray(filter.url) ? filter.url : null;
        const wrapped = details => {
          if (!filters || filters.some(f => urlFilterMatches(f, details.url))) fn(details);
        };
        wrapped.original = fn;
        add(wrapped);
      };
      const remove = e.removeListener;
      e.removeListener = fn => {
        const found = e._listeners.find(l => l.original === fn);
        remove(found || fn);
      };
      e.hasListener = fn => e._listeners.some(l => l.original === fn || l === fn);
      navigation[name] = e;
    }
    chrome.webNavigation = namespace('webNavigation', navigation);
    // contextMenus.create gives the item's id at once, as in Chrome, and tells of a failure
    // through its callback.
    const menus = {
      create: function (properties, callback) {
        const p = Object.assign({}, properties);
        if (typeof p.onclick === 'function') {
          // The older form: a listener of this item's own.
          const own = p.onclick;
          delete p.onclick;
          menuEvents.onClicked.addListener((info, tab) => {
            if (String(info.menuItemId) === String(p.id)) own(info, tab);
          });
        }
        // Without an id of its own the item gets a number, as Chrome numbers them.
        const id = p.id !== undefined ? p.id : ++menuIds;
        p.id = id;
        settle(call('contextMenus.create', { properties: p }),
               typeof callback === 'function' ? callback : null);
        return id;
      },
      update: api('contextMenus.update', (id, properties) => ({ id: id, properties: properties || {} })),
      remove: api('contextMenus.remove', id => ({ id: id })),
      removeAll: api('contextMenus.removeAll'),
      onClicked: event('contextMenus.onClicked'),
      ACTION_MENU_TOP_LEVEL_LIMIT: 6,
    };
    const menuEvents = { onClicked: menus.onClicked };
    let menuIds = 0;
    chrome.contextMenus = namespace('contextMenus', menus);
    chrome.commands = namespace('commands', {
      getAll: api('commands.getAll'),
      onCommand: event('commands.onCommand'),
    });
    // notifications.create(id?, options) and update(id, options), as in Chrome.
    chrome.notifications = namespace('notifications', {
      create: api('notifications.create', (id, options) => typeof id === 'string'
        ? { id: id, options: options === undefined ? null : options }
        : { id: '', options: id === undefined ? null : id }),
      update: api('notifications.update', (id, options) => ({ id: String(id), options: options })),
      clear: api('notifications.clear', id => ({ id: String(id) })),
      getAll: api('notifications.getAll'),
      getPermissionLevel: api('notifications.getPermissionLevel'),
      onClicked: event('notifications.onClicked'),
      onClosed: event('notifications.onClosed'),
      onButtonClicked: event('notifications.onButtonClicked'),
      TemplateType: { BASIC: 'basic', IMAGE: 'image', LIST: 'list', PROGRESS: 'progress' },
      PermissionLevel: { GRANTED: 'granted', DENIED: 'denied' },
    });
    // The rest of Chrome's interfaces, so that an extension that uses one the host lacks gets a
    // failing call instead of a TypeError that stops its start.
    for (const name of CHROME_NAMESPACES) {
      if (!(name in chrome)) chrome[name] = namespace(name, {});
    }
  } else {
    // Content scripts have no tab interface in Chrome.
    chrome.tabs = new Proxy({}, { get: (t, name) => typeof name === 'string' ? missing('tabs.' + name) : undefined });
  }

  for (const name of ['chrome', 'browser']) {
    if (globalThis[name] && globalThis[name].runtime && globalThis[name].runtime.id) continue;
    Object.defineProperty(globalThis, name, { value: chrome, configurable: false, writable: false });
  }

  if (config.kind === 'page') {
    // What an extension's page or background throws and nobody catches goes to the browser's
    // error stream, named after the extension.
    window.addEventListener('error', e => reportError(e.error !== undefined ? e.error : e.message));
    window.addEventListener('unhandledrejection', e => reportError(e.reason));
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
