// The audio input devices the program sees.
export default {
  title: '音频设备',
  html: `
    <button id="devices" type="button">刷新设备列表</button>
    <div id="device_list"></div>`,
  controls: {
    async devices(ctx) {
      const list = await ctx.call('get_audio_devices');
      ctx.state.devices = Array.isArray(list) ? list : [];
      ctx.$('device_list').replaceChildren(ctx.state.devices.length
        ? ctx.table(['index', '名称', '类型', '声道'], ctx.state.devices.map((d) => [d.index, d.name, d.type, d.channels]))
        : document.createTextNode('没有设备'));
      return ctx.state.devices;
    },
  },
};
