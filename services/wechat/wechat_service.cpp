#include "services/wechat/wechat_service.h"

namespace orvalis {

namespace {

// A detail value as the log shows it: texts quoted, everything else as JSON.
std::string printable(const json& v) {
  if (v.is_string()) {
    std::string out = "'";
    for (char c : v.get_ref<const std::string&>()) {
      if (c == '\\' || c == '\'') out += '\\';
      out += c;
    }
    return out + "'";
  }
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

}  // namespace

WechatService::WechatService(host::WebviewHost& host, Os os, Clock& clock)
    : host_(host), control_(windows::WindowControlProfile::wechat(), os, host, clock) {}

void WechatService::set_window(std::optional<host::WindowId> window) {
  std::lock_guard lk(state_lock_);
  main_window_ = std::move(window);
}

std::optional<host::WindowId> WechatService::main_window() const {
  std::lock_guard lk(state_lock_);
  return main_window_;
}

std::optional<host::WindowId> WechatService::wechat_window() const {
  std::lock_guard lk(state_lock_);
  return wechat_window_;
}

void WechatService::set_wechat_window(std::optional<host::WindowId> window, std::string state) {
  std::lock_guard lk(state_lock_);
  wechat_window_ = std::move(window);
  _wechat_window_state = std::move(state);
}

std::string WechatService::window_state() const {
  std::lock_guard lk(state_lock_);
  return _wechat_window_state;
}

void WechatService::_log(log::Level level, const std::string& message, const Details& details) const {
  std::string line = "[微信弹幕] " + message;
  if (!details.empty()) {
    line += " |";
    for (const auto& [key, value] : details) line += " " + key + "=" + printable(value);
  }
  log::main().write(level, line);
}

std::optional<json> WechatService::_safe_evaluate_js(const std::optional<host::WindowId>& window,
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
      _log(log::Level::Warning,
           fmt::format("evaluate_js 超时{} ({}s)，可能 UI 线程已阻塞", tag, windows::seconds_text(timeout)));
      return std::nullopt;
    }
    case Status::Failed:
      break;
  }
  throw windows::ScriptFailure(outcome.error);
}

std::shared_ptr<WindowsForm> WechatService::_invoke_on_windows_browser_ui_thread(const windows::FormAction& action,
                                                                                 std::optional<host::WindowId> window,
                                                                                 double timeout, bool wait) {
  if (!window) window = wechat_window();
  return control_.invoke_on_form_thread(action, window, timeout, wait);
}

windows::BrowserView WechatService::_invoke_on_macos_browser_ui_thread(
    const std::function<void(windows::BrowserView&)>& action, std::optional<host::WindowId> window, double timeout) {
  if (!window) window = wechat_window();
  return control_.invoke_on_main_thread(action, window, timeout);
}

std::shared_ptr<WindowsForm> WechatService::_get_windows_browser_form(std::optional<host::WindowId> window) const {
  if (!window) window = wechat_window();
  return control_.find_form(window);
}

std::optional<windows::BrowserView> WechatService::_get_macos_browser_view(std::optional<host::WindowId> window) const {
  if (!window) window = wechat_window();
  return control_.find_browser_view(window);
}

json WechatService::_get_windows_backend_window_snapshot(std::optional<host::WindowId> window) {
  if (!window) window = wechat_window();
  return control_.page_window_snapshot(window);
}

json WechatService::_restore_windows_backend_window(std::optional<host::WindowId> window, bool force_on_top) {
  if (!window) window = wechat_window();
  return control_.restore_page_window(window, force_on_top);
}

void WechatService::_bring_backend_window_to_front() {
  if (!wechat_window()) return;
  try {
    control_.bring_to_front({WECHAT_WINDOW_TITLE});
  } catch (const std::exception& e) {
    _log(log::Level::Debug, "前置微信后台窗口失败", {{"error", e.what()}});
  }
}

void WechatService::_destroy_window_ref(const std::optional<host::WindowId>& window, bool fast) {
  control_.destroy_window(window, _should_use_fast_window_cleanup(fast), true);
}

bool WechatService::_on_wechat_window_closing(const host::WindowId& window) {
  bool allow = _app_closing.load() || _destroying_window.load() || _consume_window_destroy_requested(window);
  return control_.answer_close(allow, [this, window] { hide_after_user_close(window); });
}

void WechatService::hide_after_user_close(const host::WindowId& window) {
  try {
    host_.hide(window);
    std::lock_guard lk(state_lock_);
    if (wechat_window_ == window) _wechat_window_state = "hidden";
  } catch (const std::exception& e) {
    _log(log::Level::Warning, "隐藏微信后台窗口失败", {{"error", e.what()}});
  }
}

bool WechatService::_is_runtime_active(std::optional<std::int64_t> seq,
                                       const std::optional<host::WindowId>& window_ref, bool require_window) const {
  if (_app_closing.load() || !_wechat_monitor_requested.load()) return false;
  if (seq && *seq != _loaded_event_seq.load()) return false;
  if (!require_window) return true;
  auto current = wechat_window();
  if (!current) return false;
  if (window_ref && *window_ref != *current) return false;
  return true;
}

bool WechatService::_is_nav_task_active(std::int64_t generation, std::optional<std::int64_t> seq,
                                        const std::optional<host::WindowId>& window_ref) const {
  if (generation != _pending_nav_generation.load()) return false;
  return _is_runtime_active(seq, window_ref, true);
}

void WechatService::_invalidate_pending_work(const std::string& reason, bool invalidate_loaded) {
  if (invalidate_loaded) _loaded_event_seq.fetch_add(1);
  _pending_nav_generation.fetch_add(1);
  _log(log::Level::Debug, "失效微信后台异步任务",
       {{"reason", reason}, {"loaded_event_seq", _loaded_event_seq.load()},
        {"nav_generation", _pending_nav_generation.load()}});
}

}  // namespace orvalis
