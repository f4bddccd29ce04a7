// Answers to single live comments or transcript lines, and free questions to the AI Q&A
// workflow, as they stream.
import { follow, usageText } from './ai_usage.js';

function renderComment(ctx) {
  const s = ctx.state.commentAnswer;
  ctx.$('comment_answer').textContent = s ? (s.error ? '❌ ' : '') + s.text + (s.done ? '' : ' …') : '';
  ctx.$('comment_answer_meta').textContent = s && s.usage ? s.usage : '';
}

function renderQa(ctx) {
  const s = ctx.state.aiQa;
  ctx.$('ai_qa_answer').textContent = s.error ? '❌ ' + s.text : s.text + (s.done ? '' : ' …');
  ctx.$('ai_qa_meta').textContent = s.usage || '';
}

export default {
  title: '弹幕回答与 AI 问答',
  html: `
    <input id="comment_id" type="text" placeholder="弹幕或转录 id">
    <input id="comment_text" type="text" style="width:200px" placeholder="内容">
    <button id="ai_comment_answer" type="button">回答</button>
    <div class="row ai-stream" id="comment_answer"></div>
    <div class="row hint" id="comment_answer_meta"></div>
    <h2>AI 问答</h2>
    <input id="ai_qa_question" type="text" style="width:220px" placeholder="输入问题">
    <select id="ai_qa_view"><option value="viewer">观众视图</option><option value="danmaku">弹幕视图</option></select>
    <button id="ai_qa_ask" type="button">提问</button>
    <div class="row ai-stream" id="ai_qa_answer"></div>
    <div class="row hint" id="ai_qa_meta"></div>`,
  controls: {
    async ai_comment_answer(ctx) {
      ctx.state.commentAnswerId = ctx.$('comment_id').value;
      return ctx.call('generate_answer_for_message', ctx.state.commentAnswerId, ctx.$('comment_text').value, []);
    },
    async ai_qa_ask(ctx) {
      return ctx.call('generate_ai_qa_answer', ctx.$('ai_qa_question').value, ctx.$('ai_qa_view').value);
    },
  },
  events: {
    answer_stream_update(d, ctx) {
      if (d.question_id === undefined || d.question_id !== ctx.state.commentAnswerId) return;
      // The comment's answer is its "quick" phase; the empty "expanded" final only closes it.
      if (d.phase === 'expanded') {
        if (ctx.state.commentAnswer) ctx.state.commentAnswer.done = true;
      } else {
        ctx.state.commentAnswer = follow(ctx.state.commentAnswer, d);
      }
      renderComment(ctx);
    },
    ai_qa_stream_update(d, ctx) {
      ctx.state.aiQa = { text: d.text || '', done: !!d.is_final, error: !!d.is_error, usage: usageText(d.usage),
        question: d.question, view_type: d.view_type };
      renderQa(ctx);
    },
  },
  async start(ctx) {
    ctx.state.commentAnswer = null;
    ctx.state.commentAnswerId = null;
    ctx.state.aiQa = { text: '', done: true, error: false, usage: '' };
  },
};
