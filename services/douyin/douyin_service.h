#pragma once
// The Douyin live-room capture. The page window's control (time-limited scripts, form-thread
// actions, visibility, destroy marks, closing protocol and the guards of page workers) comes
// from the page-window slot, configured with this service's texts and limits.
//
// Threading: as PageWindowSlot; every operation may be called from any thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/clock.h"
#include "host/webview_host.h"
#include "platform/os.h"
#include "services/windows/page_window_slot.h"

namespace orvalis {

class DouyinService : public windows::PageWindowSlot {
 public:
  static constexpr const char* DOUYIN_WINDOW_TITLE = "抖音直播助手";

  // `lifecycle` is the process's exit state (a fresh one when none is given).
  DouyinService(host::WebviewHost& host, Os os, Clock& clock = system_clock(),
                std::shared_ptr<Lifecycle> lifecycle = nullptr);

  std::optional<host::WindowId> douyin_window() const { return page_window(); }
  void set_douyin_window(std::optional<host::WindowId> window, std::string state) {
    set_page_window(std::move(window), std::move(state));
  }

  windows::BrowserView _invoke_on_macos_webkit_thread(const std::function<void(windows::BrowserView&)>& action,
                                                      std::optional<host::WindowId> window = std::nullopt,
                                                      double timeout = 2.0) {
    return invoke_on_main_thread(action, std::move(window), timeout);
  }
  // Closing handler of the page window (runs on the UI thread, answers at once).
  bool _on_douyin_window_closing(const host::WindowId& window) { return on_page_window_closing(window); }

  void _invalidate_pending_work(const std::string& reason);
};

}  // namespace orvalis
