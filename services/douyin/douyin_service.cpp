#include "services/douyin/douyin_service.h"

#include "core/log.h"

namespace orvalis {

namespace {

// Douyin's page workers stop while the service destroys its page window.
windows::PageWindowProfile douyin_profile() {
  auto line = [](log::Level level, const std::string& message, const std::string& error) {
    log::main().write(level, "[抖音弹幕] " + message + (error.empty() ? "" : ": " + error));
  };
  return {windows::WindowControlProfile::douyin(), DouyinService::DOUYIN_WINDOW_TITLE,
          windows::PageWindowProfile::WorkerStop::DestroyingWindow, "前置后台窗口失败", "隐藏后台窗口失败", line};
}

}  // namespace

DouyinService::DouyinService(host::WebviewHost& host, Os os, Clock& clock,
                             std::shared_ptr<Lifecycle> lifecycle)
    : PageWindowSlot(douyin_profile(), host, os, clock, std::move(lifecycle)) {}

void DouyinService::_invalidate_pending_work(const std::string& reason) {
  auto seq = _loaded_event_seq.fetch_add(1) + 1;
  log::debug("[抖音弹幕] 失效后台窗口异步任务: reason={} seq={}", reason, seq);
}

}  // namespace orvalis
