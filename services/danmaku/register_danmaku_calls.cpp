#include "services/danmaku/register_danmaku_calls.h"

#include "services/danmaku/danmaku_service.h"
#include "services/danmaku/danmaku_window_service.h"

namespace orvalis {

void register_danmaku_calls(CallRegistry& r, const std::shared_ptr<DanmakuWindowService>& danmaku_win,
                            const std::shared_ptr<DanmakuService>& danmaku) {
  using W = DanmakuWindowService;
  using D = DanmakuService;
  r.def("process_window_queue", danmaku_win, [](W& s, const PageArgs&) { s.process_window_queue(); });

  // The floating comment windows: the generic calls address the generic platform.
  r.def("show_danmaku_window", danmaku_win,
        [](W& w, const PageArgs&) { return w.show_platform_window(w.get_generic_platform()); });
  r.def("toggle_danmaku_window", danmaku_win,
        [](W& w, const PageArgs&) { return w.toggle_platform_window(w.get_generic_platform()); });
  r.def("hide_danmaku_window_on_view_switch", danmaku_win,
        [](W& w, const PageArgs&) { return w.hide_platform_window(w.get_generic_platform(), "view_switch"); });
  r.def("show_douyin_danmaku_window", danmaku_win, [](W& w, const PageArgs&) {
    w.set_generic_platform_value("douyin");
    return w.show_platform_window("douyin");
  });
  r.def("toggle_douyin_danmaku_window", danmaku_win, [](W& w, const PageArgs&) { return w.toggle_platform_window("douyin"); });
  r.def("hide_douyin_danmaku_window", danmaku_win, [](W& w, const PageArgs&) { return w.hide_platform_window("douyin", "hide"); });
  r.def("show_wechat_danmaku_window", danmaku_win, [](W& w, const PageArgs&) { return w.show_platform_window("wechat"); });
  r.def("toggle_wechat_danmaku_window", danmaku_win, [](W& w, const PageArgs&) { return w.toggle_platform_window("wechat"); });
  r.def("hide_wechat_danmaku_window", danmaku_win, [](W& w, const PageArgs&) { return w.hide_platform_window("wechat", "hide"); });

  auto start = r.runtime_start_fn();
  r.def("start_danmaku", danmaku, [start](D& d, const PageArgs& a) {
    start(false, false);
    return d.start_danmaku(a.text(0));
  });
  r.def("stop_danmaku", danmaku, [](D& d, const PageArgs&) { return d.stop_danmaku(); });
  r.def("get_danmaku_status", danmaku, [](D& d, const PageArgs&) { return d.get_danmaku_status(); });
  r.def("get_douyin_signature", danmaku,
        [](D& d, const PageArgs& a) { return d.get_douyin_signature(a.text(0), a.text(1)); });
  r.def("save_danmaku_url", danmaku, [](D& d, const PageArgs& a) { return d.save_danmaku_url(a.text(0)); });
  r.def("get_saved_danmaku_url", danmaku, [](D& d, const PageArgs&) { return d.get_saved_danmaku_url(); });
  r.def("mark_danmaku_user_read", danmaku, [](D& d, const PageArgs& a) { return d.mark_danmaku_user_read(a.text(0)); });

  r.exit_step({ExitOrder::StopDanmaku, "停止弹幕", seconds_d(0.05), [danmaku] { danmaku->stop_danmaku(); }, {}, {}, {}});
  // Comments taken in before the logout stay out of the windows after it, and the next account
  // gets its viewers' user records sent again.
  r.logout_step({LogoutOrder::AdvanceDisplayEpochs, "显示缓存隔离", "登出时推进抖音/视频号显示缓存 epoch 失败",
                 [danmaku] {
                   danmaku->advance_all_window_display_epochs();
                   danmaku->clear_user_cache();
                   return LogoutOutcome::done();
                 }});
  r.logout_step({LogoutOrder::ClearPlatformCaches, "临时缓存", "登出时清理抖音/视频号临时缓存失败", [danmaku_win] {
                   danmaku_win->clear_all_platform_caches();
                   return LogoutOutcome::done("已清理抖音/视频号临时缓存");
                 }});
  r.logout_step({LogoutOrder::DestroyManagerWindows, "管理窗口", "登出时关闭抖音/视频号管理窗口失败", [danmaku_win] {
                   danmaku_win->destroy_all_windows(false);
                   return LogoutOutcome::done("已关闭抖音/视频号管理窗口");
                 }});
}

}  // namespace orvalis
