#include "services/windows/window_queue_monitor.h"

#include "core/log.h"
#include "core/threads.h"
#include "services/danmaku/danmaku_window_service.h"

namespace orvalis {

WindowQueueMonitor::WindowQueueMonitor(DanmakuWindowService& windows, host::WebviewHost& host, Clock& clock)
    : windows_(windows), host_(host), clock_(clock), state_(std::make_shared<State>()) {}

WindowQueueMonitor::~WindowQueueMonitor() { state_->stop.set(); }

void WindowQueueMonitor::start() {
  if (state_->started.exchange(true)) return;
  auto state = state_;
  auto* windows = &windows_;
  auto* host = &host_;
  auto* clock = &clock_;
  spawn_background("WindowQueueMon", [state, windows, host, clock] { run(state, windows, host, clock); });
}

void WindowQueueMonitor::stop() { state_->stop.set(); }

bool WindowQueueMonitor::running() const { return state_->started.load() && !state_->ended.is_set(); }

bool WindowQueueMonitor::wait_stopped(Duration limit) const {
  if (!state_->started.load()) return true;
  return state_->ended.wait_for(limit);
}

void WindowQueueMonitor::run(std::shared_ptr<State> state, DanmakuWindowService* windows, host::WebviewHost* host,
                             Clock* clock) {
  struct Ended {
    Signal& s;
    ~Ended() { s.set(); }
  } ended{state->ended};
  windows->window_processor_running.store(true);
  log::info("✅ 窗口创建队列监控器已启动");
  while (!windows->app_closing() && !state->stop.is_set()) {
    try {
      auto main = windows->window();
      if (main && !windows->window_creation_queue_empty()) {
        auto r = host->evaluate_js_sync(*main, DanmakuWindowService::PROCESS_WINDOW_QUEUE_JS,
                                        seconds_d(TRIGGER_LIMIT));
        if (!r.ok()) log::debug("触发窗口队列处理失败: {}", r.error);
      }
    } catch (const std::exception& e) {
      log::error("监控窗口创建队列失败: {}", e.what());
    } catch (...) {
      log::error("监控窗口创建队列失败: 未知错误");
    }
    if (clock->sleep_for(seconds_d(PERIOD), &state->stop)) break;
  }
}

}  // namespace orvalis
