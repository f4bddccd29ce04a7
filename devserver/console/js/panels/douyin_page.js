// The Douyin live page kept in the background: show or hide it, reload it, clear the Douyin
// login, and what the page reports: the login state, the hook status with its recovery stage,
// the end of the broadcast and a missing room.
function line(ctx) {
  const p = ctx.state.douyinPage;
  const login = p.needLogin === null ? '未知' : p.needLogin ? '需要扫码登录' : '已登录';
  ctx.$('douyin_login').textContent = login;
  ctx.$('douyin_hook').textContent = p.hook
    ? p.hook.status + ' · ' + p.hook.message + ' · 阶段 ' + (p.hook.recovery_stage || 'idle') +
      (p.hook.last_message_age_sec == null ? '' : ' · 距上条弹幕 ' + Math.round(p.hook.last_message_age_sec) + 's')
    : '无';
  ctx.$('douyin_notice').textContent = p.notice || '';
}

export default {
  title: '抖音页面',
  html: `
    <button id="douyin_toggle" type="button">显示/隐藏页面</button>
    <button id="douyin_refresh" type="button">刷新页面</button>
    <button id="douyin_clear" type="button">清除抖音登录态</button>
    <div class="row">登录: <span id="douyin_login">未知</span></div>
    <div class="row">捕获: <span id="douyin_hook">无</span></div>
    <div class="row"><span id="douyin_notice"></span></div>`,
  controls: {
    async douyin_toggle(ctx) { return ctx.call('toggle_douyin_window'); },
    async douyin_refresh(ctx) {
      const r = await ctx.call('refresh_douyin_page');
      if (r && !r.success) ctx.show('刷新失败', r.message);
      return r;
    },
    async douyin_clear(ctx) {
      const r = await ctx.call('clear_douyin_cache');
      if (r) ctx.show(r.success ? '已清除' : '清除失败', r.message);
      return r;
    },
  },
  events: {
    douyin_login_status(data, ctx) {
      ctx.state.douyinPage.needLogin = !!data.need_login;
      line(ctx);
    },
    douyin_hook_status(data, ctx) {
      ctx.state.douyinPage.hook = data;
      line(ctx);
    },
    douyin_live_ended(data, ctx) {
      ctx.state.douyinPage.notice = '直播已结束: ' + (data.reason || '');
      line(ctx);
    },
    douyin_room_not_found(data, ctx) {
      ctx.state.douyinPage.notice = '直播间不存在: ' + (data.room_url || '') + ' ' + (data.reason || '');
      line(ctx);
    },
    douyin_window_closed(_data, ctx) {
      ctx.state.douyinPage.notice = '页面窗口已隐藏';
      line(ctx);
    },
  },
  async start(ctx) {
    ctx.state.douyinPage = { needLogin: null, hook: null, notice: '' };
    line(ctx);
  },
};
