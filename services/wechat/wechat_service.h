#pragma once
// The WeChat Channels capture: the hidden page window of the live console and its monitor.
// This class holds the page window's control (time-limited scripts, form-thread actions,
// visibility, destroy marks, closing protocol and the guards of page workers).
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/log.h"
#include "host/webview_host.h"
#include "platform/os.h"
#include "services/windows/window_control.h"

namespace orvalis {

class WechatService {
 public:
  static constexpr const char* WECHAT_WINDOW_TITLE = "微信视频号助手";

  WechatService(host::WebviewHost& host, Os os, Clock& clock = system_clock());
  WechatService(const WechatService&) = delete;
  WechatService& operator=(const WechatService&) = delete;

  void set_windows_layer(WindowsApi* api, WindowsForms* forms) { control_.set_windows_layer(api, forms); }
  void set_window(std::optional<host::WindowId> window);  // the main window
  std::optional<host::WindowId> main_window() const;

  // The page window (none when there is none).
  std::optional<host::WindowId> wechat_window() const;
  void set_wechat_window(std::optional<host::WindowId> window, std::string state);
  std::string window_state() const;

  // Lines of this service: "[微信弹幕] {message}" plus " | key=value ..." when details are given.
  using Details = std::vector<std::pair<std::string, json>>;
  void _log(log::Level level, const std::string& message, const Details& details = {}) const;

  // --- window operations ---------------------------------------------------------------------
  std::optional<json> _safe_evaluate_js(const std::optional<host::WindowId>& window, const std::string& script,
                                        double timeout = 5.0, const std::string& label = "");
  std::shared_ptr<WindowsForm> _invoke_on_windows_browser_ui_thread(const windows::FormAction& action,
                                                                    std::optional<host::WindowId> window = std::nullopt,
                                                                    double timeout = 5.0, bool wait = true);
  windows::BrowserView _invoke_on_macos_browser_ui_thread(const std::function<void(windows::BrowserView&)>& action,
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
  bool _on_wechat_window_closing(const host::WindowId& window);

  // --- guards of page workers ----------------------------------------------------------------
  std::int64_t _next_loaded_seq() { return _loaded_event_seq.fetch_add(1) + 1; }
  bool _is_runtime_active(std::optional<std::int64_t> seq, const std::optional<host::WindowId>& window_ref,
                          bool require_window = true) const;
  bool _is_nav_task_active(std::int64_t generation, std::optional<std::int64_t> seq,
                           const std::optional<host::WindowId>& window_ref) const;
  void _invalidate_pending_work(const std::string& reason, bool invalidate_loaded = true);

  windows::WindowControl& control() { return control_; }

  std::atomic<bool> _app_closing{false};
  std::atomic<bool> _destroying_window{false};
  std::atomic<bool> _wechat_monitor_requested{false};
  std::atomic<std::int64_t> _loaded_event_seq{0};
  std::atomic<std::int64_t> _pending_nav_generation{0};

 private:
  void hide_after_user_close(const host::WindowId& window);

  host::WebviewHost& host_;
  windows::WindowControl control_;
  mutable std::mutex state_lock_;  // page window reference and its cached state
  std::optional<host::WindowId> wechat_window_;
  std::string _wechat_window_state = "not_created";
  std::optional<host::WindowId> main_window_;
};

}  // namespace orvalis
