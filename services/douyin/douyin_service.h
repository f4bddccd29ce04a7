#pragma once
// The Douyin live-room capture. This class holds the page window's control (time-limited
// scripts, form-thread actions, visibility, destroy marks, closing protocol and the guards of
// page workers).
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/json.h"
#include "host/webview_host.h"
#include "platform/os.h"
#include "services/windows/window_control.h"

namespace orvalis {

class DouyinService {
 public:
  static constexpr const char* DOUYIN_WINDOW_TITLE = "抖音直播助手";

  DouyinService(host::WebviewHost& host, Os os, Clock& clock = system_clock());
  DouyinService(const DouyinService&) = delete;
  DouyinService& operator=(const DouyinService&) = delete;

  void set_windows_layer(WindowsApi* api, WindowsForms* forms) { control_.set_windows_layer(api, forms); }
  void set_window(std::optional<host::WindowId> window);  // the main window
  std::optional<host::WindowId> main_window() const;

  std::optional<host::WindowId> douyin_window() const;
  void set_douyin_window(std::optional<host::WindowId> window, std::string state);
  std::string window_state() const;

  // --- window operations ---------------------------------------------------------------------
  std::optional<json> _safe_evaluate_js(const std::optional<host::WindowId>& window, const std::string& script,
                                        double timeout = 5.0, const std::string& label = "");
  std::shared_ptr<WindowsForm> _invoke_on_windows_browser_ui_thread(const windows::FormAction& action,
                                                                    std::optional<host::WindowId> window = std::nullopt,
                                                                    double timeout = 5.0, bool wait = true);
  windows::BrowserView _invoke_on_macos_webkit_thread(const std::function<void(windows::BrowserView&)>& action,
                                                      std::optional<host::WindowId> window = std::nullopt,
                                                      double timeout = 2.0);
  std::shared_ptr<WindowsForm> _get_windows_browser_form(std::optional<host::WindowId> window = std::nullopt) const;
  std::optional<windows::BrowserView> _get_macos_browser_view(std::optional<host::WindowId> window = std::nullopt) const;
  json _get_windows_backend_window_snapshot(std::optional<host::WindowId> window = std::nullopt);
  json _restore_windows_backend_window(std::optional<host::WindowId> window = std::nullopt, bool force_on_top = false);
  void _bring_backend_window_to_front();
  void _destroy_window_ref(const std::optional<host::WindowId>& window, bool fast = false);
  bool _should_use_fast_window_cleanup(bool fast) const { return fast || _app_closing.load(); }
  void _mark_window_destroy_requested(const host::WindowId& window) { control_.mark_destroy_requested(window); }
  bool _consume_window_destroy_requested(const host::WindowId& window) {
    return control_.consume_destroy_requested(window);
  }
  // Closing handler of the page window (runs on the UI thread, answers at once).
  bool _on_douyin_window_closing(const host::WindowId& window);

  // --- guards of page workers ----------------------------------------------------------------
  std::int64_t _next_loaded_seq() { return _loaded_event_seq.fetch_add(1) + 1; }
  bool _is_runtime_active(std::optional<std::int64_t> seq, const std::optional<host::WindowId>& window_ref,
                          bool require_window = true) const;
  void _invalidate_pending_work(const std::string& reason);

  windows::WindowControl& control() { return control_; }

  std::atomic<bool> _app_closing{false};
  std::atomic<bool> _destroying_window{false};
  std::atomic<bool> _monitor_requested{false};
  std::atomic<std::int64_t> _loaded_event_seq{0};

 private:
  void hide_after_user_close(const host::WindowId& window);

  host::WebviewHost& host_;
  windows::WindowControl control_;
  mutable std::mutex state_lock_;  // page window reference and its cached state
  std::optional<host::WindowId> douyin_window_;
  std::string window_state_ = "not_created";
  std::optional<host::WindowId> main_window_;
};

}  // namespace orvalis
