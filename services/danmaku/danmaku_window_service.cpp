#include "services/danmaku/danmaku_window_service.h"

#include <chrono>
#include <vector>

#include "core/best_effort.h"
#include "core/encoding.h"
#include "core/log.h"
#include "core/strings.h"

namespace orvalis {

namespace {

std::string slot_prefix(const std::string& platform) { return fmt::format("[{}弹幕窗口]", platform); }

}  // namespace

DanmakuWindowService::DanmakuWindowService(host::WebviewHost& host, Os os, Clock& clock,
                                           std::shared_ptr<Lifecycle> lifecycle)
    : host_(host),
      lifecycle_(lifecycle ? std::move(lifecycle) : Lifecycle::create()),
      control_(windows::WindowControlProfile::comment_windows(), os, host, clock),
      queue_(host, clock, lifecycle_) {}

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
  if (outcome.status != Status::Ok) {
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
  best_effort("前置弹幕窗口失败", [&] { control_.bring_to_front(titles); });
}

void DanmakuWindowService::_destroy_window_ref(const std::optional<host::WindowId>& window, bool fast) {
  control_.destroy_window(window, _should_use_fast_window_cleanup(fast), false);
}

}  // namespace orvalis
