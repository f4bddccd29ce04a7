// Start and end a broadcast (one live session on the server) and show how long it has run.
import { state } from '../state.js';
import { $ } from '../dom.js';

export function elapsedSeconds() {
  return state.sessionStartMs == null ? 0 : Math.max(0, Math.round((Date.now() - state.sessionStartMs) / 1000));
}

function tick() { $('elapsed').textContent = state.sessionId == null ? '-' : elapsedSeconds() + ' 秒'; }

function setSession(id, start) {
  state.sessionId = id == null ? null : id;
  // The server's start time when it parses, otherwise the moment the start was confirmed here.
  const parsed = start ? Date.parse(start) : NaN;
  state.sessionStartMs = id == null ? null : (isNaN(parsed) ? Date.now() : parsed);
  $('session').textContent = id == null ? '无' : id + (start ? ' (开始于 ' + start + ')' : '');
  tick();
}

export default {
  title: '直播',
  html: `
    <button id="start" type="button">开始直播</button><button id="end" type="button">结束直播</button>
    <div class="row">场次: <span id="session">无</span></div>
    <div class="row">已直播: <span id="elapsed">-</span></div>`,
  controls: {
    async start(ctx) {
      const r = await ctx.call('start_broadcast');
      if (r && r.success && r.sessionId != null) setSession(r.sessionId, r.startTime);
      return r;
    },
    async end(ctx) {
      const r = await ctx.call('end_broadcast', elapsedSeconds());
      if (r !== undefined) setSession(null, null);
      return r;
    },
  },
  async start(ctx) {
    setInterval(tick, 1000);
    const info = await ctx.call('get_current_session_info');
    if (info && info.id != null) setSession(info.id, info.startTime);
  },
};
