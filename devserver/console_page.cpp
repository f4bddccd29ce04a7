// The development console: a plain page that plays the web frontend's part against the
// program (event socket, save hand-over, token sync) with controls for the account, the
// broadcast, the session history and the audio devices. No build step, no outside resources.
//
// With ?autotest=broadcast the page drives its own controls once: login with the development
// account (served by the devserver only when started with --console-autofill), start a
// broadcast, wait, end it, list history and devices, then broadcast "console_autotest" with
// the outcome. autotest_seconds sets the wait (default 2). ?autotest=live stops once the
// broadcast is running and reports then, leaving it to the program's exit to end.
#include "devserver/dev_server.h"

namespace orvalis::devserver {

// The raw string ends at the first closing parenthesis followed by HTML and a quote, so the page
// must not contain that sequence. On load the script opens the socket, restores a running session,
// syncs the stored login and only then starts an autotest. A click stores its promise in
// `pending`, which press() awaits, so the autotest takes the same path as a user. call() turns
// failures into undefined, and end() keeps the session shown in that case. Reconnect pauses after
// a close double from 500 ms up to 8000 ms and drop back to 500 once a connection opens.
const char* const CONSOLE_PAGE = R"HTML(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>Orvalis 开发控制台</title>
<style>
  body { font: 14px/1.4 system-ui, sans-serif; margin: 0; display: grid; grid-template-columns: 400px 1fr; height: 100vh; }
  aside { padding: 12px; border-right: 1px solid #ccc; overflow: auto; }
  main { display: flex; flex-direction: column; min-width: 0; }
  fieldset { margin: 0 0 12px; border: 1px solid #ddd; }
  input { width: 150px; }
  button { margin: 2px; }
  #status { font-weight: bold; }
  #events { flex: 1; overflow: auto; margin: 0; padding: 8px; background: #111; color: #ddd; font: 12px monospace; }
  #events div { white-space: pre-wrap; border-bottom: 1px solid #333; }
  #events .t { color: #8cf; }
  #result { white-space: pre-wrap; font: 12px monospace; background: #f4f4f4; padding: 6px; max-height: 240px; overflow: auto; }
  table { border-collapse: collapse; font-size: 12px; } td, th { border: 1px solid #ccc; padding: 2px 4px; }
</style>
</head>
<body>
<aside>
  <div>事件通道: <span id="status">未连接</span></div>
  <div id="bridge"></div>
  <fieldset><legend>账号</legend>
    <div>账号 <input id="account" autocomplete="username"></div>
    <div>密码 <input id="password" type="password" autocomplete="current-password"></div>
    <button id="login">登录</button><button id="logout">退出登录</button>
    <div>当前用户: <span id="user">未登录</span></div>
  </fieldset>
  <fieldset><legend>直播</legend>
    <button id="start">开始直播</button><button id="end">结束直播</button>
    <div>场次: <span id="session">无</span></div>
    <div>已直播: <span id="elapsed">-</span></div>
  </fieldset>
  <fieldset><legend>历史场次</legend>
    <input id="year" type="number" style="width:70px"> 年 <input id="month" type="number" style="width:50px"> 月
    <button id="history">查询</button><button id="history_text">查询 (JSON 文本)</button>
    <div id="sessions"></div>
  </fieldset>
  <fieldset><legend>音频设备</legend>
    <button id="devices">刷新设备列表</button>
    <div id="device_list"></div>
  </fieldset>
  <div id="result"></div>
</aside>
<main><pre id="events"></pre></main>
<script>
(function () {
  'use strict';
  const $ = (id) => document.getElementById(id);
  const params = new URLSearchParams(location.search);
  const wsPort = params.get('ws_port') || '8765';
  const wsSecure = params.get('ws_secure') === '1';
  const state = { connected: false, user: null, sessionId: null, sessionStartMs: null, sessions: null, devices: null };
  const pending = {};  // the promise of each control's last run, by button id
  window.orvalisConsole = { state: state, pending: pending };

  // The token is never put on the page.
  function redact(value) {
    if (value && typeof value === 'object' && !Array.isArray(value) && 'token' in value) {
      const copy = Object.assign({}, value);
      copy.token = copy.token ? '(已隐藏)' : copy.token;
      return copy;
    }
    return value;
  }
  function show(label, value) {
    const v = redact(value);
    $('result').textContent = label + '\n' + (typeof v === 'string' ? v : JSON.stringify(v, null, 2));
  }
  function api() { return window.orvalis && window.orvalis.api; }
  async function call(name, ...args) {
    const a = api();
    if (!a || typeof a[name] !== 'function') { show(name, '桥接对象不可用 (window.orvalis.api.' + name + ')'); return undefined; }
    try { const r = await a[name](...args); show(name, r); return r; }
    catch (e) { show(name + ' 失败', (e && (e.name + ': ' + e.message)) || String(e)); return undefined; }
  }
  function addEvent(type, data) {
    const row = document.createElement('div');
    const t = document.createElement('span');
    t.className = 't';
    t.textContent = new Date().toLocaleTimeString() + ' ' + type + ' ';
    row.appendChild(t);
    row.appendChild(document.createTextNode(JSON.stringify(data)));
    row.dataset.type = String(type);
    const box = $('events');
    box.appendChild(row);
    while (box.childNodes.length > 2000) box.removeChild(box.firstChild);
    box.scrollTop = box.scrollHeight;
  }
  function setUser(user) {
    state.user = user || null;
    $('user').textContent = user ? (user.name || user.account || '已登录') : '未登录';
  }
  function setSession(id, start) {
    state.sessionId = id == null ? null : id;
    // The server's start time when it parses, otherwise the moment the start was confirmed here.
    const parsed = start ? Date.parse(start) : NaN;
    state.sessionStartMs = id == null ? null : (isNaN(parsed) ? Date.now() : parsed);
    $('session').textContent = id == null ? '无' : id + (start ? ' (开始于 ' + start + ')' : '');
    tick();
  }
  function elapsedSeconds() {
    return state.sessionStartMs == null ? 0 : Math.max(0, Math.round((Date.now() - state.sessionStartMs) / 1000));
  }
  function tick() { $('elapsed').textContent = state.sessionId == null ? '-' : elapsedSeconds() + ' 秒'; }
  setInterval(tick, 1000);

  function table(headers, rows) {
    const t = document.createElement('table');
    const head = document.createElement('tr');
    for (const h of headers) { const th = document.createElement('th'); th.textContent = h; head.appendChild(th); }
    t.appendChild(head);
    for (const r of rows) {
      const tr = document.createElement('tr');
      for (const v of r) { const td = document.createElement('td'); td.textContent = v == null ? '' : String(v); tr.appendChild(td); }
      t.appendChild(tr);
    }
    return t;
  }

  // Event socket at localhost on the port the program put in this page's address, reopened
  // with a growing pause when it closes.
  let delay = 500;
  function connect() {
    const url = (wsSecure ? 'wss' : 'ws') + '://localhost:' + wsPort;
    let ws;
    try { ws = new WebSocket(url); } catch (e) { setTimeout(connect, delay); return; }
    ws.onopen = () => { state.connected = true; $('status').textContent = '已连接 ' + url; delay = 500; };
    ws.onclose = () => {
      state.connected = false;
      $('status').textContent = '未连接 (重试中)';
      setTimeout(connect, delay);
      delay = Math.min(delay * 2, 8000);
    };
    ws.onmessage = (m) => {
      let msg;
      try { msg = JSON.parse(m.data); } catch (e) { addEvent('(非 JSON)', m.data); return; }
      if (msg.type === 'save_before_close') {
        // The program waits only briefly: confirm first, the console has nothing of its own to save.
        const a = api();
        if (a && a.notify_save_completed) a.notify_save_completed().catch(() => {});
      } else if (msg.type === 'account_disabled') {
        setUser(null);
      }
      addEvent(msg.type, msg.data);
    };
  }

  async function syncStoredLogin() {
    const token = localStorage.getItem('orvalis.token');
    if (!token) return;
    let user = null;
    try { user = JSON.parse(localStorage.getItem('orvalis.user') || 'null'); } catch (e) {}
    if (await call('set_auth_token', token, user)) setUser(user);
  }

  const controls = {
    async login() {
      const r = await call('login_to_server', $('account').value, $('password').value);
      $('password').value = '';
      if (r && r.success) {
        localStorage.setItem('orvalis.token', r.token);
        localStorage.setItem('orvalis.user', JSON.stringify(r.user || null));
        await call('set_auth_token', r.token, r.user);
        setUser(r.user);
        show('login_to_server', r);
      }
      return r;
    },
    async logout() {
      const r = await call('logout_from_server');
      localStorage.removeItem('orvalis.token');
      localStorage.removeItem('orvalis.user');
      setUser(null);
      return r;
    },
    async start() {
      const r = await call('start_broadcast');
      if (r && r.success && r.sessionId != null) setSession(r.sessionId, r.startTime);
      return r;
    },
    async end() {
      const r = await call('end_broadcast', elapsedSeconds());
      if (r !== undefined) setSession(null, null);
      return r;
    },
    async history() {
      const list = await call('get_sessions_by_month', Number($('year').value), Number($('month').value));
      return showSessions(Array.isArray(list) ? list : []);
    },
    async history_text() {
      const text = await call('get_history_sessions', Number($('year').value), Number($('month').value));
      let list = [];
      try { list = JSON.parse(text || '[]'); } catch (e) {}
      return showSessions(Array.isArray(list) ? list : []);
    },
    async devices() {
      const list = await call('get_audio_devices');
      state.devices = Array.isArray(list) ? list : [];
      $('device_list').replaceChildren(
          state.devices.length ? table(['index', '名称', '类型', '声道'], state.devices.map((d) => [d.index, d.name, d.type, d.channels]))
                               : document.createTextNode('没有设备'));
      return state.devices;
    },
  };
  function showSessions(list) {
    state.sessions = list;
    $('sessions').replaceChildren(table(['id', '开始', '结束', '时长(秒)'], list.map((s) => [s.id, s.start_time, s.end_time, s.duration])));
    return list;
  }
  for (const id of Object.keys(controls)) {
    $(id).addEventListener('click', () => { pending[id] = controls[id]().catch((e) => { show(id + ' 失败', String(e)); }); });
  }
  // Presses a control as a user would and waits for its run to end.
  async function press(id) {
    $(id).click();
    return pending[id];
  }

  function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }
  async function waitFor(pred, ms) {
    const end = Date.now() + ms;
    while (!pred()) { if (Date.now() > end) return false; await sleep(50); }
    return true;
  }

  // The development account the devserver offers to this page, when it offers one.
  async function devAccount() {
    try {
      const r = await fetch('/dev-account.json', { cache: 'no-store' });
      return r.ok ? await r.json() : null;
    } catch (e) { return null; }
  }

  async function autotest(seconds, live) {
    const report = { ok: false, steps: [] };
    const step = (name, ok, detail) => { report.steps.push({ name: name, ok: ok, detail: detail === undefined ? null : detail }); return ok; };
    try {
      if (!step('event_socket', await waitFor(() => state.connected, 15000))) return report;
      const account = await devAccount();
      if (!step('dev_account', !!(account && account.account && account.password))) return report;
      $('account').value = account.account;
      $('password').value = account.password;
      const login = await press('login');
      if (!step('login', !!(login && login.success && state.user), login ? { success: login.success, error: login.error } : null)) return report;
      const start = await press('start');
      if (!step('start_broadcast', state.sessionId != null, start || null)) return report;
      report.session_id = state.sessionId;
      if (live) {
        report.ok = report.steps.every((s) => s.ok);
        return report;
      }
      await sleep(seconds * 1000);
      report.duration = elapsedSeconds();
      const end = await press('end');
      if (!step('end_broadcast', end === true && state.sessionId == null, end)) return report;
      const list = await press('history');
      step('history', Array.isArray(list) && list.some((s) => String(s.id) === String(report.session_id)), list ? list.length : null);
      const devices = await press('devices');
      step('audio_devices', Array.isArray(devices), devices ? devices.length : null);
      report.ok = report.steps.every((s) => s.ok);
      return report;
    } catch (e) {
      step('error', false, String(e));
      return report;
    }
  }

  const now = new Date();
  $('year').value = now.getFullYear();
  $('month').value = now.getMonth() + 1;
  $('bridge').textContent = api() ? '' : '提示: 页面不在 Orvalis 主窗口中，桥接调用不可用';
  connect();
  (async () => {
    const account = await devAccount();
    if (account && account.account && !$('account').value) $('account').value = account.account;
    const info = await call('get_current_session_info');
    if (info && info.id != null) setSession(info.id, info.startTime);
    await syncStoredLogin();
    const mode = params.get('autotest');
    if (mode === 'broadcast' || mode === 'live') {
      const seconds = Math.max(0, Number(params.get('autotest_seconds') || '2')) || 0;
      const report = await autotest(seconds, mode === 'live');
      window.orvalisConsole.autotest = report;
      show('autotest', report);
      await call('ws_broadcast', 'console_autotest', report);
    }
  })();
})();
</script>
</body>
</html>
)HTML";

}  // namespace orvalis::devserver
