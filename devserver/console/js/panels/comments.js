// A Douyin room: start and stop by room address (the monitor picks the way by its capture mode,
// which the mode button cycles), the combined status, the floating comment windows, and the
// comments as they arrive (newest first, the last 200). The page also plays the
// frontend's part in the push signature: the program calls window.getDouyinSignature(stub).
// With the development stack's room (orvalis-devserver --douyin-port) the panel also plays the
// platform's side: push comments (one, or a burst), end the live, refuse the direct way.

import { standIn } from '../bridge.js';

// A deterministic stand-in for the frontend's signature: the local push stand-in accepts any
// value, and the same stub always gives the same text.
window.getDouyinSignature = function (stub) {
  let h = 2166136261;
  for (const c of String(stub)) h = Math.imul(h ^ c.charCodeAt(0), 16777619) >>> 0;
  return 'dev-' + h.toString(16).padStart(8, '0');
};

const MAX_SHOWN = 200;
const BURST = 150;
const VIEWERS = ['小鹿', '阿杰', '晴天', '木子', '老王', 'Mia'];

// A control route of the stand-in whose origin the panel names.
const room = (ctx, path, body) => standIn('直播间替身', ctx.$('douyin_stand_in').value, path, body);

let burstSeq = 0;

function render(ctx) {
  const rows = ctx.state.comments.slice(-MAX_SHOWN).reverse()
    .map((c) => [new Date(c.timestamp).toLocaleTimeString(), c.username, c.content, c.user_id]);
  ctx.$('comments').replaceChildren(ctx.table(['时间', '观众', '弹幕', '用户 id'], rows));
  ctx.$('comment_count').textContent = String(ctx.state.comments.length);
}

function showStatus(ctx, s) {
  if (!s) return;
  ctx.state.danmakuStatus = s;
  ctx.$('danmaku_state').textContent = (s.status_text || '') + ' (' + (s.connection_state || '') + ')' +
    (s.room_id ? ' 房间 ' + s.room_id : '');
  if (s.capture_mode_label) ctx.$('capture_mode').textContent = s.capture_mode_label;
  const w = s.douyin_window || {};
  ctx.$('douyin_window_state').textContent = w.exists ? (w.visible ? '显示中' : '已隐藏') : '未创建';
}

function showWindow(ctx, r) {
  if (!r) return r;
  if (r.platform === 'douyin') ctx.$('douyin_window_state').textContent = r.visible ? '显示中' : (r.message || '已隐藏');
  if (r.platform === 'wechat') ctx.$('wechat_window_state').textContent = r.visible ? '显示中' : (r.message || '已隐藏');
  if (r.success === false) ctx.show('弹幕窗口', r.message);
  return r;
}

