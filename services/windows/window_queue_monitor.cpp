/*
 * Polls the creation queue from a background thread and pokes the main page while requests are
 * waiting. The thread works on its own copies of the shared State and the weak pointers, never on
 * the monitor object, so the destructor only signals stop and does not wait for it.
 */
#include "services/windows/window_queue_monitor.h"

#include "core/log.h"
#include "core/threads.h"
#include "services/windows/window_creation_queue.h"

namespace orvalis {

// The host must already be owned by a shared_ptr; otherwise the weak pointer is empty and the poll
// ends in its first round.
WindowQueueMonitor::WindowQueueMonitor(std::weak_ptr<windows::WindowCreationQueue> queue, host::WebviewHost& host)
    : queue_(std::move(queue)), host_(host.weak_from_this()), state_(std::make_shared<State>()) {}

WindowQueueMonitor::~WindowQueueMonitor() { state_->stop.set(); }

void WindowQueueMonitor::start() {
  // The flag is never reset, so a monitor that has stopped cannot be started again.
  if (state_->started.exchange(true)) return;
  spawn_background("WindowQueueMon", [state = state_, queue = queue_, host = host_] { run(state, queue, host); });
}

void WindowQueueMonitor::stop() { state_->stop.set(); }

bool WindowQueueMonitor::running() const { return state_->started.load() && !state_->ended.is_set(); }

// Without a start no thread would ever set ended, so that case answers true at once instead of
// waiting out the limit.
bool WindowQueueMonitor::wait_stopped(Duration limit) const {
  if (!state_->started.load()) return true;
  return state_->ended.wait_for(limit);
}

void WindowQueueMonitor::run(const std::shared_ptr<State>& state,
                             const std::weak_ptr<windows::WindowCreationQueue>& weak_queue,
                             const std::weak_ptr<host::WebviewHost>& weak_host) {
  // Signals ended on every way out of this function, which is what running() and wait_stopped()
  // depend on.
  struct Ended {
    Signal& s;
    ~Ended() { s.set(); }
  } ended{state->ended};
  if (auto queue = weak_queue.lock()) queue->window_processor_running.store(true);
  log::info("✅ 窗口创建队列监控器已启动");
  while (!state->stop.is_set()) {
    // Held for one round only (the trigger and the pause), so the monitor keeps neither alive.
    auto queue = weak_queue.lock();
    auto host = weak_host.lock();
    if (!queue || !host || queue->app_closing()) break;
    try {
      auto main = queue->window();
      if (main && !queue->window_creation_queue_empty()) {
        auto r = host->evaluate_js_sync(*main, windows::WindowCreationQueue::PROCESS_WINDOW_QUEUE_JS,
                                        seconds_d(TRIGGER_LIMIT));
        if (!r.ok()) log::debug("触发窗口队列处理失败: {}", r.error);
      }
    } catch (const std::exception& e) {
      log::error("监控窗口创建队列失败: {}", e.what());
    } catch (...) {
      log::error("监控窗口创建队列失败: 未知错误");
    }
    if (host->clock().sleep_for(seconds_d(PERIOD), &state->stop)) break;
  }
}

}  // namespace orvalis
