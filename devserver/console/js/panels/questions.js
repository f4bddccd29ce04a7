// Questions picked out of the transcript (automatically every few seconds while transcription
// runs, or on request), their quick and expanded answers as they stream, free answers and the
// cancellation of every answer under way.
import { follow, usageText } from './ai_usage.js';
import { pending } from '../state.js';

function renderStream(ctx) {
  const q = ctx.state.questionStream;
  ctx.$('question_stream').textContent = q.text || (q.done ? '（无新问题）' : '');
  ctx.$('question_stream_state').textContent = q.done ? (q.valid ? '已识别' : '无有效问题') : (q.started ? '识别中…' : '空闲');
  ctx.$('question_usage').textContent = q.usage || '';
}

function phaseText(s) {
  if (!s) return '';
  return (s.error ? '❌ ' : '') + s.text + (s.done ? '' : ' …') + (s.usage ? '  [' + s.usage + ']' : '');
}

function renderQuestions(ctx) {
  const box = ctx.$('questions');
  box.replaceChildren();
  for (const q of ctx.state.questions.slice().reverse()) {
    const a = ctx.state.answers[q.id] || {};
    const button = ctx.el('button', { type: 'button', 'data-question': q.id }, '生成回答');
    button.addEventListener('click', () => {
      pending['answer_' + q.id] = ctx.call('generate_answer_for_question', q.id, q.text);
    });
    box.appendChild(ctx.el('div', { class: 'ai-item' },
      ctx.el('div', {}, ctx.el('b', {}, q.text), ' ', ctx.el('span', { class: 'hint' }, q.timestamp), ' ', button),
      a.quick ? ctx.el('div', { class: 'ai-answer' }, '快速: ' + phaseText(a.quick)) : null,
      a.expanded ? ctx.el('div', { class: 'ai-answer' }, '展开: ' + phaseText(a.expanded)) : null));
  }
  ctx.$('question_count').textContent = String(ctx.state.questions.length);
}

export default {
  title: '问题识别与回答',
  html: `
    <div class="row">自动提取间隔: 背景 <input id="bg_interval" type="number" value="5" style="width:60px"> 秒
      问题 <input id="q_interval" type="number" value="5" style="width:60px"> 秒
      <button id="ai_set_intervals" type="button">设置</button></div>
    <div class="row"><button id="ai_extract_question" type="button">立即提取问题</button>
      <button id="ai_cancel_answers" type="button">取消回答</button>
      状态: <span id="question_stream_state">空闲</span></div>
    <div class="row ai-stream" id="question_stream"></div>
    <div class="row hint" id="question_usage"></div>
    <h2>已识别问题 (<span id="question_count">0</span>)</h2>
    <div id="questions" class="scroll"></div>
    <h2>自由提问</h2>
    <input id="free_question" type="text" style="width:260px" placeholder="输入问题">
    <button id="ai_free_answer" type="button">生成回答</button>
    <div class="row ai-stream" id="free_answer"></div>`,
  controls: {
    async ai_set_intervals(ctx) {
      return ctx.call('set_auto_extract_intervals', Number(ctx.$('bg_interval').value), Number(ctx.$('q_interval').value));
    },
    async ai_extract_question(ctx) { return ctx.call('extract_question'); },
    async ai_cancel_answers(ctx) { return ctx.call('cancel_answer_requests'); },
    async ai_free_answer(ctx) { return ctx.call('generate_answer', ctx.$('free_question').value); },
  },
  events: {
    question_stream_update(d, ctx) {
      const q = ctx.state.questionStream;
      if (d.is_start) Object.assign(q, { text: '', started: true, done: false, valid: false, usage: '' });
      else if (d.is_chunk) q.text += d.text || '';
      else if (d.is_final) Object.assign(q, { text: d.text || '', done: true, valid: !!d.is_valid, usage: usageText(d.usage) });
      renderStream(ctx);
    },
    question_added(d, ctx) {
      ctx.state.questions.push(d);
      renderQuestions(ctx);
    },
    answer_stream_update(d, ctx) {
      if (d.question_id === undefined) {
        ctx.state.freeAnswer = follow(ctx.state.freeAnswer, d);
        ctx.$('free_answer').textContent = phaseText(ctx.state.freeAnswer);
        return;
      }
      const a = ctx.state.answers[d.question_id] || (ctx.state.answers[d.question_id] = {});
      const phase = d.phase === 'expanded' ? 'expanded' : 'quick';
      a[phase] = follow(a[phase], d);
      renderQuestions(ctx);
    },
  },
  async start(ctx) {
    ctx.state.questionStream = { text: '', started: false, done: false, valid: false, usage: '' };
    ctx.state.questions = [];
    ctx.state.answers = {};
    ctx.state.freeAnswer = null;
  },
};
