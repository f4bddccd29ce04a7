/*
 * Binds the call names the frontend uses to methods of one shared DouyinService, and adds that
 * service's part of the logout. Handlers receive the service and the page's arguments, which they
 * read by position. Starting the monitor also runs the registry's runtime start function first.
 * The logout step works apart from those calls: it clears the cache and turns the JSON answer into
 * a LogoutOutcome.
 */
#include "services/douyin/register_douyin_calls.h"

#include "services/douyin/douyin_service.h"

namespace orvalis {

void register_douyin_calls(CallRegistry& r, const std::shared_ptr<DouyinService>& douyin) {
  using D = DouyinService;
  // Taken out here and copied into the handler, which runs after this function and its locals are
  // gone.
  auto start = r.runtime_start_fn();
  r.def("start_douyin_monitor", douyin, [start](D& d, const PageArgs&) {
    start(false, false);
    return d.start_douyin_monitor(std::nullopt, true);
  });
  r.def("stop_douyin_monitor", douyin, [](D& d, const PageArgs&) { return d.stop_douyin_monitor(); });
  r.def("get_douyin_monitor_status", douyin, [](D& d, const PageArgs&) { return d.get_douyin_monitor_status(); });
  r.def("navigate_douyin_room", douyin, [](D& d, const PageArgs& a) { return d.navigate_to_room(a.text(0)); });
  r.def("get_douyin_capture_mode", douyin, [](D& d, const PageArgs&) { return d.get_douyin_capture_mode(); });
  r.def("cycle_douyin_capture_mode", douyin, [](D& d, const PageArgs&) { return d.cycle_douyin_capture_mode(); });

  // The page window's own bridge offers the page callbacks; the frontend reaches this one too.
  r.def("on_douyin_raw_ws_data", douyin, [](D& d, const PageArgs& a) { return d.on_douyin_raw_ws_data(a.value(0)); });
  r.def("toggle_douyin_window", douyin, [](D& d, const PageArgs&) { return d.toggle_window_visibility(); });
  r.def("refresh_douyin_page", douyin, [](D& d, const PageArgs&) { return d.refresh_page(); });
  // The page's call passes false, where the logout step below passes true.
  r.def("clear_douyin_cache", douyin, [](D& d, const PageArgs&) { return d.clear_cache(false); });

  // The step holds the service weakly, so it does not itself keep the service alive; if the
  // service is gone by logout, the step counts as done.
  std::weak_ptr<DouyinService> weak = douyin;
  r.logout_step({LogoutOrder::ClearDouyinLogin, "抖音", "登出时清除抖音登录态失败", [weak] {
                   auto d = weak.lock();
                   if (!d) return LogoutOutcome::done("已清除抖音登录态");
                   json res = d->clear_cache(true);
                   // An answer without "success" reads as false and is reported as a failure.
                   if (res.value("success", false))
                     return LogoutOutcome::done(res.value("message", std::string("已清除抖音登录态")));
                   std::string reason = res.value("message", std::string());
                   if (reason.empty()) reason = res.value("error", std::string("未知错误"));
                   return LogoutOutcome::failed(reason);
                 }});
}

}  // namespace orvalis
