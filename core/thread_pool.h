#pragma once
// A cached thread pool: every task runs on a thread of its own at once, as with a new thread,
// but a thread that finished its task waits a while for the next one instead of ending. A task
// is handed to the most recently idle thread when there is one, else a new thread starts; there is
// no upper bound and no queue behind busy threads, so a slow task never holds up another. Idle
// threads retire after `idle_limit` (under a trickle of tasks, the surplus ones do). Threads are detached and keep nothing but the pool's shared state.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orvalis {

class CachedThreadPool {
 public:
  static constexpr std::chrono::milliseconds DEFAULT_IDLE_LIMIT{30000};

  explicit CachedThreadPool(std::string thread_name, std::chrono::milliseconds idle_limit = DEFAULT_IDLE_LIMIT);
  // Idle threads end at once; running tasks finish on their own.
  ~CachedThreadPool();
  CachedThreadPool(const CachedThreadPool&) = delete;
  CachedThreadPool& operator=(const CachedThreadPool&) = delete;

  // Runs `task` on an idle thread or a new one. An exception escaping it is logged.
  void submit(std::function<void()> task);

  size_t threads() const;           // alive: busy or idle
  size_t idle_threads() const;
  uint64_t threads_started() const; // over the pool's life

 private:
  struct State;
  static void work(std::shared_ptr<State> state, std::function<void()> task);
  std::shared_ptr<State> state_;
};

}  // namespace orvalis
