// The sessions of a month, through both history calls (list and JSON text).
function showSessions(ctx, list) {
  ctx.state.sessions = list;
  ctx.$('sessions').replaceChildren(
    ctx.table(['id', '开始', '结束', '时长(秒)', '观众'], list.map((s) => [s.id, s.start_time, s.end_time, s.duration, s.viewer_count])));
  return list;
}

function month(ctx) { return [Number(ctx.$('year').value), Number(ctx.$('month').value)]; }

export default {
  title: '历史场次',
  html: `
    <input id="year" type="number" style="width:70px"> 年 <input id="month" type="number" style="width:50px"> 月
    <button id="history" type="button">查询</button><button id="history_text" type="button">查询 (JSON 文本)</button>
    <div id="sessions"></div>`,
  controls: {
    async history(ctx) {
      const list = await ctx.call('get_sessions_by_month', ...month(ctx));
      return showSessions(ctx, Array.isArray(list) ? list : []);
    },
    async history_text(ctx) {
      const text = await ctx.call('get_history_sessions', ...month(ctx));
      let list = [];
      try { list = JSON.parse(text || '[]'); } catch (e) {}
      return showSessions(ctx, Array.isArray(list) ? list : []);
    },
  },
  async start(ctx) {
    const now = new Date();
    ctx.$('year').value = now.getFullYear();
    ctx.$('month').value = now.getMonth() + 1;
  },
};
