#include "core/thread_pool.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/log.h"
#include "core/threads.h"

namespace orvalis {

namespace {

// One idle thread's mailbox. Each idle thread waits on a condition of its own, so the pool picks
// which thread wakes: the most recently idle one, whose stack and cache are still warm and which
// the scheduler most likely still has on a core. The threads idle longest are left alone and
// retire, instead of all of them being woken in turn and kept alive by a trickle of calls.
struct Idler {
  std::condition_variable cv;
  std::function<void()> task;  // set (under the pool's lock) by the submit that picks this thread
};

}  // namespace

struct CachedThreadPool::State {
  std::string name;
  std::chrono::milliseconds idle_limit;
  mutable std::mutex mu;
  // Idle threads that have not been handed a task, most recently idle last.
  std::vector<std::shared_ptr<Idler>> idle;
  size_t threads = 0;
  uint64_t started = 0;
  bool closing = false;
};

CachedThreadPool::CachedThreadPool(std::string thread_name, std::chrono::milliseconds idle_limit)
    : state_(std::make_shared<State>()) {
  state_->name = std::move(thread_name);
  state_->idle_limit = idle_limit;
}

CachedThreadPool::~CachedThreadPool() {
  std::vector<std::shared_ptr<Idler>> idle;
  {
    std::lock_guard lk(state_->mu);
    state_->closing = true;
    idle = state_->idle;
  }
  for (auto& i : idle) i->cv.notify_one();
}

void CachedThreadPool::submit(std::function<void()> task) {
  std::shared_ptr<Idler> picked;
  {
    std::lock_guard lk(state_->mu);
    if (!state_->idle.empty()) {
      picked = std::move(state_->idle.back());
      state_->idle.pop_back();
      picked->task = std::move(task);
    } else {
      ++state_->threads;
      ++state_->started;
    }
  }
  if (picked) {
    // Outside the lock: the woken thread takes the lock first thing, and would otherwise wake
    // only to wait for it. `picked` keeps the mailbox alive whatever the thread does meanwhile.
    picked->cv.notify_one();
    return;
  }
  try {
    spawn_background(state_->name, [st = state_, task = std::move(task)]() mutable { work(st, std::move(task)); });
  } catch (...) {
    // No thread started: the counts must not keep one that never runs.
    std::lock_guard lk(state_->mu);
    --state_->threads;
    --state_->started;
    throw;
  }
}

void CachedThreadPool::work(std::shared_ptr<State> st, std::function<void()> task) {
  auto me = std::make_shared<Idler>();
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
    if (!st->closing) {
      st->idle.push_back(me);
      me->cv.wait_for(lk, st->idle_limit, [&] { return me->task != nullptr || st->closing; });
    }
    if (!me->task) {
      // Timed out or closing and not picked: still on the idle list, so leave it.
      std::erase(st->idle, me);
      --st->threads;
      return;
    }
    // A task handed over is run even when the pool is closing, as one handed to a new thread is.
    task = std::move(me->task);
    me->task = nullptr;
  }
}

size_t CachedThreadPool::threads() const {
  std::lock_guard lk(state_->mu);
  return state_->threads;
}

size_t CachedThreadPool::idle_threads() const {
  std::lock_guard lk(state_->mu);
  return state_->idle.size();
}

uint64_t CachedThreadPool::threads_started() const {
  std::lock_guard lk(state_->mu);
  return state_->started;
}

}  // namespace orvalis
