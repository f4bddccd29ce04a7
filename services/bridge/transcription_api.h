#pragma once
// The facade the web frontend drives: the one composition root that constructs and wires every
// service, in a fixed order, and has each family register its frontend calls, exit steps and
// logout steps (services/common/call_registry.h). The shell talks only to its operations.
//
// Threading: constructed on one thread before any window exists; every operation may then be
// called from any thread (frontend calls each run on a thread of their own).
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/lifecycle.h"
#include "host/webview_host.h"
#include "platform/os.h"
#include "services/audio/audio_backend.h"
#include "services/bridge/cert_authority.h"
#include "services/cloud/auth_service.h"
#include "services/common/call_registry.h"
#include "services/douyin/douyin_endpoints.h"
#include "services/updater/update_service.h"
#include "services/wechat/wechat_service.h"

namespace orvalis {

class WSService;
class AudioService;
class SessionService;
class WindowsApi;
class WindowsForms;
class DanmakuWindowService;
class WechatService;
class DouyinService;
class DanmakuService;
class RuntimeStart;
class WindowQueueMonitor;
class TranscriptProcessor;
class OverlayService;
class SettingsService;
class RecordingService;
class AudioTestService;
class AIBackgroundService;
class AIAnswerService;
class AIQAService;

// What the facade needs from the shell to build the services.
struct FacadeConfig {
  std::string display_name = "Orvalis";
  // Where the secure event socket finds its certificates; the running process's unpackaged
  // layout when none.
  std::optional<CertDirContext> cert_dirs;
  CloudDefaults cloud;             // the configuration's server and cloud values
  std::optional<std::string> device_id;  // computed from the network interfaces when none
  int ws_port = 8765;
  douyin::DouyinEndpoints douyin_endpoints;  // the live site and push service
  WechatEndpoints wechat_endpoints;          // the WeChat Channels live console
  // The folder of the files shipped beside the program (the injected page scripts).
  std::filesystem::path data_dir;
  Os os = compiled_os();
  WindowsApi* windows_api = nullptr;      // Windows branches only
  WindowsForms* windows_forms = nullptr;  // Windows branches only
  Clock* clock = nullptr;             // the system clock when null
  std::shared_ptr<host::WebviewHost> host;
  // Opens an audio library reference; PortAudio when empty.
  AudioBackendFactory audio_backend;
  // The build with WASAPI loopback capture the Windows branch lists devices through;
  // audio_backend when empty.
  AudioBackendFactory loopback_audio_backend;
  // The files shipped with the program (the device test's tone is under assets/audio).
  std::filesystem::path resource_dir;
  // The configured frontend hosting mode ("local" or "remote").
  std::string frontend_mode = "remote";
  // "ws" or "wss" for the event socket, given the frontend hosting mode.
  std::function<std::string(const std::string& mode)> ws_scheme_resolver;
  // The legacy local database the one-time upload reads; the unpackaged location when empty.
  std::filesystem::path legacy_db_path;
  // The updater's machine facts (its system and Windows layer follow `os` and `windows_api`).
  UpdaterPlatform updater;
  // Ends the process at once with status 0 (after an installer started and the orderly exit
  // ran or its time passed); _Exit(0) when empty.
  std::function<void()> terminate_process;
  // The debug switch handed to the floating comment window's page (found in data_dir).
  bool show_debug_buttons = false;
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

  // The exit state every service watches (closing, shutdown, confirmation, exit deadline).
  const std::shared_ptr<Lifecycle>& lifecycle() const { return lifecycle_; }

  // Runtime start: event socket (and the device list when asked). Idempotent.
  void ensure_runtime_services_started(bool load_audio_devices = false, bool force_audio_reload = false);

  // Shutdown flag; the account service reads it from the lifecycle.
  void set_shutdown_in_progress(bool value) { lifecycle_->set_shutting_down(value); }
  bool shutdown_in_progress() const { return lifecycle_->shutting_down(); }

  // A 401 from the product server: the account service clears the login and tells the frontend.
  void _handle_auth_error();

  // The shell's orderly exit (the confirmed close without its dialog), run before the process
  // ends for an update; `reason` is logged.
  void set_orderly_exit(std::function<void(const std::string& reason)> fn);
  // The start-up update check, on a thread of its own.
  void check_for_updates_in_background();

