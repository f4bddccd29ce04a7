#include "services/bridge/register_bridge_calls.h"

#include "services/bridge/ws_service.h"

namespace orvalis {

void register_bridge_calls(CallRegistry& r, std::shared_ptr<WSService> ws, std::shared_ptr<Lifecycle> lifecycle,
                           std::function<json()> logout) {
  auto start = r.runtime_start_fn();
  r.def("start_runtime_services", [start](const PageArgs&) { start(true, false); });
  r.def("ensure_runtime_services_started", [start](const PageArgs& a) { start(a.flag(0), a.flag(1)); });
  r.def("start_websocket_server", [start](const PageArgs&) { start(false, false); });
  r.def("ws_broadcast", [start, ws](const PageArgs& a) {
    start(false, false);
    ws->broadcast(a.text(0), a.value(1, json::object()));
  });
  r.def("stop_websocket_server", [ws](const PageArgs&) { return ws->stop(); });
  r.def("set_shutdown_in_progress", [lifecycle](const PageArgs& a) { lifecycle->set_shutting_down(a.flag(0)); });
  r.def("logout_from_server", [logout](const PageArgs&) { return logout(); });

  r.exit_step({ExitOrder::StopWebsocket, "停止 WebSocket 服务", seconds_d(0.05), [ws] { ws->stop(); }, {}, {},
               "保存 session 失败"});
}

}  // namespace orvalis
