// The running summary of the current viewer (automatic while transcription runs, or on request)
// and the background of a live-comment user from that user's comments, both as they stream.
import { usageText } from './ai_usage.js';

function renderViewer(ctx) {
  const b = ctx.state.background;
  ctx.$('bg_text').textContent = b.text;
  ctx.$('bg_meta').textContent = '历史 ' + b.history_count + ' 条 · 当前第 ' + (b.current_index + 1) + ' 条' +
    (b.usage ? ' · ' + b.usage : '') + (b.final ? '' : ' · 生成中…');
}

function renderUser(ctx) {
  const u = ctx.state.userBackground;
  ctx.$('user_bg_text').textContent = (u.error ? '❌ ' + u.error : u.text) + (u.done ? '' : ' …');
  ctx.$('user_bg_meta').textContent = u.usage || '';
}

export default {
  title: '观众背景',
  html: `
    <button id="ai_extract_background" type="button">立即提取背景</button>
    <div class="row ai-stream" id="bg_text"></div>
    <div class="row hint" id="bg_meta"></div>
    <h2>弹幕用户背景</h2>
    <input id="bg_user_id" type="text" placeholder="用户 id">
    <button id="ai_user_background" type="button">提取</button>
    <div class="row"><textarea id="bg_user_comments" rows="3" style="width:100%" placeholder="每行一条弹幕"></textarea></div>
    <div class="row ai-stream" id="user_bg_text"></div>
    <div class="row hint" id="user_bg_meta"></div>`,
  controls: {
    async ai_extract_background(ctx) { return ctx.call('extract_student_background'); },
    async ai_user_background(ctx) {
      const comments = ctx.$('bg_user_comments').value.split('\n').filter((l) => l.trim()).map((content) => ({ content }));
      return ctx.call('extract_background_from_danmaku', ctx.$('bg_user_id').value, comments);
    },
  },
  events: {
    bg_stream_update(d, ctx) {
      const b = ctx.state.background;
      if (b.final && !d.is_final) b.text = '';  // a new run after a finished one
      b.text = d.is_final ? d.text : b.text + (d.text || '');
      Object.assign(b, { final: !!d.is_final, history_count: d.history_count, current_index: d.current_index });
      if (d.is_final) b.usage = usageText(d.usage);
      renderViewer(ctx);
    },
    danmaku_bg_stream_update(d, ctx) {
      const u = ctx.state.userBackground;
      if (d.user_id === undefined && !d.is_error) {
        // The start of a request, or the end of one that had nothing to summarise.
        Object.assign(u, { text: '', error: '', done: !!d.is_final, usage: '' });
      } else if (d.is_error) {
        Object.assign(u, { error: d.error || d.text || '', done: true });
      } else if (d.is_final) {
        Object.assign(u, { done: true, usage: usageText(d.usage) });
      } else {
        u.text += d.text || '';
      }
      renderUser(ctx);
    },
  },
  async start(ctx) {
    ctx.state.background = { text: '', final: true, history_count: 0, current_index: -1, usage: '' };
    ctx.state.userBackground = { text: '', error: '', done: true, usage: '' };
  },
};
