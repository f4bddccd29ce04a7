#pragma once
// The floating live-comment windows (one per platform) and the window creation queue through
// which every secondary window is created on request from any thread.
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/json.h"
#include "core/lifecycle.h"
#include "host/webview_host.h"
#include "platform/os.h"
#include "services/windows/window_control.h"

namespace orvalis {

struct WindowCreationRequest {
  std::string request_id;   // uuid4
  std::string window_type;  // danmaku, overlay, wechat_backend, douyin_backend
  json config = json::object();
  double timestamp = 0;     // wall-clock seconds when queued
};

class DanmakuWindowService {
 public:
  // Called exactly once per request: success, or false with "Timeout", "App closing" or the
  // creator's failure text.
  using WindowCallback = std::function<void(bool success, const std::string& error)>;
  // Creates one window from a request's config; throws on failure.
  using WindowCreator = std::function<void(const json& config)>;

  static constexpr int MAX_WINDOWS_PER_RUN = 3;
  static constexpr double WINDOW_REQUEST_EXPIRY = 5.0;
  static constexpr double EVAL_WINDOW_TIMEOUT = 3.0;
  // Makes the main page call process_window_queue back through its bridge.
  static constexpr const char* PROCESS_WINDOW_QUEUE_JS =
      "window.orvalis.api.process_window_queue().catch(function(){}); void 0;";

  // `lifecycle` is the process's exit state (a fresh one when none is given).
  DanmakuWindowService(host::WebviewHost& host, Os os, Clock& clock = system_clock(),
                       std::shared_ptr<Lifecycle> lifecycle = nullptr);
  DanmakuWindowService(const DanmakuWindowService&) = delete;
  DanmakuWindowService& operator=(const DanmakuWindowService&) = delete;

  void set_windows_layer(WindowsApi* api, WindowsForms* forms) { control_.set_windows_layer(api, forms); }
  // The main window (the facade's window propagation).
  void set_window(std::optional<host::WindowId> window);
  std::optional<host::WindowId> window() const;
  // The creator of one window type; the facade attaches them when their services exist.
  void set_window_creator(const std::string& window_type, WindowCreator creator);

  // --- window creation queue -----------------------------------------------------------------
  std::optional<std::string> queue_window_creation(const std::string& window_type, const json& config,
                                                   WindowCallback callback = {});
  // Also the frontend call of the same name (answered with null).
  void process_window_queue();
  void _clear_window_creation_queue();
  bool window_creation_queue_empty() const;
  size_t window_creation_queue_size() const;
  size_t pending_window_callback_count() const;

  // --- comment-window slots ------------------------------------------------------------------
  struct SlotState {
    std::optional<host::WindowId> window;
    bool visible = false;
    std::string state = "not_created";
  };
  // A window made elsewhere becomes the platform's window.
  void attach_window(const std::string& platform, const host::WindowId& window, bool visible = false,
                     std::optional<std::string> state = std::nullopt);
  SlotState slot_state(const std::string& platform) const;

  // --- window operations ---------------------------------------------------------------------
  bool _eval_window(const std::string& platform, const std::string& script, bool require_visible);
  std::shared_ptr<WindowsForm> _invoke_on_windows_browser_ui_thread(const windows::FormAction& action,
                                                                    const std::optional<host::WindowId>& window,
                                                                    double timeout = 5.0, bool wait = true);
  void _invoke_on_macos_browser_thread(const std::function<void(windows::BrowserView&)>& action,
                                       const std::optional<host::WindowId>& window, double timeout = 2.0);
  std::shared_ptr<WindowsForm> _get_windows_browser_form(const std::optional<host::WindowId>& window) const;
  std::optional<windows::BrowserView> _get_macos_browser_view(const std::optional<host::WindowId>& window) const;
  json _get_native_visibility_snapshot(const std::string& platform);
  void _bring_to_front(const std::string& platform);
  void _destroy_window_ref(const std::optional<host::WindowId>& window, bool fast = false);
  bool _should_use_fast_window_cleanup(bool fast) const { return fast || lifecycle_->closing(); }

  static std::string _window_title(const std::string& platform);

  windows::WindowControl& control() { return control_; }
  // The exit state this service watches.
  const std::shared_ptr<Lifecycle>& lifecycle() const { return lifecycle_; }
  bool app_closing() const { return lifecycle_->closing(); }

  std::atomic<bool> window_queue_processing{false};
  std::atomic<bool> window_processor_running{false};
  std::atomic<bool> _destroying_all_windows{false};

 private:
  SlotState* slot(const std::string& platform);
  const SlotState* slot(const std::string& platform) const;
  void take_callback_and_call(const std::string& request_id, bool success, const std::string& error,
                              bool log_failure);

  host::WebviewHost& host_;
  std::shared_ptr<Lifecycle> lifecycle_;
  Clock& clock_;
  windows::WindowControl control_;

  mutable std::mutex main_window_mu_;
  std::optional<host::WindowId> main_window_;

  mutable std::mutex creators_mu_;
  std::map<std::string, WindowCreator> creators_;

  mutable std::mutex queue_mu_;  // the queue itself
  std::deque<WindowCreationRequest> window_creation_queue;
  mutable std::mutex callbacks_mu_;
  std::map<std::string, WindowCallback> pending_window_callbacks;
  std::mutex window_queue_lock;  // held for the whole of one processing run

  mutable std::mutex danmaku_window_lock;
  SlotState douyin_slot_;
  SlotState wechat_slot_;
};

}  // namespace orvalis
