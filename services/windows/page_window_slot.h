#pragma once
// The shared part of a service that keeps one page window open in the background: the window's
// id and cached state, the main window, time-limited scripts and form-thread actions with the
// page window as their default, visibility and restore, bring-to-front by title, destroy with
// marks, the closing protocol (refuse and hide later), and the guards of page workers.
//
// A service derives from it and passes its profile; what differs between services (texts,
// limits, which flag stops the page workers) is in the profile, so a new page window adds
// only its own work:
//
//   DouyinService::DouyinService(host::WebviewHost& host, Os os, Clock& clock)
//       : PageWindowSlot(douyin_profile(), host, os, clock) {}
//   ... auto value = _safe_evaluate_js(page_window(), script, 3.0, "room");
//   ... if (!_is_runtime_active(seq, window)) return;
//
// Threading: every operation may be called from any thread; the closing handler runs on the
// UI thread and answers at once. The window state lock is held only to copy state, never
// across a wait. Delayed work (the hide after a refused close) reaches the slot through its
// guard, so it ends quietly once the slot is gone.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/json.h"
#include "core/lifecycle.h"
#include "core/log.h"
#include "core/weak_guard.h"
#include "host/webview_host.h"
#include "platform/os.h"
#include "services/windows/window_control.h"

namespace orvalis::windows {

struct PageWindowProfile {
  WindowControlProfile control;  // limits, UI-thread texts; control.log_prefix starts this slot's lines
  std::string title;             // the page window's title (bring-to-front looks for it)
  // What stops page workers besides the user's wish: the application closing, or the
  // service destroying its page window.
  enum class WorkerStop { AppClosing, DestroyingWindow } worker_stop = WorkerStop::AppClosing;
  // Texts of the failures this slot reports; the service's own line format writes them.
  std::string front_failed;  // debug, bring-to-front failed
  std::string hide_failed;   // warning, hiding after a refused close failed
  // Writes one line of the service: (level, message, error text; empty: none). Must not
  // capture the service (it may run from delayed work after the service is gone).
  std::function<void(log::Level, const std::string& message, const std::string& error)> report;
};

class PageWindowSlot {
 public:
  // `lifecycle` is the process's exit state (a fresh one when none is given).
  PageWindowSlot(PageWindowProfile profile, host::WebviewHost& host, Os os, Clock& clock,
                 std::shared_ptr<Lifecycle> lifecycle = nullptr);
  virtual ~PageWindowSlot();
  PageWindowSlot(const PageWindowSlot&) = delete;
  PageWindowSlot& operator=(const PageWindowSlot&) = delete;

  const PageWindowProfile& page_profile() const { return profile_; }
  WindowControl& control() { return control_; }
  void set_windows_layer(WindowsApi* api, WindowsForms* forms) { control_.set_windows_layer(api, forms); }
  // The exit state this slot watches.
  const std::shared_ptr<Lifecycle>& lifecycle() const { return lifecycle_; }
  bool app_closing() const { return lifecycle_->closing(); }

  // The main window (given by the facade).
  void set_window(std::optional<host::WindowId> window);
  std::optional<host::WindowId> main_window() const;

  // The page window and its cached state ("not_created", "hidden", "visible", ...).
  std::optional<host::WindowId> page_window() const;
  void set_page_window(std::optional<host::WindowId> window, std::string state);
  std::string window_state() const;
  // Sets the cached state only while `window` is still the page window; true when it was.
  bool set_state_if_current(const host::WindowId& window, std::string state);

  // --- window operations (the page window when none is passed) ------------------------------
  // The script's value; none without a window or at the limit (logged); a failing script raises.
  std::optional<json> _safe_evaluate_js(const std::optional<host::WindowId>& window, const std::string& script,
                                        double timeout = 5.0, const std::string& label = "");
  std::shared_ptr<WindowsForm> _invoke_on_windows_browser_ui_thread(const FormAction& action,
                                                                    std::optional<host::WindowId> window = std::nullopt,
                                                                    double timeout = 5.0, bool wait = true);
  BrowserView invoke_on_main_thread(const std::function<void(BrowserView&)>& action,
                                    std::optional<host::WindowId> window = std::nullopt, double timeout = 2.0);
  std::shared_ptr<WindowsForm> _get_windows_browser_form(std::optional<host::WindowId> window = std::nullopt) const;
  std::optional<BrowserView> _get_macos_browser_view(std::optional<host::WindowId> window = std::nullopt) const;
  json _get_windows_backend_window_snapshot(std::optional<host::WindowId> window = std::nullopt);
  json _restore_windows_backend_window(std::optional<host::WindowId> window = std::nullopt, bool force_on_top = false);
  // Only while the page window exists; never raises (a failure is reported at debug level).
  void _bring_backend_window_to_front();
  void _destroy_window_ref(const std::optional<host::WindowId>& window, bool fast = false);
  bool _should_use_fast_window_cleanup(bool fast) const { return fast || lifecycle_->closing(); }
  void _mark_window_destroy_requested(const host::WindowId& window) { control_.mark_destroy_requested(window); }
  bool _consume_window_destroy_requested(const host::WindowId& window) {
    return control_.consume_destroy_requested(window);
  }
  // The closing handler of the page window: allowed while closing, while the service destroys
  // it, or when it was marked; otherwise refused and the window is hidden a moment later.
  bool on_page_window_closing(const host::WindowId& window);

  // --- guards of page workers ----------------------------------------------------------------
  std::int64_t _next_loaded_seq() { return _loaded_event_seq.fetch_add(1) + 1; }
  bool _is_runtime_active(std::optional<std::int64_t> seq, const std::optional<host::WindowId>& window_ref,
                          bool require_window = true) const;

  std::atomic<bool> _destroying_window{false};
  std::atomic<bool> _monitor_requested{false};  // the user wants this platform's monitor
  std::atomic<std::int64_t> _loaded_event_seq{0};

 protected:
  host::WebviewHost& host_;

 private:
  std::optional<host::WindowId> or_page_window(std::optional<host::WindowId> window) const;
  void hide_after_user_close(const host::WindowId& window);

  std::shared_ptr<Lifecycle> lifecycle_;
  PageWindowProfile profile_;
  WindowControl control_;
  mutable std::mutex state_lock_;  // page window reference, its cached state, the main window
  std::optional<host::WindowId> page_window_;
  std::string page_window_state_ = "not_created";
  std::optional<host::WindowId> main_window_;
  WeakGuard guard_;  // revoked first in the destructor
};

}  // namespace orvalis::windows
