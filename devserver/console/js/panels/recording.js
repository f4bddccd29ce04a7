// Live transcription and the device test: pick devices (with a speaker name each), start and
// stop (clearing or keeping the history), test mode on a WAV file, and a live level meter for
// one device with the test tone for a loopback device.
const METER_FLOOR_DB = -60;

function selectedDevices(ctx) {
  const picked = [];
  const names = {};
  for (const box of ctx.$('rec_devices').querySelectorAll('input[type=checkbox]')) {
    if (!box.checked) continue;
    const index = Number(box.dataset.index);
    picked.push(index);
    const name = ctx.$('rec_name_' + index).value.trim();
    if (name) names[String(index)] = name;
  }
  return { picked, names };
}

function showDevices(ctx) {
  const list = ctx.state.recordingDevices || [];
  const box = ctx.$('rec_devices');
  box.replaceChildren();
  if (!list.length) {
    box.appendChild(document.createTextNode('没有设备（先刷新设备列表）'));
  }
  for (const d of list) {
    box.appendChild(ctx.el('div', { class: 'row' },
      ctx.el('label', {}, ctx.el('input', { type: 'checkbox', 'data-index': d.index }), ` [${d.index}] ${d.name} (${d.type})`),
      ' 说话人 ', ctx.el('input', { id: 'rec_name_' + d.index, placeholder: '设备' + d.index })));
  }
  const pick = ctx.$('test_device');
  pick.replaceChildren(...list.map((d) => ctx.el('option', { value: d.index, 'data-type': d.type }, `[${d.index}] ${d.name}`)));
}

function showTestStatus(ctx, s) {
  ctx.state.audioTest = s;
  ctx.$('test_status').textContent = s ? `${s.status}: ${s.message}` : '—';
  if (s && !s.running) setMeter(ctx, null);
}

function setMeter(ctx, level) {
  ctx.state.audioLevel = level;
  const bar = ctx.$('meter_bar');
  if (!level) {
    bar.style.width = '0%';
    ctx.$('meter_text').textContent = '—';
    return;
  }
  const pct = Math.max(0, Math.min(100, (level.db - METER_FLOOR_DB) / -METER_FLOOR_DB * 100));
  bar.style.width = pct.toFixed(1) + '%';
  bar.classList.toggle('clipped', !!level.clipped);
  ctx.$('meter_text').textContent = `${level.db.toFixed(1)} dB (峰值 ${level.peak.toFixed(2)})`;
}

export default {
  title: '录音',
  html: `
    <div id="rec_devices"></div>
    <div class="row">观众名 <input id="viewer_name" placeholder="可选"></div>
    <div class="row"><label><input id="test_mode" type="checkbox"> 测试模式</label>
      WAV 文件 <input id="test_file" size="40" placeholder="/path/to/speech.wav (16 位 PCM)"></div>
    <button id="start_transcription" type="button">开始转录</button>
    <button id="pause_transcription" type="button">暂停（保留记录）</button>
    <button id="stop_transcription" type="button">停止（清空记录）</button>
    <div class="row">转录: <span id="rec_state">未开始</span></div>
    <hr>
    <div class="row">设备测试 <select id="test_device"></select>
      <button id="start_audio_test" type="button">开始测试</button>
      <button id="stop_audio_test" type="button">停止测试</button>
      <button id="play_audio_test_tone" type="button">播放测试音</button></div>
    <div class="row">状态: <span id="test_status">—</span></div>
    <div class="meter"><div id="meter_bar"></div></div>
    <div class="row">电平: <span id="meter_text">—</span></div>`,
  controls: {
    async start_transcription(ctx) {
      const { picked, names } = selectedDevices(ctx);
      const testMode = ctx.$('test_mode').checked;
      const file = ctx.$('test_file').value.trim();
      const viewer = ctx.$('viewer_name').value.trim();
      const r = await ctx.call('start_transcription', picked, names, testMode, file || null, viewer || null,
        ctx.state.viewerId == null ? null : ctx.state.viewerId);
      if (r && r.success) {
        ctx.state.viewerId = r.viewer_id;
        ctx.$('rec_state').textContent = '转录中，观众 ' + r.viewer_id;
      } else {
        ctx.$('rec_state').textContent = '未能开始: ' + ((r && r.message) || '未知错误');
      }
      return r;
    },
    async pause_transcription(ctx) {
      const r = await ctx.call('stop_transcription', false);
      ctx.$('rec_state').textContent = r ? '已暂停（再次开始时继续同一观众）' : '暂停失败';
      return r;
    },
    async stop_transcription(ctx) {
      const r = await ctx.call('stop_transcription', true);
      if (r) ctx.state.viewerId = null;
      ctx.$('rec_state').textContent = r ? '已停止' : '停止失败';
      return r;
    },
    async start_audio_test(ctx) {
      const opt = ctx.$('test_device').selectedOptions[0];
      if (!opt) return { success: false, message: '没有设备' };
      const r = await ctx.call('start_audio_test', Number(opt.value), opt.dataset.type);
      if (r && !r.success) ctx.$('test_status').textContent = r.message;
      return r;
    },
    async stop_audio_test(ctx) { return ctx.call('stop_audio_test'); },
    async play_audio_test_tone(ctx) {
      const opt = ctx.$('test_device').selectedOptions[0];
      if (!opt) return { success: false, message: '没有设备' };
      const r = await ctx.call('play_audio_test_tone', Number(opt.value), opt.dataset.type);
      ctx.$('test_status').textContent = r && r.message ? r.message : '—';
      return r;
    },
  },
  events: {
    audio_test_status(d, ctx) { showTestStatus(ctx, d); },
    audio_test_level(d, ctx) { setMeter(ctx, d); },
    audio_test_device_lost(d, ctx) { ctx.$('test_status').textContent = d.message; },
  },
  async start(ctx) {
    ctx.state.viewerId = null;
    ctx.state.audioTest = null;
    ctx.state.audioLevel = null;
    const list = await ctx.call('get_audio_devices');
    ctx.state.recordingDevices = Array.isArray(list) ? list : [];
    showDevices(ctx);
    const refresh = ctx.$('devices');
    // The devices panel's own handler runs first (it was mounted first) and leaves its run here.
    if (refresh) refresh.addEventListener('click', () => {
      Promise.resolve(window.orvalisConsole.pending.devices).then((fresh) => {
        if (Array.isArray(fresh)) ctx.state.recordingDevices = fresh;
        showDevices(ctx);
      }, () => {});
    });
    showTestStatus(ctx, await ctx.call('get_audio_test_status'));
  },
};
