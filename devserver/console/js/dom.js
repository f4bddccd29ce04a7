// Small DOM helpers shared by the console's modules.

export const $ = (id) => document.getElementById(id);

// el('td', {class: 'x', 'data-type': t}, 'text', childNode, ...): text is always inserted as text.
export function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs || {})) {
    if (value !== undefined && value !== null) node.setAttribute(name, String(value));
  }
  for (const child of children) {
    if (child === undefined || child === null) continue;
    node.appendChild(typeof child === 'object' ? child : document.createTextNode(String(child)));
  }
  return node;
}

export function table(headers, rows) {
  return el('table', {},
    el('tr', {}, ...headers.map((h) => el('th', {}, h))),
    ...rows.map((r) => el('tr', {}, ...r.map((v) => el('td', {}, v == null ? '' : String(v))))));
}

export function sleep(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }

export async function waitFor(pred, ms) {
  const end = Date.now() + ms;
  while (!pred()) {
    if (Date.now() > end) return false;
    await sleep(50);
  }
  return true;
}
