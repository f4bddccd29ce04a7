/*
 * Binds the WeChat call names to WechatService methods through the call registry and registers the
 * step that wipes the WeChat login at logout. Page arguments are passed by position.
 */
#include "services/wechat/register_wechat_calls.h"

#include "services/wechat/wechat_service.h"

namespace orvalis {

void register_wechat_calls(CallRegistry& r, const std::shared_ptr<WechatService>& wechat) {
  using W = WechatService;
  // Taken once and copied into the lambda; it runs before start_wechat_monitor on each start call.
  auto start = r.runtime_start_fn();
  r.def("start_wechat_monitor", wechat, [start](W& w, const PageArgs&) {
    start(false, false);
    return w.start_wechat_monitor();
  });
  r.def("stop_wechat_monitor", wechat, [](W& w, const PageArgs&) { return w.stop_wechat_monitor(); });
  r.def("get_wechat_monitor_status", wechat, [](W& w, const PageArgs&) { return w.get_wechat_monitor_status(); });
  r.def("on_wechat_api_response", wechat, [](W& w, const PageArgs& a) { return w.on_wechat_api_response(a.value(0)); });
  r.def("on_wechat_live_status_event", wechat,
        [](W& w, const PageArgs& a) { return w.on_wechat_live_status_event(a.value(0)); });
  r.def("show_wechat_backend_window", wechat, [](W& w, const PageArgs&) { return w.show_backend_window(); });
  r.def("clear_wechat_login_state_and_refresh", wechat,
        [](W& w, const PageArgs&) { return w.clear_login_state_and_refresh(false); });

  // The next account must not find this one's WeChat login in the shared browser profile.
  r.logout_step({LogoutOrder::ClearWechatLogin, "视频号", "登出时清除视频号登录态失败", [wechat] {
                   // The true selects the fast path: site data removal is posted rather than
                   // awaited, so success here does not confirm that the browser has finished.
                   json out = wechat->clear_login_state_and_refresh(true);
                   auto text = [&](const char* key) {
                     return out.contains(key) && out[key].is_string() ? out[key].get<std::string>() : std::string();
                   };
                   // The reason falls back from message to error to a fixed text, so a failed
                   // logout step has a reason to show even when the answer carries neither.
                   if (!out.value("success", false)) {
                     std::string reason = text("message");
                     if (reason.empty()) reason = text("error");
                     if (reason.empty()) reason = "未知错误";
                     return LogoutOutcome::failed(reason);
                   }
                   std::string message = text("message");
                   return LogoutOutcome::done(message.empty() ? "已清除视频号登录态" : message);
                 }});
}

}  // namespace orvalis
