#include "core/thread_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/log.h"
#include "core/threads.h"

namespace orvalis {

struct CachedThreadPool::State {
  std::string name;
  std::chrono::milliseconds idle_limit;
  mutable std::mutex mu;
  std::condition_variable cv;
  // Each task here has an idle thread of its own that has not taken it yet.
  std::deque<std::function<void()>> handed;
  size_t threads = 0;
  size_t idle = 0;
  uint64_t started = 0;
  bool closing = false;
};

CachedThreadPool::CachedThreadPool(std::string thread_name, std::chrono::milliseconds idle_limit)
    : state_(std::make_shared<State>()) {
  state_->name = std::move(thread_name);
  state_->idle_limit = idle_limit;
}

CachedThreadPool::~CachedThreadPool() {
  {
    std::lock_guard lk(state_->mu);
    state_->closing = true;
  }
  state_->cv.notify_all();
}

void CachedThreadPool::submit(std::function<void()> task) {
  {
    std::lock_guard lk(state_->mu);
    if (state_->idle > state_->handed.size()) {
      state_->handed.push_back(std::move(task));
      state_->cv.notify_one();
      return;
    }
    ++state_->threads;
    ++state_->started;
  }
  spawn_background(state_->name, [st = state_, task = std::move(task)]() mutable { work(st, std::move(task)); });
}

void CachedThreadPool::work(std::shared_ptr<State> st, std::function<void()> task) {
  for (;;) {
    try {
      task();
    } catch (const std::exception& e) {
      log::error("后台线程 {} 异常退出: {}", st->name, e.what());
    } catch (...) {
      log::error("后台线程 {} 异常退出: 未知错误", st->name);
    }
    task = nullptr;  // what the task captured goes now, not when the next one comes
    std::unique_lock lk(st->mu);
    ++st->idle;
    bool got = st->cv.wait_for(lk, st->idle_limit, [&] { return !st->handed.empty() || st->closing; });
    --st->idle;
    if (!got || st->handed.empty()) {
      --st->threads;
      return;
    }
    task = std::move(st->handed.front());
    st->handed.pop_front();
  }
}

size_t CachedThreadPool::threads() const {
  std::lock_guard lk(state_->mu);
  return state_->threads;
}

size_t CachedThreadPool::idle_threads() const {
  std::lock_guard lk(state_->mu);
  return state_->idle - state_->handed.size();
}

uint64_t CachedThreadPool::threads_started() const {
  std::lock_guard lk(state_->mu);
  return state_->started;
}

}  // namespace orvalis
