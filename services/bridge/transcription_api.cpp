#include "services/bridge/transcription_api.h"

#include <stdexcept>

#include "core/log.h"
#include "services/audio/audio_service.h"
#include "services/audio/portaudio_backend.h"
#include "services/bridge/ws_service.h"
#include "platform/no_windows_api.h"
#include "services/cloud/device_id.h"
#include "services/cloud/session_service.h"
#include "services/danmaku/danmaku_window_service.h"
#include "services/douyin/douyin_service.h"
#include "services/wechat/wechat_service.h"

namespace orvalis {
namespace {

// Positional argument i; `fallback` when the page passed fewer, or null.
json arg(const json& args, size_t i, json fallback = nullptr) {
  if (args.is_array() && i < args.size() && !args[i].is_null()) return args[i];
  return fallback;
}

// A flag as the page means it: JavaScript truthiness.
bool bool_arg(const json& args, size_t i, bool fallback = false) {
  json v = arg(args, i, fallback);
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get<std::string>().empty();
  return !v.is_null();
}

// A number; anything else gives the fallback.
double number_arg(const json& args, size_t i, double fallback = 0) {
  json v = arg(args, i);
  return v.is_number() ? v.get<double>() : fallback;
}

int int_arg(const json& args, size_t i, int fallback = 0) { return static_cast<int>(number_arg(args, i, fallback)); }

// A text; missing or null is empty, another value is its JSON text (the services decide
// whether that is acceptable).
std::string text_arg(const json& args, size_t i) {
  json v = arg(args, i);
  if (v.is_null()) return {};
  return v.is_string() ? v.get<std::string>() : v.dump();
}

}  // namespace

TranscriptionAPI::TranscriptionAPI(FacadeConfig config)
    : config_(std::move(config)), api_(std::make_shared<host::ExposedObject>()) {
  if (!config_.clock) config_.clock = &system_clock();
  if (!config_.host) throw std::invalid_argument("the facade needs a webview host");
  auto& host = *config_.host;
  auto& clock = *config_.clock;
  if (!config_.cert_dirs) config_.cert_dirs = CertDirContext::current(false, config_.display_name);
  WindowsApi& windows_api = config_.windows_api ? *config_.windows_api : NoWindowsApi::instance();

  // Construction, in the fixed order (the certificate authority is stateless; the socket uses it).
  cert_authority = std::make_unique<CertAuthority>(config_.display_name, config_.os, windows_api, clock);
  auth = std::make_unique<AuthService>(config_.cloud, config_.device_id ? *config_.device_id : compute_device_id());
  ws = std::make_unique<WSService>(config_.ws_port);
  audio = std::make_unique<AudioService>(config_.os, config_.audio_backend ? config_.audio_backend : AudioBackendFactory(make_portaudio_backend));
  session = std::make_unique<SessionService>(*ws, *auth, clock);
  danmaku_win = std::make_unique<DanmakuWindowService>(host, config_.os, clock);
  wechat = std::make_unique<WechatService>(host, config_.os, clock);
  douyin = std::make_unique<DouyinService>(host, config_.os, clock);

  // Wiring.
  if (config_.ws_scheme_resolver) ws->set_scheme_resolver(config_.ws_scheme_resolver);
  ws->set_certificates(config_.os, *config_.cert_dirs, cert_authority.get());
  danmaku_win->set_windows_layer(config_.windows_api, config_.windows_forms);
  wechat->set_windows_layer(config_.windows_api, config_.windows_forms);
  douyin->set_windows_layer(config_.windows_api, config_.windows_forms);

  build_call_index();
}

TranscriptionAPI::~TranscriptionAPI() = default;

json TranscriptionAPI::call(const std::string& name, const json& args) {
  auto handler = api_->find(name);
  if (!handler) throw std::invalid_argument("unknown frontend call: " + name);
  return (*handler)(args.is_array() ? args : json::array());
}

void TranscriptionAPI::set_window(std::optional<host::WindowId> window) {
  {
    std::lock_guard lk(window_mu_);
    window_ = window;
  }
  if (!window) return;
  // Window propagation, in order.
  danmaku_win->set_window(window);
  wechat->set_window(window);
  douyin->set_window(window);
}

std::optional<host::WindowId> TranscriptionAPI::window() const {
  std::lock_guard lk(window_mu_);
  return window_;
}

void TranscriptionAPI::ensure_runtime_services_started(bool load_audio_devices, bool force_audio_reload) {
  // Once the exit began, the services it stops stay stopped.
  if (_app_closing) return;
  bool load_due = false;
  {
    std::lock_guard lk(_runtime_lock);
    ws->start();
    if (load_audio_devices) load_due = force_audio_reload || !_audio_devices_loaded;
  }
  if (!load_audio_devices || !load_due) return;
  // Loading takes the PortAudio lock and may be slow: it runs under its own lock only, and a
  // second caller that waited finds the list loaded and does not load again.
  std::lock_guard load_lk(_audio_runtime_load_lock);
  bool still_due;
  {
    std::lock_guard lk(_runtime_lock);
    still_due = force_audio_reload || !_audio_devices_loaded;
  }
  if (!still_due) return;
  audio->load_audio_devices();
  std::lock_guard lk(_runtime_lock);
  _audio_devices_loaded = true;
}

void TranscriptionAPI::set_save_completed_callback(std::function<void()> fn) {
  {
    std::lock_guard lk(save_cb_mu_);
    _save_completed_callback = fn;
  }
  session->set_save_completed_callback(std::move(fn));
}

std::function<void()> TranscriptionAPI::save_completed_callback() const {
  std::lock_guard lk(save_cb_mu_);
  return _save_completed_callback;
}

void TranscriptionAPI::set_shutdown_in_progress(bool value) {
  _shutdown_in_progress = value;
  auth->set_shutdown_in_progress(value);
}

void TranscriptionAPI::_handle_auth_error() { auth->handle_auth_error(ws.get()); }

json TranscriptionAPI::logout_from_server() {
  // The platform clean-up steps join here as the platform services gain them.
  return auth->logout_from_server();
}

void TranscriptionAPI::build_call_index() {
  auto& a = *api_;
  a.def("start_runtime_services", [this](const json&) {
    ensure_runtime_services_started(true);
    return json(nullptr);
  });
  a.def("ensure_runtime_services_started", [this](const json& args) {
    ensure_runtime_services_started(bool_arg(args, 0), bool_arg(args, 1));
    return json(nullptr);
  });
  a.def("start_websocket_server", [this](const json&) {
    ensure_runtime_services_started();
    return json(nullptr);
  });
  a.def("ws_broadcast", [this](const json& args) {
    ensure_runtime_services_started();
    json data = arg(args, 1, json::object());
    ws->broadcast(text_arg(args, 0), data.is_null() ? json::object() : data);
    return json(nullptr);
  });
  a.def("stop_websocket_server", [this](const json&) { return json(ws->stop()); });
  a.def("set_auth_token", [this](const json& args) {
    return json(auth->set_auth_token(text_arg(args, 0), arg(args, 1)));
  });
  a.def("login_to_server", [this](const json& args) {
    json url = arg(args, 2);
    return auth->login_to_server(text_arg(args, 0), text_arg(args, 1),
                                 url.is_string() ? std::optional<std::string>(url.get<std::string>()) : std::nullopt);
  });
  a.def("logout_from_server", [this](const json&) { return logout_from_server(); });
  a.def("record_logout_to_server", [this](const json&) { return auth->logout_from_server(); });

  a.def("create_session", [this](const json&) { return session->create_session(); });
  a.def("update_session", [this](const json& args) {
    return json(session->update_session(arg(args, 0), number_arg(args, 1)));
  });
  a.def("get_sessions_by_month", [this](const json& args) {
    return session->get_sessions_by_month(int_arg(args, 0), int_arg(args, 1));
  });
  a.def("start_broadcast", [this](const json&) { return session->start_broadcast(); });
  a.def("end_broadcast", [this](const json& args) { return json(session->end_broadcast(number_arg(args, 0))); });
  a.def("get_current_session_info", [this](const json&) { return session->get_current_session_info(); });
  a.def("get_current_session_id", [this](const json&) { return session->get_current_session_id(); });
  a.def("get_history_sessions", [this](const json& args) {
    return json(session->get_history_sessions(int_arg(args, 0), int_arg(args, 1)));
  });
  a.def("get_session_danmaku_messages", [this](const json& args) {
    return json(session->get_session_danmaku_messages(arg(args, 0)));
  });
  a.def("save_viewers_data", [this](const json& args) {
    return json(session->save_viewers_data(text_arg(args, 0)));
  });
  a.def("save_onsite_viewers_data", [this](const json& args) {
    return json(session->save_onsite_viewers_data(text_arg(args, 0)));
  });
  a.def("load_viewers_data", [this](const json& args) { return json(session->load_viewers_data(arg(args, 0))); });
  a.def("notify_save_completed", [this](const json&) { return json(session->notify_save_completed()); });

  a.def("load_audio_devices", [this](const json&) {
    ensure_runtime_services_started(true, true);
    return json(true);
  });
  a.def("get_audio_devices", [this](const json&) {
    ensure_runtime_services_started(true);
    return audio->get_audio_devices();
  });
  a.def("get_platform", [this](const json&) { return json(audio->get_platform()); });
  a.def("process_window_queue", [this](const json&) {
    danmaku_win->process_window_queue();
    return json(nullptr);
  });
  a.def("set_shutdown_in_progress", [this](const json& args) {
    set_shutdown_in_progress(bool_arg(args, 0));
    return json(nullptr);
  });
}

}  // namespace orvalis
