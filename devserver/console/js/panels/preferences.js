// Preferences, the legacy data upload and updates: appearance (theme, font size, always on top,
// opacity) and the audio selection are kept on the product server through the program and
// restored at start; the upload's status and run; the update check, the download's progress and
// its cancel.
function option(ctx, value, label) { return ctx.el('option', { value: value }, label); }

function applyTheme(app) {
  document.documentElement.dataset.theme = app.theme === 'dark' ? 'dark' : 'light';
  if (app.fontSize) document.documentElement.style.fontSize = Number(app.fontSize) + 'px';
}

// The devices the devices panel listed last (its refresh button), and the saved one even when
// it is not listed now.
function fillDevices(ctx, selected) {
  const devices = Array.isArray(ctx.state.devices) ? ctx.state.devices : [];
  const select = ctx.$('pref_mic');
  const options = [option(ctx, '', '（不选）'), ...devices.map((d) => option(ctx, d.index, d.name))];
  if (selected != null && !devices.some((d) => String(d.index) === String(selected)))
    options.push(option(ctx, selected, `设备 ${selected}（未列出）`));
  select.replaceChildren(...options);
  if (selected != null) select.value = String(selected);
}

function showProgress(ctx, data) {
  ctx.state.downloadProgress = data;
  ctx.$('update_bar').value = data.progress;
  ctx.$('update_progress').textContent = data.total
    ? `${data.progress}% (${data.downloaded}/${data.total} 字节)`
    : `已下载 ${data.downloaded} 字节（大小未知）`;
}

export default {
  title: '设置、数据迁移与更新',
  html: `
    <div class="row">主题 <select id="pref_theme"><option value="light">浅色</option><option value="dark">深色</option></select>
      字号 <input id="pref_font" type="number" min="10" max="32" value="14" style="width:4em"></div>
    <div class="row"><label><input id="pref_on_top" type="checkbox"> 窗口置顶</label></div>
    <div class="row">透明度 <input id="pref_opacity" type="range" min="0" max="100" value="0"> <span id="pref_opacity_value">0</span></div>
    <div class="row">麦克风 <select id="pref_mic"></select> <button id="pref_devices" type="button">更新选项</button>
      说话人 <input id="pref_speaker" placeholder="主播"></div>
    <button id="pref_save" type="button">保存设置</button><button id="pref_load" type="button">从云端恢复</button>
    <div class="row">迁移: <span id="migration_status">未检查</span></div>
    <button id="migration_check" type="button">检查迁移状态</button><button id="migration_run" type="button">上传本地数据</button>
    <div class="row">版本 <span id="update_current">-</span>，最新: <span id="update_latest">未检查</span></div>
    <button id="update_check" type="button">检查更新</button><button id="update_download" type="button">下载并安装</button>
    <button id="update_cancel" type="button">取消下载</button>
    <div class="row"><progress id="update_bar" max="100" value="0"></progress> <span id="update_progress"></span></div>`,
  controls: {
    async pref_save(ctx) {
      const app = {
        theme: ctx.$('pref_theme').value,
        fontSize: Number(ctx.$('pref_font').value) || 14,
        opacity: Number(ctx.$('pref_opacity').value) || 0,
      };
      const mic = ctx.$('pref_mic').value;
      const audio = {
        selectedDevices: mic === '' ? {} : { mic: Number(mic) },
        speakerNames: mic === '' ? {} : { [mic]: ctx.$('pref_speaker').value || '主播' },
      };
      const saved = {
        app: await ctx.call('save_app_settings', JSON.stringify(app)),
        audio: await ctx.call('save_audio_settings', JSON.stringify(audio)),
      };
      applyTheme(app);
      ctx.state.preferencesSaved = saved;
      return saved;
    },
    async pref_devices(ctx) {
      fillDevices(ctx, ctx.$('pref_mic').value === '' ? null : ctx.$('pref_mic').value);
      return ctx.state.devices || [];
    },
    async pref_load(ctx) {
      const app = JSON.parse((await ctx.call('load_app_settings')) || '{}');
      const audio = JSON.parse((await ctx.call('load_audio_settings')) || '{}');
      ctx.state.appSettings = app;
      ctx.state.audioSettings = audio;
      if (app.theme) ctx.$('pref_theme').value = app.theme;
      if (app.fontSize) ctx.$('pref_font').value = app.fontSize;
      ctx.$('pref_on_top').checked = app.window_on_top === true;
      const opacity = Number(app.opacity) || 0;
      ctx.$('pref_opacity').value = opacity;
      ctx.$('pref_opacity_value').textContent = String(opacity);
      if (opacity) await ctx.call('set_window_opacity', opacity);
      applyTheme(app);
      const mic = audio.selectedDevices ? audio.selectedDevices.mic : null;
      fillDevices(ctx, mic);
      if (mic != null && audio.speakerNames) ctx.$('pref_speaker').value = audio.speakerNames[mic] || '';
      return { app, audio };
    },
    async migration_check(ctx) {
      const r = await ctx.call('check_migration_status');
      ctx.state.migration = r;
      ctx.$('migration_status').textContent = r.need_migrate
        ? '需要迁移' + (r.error ? `（${r.error}）` : '')
        : `无需迁移（${r.reason || ''}）`;
      return r;
    },
    async migration_run(ctx) {
      const r = await ctx.call('migrate_data_to_server');
      ctx.state.migrationResult = r;
      ctx.$('migration_status').textContent = r.success
        ? '迁移完成: ' + Object.entries(r.stats || {}).map(([k, v]) => `${k} ${v}`).join('，')
        : '迁移失败: ' + (r.error || r.message || '未知错误');
      return r;
    },
    async update_check(ctx) {
      const info = await ctx.call('get_update_info');
      ctx.state.updateInfo = info;
      ctx.$('update_latest').textContent = info ? `${info.version}（${info.assets.length} 个安装包）` : '已是最新版本';
      return info;
    },
    async update_download(ctx) {
      const info = ctx.state.updateInfo;
      if (!info || !info.assets || !info.assets.length) {
        ctx.$('update_progress').textContent = '请先检查更新';
        return null;
      }
      const asset = info.assets[0];
      ctx.$('update_progress').textContent = '开始下载...';
      const r = await ctx.call('download_and_install_update', asset.url, asset.size);
      ctx.state.downloadResult = r;
      if (r && !r.success) ctx.$('update_progress').textContent = r.message;
      return r;
    },
    async update_cancel(ctx) { return ctx.call('cancel_download'); },
  },
  events: {
    download_progress(data, ctx) { showProgress(ctx, data); },
  },
  async start(ctx) {
    ctx.$('pref_opacity').addEventListener('input', () => {
      ctx.$('pref_opacity_value').textContent = ctx.$('pref_opacity').value;
      ctx.call('set_window_opacity', Number(ctx.$('pref_opacity').value));
    });
    ctx.$('pref_on_top').addEventListener('change', () => ctx.call('set_window_on_top', ctx.$('pref_on_top').checked));
    ctx.$('update_current').textContent = (await ctx.call('get_current_version')) || '-';
    fillDevices(ctx, null);
    if (ctx.state.user) await ctx.press('pref_load');
  },
};
