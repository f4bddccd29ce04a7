// The console's panels, in the order they appear. A feature adds its panel as one module in this
// folder and one line here. A panel module's default export is an object with:
//   title     the legend of its box
//   html      the static markup of its controls; ids are unique across the whole console
//   controls  { buttonId: async (ctx) => result }: run when the button is pressed; the promise of
//             the last run is kept in window.orvalisConsole.pending[buttonId], so the autotest
//             scenarios (../autotest.js) and end-to-end tests can press a button and await it
//   events    { eventType: (data, ctx) => void }: called for every event of that type, before
//             the event is listed in the event pane
//   start     async (ctx) => void: run once after every panel is in the page
// ctx holds { $, el, table, call, show, state, on, press }. What a panel learns goes into
// ctx.state (../state.js) under names of its own, so tests can read it.
import account from './account.js';
import broadcast from './broadcast.js';
import history from './history.js';
import devices from './devices.js';
import comments from './comments.js';
import douyinPage from './douyin_page.js';
import preferences from './preferences.js';
import recording from './recording.js';
import transcript from './transcript.js';
import wechat from './wechat.js';
import questions from './questions.js';
import background from './background.js';
import aiAnswers from './ai_answers.js';

export default [account, broadcast, history, devices, recording, transcript, comments, douyinPage, wechat, preferences, questions,
  background, aiAnswers];
