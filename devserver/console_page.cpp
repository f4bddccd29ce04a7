// The development console: a plain page that plays the web frontend's part against the
// program (event socket, save hand-over, token sync) with controls for the account and the
// broadcast. Later features add their panels here.
#include "devserver/dev_server.h"

namespace orvalis::devserver {

const char* const CONSOLE_PAGE = R"HTML(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>Orvalis 开发控制台</title>
<style>
  body { font: 14px/1.4 system-ui, sans-serif; margin: 0; display: grid; grid-template-columns: 380px 1fr; height: 100vh; }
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
  </fieldset>
  <fieldset><legend>历史场次</legend>
    <input id="year" type="number" style="width:70px"> 年 <input id="month" type="number" style="width:50px"> 月
    <button id="history">查询</button>
    <div id="sessions"></div>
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
  let sessionStart = null;

  function show(label, value) {
    $('result').textContent = label + '\n' + (typeof value === 'string' ? value : JSON.stringify(value, null, 2));
  }
  function api() { return window.orvalis && window.orvalis.api; }
  async function call(name, ...args) {
    const a = api();
    if (!a || typeof a[name] !== 'function') { show(name, '桥接对象不可用 (window.orvalis.api.' + name + ')'); return undefined; }
    try { const r = await a[name](...args); show(name, r); return r; }
    catch (e) { show(name + ' 失败', e && (e.message || e)); return undefined; }
  }
  function addEvent(type, data) {
    const row = document.createElement('div');
    const t = document.createElement('span');
    t.className = 't';
    t.textContent = new Date().toLocaleTimeString() + ' ' + type + ' ';
    row.appendChild(t);
    row.appendChild(document.createTextNode(JSON.stringify(data)));
    const box = $('events');
    box.appendChild(row);
    while (box.childNodes.length > 2000) box.removeChild(box.firstChild);
    box.scrollTop = box.scrollHeight;
  }
  function setUser(user) { $('user').textContent = user ? (user.name || user.account || '已登录') : '未登录'; }
  function setSession(id, start) {
    sessionStart = start ? new Date(start) : null;
    $('session').textContent = id == null ? '无' : id + (start ? ' (开始于 ' + start + ')' : '');
  }

  // Event socket, reopened with a growing pause when it closes.
  let delay = 500;
  function connect() {
    const url = (wsSecure ? 'wss' : 'ws') + '://localhost:' + wsPort;
    let ws;
    try { ws = new WebSocket(url); } catch (e) { setTimeout(connect, delay); return; }
    ws.onopen = () => { $('status').textContent = '已连接 ' + url; delay = 500; };
    ws.onclose = () => {
      $('status').textContent = '未连接 (重试中)';
      setTimeout(connect, delay);
      delay = Math.min(delay * 2, 8000);
    };
    ws.onmessage = (m) => {
      let msg;
      try { msg = JSON.parse(m.data); } catch (e) { addEvent('(非 JSON)', m.data); return; }
      addEvent(msg.type, msg.data);
      if (msg.type === 'save_before_close') {
        // Nothing of the console's own needs saving; confirm at once.
        call('notify_save_completed');
      } else if (msg.type === 'account_disabled') {
        setUser(null);
      }
    };
  }

  async function syncStoredLogin() {
    const token = localStorage.getItem('orvalis.token');
    if (!token) return;
    let user = null;
    try { user = JSON.parse(localStorage.getItem('orvalis.user') || 'null'); } catch (e) {}
    if (await call('set_auth_token', token, user)) setUser(user);
  }

  $('login').onclick = async () => {
    const r = await call('login_to_server', $('account').value, $('password').value);
    $('password').value = '';
    if (r && r.success) {
      localStorage.setItem('orvalis.token', r.token);
      localStorage.setItem('orvalis.user', JSON.stringify(r.user || null));
      await call('set_auth_token', r.token, r.user);
      setUser(r.user);
      show('login_to_server', { success: true, user: r.user, loginLogId: r.loginLogId });
    }
  };
  $('logout').onclick = async () => {
    await call('logout_from_server');
    localStorage.removeItem('orvalis.token');
    localStorage.removeItem('orvalis.user');
    setUser(null);
  };
  $('start').onclick = async () => {
    const r = await call('start_broadcast');
    if (r && r.success) setSession(r.sessionId, r.startTime);
  };
  $('end').onclick = async () => {
    const duration = sessionStart ? Math.max(0, Math.round((Date.now() - sessionStart.getTime()) / 1000)) : 0;
    const r = await call('end_broadcast', duration);
    if (r) setSession(null, null);
  };
  $('history').onclick = async () => {
    const text = await call('get_history_sessions', Number($('year').value), Number($('month').value));
    let list = [];
    try { list = JSON.parse(text || '[]'); } catch (e) {}
    const table = document.createElement('table');
    table.innerHTML = '<tr><th>id</th><th>开始</th><th>结束</th><th>时长(秒)</th></tr>';
    for (const s of list) {
      const tr = document.createElement('tr');
      for (const v of [s.id, s.start_time, s.end_time, s.duration]) {
        const td = document.createElement('td');
        td.textContent = v == null ? '' : String(v);
        tr.appendChild(td);
      }
      table.appendChild(tr);
    }
    $('sessions').replaceChildren(table);
  };

  const now = new Date();
  $('year').value = now.getFullYear();
  $('month').value = now.getMonth() + 1;
  $('bridge').textContent = api() ? '' : '提示: 页面不在 Orvalis 主窗口中，桥接调用不可用';
  connect();
  (async () => {
    const info = await call('get_current_session_info');
    if (info && info.id != null) setSession(info.id, info.startTime);
    await syncStoredLogin();
  })();
})();
</script>
</body>
</html>
)HTML";

}  // namespace orvalis::devserver
