// The live transcript as the program broadcasts it: each line once (transcript_update), the
// line still being recognised (transcript_pending), conversion to simplified Chinese, saving
// into out/, clearing, and the subtitle overlay.
const MAX_LINES = 200;  // the panel keeps the newest lines only

function addLine(ctx, d) {
  const list = ctx.state.transcript;
  list.push(d);
  if (list.length > MAX_LINES) list.splice(0, list.length - MAX_LINES);
  const box = ctx.$('transcript_lines');
  box.appendChild(ctx.el('div', { class: 'line', 'data-id': d.id },
    `[${d.timestamp}] [${d.speaker}]: ${d.text}`));
  while (box.childNodes.length > MAX_LINES) box.removeChild(box.firstChild);
  box.scrollTop = box.scrollHeight;
}

export default {
  title: '转录',
  html: `
    <div id="transcript_lines" class="scroll"></div>
    <div class="row">识别中: <span id="transcript_pending">—</span></div>
    <div class="row">繁转简 <input id="simplify_text" placeholder="繁體中文"> <button id="simplify" type="button">转换</button>
      <span id="simplify_result"></span></div>
    <div class="row">文件名 <input id="transcript_file" value="transcript.txt"> <button id="save_transcript" type="button">保存到 out/</button></div>
    <button id="clear_transcript" type="button">清空转录</button>
    <button id="toggle_overlay" type="button">显示/隐藏字幕窗</button>
    <div class="row">字幕窗: <span id="overlay_state">—</span></div>`,
  controls: {
    async simplify(ctx) {
      const r = await ctx.call('to_simplified', ctx.$('simplify_text').value);
      ctx.$('simplify_result').textContent = r;
      return r;
    },
    async save_transcript(ctx) { return ctx.call('save_transcript', ctx.$('transcript_file').value); },
    async clear_transcript(ctx) {
      const r = await ctx.call('clear_transcript');
      if (r) {
        ctx.state.transcript = [];
        ctx.$('transcript_lines').replaceChildren();
        ctx.$('transcript_pending').textContent = '—';
      }
      return r;
    },
    async toggle_overlay(ctx) {
      const r = await ctx.call('toggle_overlay');
      ctx.$('overlay_state').textContent = r && r.visible ? '显示' : (r && (r.message || r.error)) || '隐藏';
      return r;
    },
  },
  events: {
    transcript_update(d, ctx) { addLine(ctx, d); },
    transcript_pending(d, ctx) {
      ctx.state.transcript_pending = d;
      ctx.$('transcript_pending').textContent = d.text == null ? '—' : `[${d.speaker}]: ${d.text}`;
    },
    overlay_created(d, ctx) { ctx.$('overlay_state').textContent = '显示'; },
    overlay_closed(d, ctx) { ctx.$('overlay_state').textContent = '隐藏'; },
    overlay_error(d, ctx) { ctx.$('overlay_state').textContent = '创建失败: ' + d.error; },
  },
  async start(ctx) { ctx.state.transcript = []; },
};
