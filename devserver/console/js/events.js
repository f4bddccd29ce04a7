// The event socket and the event pane. Every event is listed as it arrives (time, type, data
// folded under the row); panels subscribe to the types they react to with on().
import { $, el } from './dom.js';
import { redact } from './bridge.js';
import { state } from './state.js';

const MAX_ROWS = 2000;
const PREVIEW_CHARS = 160;
const handlers = new Map();
let count = 0;

export function on(type, handler) {
  if (!handlers.has(type)) handlers.set(type, []);
  handlers.get(type).push(handler);
}

function clock(d) {
  const p = (n, w) => String(n).padStart(w, '0');
  return p(d.getHours(), 2) + ':' + p(d.getMinutes(), 2) + ':' + p(d.getSeconds(), 2) + '.' + p(d.getMilliseconds(), 3);
}

function matchesFilter(type) {
  const f = $('events_filter').value.trim().toLowerCase();
  return !f || type.toLowerCase().includes(f);
}

export function addEvent(type, data) {
  type = String(type);
  const safe = redact(data);
  const compact = safe === undefined ? '' : JSON.stringify(safe);
  const preview = compact.length > PREVIEW_CHARS ? compact.slice(0, PREVIEW_CHARS) + '…' : compact;
  const row = el('div', { class: 'event', 'data-type': type },
    el('details', {},
      el('summary', {}, el('time', {}, clock(new Date())), el('span', { class: 'type' }, type), el('span', { class: 'preview' }, preview)),
      el('pre', {}, safe === undefined ? '' : JSON.stringify(safe, null, 2))));
  if (!matchesFilter(type)) row.classList.add('hidden');
  const box = $('events');
  const atBottom = box.scrollTop + box.clientHeight >= box.scrollHeight - 24;
  $('events_empty').hidden = true;
  box.appendChild(row);
  while (box.querySelectorAll('.event').length > MAX_ROWS) box.querySelector('.event').remove();
  $('event_count').textContent = String(++count);
  if (atBottom) box.scrollTop = box.scrollHeight;
}

function dispatch(msg) {
  for (const handler of handlers.get(msg.type) || []) {
    try { handler(msg.data, msg); } catch (e) { console.error('handler of ' + msg.type, e); }
  }
}

export function installPaneControls() {
  $('events_filter').addEventListener('input', () => {
    for (const row of document.querySelectorAll('#events .event')) row.classList.toggle('hidden', !matchesFilter(row.dataset.type));
  });
  $('events_expand').addEventListener('click', () => {
    const rows = Array.from(document.querySelectorAll('#events details'));
    const open = !rows.every((d) => d.open);
    for (const d of rows) d.open = open;
    $('events_expand').textContent = open ? '全部收起' : '全部展开';
  });
  $('events_clear').addEventListener('click', () => {
    for (const row of document.querySelectorAll('#events .event')) row.remove();
    count = 0;
    $('event_count').textContent = '0';
    $('events_empty').hidden = false;
  });
}

// Opens the socket and reopens it with a growing pause whenever it closes.
export function connectEvents(url) {
  let delay = 500;
  const retry = () => { setTimeout(open, delay); delay = Math.min(delay * 2, 8000); };
  function open() {
    let ws;
    try { ws = new WebSocket(url); } catch (e) { retry(); return; }
    ws.onopen = () => { state.connected = true; $('status').textContent = '已连接 ' + url; delay = 500; };
    ws.onclose = () => { state.connected = false; $('status').textContent = '未连接 (重试中)'; retry(); };
    ws.onmessage = (m) => {
      let msg;
      try { msg = JSON.parse(m.data); } catch (e) { addEvent('(非 JSON)', String(m.data)); return; }
      if (!msg || typeof msg !== 'object') { addEvent('(无类型)', msg); return; }
      dispatch(msg);
      addEvent(msg.type === undefined ? '(无类型)' : msg.type, msg.data);
    };
  }
  $('status').textContent = '连接中 ' + url;
  open();
}
