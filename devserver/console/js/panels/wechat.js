// The WeChat Channels monitor: start and stop it, show its hidden console window, reset its
// login, and follow its live and login status. With the development stack's stand-in console
// (orvalis-devserver --wechat-port) the panel also plays the platform's side: queue comments,
// switch the live state, end the broadcast, scan the login code, expire the login. Comments
// arrive in the comments panel like Douyin's.

import { standIn } from '../bridge.js';

function liveLine(s) {
  if (!s) return '-';
  return (s.status_text || s.state || '') + ' · ' + (s.running ? '监听中' : '未监听') +
    (s.need_login ? ' · 等待登录' : '') + (s.backend_visible ? ' · 后台窗口可见' : '');
}

function showLive(ctx, s) {
  if (!s) return;
  ctx.state.wechatStatus = s;
  ctx.$('wechat_live').textContent = liveLine(s);
}

// A control route of the stand-in whose origin the panel names.
const platform = (ctx, path, body) => standIn('替身', ctx.$('wechat_stand_in').value, path, body);

let seq = 0;

export default {
  title: '视频号',
  html: `
    <button id="wechat_start" type="button">开始监听</button><button id="wechat_stop" type="button">停止监听</button>
    <button id="wechat_status" type="button">刷新状态</button><button id="wechat_show" type="button">显示后台窗口</button>
    <button id="wechat_clear_login" type="button">清除视频号登录态</button>
    <div class="row">直播状态: <span id="wechat_live">-</span> · 登录: <span id="wechat_login">-</span></div>
    <div class="row">替身控制台 <input id="wechat_stand_in" type="text" style="width:200px" value="http://127.0.0.1:5180">
      <input id="wechat_comment" type="text" style="width:160px" placeholder="弹幕内容" value="主播好">
      <button id="wechat_send" type="button">发送弹幕</button>
      <button id="wechat_go_live" type="button">开播</button><button id="wechat_close_live" type="button">结束直播</button>
      <button id="wechat_scan" type="button">扫码登录</button><button id="wechat_expire" type="button">登录过期</button></div>`,
  controls: {
    async wechat_start(ctx) {
      const r = await ctx.call('start_wechat_monitor');
      if (r && !r.success) ctx.show('开始视频号监听失败', r.message);
      return r;
    },
    async wechat_stop(ctx) { return ctx.call('stop_wechat_monitor'); },
    async wechat_status(ctx) {
      const s = await ctx.call('get_wechat_monitor_status');
      showLive(ctx, s);
      return s;
    },
    async wechat_show(ctx) { return ctx.call('show_wechat_backend_window'); },
    async wechat_clear_login(ctx) { return ctx.call('clear_wechat_login_state_and_refresh'); },
    async wechat_send(ctx) {
      seq += 1;
      const id = 'dev-' + Date.now() + '-' + seq;
      return platform(ctx, 'comments', [{ type: 1, clientMsgId: id, username: 'wxid_dev' + (seq % 5),
        nickname: '观众' + (seq % 5), headUrl: '', content: ctx.$('wechat_comment').value || '你好' }]);
    },
    async wechat_go_live(ctx) { return platform(ctx, 'live', { status: 1 }); },
    async wechat_close_live(ctx) { return platform(ctx, 'close-live', {}); },
    async wechat_scan(ctx) { return platform(ctx, 'scan', {}); },
    async wechat_expire(ctx) { return platform(ctx, 'expire', {}); },
  },
  events: {
    wechat_live_status(data, ctx) { showLive(ctx, data); },
    wechat_login_status(data, ctx) {
      ctx.state.wechatLogin = data;
      ctx.$('wechat_login').textContent = data.need_login ? '需要扫码' : '已登录';
    },
    wechat_window_closed(data, ctx) { ctx.$('wechat_login').textContent += ' (后台窗口已隐藏)'; },
  },
};
