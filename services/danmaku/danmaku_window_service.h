#pragma once
// The floating live-comment windows (one per platform). It also offers the named operations of
// the window creation queue (services/windows) through which every secondary window is created.
//
// Threading: any thread; the slot state lock is held only to copy state, never across a wait;
// window actions run through the window control within their limits.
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
#include "services/windows/window_creation_queue.h"

namespace orvalis {

class DanmakuWindowService {
 public:
  using WindowCallback = windows::WindowCreationQueue::WindowCallback;
  using WindowCreator = windows::WindowCreationQueue::WindowCreator;
  static constexpr int MAX_WINDOWS_PER_RUN = windows::WindowCreationQueue::MAX_WINDOWS_PER_RUN;
  static constexpr double WINDOW_REQUEST_EXPIRY = windows::WindowCreationQueue::WINDOW_REQUEST_EXPIRY;
  static constexpr double EVAL_WINDOW_TIMEOUT = 3.0;

  // `lifecycle` is the process's exit state (a fresh one when none is given).
  DanmakuWindowService(host::WebviewHost& host, Os os, Clock& clock = system_clock(),
                       std::shared_ptr<Lifecycle> lifecycle = nullptr);
  DanmakuWindowService(const DanmakuWindowService&) = delete;
  DanmakuWindowService& operator=(const DanmakuWindowService&) = delete;

  void set_windows_layer(WindowsApi* api, WindowsForms* forms) { control_.set_windows_layer(api, forms); }
  // The main window (the facade's window propagation).
  void set_window(std::optional<host::WindowId> window) { queue_.set_window(std::move(window)); }
  std::optional<host::WindowId> window() const { return queue_.window(); }

  // --- window creation queue (kept in services/windows; these are its named operations) -----
  windows::WindowCreationQueue& creation_queue() { return queue_; }
  void set_window_creator(const std::string& window_type, WindowCreator creator) {
    queue_.set_window_creator(window_type, std::move(creator));
  }
  std::optional<std::string> queue_window_creation(const std::string& window_type, const json& config,
                                                   WindowCallback callback = {}) {
    return queue_.queue_window_creation(window_type, config, std::move(callback));
  }
  // Also the frontend call of the same name (answered with null).
  void process_window_queue() { queue_.process_window_queue(); }
  void _clear_window_creation_queue() { queue_._clear_window_creation_queue(); }
  bool window_creation_queue_empty() const { return queue_.window_creation_queue_empty(); }
  size_t window_creation_queue_size() const { return queue_.window_creation_queue_size(); }
  size_t pending_window_callback_count() const { return queue_.pending_window_callback_count(); }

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

  std::atomic<bool> _destroying_all_windows{false};

 private:
  SlotState* slot(const std::string& platform);
  const SlotState* slot(const std::string& platform) const;

  host::WebviewHost& host_;
  std::shared_ptr<Lifecycle> lifecycle_;
  windows::WindowControl control_;

  windows::WindowCreationQueue queue_;

  mutable std::mutex danmaku_window_lock;
  SlotState douyin_slot_;
  SlotState wechat_slot_;
};

}  // namespace orvalis
