#include "services/danmaku/danmaku_window_service.h"

#include <chrono>
#include <vector>

#include "core/encoding.h"
#include "core/log.h"
#include "core/strings.h"

namespace orvalis {

namespace {

double wall_seconds(const Clock& clock) {
  return std::chrono::duration<double>(clock.wall_now().time_since_epoch()).count();
}

std::string slot_prefix(const std::string& platform) { return fmt::format("[{}弹幕窗口]", platform); }

}  // namespace

DanmakuWindowService::DanmakuWindowService(host::WebviewHost& host, Os os, Clock& clock,
                                           std::shared_ptr<Lifecycle> lifecycle)
    : host_(host),
      lifecycle_(lifecycle ? std::move(lifecycle) : Lifecycle::create()),
      clock_(clock),
      control_(windows::WindowControlProfile::comment_windows(), os, host, clock) {}

void DanmakuWindowService::set_window(std::optional<host::WindowId> window) {
  std::lock_guard lk(main_window_mu_);
  main_window_ = std::move(window);
}

std::optional<host::WindowId> DanmakuWindowService::window() const {
  std::lock_guard lk(main_window_mu_);
  return main_window_;
}

void DanmakuWindowService::set_window_creator(const std::string& window_type, WindowCreator creator) {
  std::lock_guard lk(creators_mu_);
  if (creator) {
    creators_[window_type] = std::move(creator);
  } else {
    creators_.erase(window_type);
  }
}

// ---------------------------------------------------------------------------------------------
// Window creation queue

std::optional<std::string> DanmakuWindowService::queue_window_creation(const std::string& window_type,
                                                                       const json& config, WindowCallback callback) {
  if (lifecycle_->closing()) {
    if (callback) {
      try {
        callback(false, "App closing");
      } catch (...) {
      }
    }
    return std::nullopt;
  }
  WindowCreationRequest request;
  request.request_id = uuid4();
  request.window_type = window_type;
  request.config = config.is_object() ? config : json::object();
  request.timestamp = wall_seconds(clock_);
  // The callback is known before any processor can see the request.
  if (callback) {
    std::lock_guard lk(callbacks_mu_);
    pending_window_callbacks[request.request_id] = std::move(callback);
  }
  std::string id = request.request_id;
  {
    std::lock_guard lk(queue_mu_);
    window_creation_queue.push_back(std::move(request));
  }
  // Immediate trigger: the main page calls back at once instead of waiting for the monitor's
  // next poll. Asynchronous, so a busy UI thread never holds the requester; failures (no page
  // yet, no bridge) are ignored and the request waits for the next trigger.
  if (auto main = window()) {
    try {
      host_.evaluate_js(*main, PROCESS_WINDOW_QUEUE_JS, [](host::EvalResult) {});
    } catch (...) {
    }
  }
  return id;
}

void DanmakuWindowService::take_callback_and_call(const std::string& request_id, bool success,
                                                  const std::string& error, bool log_failure) {
  WindowCallback cb;
  {
    std::lock_guard lk(callbacks_mu_);
    auto it = pending_window_callbacks.find(request_id);
    if (it == pending_window_callbacks.end()) return;
    cb = std::move(it->second);
    pending_window_callbacks.erase(it);
  }
  if (!cb) return;
  try {
    cb(success, error);
  } catch (const std::exception& e) {
    if (log_failure) log::error("回调失败: {}", e.what());
  } catch (...) {
    if (log_failure) log::error("回调失败: 未知错误");
  }
}

void DanmakuWindowService::process_window_queue() {
  if (lifecycle_->closing()) {
    _clear_window_creation_queue();
    return;
  }
  if (window_queue_processing.load()) return;
  std::lock_guard run_lock(window_queue_lock);
  if (window_queue_processing.load()) return;
  window_queue_processing.store(true);
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{window_queue_processing};

  int handled = 0;
  while (handled < MAX_WINDOWS_PER_RUN) {
    if (lifecycle_->closing()) {
      _clear_window_creation_queue();
      return;
    }
    WindowCreationRequest request;
    {
      std::lock_guard lk(queue_mu_);
      if (window_creation_queue.empty()) break;
      request = std::move(window_creation_queue.front());
      window_creation_queue.pop_front();
    }
    ++handled;
    if (wall_seconds(clock_) - request.timestamp > WINDOW_REQUEST_EXPIRY) {
      take_callback_and_call(request.request_id, false, "Timeout", false);
      continue;
    }
    WindowCreator creator;
    {
      std::lock_guard lk(creators_mu_);
      auto it = creators_.find(request.window_type);
      if (it != creators_.end()) creator = it->second;
    }
    std::string failure;
    bool ok = false;
    try {
      if (!creator) throw std::runtime_error(fmt::format("未知或尚未接入的窗口类型: {}", request.window_type));
      creator(request.config);
      ok = true;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "未知错误";
    }
    if (ok) {
      take_callback_and_call(request.request_id, true, "", true);
    } else {
      log::error("窗口创建失败: {}", failure);
      take_callback_and_call(request.request_id, false, failure, false);
    }
  }
}

void DanmakuWindowService::_clear_window_creation_queue() {
  for (;;) {
    WindowCreationRequest request;
    {
      std::lock_guard lk(queue_mu_);
      if (window_creation_queue.empty()) return;
      request = std::move(window_creation_queue.front());
      window_creation_queue.pop_front();
    }
    take_callback_and_call(request.request_id, false, "App closing", false);
  }
}

bool DanmakuWindowService::window_creation_queue_empty() const {
  std::lock_guard lk(queue_mu_);
  return window_creation_queue.empty();
}

size_t DanmakuWindowService::window_creation_queue_size() const {
  std::lock_guard lk(queue_mu_);
  return window_creation_queue.size();
}

size_t DanmakuWindowService::pending_window_callback_count() const {
  std::lock_guard lk(callbacks_mu_);
  return pending_window_callbacks.size();
}

// ---------------------------------------------------------------------------------------------
// Slots

DanmakuWindowService::SlotState* DanmakuWindowService::slot(const std::string& platform) {
  if (platform == "douyin") return &douyin_slot_;
  if (platform == "wechat") return &wechat_slot_;
  return nullptr;
}

const DanmakuWindowService::SlotState* DanmakuWindowService::slot(const std::string& platform) const {
  return const_cast<DanmakuWindowService*>(this)->slot(platform);
}

void DanmakuWindowService::attach_window(const std::string& platform, const host::WindowId& window, bool visible,
                                         std::optional<std::string> state) {
  std::lock_guard lk(danmaku_window_lock);
  SlotState* s = slot(platform);
  if (!s) throw std::invalid_argument(fmt::format("未知平台: {}", platform));
  s->window = window;
  s->visible = visible;
  s->state = state ? *state : (visible ? "visible" : "hidden");
}

DanmakuWindowService::SlotState DanmakuWindowService::slot_state(const std::string& platform) const {
  std::lock_guard lk(danmaku_window_lock);
  const SlotState* s = slot(platform);
  return s ? *s : SlotState{};
}

std::string DanmakuWindowService::_window_title(const std::string& platform) {
  return platform == "wechat" ? "视频号弹幕窗口" : "抖音弹幕窗口";
}

// ---------------------------------------------------------------------------------------------
// Window operations

bool DanmakuWindowService::_eval_window(const std::string& platform, const std::string& script,
                                        bool require_visible) {
  std::optional<host::WindowId> window;
  bool visible = false;
  {
    std::lock_guard lk(danmaku_window_lock);
    const SlotState* s = slot(platform);
    if (!s) return false;
    window = s->window;
    visible = s->visible;
  }
  if (!window) return false;
  if (require_visible && !visible) return false;

  auto outcome = control_.evaluate(*window, script, EVAL_WINDOW_TIMEOUT);
  using Status = windows::ScriptOutcome::Status;
  if (outcome.status == Status::Timeout) {
    log::warning("{} evaluate_js 超时 (3s)，可能 UI 线程已阻塞", slot_prefix(platform));
    return false;
  }
  if (outcome.status != Status::Value) {
    log::debug("{} JS 执行失败: {}", slot_prefix(platform), outcome.error);
    std::lock_guard lk(danmaku_window_lock);
    SlotState* s = slot(platform);
    if (s && s->window == window) {
      s->visible = false;
      if (s->state == "visible") s->state = "hidden";
    }
    return false;
  }
  return true;
}

std::shared_ptr<WindowsForm> DanmakuWindowService::_invoke_on_windows_browser_ui_thread(
    const windows::FormAction& action, const std::optional<host::WindowId>& window, double timeout, bool wait) {
  return control_.invoke_on_form_thread(action, window, timeout, wait);
}

void DanmakuWindowService::_invoke_on_macos_browser_thread(const std::function<void(windows::BrowserView&)>& action,
                                                           const std::optional<host::WindowId>& window,
                                                           double timeout) {
  control_.invoke_on_main_thread(action, window, timeout);
}

std::shared_ptr<WindowsForm> DanmakuWindowService::_get_windows_browser_form(
    const std::optional<host::WindowId>& window) const {
  return control_.find_form(window);
}

std::optional<windows::BrowserView> DanmakuWindowService::_get_macos_browser_view(
    const std::optional<host::WindowId>& window) const {
  return control_.find_browser_view(window);
}

json DanmakuWindowService::_get_native_visibility_snapshot(const std::string& platform) {
  SlotState cached;
  {
    std::lock_guard lk(danmaku_window_lock);
    if (const SlotState* s = slot(platform)) cached = *s;
  }
  json snap{{"platform", platform},        {"available", false},           {"cached_visible", cached.visible},
            {"cached_state", cached.state}, {"visible", cached.visible},    {"is_minimized", false},
            {"window_state", cached.state}};
  if (!cached.window) return snap;

  if (control_.is_windows()) {
    auto form = control_.find_form(cached.window);
    if (!form) return snap;
    try {
      // Plain property reads: no marshalling to the form's thread, so a busy UI cannot hold us.
      bool visible = form->Visible();
      std::string state = "unknown";
      try {
        state = form->WindowState();
      } catch (const WindowsFormError&) {
      }
      bool minimized = to_lower(state).find("minimized") != std::string::npos;
      snap["window_state"] = state;
      snap["is_minimized"] = minimized;
      snap["visible"] = visible && !minimized;
      snap["available"] = true;
    } catch (const std::exception& e) {
      log::debug("{} 读取 Windows 原生窗口状态失败: {}", slot_prefix(platform), e.what());
    }
    return snap;
  }

  // The engine's main thread: the window as the windowing system last reported it.
  try {
    auto read = std::make_shared<host::NativeVisibility>();
    auto mu = std::make_shared<std::mutex>();
    control_.invoke_on_main_thread(
        [read, mu](windows::BrowserView& view) {
          auto nv = view.host->native_visibility(view.id);
          std::lock_guard lk(*mu);
          *read = nv;
        },
        cached.window, control_.profile().main_thread_limit);
    host::NativeVisibility nv;
    {
      std::lock_guard lk(*mu);
      nv = *read;
    }
    if (nv.available) {
      snap["visible"] = nv.visible;
      snap["is_minimized"] = nv.minimized;
      snap["window_state"] = nv.minimized ? "minimized" : (nv.visible ? "visible" : "hidden");
      snap["available"] = true;
    }
  } catch (const std::exception& e) {
    log::debug("{} 读取 macOS 原生窗口状态失败: {}", slot_prefix(platform), e.what());
  }
  return snap;
}

void DanmakuWindowService::_bring_to_front(const std::string& platform) {
  std::vector<std::string> titles{_window_title(platform)};
  if (platform == "douyin") titles.push_back("弹幕窗口");
  try {
    control_.bring_to_front(titles);
  } catch (...) {
  }
}

void DanmakuWindowService::_destroy_window_ref(const std::optional<host::WindowId>& window, bool fast) {
  control_.destroy_window(window, _should_use_fast_window_cleanup(fast), false);
}

}  // namespace orvalis
