#include "services/douyin/douyin_service.h"

#include "core/log.h"

namespace orvalis {

DouyinService::DouyinService(host::WebviewHost& host, Os os, Clock& clock)
    : host_(host), control_(windows::WindowControlProfile::douyin(), os, host, clock) {}

void DouyinService::set_window(std::optional<host::WindowId> window) {
  std::lock_guard lk(state_lock_);
  main_window_ = std::move(window);
}

std::optional<host::WindowId> DouyinService::main_window() const {
  std::lock_guard lk(state_lock_);
  return main_window_;
}

std::optional<host::WindowId> DouyinService::douyin_window() const {
  std::lock_guard lk(state_lock_);
  return douyin_window_;
}

void DouyinService::set_douyin_window(std::optional<host::WindowId> window, std::string state) {
  std::lock_guard lk(state_lock_);
  douyin_window_ = std::move(window);
  window_state_ = std::move(state);
}

std::string DouyinService::window_state() const {
  std::lock_guard lk(state_lock_);
  return window_state_;
}

std::optional<json> DouyinService::_safe_evaluate_js(const std::optional<host::WindowId>& window,
                                                     const std::string& script, double timeout,
                                                     const std::string& label) {
  if (!window) return std::nullopt;
  auto outcome = control_.evaluate(*window, script, timeout);
  using Status = windows::ScriptOutcome::Status;
  switch (outcome.status) {
    case Status::Value:
      return std::move(outcome.value);
    case Status::NoWindow:
      return std::nullopt;
    case Status::Timeout: {
      std::string tag = label.empty() ? "" : " (" + label + ")";
      log::warning("[抖音弹幕] evaluate_js 超时{} ({}s)，可能 UI 线程已阻塞", tag, windows::seconds_text(timeout));
      return std::nullopt;
    }
    case Status::Failed:
      break;
  }
  throw windows::ScriptFailure(outcome.error);
}

std::shared_ptr<WindowsForm> DouyinService::_invoke_on_windows_browser_ui_thread(const windows::FormAction& action,
                                                                                 std::optional<host::WindowId> window,
                                                                                 double timeout, bool wait) {
  if (!window) window = douyin_window();
  return control_.invoke_on_form_thread(action, window, timeout, wait);
}

windows::BrowserView DouyinService::_invoke_on_macos_webkit_thread(
    const std::function<void(windows::BrowserView&)>& action, std::optional<host::WindowId> window, double timeout) {
  if (!window) window = douyin_window();
  return control_.invoke_on_main_thread(action, window, timeout);
}

std::shared_ptr<WindowsForm> DouyinService::_get_windows_browser_form(std::optional<host::WindowId> window) const {
  if (!window) window = douyin_window();
  return control_.find_form(window);
}

std::optional<windows::BrowserView> DouyinService::_get_macos_browser_view(std::optional<host::WindowId> window) const {
  if (!window) window = douyin_window();
  return control_.find_browser_view(window);
}

json DouyinService::_get_windows_backend_window_snapshot(std::optional<host::WindowId> window) {
  if (!window) window = douyin_window();
  return control_.page_window_snapshot(window);
}

json DouyinService::_restore_windows_backend_window(std::optional<host::WindowId> window, bool force_on_top) {
  if (!window) window = douyin_window();
  return control_.restore_page_window(window, force_on_top);
}

void DouyinService::_bring_backend_window_to_front() {
  if (!douyin_window()) return;
  try {
    control_.bring_to_front({DOUYIN_WINDOW_TITLE});
  } catch (const std::exception& e) {
    log::debug("[抖音弹幕] 前置后台窗口失败: {}", e.what());
  }
}

void DouyinService::_destroy_window_ref(const std::optional<host::WindowId>& window, bool fast) {
  control_.destroy_window(window, _should_use_fast_window_cleanup(fast), true);
}

bool DouyinService::_on_douyin_window_closing(const host::WindowId& window) {
  bool allow = _app_closing.load() || _destroying_window.load() || _consume_window_destroy_requested(window);
  return control_.answer_close(allow, [this, window] { hide_after_user_close(window); });
}

void DouyinService::hide_after_user_close(const host::WindowId& window) {
  try {
    host_.hide(window);
    std::lock_guard lk(state_lock_);
    if (douyin_window_ == window) window_state_ = "hidden";
  } catch (const std::exception& e) {
    log::warning("[抖音弹幕] 隐藏后台窗口失败: {}", e.what());
  }
}

bool DouyinService::_is_runtime_active(std::optional<std::int64_t> seq,
                                       const std::optional<host::WindowId>& window_ref, bool require_window) const {
  if (_destroying_window.load() || !_monitor_requested.load()) return false;
  if (seq && *seq != _loaded_event_seq.load()) return false;
  if (!require_window) return true;
  auto current = douyin_window();
  if (!current) return false;
  if (window_ref && *window_ref != *current) return false;
  return true;
}

void DouyinService::_invalidate_pending_work(const std::string& reason) {
  auto seq = _loaded_event_seq.fetch_add(1) + 1;
  log::debug("[抖音弹幕] 失效后台窗口异步任务: reason={} seq={}", reason, seq);
}

}  // namespace orvalis
