#pragma once
// The Douyin live-room capture. The page way (the hidden live-page window, its frames and page
// state, its health and visibility) comes from DouyinPageWay; the page window's control
// (time-limited scripts, form-thread actions, visibility, destroy marks) from the page-window
// slot beneath it, configured with this service's texts and limits.
//
// Threading: as DouyinPageWay; every operation may be called from any thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/clock.h"
#include "host/webview_host.h"
#include "platform/os.h"
#include "services/douyin/douyin_page_way.h"

namespace orvalis {

class DouyinService : public DouyinPageWay {
 public:
  // `lifecycle` is the process's exit state (a fresh one when none is given).
  DouyinService(host::WebviewHost& host, Os os, Clock& clock = system_clock(),
                std::shared_ptr<Lifecycle> lifecycle = nullptr);

  windows::BrowserView _invoke_on_macos_webkit_thread(const std::function<void(windows::BrowserView&)>& action,
                                                      std::optional<host::WindowId> window = std::nullopt,
                                                      double timeout = 2.0) {
    return invoke_on_main_thread(action, std::move(window), timeout);
  }
};

}  // namespace orvalis
