#pragma once
// Background threads. None of them keeps the process alive: they are detached, and the
// process ends with quick exit once its exit sequence ran (or its watchdog fired).
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "core/signal.h"

namespace orvalis {

// Names the calling thread (the kernel keeps the first 15 bytes).
void set_current_thread_name(const std::string& name);
std::string current_thread_name();

// Starts a detached thread. An exception escaping fn is logged, never propagated.
void spawn_background(std::string name, std::function<void()> fn);

// A detached thread whose end can be awaited with a limit. After a timed-out join the
// thread goes on alone; its state is shared, so nothing dangles.
class BackgroundThread {
 public:
  BackgroundThread() = default;
  void start(std::string name, std::function<void()> fn);
  bool started() const { return state_ != nullptr; }
  bool alive() const { return state_ && !state_->done.is_set(); }
  // True when the thread has ended (or never started) within the limit.
  bool join_for(std::chrono::nanoseconds limit) const;

 private:
  struct State {
    Signal done;
  };
  std::shared_ptr<State> state_;
};

// Runs fn on a new thread and waits for it at most `limit`. Returns the value, or nothing when
// the limit passed first (the thread then finishes alone and its result is dropped).
// An exception thrown by fn within the limit is rethrown here.
template <class F>
auto run_with_limit(std::string name, std::chrono::nanoseconds limit, F&& fn)
    -> std::optional<std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, bool, std::invoke_result_t<F>>> {
  using R = std::invoke_result_t<F>;
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  spawn_background(std::move(name), [promise, f = std::forward<F>(fn)]() mutable {
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
    {
      // What fn captured is released before the caller hears the outcome, so a caller that goes
      // on (or exits) never races that release.
      auto local = std::move(f);
      try {
        if constexpr (std::is_void_v<R>) {
          local();
          value = true;
        } else {
          value.emplace(local());
        }
      } catch (...) {
        error = std::current_exception();
      }
    }
    if (error) {
      promise->set_exception(error);
    } else if constexpr (std::is_void_v<R>) {
      promise->set_value();
    } else {
      promise->set_value(std::move(*value));
    }
  });
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  if constexpr (std::is_void_v<R>) {
    future.get();
    return true;
  } else {
    return future.get();
  }
}

}  // namespace orvalis
