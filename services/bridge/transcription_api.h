#pragma once
// The facade the web frontend drives: every public operation is a frontend call, and the
// object is the one composition root that constructs and wires every service, in a fixed order.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/json.h"
#include "host/webview_host.h"
#include "platform/os.h"
#include "services/audio/audio_backend.h"
#include "services/bridge/cert_authority.h"
#include "services/cloud/auth_service.h"

namespace orvalis {

class WSService;
class AudioService;
class SessionService;
class WindowsApi;
class WindowsForms;
class DanmakuWindowService;
class WechatService;
class DouyinService;

// What the facade needs from the shell to build the services.
struct FacadeConfig {
  std::string display_name = "Orvalis";
  // Where the secure event socket finds its certificates; the running process's unpackaged
  // layout when none.
  std::optional<CertDirContext> cert_dirs;
  CloudDefaults cloud;             // the configuration's server and cloud values
  std::optional<std::string> device_id;  // computed from the network interfaces when none
  int ws_port = 8765;
  Os os = compiled_os();
  WindowsApi* windows_api = nullptr;      // Windows branches only
  WindowsForms* windows_forms = nullptr;  // Windows branches only
  Clock* clock = nullptr;             // the system clock when null
  std::shared_ptr<host::WebviewHost> host;
  // Opens an audio library reference; PortAudio when empty.
  AudioBackendFactory audio_backend;
  // "ws" or "wss" for the event socket, given the frontend hosting mode.
  std::function<std::string(const std::string& mode)> ws_scheme_resolver;
};

class TranscriptionAPI {
 public:
  explicit TranscriptionAPI(FacadeConfig config);
  ~TranscriptionAPI();
  TranscriptionAPI(const TranscriptionAPI&) = delete;
  TranscriptionAPI& operator=(const TranscriptionAPI&) = delete;

  // The call index as the object a window exposes to its page.
  std::shared_ptr<host::ExposedObject> js_api() const { return api_; }
  // Runs one frontend call as the page would (positional arguments).
  json call(const std::string& name, const json& args = json::array());

  // The main window; setting a window hands it to the services.
  void set_window(std::optional<host::WindowId> window);
  std::optional<host::WindowId> window() const;

  const CertDirContext& cert_dirs() const { return *config_.cert_dirs; }

  // Runtime start: event socket (and the device list when asked). Idempotent.
  void ensure_runtime_services_started(bool load_audio_devices = false, bool force_audio_reload = false);

  // Shutdown flag, mirrored into the account service.
  void set_shutdown_in_progress(bool value);
  bool shutdown_in_progress() const { return _shutdown_in_progress.load(); }

  // A 401 from the product server: the account service clears the login and tells the frontend.
  void _handle_auth_error();

  // The logout of the user: platform clean-up, then the account's logout.
  json logout_from_server();

  // What the shell's exit hands the session service: called once the frontend saved its data.
  void set_save_completed_callback(std::function<void()> fn);
  std::function<void()> save_completed_callback() const;

  // Exit flags, set by the shell.
  std::atomic<bool> _app_closing{false};
  std::atomic<bool> _cleanup_done{false};
  std::atomic<bool> _close_confirmed{false};

  // Services, constructed once in order and living as long as the facade.
  std::unique_ptr<CertAuthority> cert_authority;
  std::unique_ptr<AuthService> auth;
  std::unique_ptr<WSService> ws;
  std::unique_ptr<AudioService> audio;
  std::unique_ptr<SessionService> session;
  std::unique_ptr<DanmakuWindowService> danmaku_win;
  std::unique_ptr<WechatService> wechat;
  std::unique_ptr<DouyinService> douyin;

 private:
  void build_call_index();

  FacadeConfig config_;
  std::shared_ptr<host::ExposedObject> api_;
  mutable std::mutex window_mu_;
  std::optional<host::WindowId> window_;
  std::atomic<bool> _shutdown_in_progress{false};
  std::recursive_mutex _runtime_lock;
  std::mutex _audio_runtime_load_lock;
  bool _audio_devices_loaded = false;
  mutable std::mutex save_cb_mu_;
  std::function<void()> _save_completed_callback;
};

}  // namespace orvalis
