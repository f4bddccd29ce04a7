// The development console: plays the web frontend's part against the program (event socket,
// save hand-over, token sync) with one panel per feature (see panels/index.js for how to add
// one). The program opens it with ws_port and ws_secure in its address; ?autotest=NAME runs an
// unattended scenario (autotest.js).
import { $, el, table } from './dom.js';
import { api, call, show } from './bridge.js';
import { addEvent, connectEvents, installPaneControls, on } from './events.js';
import { pending, state } from './state.js';
import { runAutotest } from './autotest.js';
import panels from './panels/index.js';

const params = new URLSearchParams(location.search);

// Presses a control as a user would and waits for its run to end.
async function press(id) {
  $(id).click();
  return pending[id];
}

const ctx = { $, el, table, call, show, state, on, press, addEvent };

function mount(panel) {
  const box = el('fieldset', {}, el('legend', {}, panel.title));
  box.insertAdjacentHTML('beforeend', panel.html || '');
  $('panels').appendChild(box);
  for (const [id, run] of Object.entries(panel.controls || {})) {
    $(id).addEventListener('click', () => {
      pending[id] = run(ctx).catch((e) => { show(id + ' 失败', String(e)); });
    });
  }
  for (const [type, handler] of Object.entries(panel.events || {})) on(type, (data) => handler(data, ctx));
}

// The program waits only briefly before it closes: confirm at once, the console keeps nothing
// of its own to save.
on('save_before_close', () => {
  const a = api();
  if (a && a.notify_save_completed) a.notify_save_completed().catch(() => {});
});

async function main() {
  for (const panel of panels) mount(panel);
  installPaneControls();
  $('bridge').textContent = api() ? '' : '提示: 页面不在 Orvalis 主窗口中，桥接调用不可用';
  const wsPort = params.get('ws_port') || '8765';
  const wsSecure = params.get('ws_secure') === '1';
  connectEvents((wsSecure ? 'wss' : 'ws') + '://localhost:' + wsPort);
  for (const panel of panels) {
    if (!panel.start) continue;
    try { await panel.start(ctx); } catch (e) { show(panel.title + ' 启动失败', String(e)); }
  }
  const scenario = params.get('autotest');
  if (scenario) {
    ctx.seconds = Math.max(0, Number(params.get('autotest_seconds') || '2')) || 0;
    const report = await runAutotest(scenario, ctx);
    window.orvalisConsole.autotest = report;
    show('autotest', report);
    await call('ws_broadcast', 'console_autotest', report);
  }
}

main();
