/*
 * Defines the runtime, event socket, shutdown and logout calls, and the exit step that stops the
 * socket. The start calls go through the registry's one start function, whose two flags ask for
 * the audio devices and for a forced reload.
 */
#include "services/bridge/register_bridge_calls.h"

#include "services/bridge/ws_service.h"

namespace orvalis {

using namespace std::chrono_literals;

void register_bridge_calls(CallRegistry& r, const std::shared_ptr<WSService>& ws,
                           const std::shared_ptr<Lifecycle>& lifecycle, std::function<json()> logout) {
  using W = WSService;
  auto start = r.runtime_start_fn();
  r.def("start_runtime_services", [start](const PageArgs&) { start(true, false); });
  r.def("ensure_runtime_services_started", [start](const PageArgs& a) { start(a.flag(0), a.flag(1)); });
  r.def("start_websocket_server", [start](const PageArgs&) { start(false, false); });
  r.def("ws_broadcast", ws, [start](W& s, const PageArgs& a) {
    // Brings the runtime up first, without asking for audio, so a page may broadcast before it has
    // made a start call.
    start(false, false);
    s.broadcast(a.text(0), a.value(1, json::object()));
  });
  r.def("stop_websocket_server", ws, [](W& s, const PageArgs&) { return s.stop(); });
  r.def("set_shutdown_in_progress", [lifecycle](const PageArgs& a) { lifecycle->set_shutting_down(a.flag(0)); });
  r.def("logout_from_server", [logout](const PageArgs&) { return logout(); });

  r.exit_step({ExitOrder::StopWebsocket, "停止 WebSocket 服务", 50ms, [ws] { ws->stop(); }, {}, {},
               "保存 session 失败"});
}

}  // namespace orvalis
