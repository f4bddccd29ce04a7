// Put into the Douyin live page before the page's own scripts (and again after loads): forwards
// the binary frames of the page's push socket to the host, reports the page's state, keeps a
// silent page awake on request and keeps the page's media muted. Installs itself once per
// document; every later run is a no-op.
(function () {
  'use strict';
  if (window.__douyin_interceptor_injected__) return;
  window.__douyin_interceptor_injected__ = true;
  // Names this document, so the host can tell its reports from an earlier document's.
  window.__douyin_doc_id__ = window.__douyin_doc_id__ || (Date.now().toString(36) + '-' + Math.random().toString(36).slice(2));
  window.__douyin_ws_hooked__ = window.__douyin_ws_hooked__ || false;
  window.__douyin_bridge_ready__ = false;
  window.__douyin_last_ws_message_at__ = window.__douyin_last_ws_message_at__ || 0;

  var MAX_HELD = 512;        // frames held while the bridge is missing (oldest dropped)
  var BATCH_MAX = 40;        // frames per call
  var FLUSH_MS = 50;         // frames are sent at most this late
  var STATE_MS = 1500;       // page-state check period
  var BRIDGE_POLL_MS = 200;
  var HEARTBEAT_MS = 20000;  // a snapshot even when nothing changed
  var END = ['直播已结束', '主播已离开', '直播间已关闭', '直播已关闭'];
  var LOGIN_BTN = ['登录', '登录/注册', '立即登录', '扫码登录', '验证码登录', '密码登录'];
  var LOGIN_TXT = ['需先登录，才能开始聊天', '需先登录,才能开始聊天', '登录可无限畅享原画画质', '扫码登录', '验证码登录', '密码登录'];

  var timers = [];
  var held = [];
  var flushTimer = null;
  var lastStateSig = '';
  var observer = null;

  function stopped() { return window.__douyin_interceptor_stopped__ === true; }

  function api() {
    try {
      var o = window.orvalis;
      if (o && typeof o === 'object' && o.api && typeof o.api.on_douyin_raw_ws_batch === 'function') return o.api;
    } catch (e) {}
    return null;
  }

  // --- frames -------------------------------------------------------------------------------
  function toBase64(bytes) {
    var out = '';
    for (var i = 0; i < bytes.length; i += 0x8000) {
      out += String.fromCharCode.apply(null, bytes.subarray(i, Math.min(i + 0x8000, bytes.length)));
    }
    return btoa(out);
  }

  function flush() {
    flushTimer = null;
    if (stopped()) { held = []; return; }
    var a = api();
    if (!a) return;  // the bridge poll flushes once it appears
    while (held.length) {
      var items = held.splice(0, BATCH_MAX);
      var p = items.length === 1 ? a.on_douyin_raw_ws_data({ data: items[0] }) : a.on_douyin_raw_ws_batch({ items: items });
      if (p && typeof p.catch === 'function') p.catch(function () {});
    }
  }

  function hold(b64) {
    held.push(b64);
    if (held.length > MAX_HELD) held.splice(0, held.length - MAX_HELD);
    if (!flushTimer) flushTimer = setTimeout(flush, FLUSH_MS);
  }

  function onFrame(data) {
    if (stopped()) return;
    window.__douyin_last_ws_message_at__ = Date.now();
    if (data instanceof ArrayBuffer) {
      hold(toBase64(new Uint8Array(data)));
    } else if (typeof Blob !== 'undefined' && data instanceof Blob && data.arrayBuffer) {
      data.arrayBuffer().then(function (buf) { if (!stopped()) hold(toBase64(new Uint8Array(buf))); }, function () {});
    } else if (ArrayBuffer.isView && ArrayBuffer.isView(data)) {
      hold(toBase64(new Uint8Array(data.buffer, data.byteOffset, data.byteLength)));
    }
  }

  function isPushUrl(url) {
    return /webcast|im\/push|\/push/i.test(String(url || ''));
  }

  var NativeWS = window.WebSocket;
  if (NativeWS && !NativeWS.__douyin_wrapped__) {
    var Wrapped = function (url, protocols) {
      var ws = protocols === undefined ? new NativeWS(url) : new NativeWS(url, protocols);
      if (isPushUrl(url)) {
        try {
          ws.addEventListener('open', function () {
            window.__douyin_ws_hooked__ = true;
            pushState('ws_open');
          });
          ws.addEventListener('message', function (ev) { onFrame(ev.data); });
        } catch (e) {}
      }
      return ws;
    };
    Wrapped.prototype = NativeWS.prototype;
    ['CONNECTING', 'OPEN', 'CLOSING', 'CLOSED'].forEach(function (k) {
      try { Object.defineProperty(Wrapped, k, { value: NativeWS[k] }); } catch (e) {}
    });
    Wrapped.__douyin_wrapped__ = true;
    try { Object.defineProperty(Wrapped, 'name', { value: 'WebSocket' }); } catch (e) {}
    Wrapped.toString = function () { return NativeWS.toString(); };
    window.WebSocket = Wrapped;
  }

  // --- page state ---------------------------------------------------------------------------
  function vis(el) {
    if (!el) return false;
    var cs = window.getComputedStyle(el);
    return cs.display !== 'none' && cs.visibility !== 'hidden' && el.offsetHeight > 0;
  }
  function txt(el) { return String((el && (el.innerText || el.textContent)) || '').replace(/\s+/g, ' ').trim(); }
  function all(sel) { try { return Array.prototype.slice.call(document.querySelectorAll(sel)); } catch (e) { return []; } }

  function collect(reason) {
    var needLogin = vis(document.getElementById('douyin-login-new-id'));
    if (!needLogin) {
      var groups = [all('button'), all('[role="button"]'), all('[data-e2e*="login"]'), all('[data-testid*="login"]')];
      for (var g = 0; g < groups.length && !needLogin; g++) {
        for (var i = 0; i < groups[g].length; i++) {
          if (vis(groups[g][i]) && LOGIN_BTN.indexOf(txt(groups[g][i])) >= 0) { needLogin = true; break; }
        }
      }
    }
    if (!needLogin) {
      var els = all('div,span,p');
      for (var j = 0; j < els.length && !needLogin; j++) {
        var t = txt(els[j]);
        if (!t || t.length > 48) continue;
        for (var k = 0; k < LOGIN_TXT.length; k++) {
          if (t.indexOf(LOGIN_TXT[k]) >= 0 && vis(els[j])) { needLogin = true; break; }
        }
      }
    }
    var liveEnded = false, endReason = '';
    var tips = all('[class*="TipsLayout"],[class*="tipsLayout"],[class*="tips-layout"],[class*="unset-border"]');
    for (var a = 0; a < tips.length && !liveEnded; a++) {
      var tt = txt(tips[a]);
      for (var b = 0; b < END.length; b++) {
        if (tt.indexOf(END[b]) >= 0) { liveEnded = true; endReason = tt.slice(0, 50); break; }
      }
    }
    var roomErr = false;
    var errs = all('.live-room-error.serverError');
    for (var c = 0; c < errs.length; c++) {
      if (txt(errs[c]).indexOf('服务器开小差了，点击刷新重试') >= 0) { roomErr = true; break; }
    }
    var lv = false, lt = '';
    var cands = all('[role="status"]').concat(all('[class*="loading"],[class*="Loading"],[class*="splash"]'));
    for (var d = 0; d < cands.length; d++) {
      if (vis(cands[d])) { lv = true; lt = txt(cands[d]).slice(0, 40); break; }
    }
    return {
      need_login: needLogin, live_ended: liveEnded, end_reason: endReason, room_unavailable: roomErr,
      bridge_ready: !!window.__douyin_bridge_ready__, ws_hooked: !!window.__douyin_ws_hooked__,
      doc_id: String(window.__douyin_doc_id__ || ''),
      last_ws_message_at_ms: Number(window.__douyin_last_ws_message_at__ || 0),
      keepalive_status: keepalive.status(),
      page: {
        ready_state: document.readyState || 'unknown', url: String(location.href), title: String(document.title || ''),
        body_child_count: document.body ? document.body.children.length : 0, loading_text: lt, loading_visible: lv
      },
      reason: String(reason || 'collect'), ts_ms: Date.now()
    };
  }

  function signature(s) {
    var p = s.page, k = s.keepalive_status;
    return JSON.stringify([s.need_login, s.live_ended, s.end_reason, s.room_unavailable, s.bridge_ready, s.ws_hooked,
      k.running, k.lastPulseMode, p.ready_state, p.url, p.title, p.body_child_count, p.loading_text, p.loading_visible]);
  }

  function pushState(reason) {
    if (stopped() || !window.__douyin_bridge_ready__) return;
    var a = api();
    if (!a || typeof a.on_douyin_page_state !== 'function') return;
    var s;
    try { s = collect(reason); } catch (e) { return; }
    var sig = signature(s);
    if (sig === lastStateSig && reason !== 'force') return;
    lastStateSig = sig;
    var p = a.on_douyin_page_state(s);
    if (p && typeof p.catch === 'function') p.catch(function () {});
  }

  // --- keep-alive ---------------------------------------------------------------------------
  var keepalive = (function () {
    var st = { running: false, lastPulseAt: 0, lastPulseMode: '', pulseCount: 0, nextDelayMs: 0 };
    var timer = null;
    function nudge(mode) {
      var x = 200 + Math.floor(Math.random() * 400), y = 200 + Math.floor(Math.random() * 300);
      try { document.dispatchEvent(new MouseEvent('mousemove', { clientX: x, clientY: y, bubbles: true })); } catch (e) {}
      try { window.dispatchEvent(new Event('focus')); } catch (e) {}
      try { document.dispatchEvent(new Event('visibilitychange')); } catch (e) {}
      if (mode === 'wake') {
        try { window.scrollBy(0, 1); window.scrollBy(0, -1); } catch (e) {}
        try { window.dispatchEvent(new Event('online')); } catch (e) {}
        try { window.dispatchEvent(new Event('pageshow')); } catch (e) {}
      }
    }
    function schedule() {
      if (timer) clearTimeout(timer);
      st.nextDelayMs = 45000 + Math.floor(Math.random() * 15000);
      timer = setTimeout(function () { if (!stopped()) { pulse('light'); schedule(); } }, st.nextDelayMs);
      timers.push(timer);
    }
    function pulse(mode) {
      if (stopped()) return false;
      mode = mode === 'wake' ? 'wake' : 'light';
      nudge(mode);
      st.lastPulseAt = Date.now();
      st.lastPulseMode = mode;
      st.pulseCount += 1;
      return true;
    }
    return {
      start: function () { if (!st.running && !stopped()) { st.running = true; schedule(); } return true; },
      stop: function () { st.running = false; if (timer) clearTimeout(timer); timer = null; st.nextDelayMs = 0; },
      pulse: pulse,
      status: function () {
        return { running: st.running, lastPulseAt: st.lastPulseAt, lastPulseMode: st.lastPulseMode,
                 pulseCount: st.pulseCount, nextDelayMs: st.nextDelayMs };
      }
    };
  })();
  window.__douyin_keepalive__ = keepalive;
  window.__douyin_page_state__ = { collect: collect };

  // --- media --------------------------------------------------------------------------------
  function mute(el) {
    try {
      el.muted = true; el.defaultMuted = true; el.autoplay = false; el.loop = false; el.preload = 'none'; el.volume = 0;
      try { el.pause(); } catch (e) {}
      if ('srcObject' in el) { try { el.srcObject = null; } catch (e) {} }
      if (el.hasAttribute('src')) el.removeAttribute('src');
      el.removeAttribute('autoplay');
      el.style.visibility = 'hidden';
      el.style.display = 'none';
    } catch (e) {}
  }
  function muteAll() { all('video,audio').forEach(mute); }
  function watchMedia() {
    muteAll();
    try {
      observer = new MutationObserver(function (ms) {
        ms.forEach(function (m) {
          (m.addedNodes || []).forEach(function (n) {
            if (n.tagName === 'VIDEO' || n.tagName === 'AUDIO') mute(n);
            else if (n.querySelectorAll) Array.prototype.forEach.call(n.querySelectorAll('video,audio'), mute);
          });
        });
      });
      observer.observe(document.documentElement, { childList: true, subtree: true });
    } catch (e) {}
  }

  // --- bridge -------------------------------------------------------------------------------
  function bridgeCheck() {
    if (stopped()) return;
    if (!api()) return;
    flush();
    if (!window.__douyin_bridge_ready__) {
      window.__douyin_bridge_ready__ = true;
      pushState('bridge_ready');
    }
  }

  timers.push(setInterval(bridgeCheck, BRIDGE_POLL_MS));
  timers.push(setInterval(function () { pushState('interval'); }, STATE_MS));
  timers.push(setInterval(function () { pushState('force'); }, HEARTBEAT_MS));  // keeps the host's view fresh
  timers.push(setInterval(muteAll, 1000));
  window.addEventListener('orvalisready', bridgeCheck);
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', function () { watchMedia(); bridgeCheck(); pushState('dom_ready'); });
  } else {
    watchMedia();
  }
  window.addEventListener('load', function () { pushState('load'); });
  bridgeCheck();

  window.__douyin_interceptor_cleanup__ = function () {
    window.__douyin_interceptor_stopped__ = true;
    timers.forEach(function (t) { clearTimeout(t); clearInterval(t); });
    timers = [];
    keepalive.stop();
    if (observer) { try { observer.disconnect(); } catch (e) {} observer = null; }
    held = [];
    return true;
  };
})();
