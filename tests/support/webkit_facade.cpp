#include "support/webkit_facade.h"

#include <stdexcept>

#include "services/bridge/ws_service.h"
#include "services/douyin/douyin_service.h"
#include "support/test_support.h"
#include "support/webkit_test_host.h"

namespace orvalis::testing {

using namespace std::chrono_literals;

EventListener::EventListener(std::unique_ptr<WsTestClient> client) : client_(std::move(client)) {
  thread_ = std::thread([this] {
    while (!stop_) {
      auto text = client_->read(100ms);
      if (!text) continue;
      auto event = parse_outside_json(*text);
      if (!event || !event->is_object()) continue;
      std::lock_guard lk(mu_);
      events_.push_back(std::move(*event));
    }
  });
}

EventListener::~EventListener() {
  stop_ = true;
  thread_.join();
  client_->close();
}

std::vector<json> EventListener::data_of(const std::string& type) const {
  std::lock_guard lk(mu_);
  std::vector<json> out;
  for (const auto& e : events_)
    if (e.value("type", "") == type) out.push_back(e.contains("data") ? e["data"] : json(nullptr));
  return out;
}

bool EventListener::wait_for(const std::string& type, size_t n, std::chrono::milliseconds limit) const {
  return wait_until([&] { return data_of(type).size() >= n; }, limit);
}

namespace {

// The product's own page: its storage lives on "localhost", apart from the platforms' hosts.
constexpr const char* kFrontendPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Orvalis</title></head><body>frontend<script>"
    "localStorage.setItem('orvalis_frontend', 'kept-by-the-product');"
    "document.cookie = 'orvalis_frontend=kept-by-the-product; path=/';"
    "</script></body></html>";

}  // namespace

WebKitFacade::WebKitFacade(WebKitFacadeOptions options) {
  frontend_.server().Get("/app/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kFrontendPage, "text/html; charset=utf-8");
  });
  frontend_.start();

  FacadeConfig cfg;
  cfg.ws_port = 0;
  cfg.host = webkit_test_host_ptr();
  cfg.os = Os::Linux;
  cfg.device_id = "02:00:00:00:00:19";
  cfg.cloud.server_url = dev_.api_url();
  cfg.data_dir = source_dir() / "data";
  cfg.douyin_endpoints = options.douyin_endpoints;
  if (!options.wechat_origin.empty()) cfg.wechat_endpoints.origin = options.wechat_origin;
  cfg.clock = options.clock;
  clock_ = options.clock;
  api_ = std::make_unique<TranscriptionAPI>(cfg);
  // As the shell does on platforms other than Windows: the floating windows come through the queue.
  api_->setup_window_creation_processor();

  host::WindowOptions o;
  o.title = "Orvalis";
  o.width = 400;
  o.height = 300;
  o.hidden = true;
  o.js_api = api_->js_api();
  o.url = "http://localhost:" + std::to_string(frontend_.port()) + "/app/";
  main_ = webkit_test_host().create_window(o);
  api_->set_window(main_);
  if (!wait_until([&] {
        json s = frontend_storage();
        return s.is_object() && s.value("local", "") == FRONTEND_MARK;
      }, 20000ms))
    throw std::runtime_error("the frontend page did not load");

  auto login = api_->call("login_to_server", {DevServerProcess::ACCOUNT, DevServerProcess::PASSWORD});
  if (!login.value("success", false)) throw std::runtime_error("login failed: " + login.dump());
  auto broadcast = api_->call("start_broadcast");
  if (!broadcast.value("success", false)) throw std::runtime_error("no broadcast: " + broadcast.dump());

  api_->ensure_runtime_services_started();
  WsTestClientOptions wo;
  wo.port = static_cast<uint16_t>(api_->ws->bound_port());
  auto client = WsTestClient::connect(wo);
  if (!client) throw std::runtime_error("the event socket refused the client");
  events_ = std::make_unique<EventListener>(std::move(client));
}

WebKitFacade::~WebKitFacade() {
  // The clean-up's own pauses must not wait for a test clock nobody moves any more.
  if (auto* manual = dynamic_cast<ManualClock*>(clock_)) manual->set_auto_advance(true);
  api_->call("stop_wechat_monitor");
  api_->douyin->_monitor_requested = false;
  api_->douyin->_teardown_window(false, true);
  api_->destroy_platform_windows_for_exit();
  events_.reset();
  api_->ws->stop();
  webkit_test_host().destroy(main_);
  api_.reset();
}

json WebKitFacade::frontend_storage() {
  return eval(main_, "({local: localStorage.getItem('orvalis_frontend') || '', cookie: document.cookie})");
}

json WebKitFacade::eval(const host::WindowId& window, const std::string& script) {
  auto r = webkit_test_host().evaluate_js_sync(window, script, seconds_d(3));
  return r.ok() ? r.value : json(nullptr);
}

}  // namespace orvalis::testing