export default {
  title: '抖音弹幕',
  html: `
    <input id="room_url" type="text" style="width:320px" placeholder="直播间地址">
    <button id="danmaku_start" type="button">连接直播间</button><button id="danmaku_stop" type="button">断开</button>
    <button id="danmaku_status" type="button">刷新状态</button>
    <div class="row">获取模式: <span id="capture_mode">自动(老优先)</span>
      <button id="capture_mode_cycle" type="button">切换模式</button></div>
    <div class="row">状态: <span id="danmaku_state">未连接</span> · 已收到 <span id="comment_count">0</span> 条</div>
    <div class="row">抖音弹幕窗口: <span id="douyin_window_state">未创建</span>
      <button id="douyin_window_show" type="button">显示</button><button id="douyin_window_toggle" type="button">切换</button>
      <button id="douyin_window_hide" type="button">隐藏</button>
      · 视频号弹幕窗口: <span id="wechat_window_state">未创建</span>
      <button id="wechat_window_toggle" type="button">切换</button></div>
    <div class="row">替身直播间 <input id="douyin_stand_in" type="text" style="width:200px" value="http://127.0.0.1:5181">
      <input id="douyin_comment" type="text" style="width:160px" placeholder="弹幕内容" value="主播好">
      <button id="douyin_send" type="button">发送弹幕</button><button id="douyin_burst" type="button">连发 ${BURST} 条</button>
      <button id="douyin_end_live" type="button">结束直播</button><button id="douyin_go_live" type="button">重新开播</button>
      <label><input id="douyin_refuse_direct" type="checkbox"> 拒绝直连</label></div>
    <div id="comments" class="scroll"></div>`,
  controls: {
    async danmaku_start(ctx) {
      const r = await ctx.call('start_danmaku', ctx.$('room_url').value);
      if (r && !r.success) ctx.show('连接直播间失败', r.message);
      return r;
    },
    async danmaku_stop(ctx) { return ctx.call('stop_danmaku'); },
    async douyin_send(ctx) {
      return room(ctx, 'comments', [{ content: ctx.$('douyin_comment').value || '主播好' }]);
    },
    async douyin_burst(ctx) {
      burstSeq += 1;
      const items = [];
      for (let i = 0; i < BURST; i++) {
        items.push({ content: '第 ' + burstSeq + ' 波 · ' + (i + 1) + '/' + BURST, nickname: VIEWERS[i % VIEWERS.length] });
      }
      return room(ctx, 'comments', items);
    },
    async douyin_end_live(ctx) { return room(ctx, 'end-live', { tips: '主播已下播' }); },
    async douyin_go_live(ctx) { return room(ctx, 'live', {}); },
    async douyin_refuse_direct(ctx) {
      return room(ctx, 'direct', { refuse: ctx.$('douyin_refuse_direct').checked });
    },
    async danmaku_status(ctx) {
      const s = await ctx.call('get_danmaku_status');
      showStatus(ctx, s);
      return s;
    },
    async capture_mode_cycle(ctx) {
      const r = await ctx.call('cycle_douyin_capture_mode');
      if (r && r.label) ctx.$('capture_mode').textContent = r.label;
      return r;
    },
    async douyin_window_show(ctx) { return showWindow(ctx, await ctx.call('show_douyin_danmaku_window')); },
    async douyin_window_toggle(ctx) { return showWindow(ctx, await ctx.call('toggle_douyin_danmaku_window')); },
    async douyin_window_hide(ctx) { return showWindow(ctx, await ctx.call('hide_douyin_danmaku_window')); },
    async wechat_window_toggle(ctx) { return showWindow(ctx, await ctx.call('toggle_wechat_danmaku_window')); },
  },
  events: {
    danmaku_message(data, ctx) {
      ctx.state.comments.push(data);
      if (ctx.state.comments.length > 5 * MAX_SHOWN) ctx.state.comments.splice(0, ctx.state.comments.length - MAX_SHOWN);
      render(ctx);
    },
    danmaku_clear(_data, ctx) {
      ctx.state.comments = [];
      render(ctx);
    },
    danmaku_status(data, ctx) { showStatus(ctx, data); },
    danmaku_window_created(data, ctx) { showWindow(ctx, data); },
    danmaku_window_closed(data, ctx) { showWindow(ctx, data); },
    danmaku_window_error(data, ctx) { ctx.show('弹幕窗口创建失败', data.error); },
    douyin_monitor_status(data, ctx) {
      if (data && data.capture_mode_label) ctx.$('capture_mode').textContent = data.capture_mode_label;
    },
  },
  async start(ctx) {
    ctx.state.comments = [];
    const saved = await ctx.call('get_saved_danmaku_url');
    if (typeof saved === 'string' && saved) ctx.$('room_url').value = saved;
    else ctx.$('room_url').value = ctx.$('douyin_stand_in').value.replace(/\/+$/, '') + '/8800';
    const mode = await ctx.call('get_douyin_capture_mode');
    if (mode && mode.label) ctx.$('capture_mode').textContent = mode.label;
  },
};
