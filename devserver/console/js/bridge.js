// Calls into the program through the page bridge (window.orvalis.api) and shows each answer.
import { $ } from './dom.js';

// Keys whose values are secrets: shown as hidden wherever the console prints data.
const SECRET_KEY = /token|password|secret|_key$|apikey/i;

export function redact(value, depth = 0) {
  if (depth > 32 || value === null || typeof value !== 'object') return value;
  if (Array.isArray(value)) return value.map((v) => redact(v, depth + 1));
  const copy = {};
  for (const [k, v] of Object.entries(value)) {
    copy[k] = SECRET_KEY.test(k) && v ? '(已隐藏)' : redact(v, depth + 1);
  }
  return copy;
}

export function show(label, value) {
  const v = redact(value);
  $('result').textContent = label + '\n' + (typeof v === 'string' ? v : JSON.stringify(v, null, 2));
}

export function api() { return window.orvalis && window.orvalis.api; }

// The call's answer, or undefined when the bridge is missing or the call failed (shown either way).
export async function call(name, ...args) {
  const a = api();
  if (!a || typeof a[name] !== 'function') {
    show(name, '桥接对象不可用 (window.orvalis.api.' + name + ')');
    return undefined;
  }
  try {
    const r = await a[name](...args);
    show(name, r);
    return r;
  } catch (e) {
    show(name + ' 失败', (e && (e.name + ': ' + e.message)) || String(e));
    return undefined;
  }
}

// A control route of a development-stack stand-in (base: its origin), answered like a call and
// shown the same way; undefined when it could not be reached.
export async function standIn(label, base, path, body) {
  const url = String(base).replace(/\/+$/, '') + '/__admin/' + path;
  try {
    const r = await fetch(url, {
      method: body === undefined ? 'GET' : 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const j = await r.json();
    show(label + ' ' + path + (r.ok ? '' : ' 失败'), r.ok ? j : (j.error || j));
    return j;
  } catch (e) {
    show(label + ' ' + path + ' 失败', String(e));
    return undefined;
  }
}
