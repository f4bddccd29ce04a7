#pragma once
// The facade as the program builds it, on the real WebKitGTK host: logged in to a devserver
// process, pointed at the platforms' stand-ins, with the main window on a frontend page of its
// own host name ("localhost") that keeps a cookie and local storage of the product, and a
// frontend's event-socket client that keeps every event it hears.
//
// Threading: made and used on a test worker of run_ui_scenario (the main thread runs the UI loop).
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "host/webview_host.h"
#include "peers/local_http_server.h"
#include "services/bridge/transcription_api.h"
#include "support/devserver_process.h"
#include "support/ws_test_client.h"

namespace orvalis::testing {

// Every event a frontend's socket client hears, read on a thread of its own.
class EventListener {
 public:
  explicit EventListener(std::unique_ptr<WsTestClient> client);
  ~EventListener();
  EventListener(const EventListener&) = delete;
  EventListener& operator=(const EventListener&) = delete;

  std::vector<json> data_of(const std::string& type) const;
  // Waits (real time) until at least n events of the type arrived.
  bool wait_for(const std::string& type, size_t n,
                std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) const;

 private:
  std::unique_ptr<WsTestClient> client_;
  mutable std::mutex mu_;
  std::vector<json> events_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct WebKitFacadeOptions {
  std::string wechat_origin;                 // empty: the default origin
  douyin::DouyinEndpoints douyin_endpoints{};  // the default origins unless set
  Clock* clock = nullptr;                    // the system clock when null
};

class WebKitFacade {
 public:
  explicit WebKitFacade(WebKitFacadeOptions options);
  ~WebKitFacade();
  WebKitFacade(const WebKitFacade&) = delete;
  WebKitFacade& operator=(const WebKitFacade&) = delete;

  TranscriptionAPI& api() { return *api_; }
  const DevServerProcess& dev() const { return dev_; }
  host::WindowId main_window() const { return main_; }
  // The socket client, connected once the facade has logged in and started a broadcast.
  EventListener& events() { return *events_; }

  // What the frontend page keeps: {"local": its local-storage mark, "cookie": its cookie}.
  json frontend_storage();
  // A page evaluation in a window; null when it fails or times out.
  static json eval(const host::WindowId& window, const std::string& script);

  static constexpr const char* FRONTEND_MARK = "kept-by-the-product";

 private:
  Clock* clock_ = nullptr;
  DevServerProcess dev_;
  LocalHttpServer frontend_;
  std::unique_ptr<TranscriptionAPI> api_;
  host::WindowId main_;
  std::unique_ptr<EventListener> events_;
};

}  // namespace orvalis::testing
