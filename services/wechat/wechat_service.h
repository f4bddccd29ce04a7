#pragma once
// The WeChat Channels capture: the hidden page window of the live console and its monitor.
// The page window's control (time-limited scripts, form-thread actions, visibility, destroy
// marks, closing protocol and the guards of page workers) comes from the page-window slot,
// configured with this service's texts and limits; navigation work has its own generation.
//
// Threading: as PageWindowSlot; every operation may be called from any thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/log.h"
#include "host/webview_host.h"
#include "platform/os.h"
#include "services/windows/page_window_slot.h"

namespace orvalis {

class WechatService : public windows::PageWindowSlot {
 public:
  static constexpr const char* WECHAT_WINDOW_TITLE = "微信视频号助手";

  // `lifecycle` is the process's exit state (a fresh one when none is given).
  WechatService(host::WebviewHost& host, Os os, Clock& clock = system_clock(),
                std::shared_ptr<Lifecycle> lifecycle = nullptr);

  // The page window (none when there is none).
  std::optional<host::WindowId> wechat_window() const { return page_window(); }
  void set_wechat_window(std::optional<host::WindowId> window, std::string state) {
    set_page_window(std::move(window), std::move(state));
  }

  // Lines of this service: "[微信弹幕] {message}" plus " | key=value ..." when details are given.
  using Details = std::vector<std::pair<std::string, json>>;
  static void _log(log::Level level, const std::string& message, const Details& details = {});

  // Closing handler of the page window (runs on the UI thread, answers at once).
  bool _on_wechat_window_closing(const host::WindowId& window) { return on_page_window_closing(window); }
  windows::BrowserView _invoke_on_macos_browser_ui_thread(const std::function<void(windows::BrowserView&)>& action,
                                                          std::optional<host::WindowId> window = std::nullopt,
                                                          double timeout = 2.0) {
    return invoke_on_main_thread(action, std::move(window), timeout);
  }

  bool _is_nav_task_active(std::int64_t generation, std::optional<std::int64_t> seq,
                           const std::optional<host::WindowId>& window_ref) const;
  void _invalidate_pending_work(const std::string& reason, bool invalidate_loaded = true);

  std::atomic<bool>& _wechat_monitor_requested = _monitor_requested;
  std::atomic<std::int64_t> _pending_nav_generation{0};
};

}  // namespace orvalis
