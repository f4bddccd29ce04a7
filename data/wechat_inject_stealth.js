// Runs in the WeChat Channels live console: watches the console's own API traffic and hands the
// comment-list answers and the live-status and close-live calls to the program through the
// page bridge (window.orvalis.api). Evaluated at document start and again after every load;
// it wraps fetch and XMLHttpRequest once per document.
(function () {
  'use strict';

  // Which console requests matter, by a piece of their path. The first match wins.
  var ROUTES = [
    { kind: 'check_live_status', path: 'check_live_status' },
    { kind: 'close_live', path: 'close_live' },
    { kind: 'comments', path: '/live/msg' }
  ];
  // Larger answers are not forwarded (the bridge refuses oversized messages anyway).
  var MAX_TEXT = 4 * 1024 * 1024;

  if (window.__orvalisWechatHooked) return 'already_hooked';
  var bridge = window.orvalis && window.orvalis.api;
  if (!bridge || typeof bridge.on_wechat_api_response !== 'function') return 'no_bridge';
  try {
    Object.defineProperty(window, '__orvalisWechatHooked', { value: true });
  } catch (e) {
    return 'already_hooked';
  }

  var seq = 0;
  var frame = window === window.top ? 'main' : 'iframe';
  function nextId() {
    seq += 1;
    return 'wx-' + Date.now().toString(36) + '-' + seq;
  }
  function routeOf(url) {
    var path;
    try {
      path = new URL(String(url), location.href).pathname;
    } catch (e) {
      return null;
    }
    for (var i = 0; i < ROUTES.length; i++) {
      if (path.indexOf(ROUTES[i].path) >= 0) return ROUTES[i];
    }
    return null;
  }
  function parse(text) {
    if (typeof text !== 'string' || text.length === 0 || text.length > MAX_TEXT) return null;
    try {
      return JSON.parse(text);
    } catch (e) {
      return null;
    }
  }
  function quiet(promise) {
    if (promise && typeof promise.catch === 'function') promise.catch(function () {});
  }
  function statusEvent(source, phase, id, extra) {
    var ev = {
      source: source,
      phase: phase,
      url: location.href,
      timestamp: Date.now(),
      request_id: id,
      frame_context: frame
    };
    for (var k in extra) if (Object.prototype.hasOwnProperty.call(extra, k)) ev[k] = extra[k];
    quiet(bridge.on_wechat_live_status_event(ev));
  }
  function requested(route, id) {
    if (route.kind === 'close_live') statusEvent('close_live', 'request', id, {});
  }
  function answered(route, id, status, ok, text, value) {
    var payload = value !== undefined ? value : parse(text);
    if (route.kind === 'comments') {
      if (payload && typeof payload === 'object') quiet(bridge.on_wechat_api_response(payload));
      return;
    }
    statusEvent(route.kind, 'response', id, { payload: payload, http_status: status, ok: ok });
  }

  var origFetch = window.fetch;
  if (typeof origFetch === 'function') {
    window.fetch = function (input, init) {
      var url = typeof input === 'string' ? input : (input && input.url) || String(input);
      var route = routeOf(url);
      var id = route ? nextId() : '';
      if (route) requested(route, id);
      var pending = origFetch.apply(this, arguments);
      if (!route) return pending;
      return pending.then(function (resp) {
        try {
          quiet(resp.clone().text().then(function (text) {
            answered(route, id, resp.status, resp.ok, text);
          }));
        } catch (e) {}
        return resp;
      });
    };
  }

  var XHR = window.XMLHttpRequest;
  if (XHR && XHR.prototype) {
    var origOpen = XHR.prototype.open;
    var origSend = XHR.prototype.send;
    XHR.prototype.open = function (method, url) {
      this.__orvalisRoute = routeOf(url);
      return origOpen.apply(this, arguments);
    };
    XHR.prototype.send = function () {
      var route = this.__orvalisRoute;
      if (route) {
        var xhr = this;
        var id = nextId();
        requested(route, id);
        xhr.addEventListener('loadend', function () {
          try {
            var ok = xhr.status >= 200 && xhr.status < 300;
            if (xhr.responseType === 'json') answered(route, id, xhr.status, ok, null, xhr.response);
            else if (xhr.responseType === '' || xhr.responseType === 'text') answered(route, id, xhr.status, ok, xhr.responseText);
          } catch (e) {}
        });
      }
      return origSend.apply(this, arguments);
    };
  }
  return 'hooked';
})();