  // The logout of the user: the families' logout steps in order, then the account's logout.
  json logout_from_server();

  // What the shell's exit hands the session service: called once the frontend saved its data.
  void set_save_completed_callback(std::function<void()> fn);
  std::function<void()> save_completed_callback() const;

  // --- what the shell asks of the services, so it never reaches into them ------------------
  // The event socket accepts pages from this address's origin.
  void allow_page_origin(const std::string& url);
  bool event_socket_running() const;
  // Waits at most `limit` for the outcome of the event socket's start under way; true once known.
  bool wait_event_socket_start(std::chrono::nanoseconds limit) const;
  void broadcast(const std::string& event_type, const json& data);
  // The families' exit steps, in the order of the exit clean-up.
  std::vector<ExitStep> exit_steps() const;
  // Told whenever the recognition key or URL change (the shell mirrors them into its settings).
  void set_recognition_listener(
      std::function<void(const std::string& api_key, const std::optional<std::string>& asr_url)> fn);
  // Starts the poller of the window creation queue (platforms other than Windows); once.
  void setup_window_creation_processor();
  bool window_creation_queue_empty() const;
  // Creates the hidden subtitle overlay whose close hides it (platforms other than Windows).
  // Both pre-created windows join the main window's web process (set_window first). With
  // `hold_page` they are made without their pages, which load_precreated_pages() (or a window's
  // first show) loads: the main window's page then loads without them in its web process.
  void precreate_overlay_window(bool hold_page = false);
  // Creates the hidden Douyin floating comment window whose close hides it (platforms other
  // than Windows); nothing when its page file is missing.
  void precreate_danmaku_window(bool hold_page = false);
  // Loads the pages the pre-created windows were made without; later calls do nothing.
  void load_precreated_pages();
  // The exit's platform-window clean-up: one entry per window family, each filled even when the
  // one before failed.
  json destroy_platform_windows_for_exit();

  // Services, constructed once in order and living as long as the facade. Shared so that call
  // handlers and exit steps running on threads of their own keep them alive; tests read them.
  std::shared_ptr<CertAuthority> cert_authority;
  std::shared_ptr<AuthService> auth;
  std::shared_ptr<SettingsService> settings_svc;
  std::shared_ptr<WSService> ws;
  std::shared_ptr<UpdateService> update;
  std::shared_ptr<AudioService> audio;
  std::shared_ptr<AudioTestService> audio_test;
  std::shared_ptr<SessionService> session;
  std::shared_ptr<DanmakuWindowService> danmaku_win;
  std::shared_ptr<WechatService> wechat;
  std::shared_ptr<DouyinService> douyin;
  std::shared_ptr<DanmakuService> danmaku;
  std::shared_ptr<OverlayService> overlay;
  std::shared_ptr<TranscriptProcessor> transcript;
  std::shared_ptr<RecordingService> recording;
  std::shared_ptr<AIBackgroundService> ai_bg;
  std::shared_ptr<AIAnswerService> ai_answer;
  std::shared_ptr<AIQAService> ai_qa;

 private:
  FacadeConfig config_;
  std::shared_ptr<Lifecycle> lifecycle_ = Lifecycle::create();
  std::shared_ptr<host::ExposedObject> api_;
  std::shared_ptr<RuntimeStart> runtime_;
  std::unique_ptr<CallRegistry> registry_;
  void wire_transcript();
  void wire_douyin();
  std::shared_ptr<std::vector<LogoutStep>> logout_steps_ = std::make_shared<std::vector<LogoutStep>>();
  void wire_recording();
  void wire_ai();
  std::unique_ptr<WindowQueueMonitor> queue_monitor_;
  mutable std::mutex window_mu_;
  std::optional<host::WindowId> window_;
  struct OrderlyExit {
    std::mutex mu;
    std::function<void(const std::string&)> fn;
  };
  std::shared_ptr<OrderlyExit> orderly_exit_ = std::make_shared<OrderlyExit>();
  void wire_update();
  mutable std::mutex save_cb_mu_;
  std::function<void()> _save_completed_callback;
};

}  // namespace orvalis
