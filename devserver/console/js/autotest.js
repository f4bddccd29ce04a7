// Unattended runs for end-to-end tests: ?autotest=NAME runs the scenario NAME once, pressing the
// console's own buttons as a user would, and reports { ok, steps: [{name, ok, detail}], ... }
// as the event "console_autotest" (and in window.orvalisConsole.autotest). A feature adds its
// scenario to SCENARIOS.
import { $, sleep, waitFor } from './dom.js';
import { state } from './state.js';
import { devAccount } from './panels/account.js';
import { elapsedSeconds } from './panels/broadcast.js';

// Logs in with the development account (the devserver hands out its password only when started
// with --console-autofill) and starts a broadcast; false when a step failed.
async function loginAndStart(ctx, report, step) {
  if (!step('event_socket', await waitFor(() => state.connected, 15000))) return false;
  const account = await devAccount();
  if (!step('dev_account', !!(account && account.account && account.password))) return false;
  $('account').value = account.account;
  $('password').value = account.password;
  const login = await ctx.press('login');
  if (!step('login', !!(login && login.success && state.user), login ? { success: login.success, error: login.error } : null)) return false;
  const start = await ctx.press('start');
  if (!step('start_broadcast', state.sessionId != null, start || null)) return false;
  report.session_id = state.sessionId;
  return true;
}

// Login, start a broadcast, wait, end it, find it in the month's history and list the devices.
// autotest_seconds sets the wait (default 2).
async function broadcast(ctx, report, step) {
  if (!(await loginAndStart(ctx, report, step))) return;
  await sleep(ctx.seconds * 1000);
  report.duration = elapsedSeconds();
  const end = await ctx.press('end');
  if (!step('end_broadcast', end === true && state.sessionId == null, end)) return;
  const list = await ctx.press('history');
  step('history', Array.isArray(list) && list.some((s) => String(s.id) === String(report.session_id)), list ? list.length : null);
  const devices = await ctx.press('devices');
  step('audio_devices', Array.isArray(devices), devices ? devices.length : null);
}

// Login and start a broadcast, then report while it runs: the program's exit is left to end it.
async function live(ctx, report, step) {
  await loginAndStart(ctx, report, step);
}

// Login, start a broadcast, transcribe the WAV file named by autotest_file in test mode until
// the stand-in's lines arrive, then pause (the transcript and viewer stay on the server).
async function transcribe(ctx, report, step) {
  if (!(await loginAndStart(ctx, report, step))) return;
  const file = new URLSearchParams(location.search).get('autotest_file') || '';
  if (!step('test_file', file !== '', file)) return;
  $('test_mode').checked = true;
  $('test_file').value = file;
  const start = await ctx.press('start_transcription');
  if (!step('start_transcription', !!(start && start.success), start || null)) return;
  report.viewer_id = start.viewer_id;
  const lines = () => (state.transcript || []).length;
  if (!step('transcript_lines', await waitFor(() => lines() >= 2, 30000), lines())) return;
  report.lines = state.transcript.map((l) => l.text);
  const pause = await ctx.press('pause_transcription');
  step('pause_transcription', pause === true, pause);
}


// Login and start a broadcast, then ask the AI Q&A box, a free answer and a comment user's
// background. A call answers before its stream's last event may have crossed the event socket,
// so each step also waits for the panel to see its stream end.
async function ai(ctx, report, step) {
  if (!(await loginAndStart(ctx, report, step))) return;
  $('ai_qa_question').value = '怎么安排学习时间？';
  const qa = await ctx.press('ai_qa_ask');
  const qaEnded = await waitFor(() => state.aiQa.done && state.aiQa.text === qa, 10000);
  step('ai_qa', typeof qa === 'string' && qa.length > 0 && !qa.startsWith('API错误') && qaEnded && !state.aiQa.error, qa);
  $('free_question').value = '报名流程';
  const free = await ctx.press('ai_free_answer');
  const freeEnded = await waitFor(() => !!(state.freeAnswer && state.freeAnswer.done), 10000);
  step('free_answer', typeof free === 'string' && free.length > 0 && freeEnded && state.freeAnswer.text === free, free);
  $('bg_user_id').value = 'console-user';
  $('bg_user_comments').value = '我在杭州\n做运营两年';
  const bg = await ctx.press('ai_user_background');
  const bgEnded = await waitFor(() => state.userBackground.done && state.userBackground.text === bg, 10000);
  step('user_background', typeof bg === 'string' && bg.length > 0 && bgEnded, bg);
  report.ai_qa = state.aiQa.text;
}

const SCENARIOS = { broadcast, live, transcribe, ai };

export async function runAutotest(name, ctx) {
  const report = { ok: false, scenario: name, steps: [] };
  const step = (label, ok, detail) => {
    report.steps.push({ name: label, ok: ok, detail: detail === undefined ? null : detail });
    return ok;
  };
  const scenario = SCENARIOS[name];
  if (!scenario) {
    step('scenario', false, '没有这个场景: ' + name);
    return report;
  }
  try {
    await scenario(ctx, report, step);
    report.ok = report.steps.length > 0 && report.steps.every((s) => s.ok);
  } catch (e) {
    step('error', false, String(e));
  }
  return report;
}
