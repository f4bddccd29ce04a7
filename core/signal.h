#pragma once
// A flag that threads can wait for with a limit (set once, optionally reset).
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orvalis {

class Signal {
 public:
  // Notifies under the lock: a waiter that sees the flag may destroy the signal at once, so the
  // notification must be over before the lock lets it go on.
  void set() {
    std::lock_guard lk(mu_);
    set_ = true;
    cv_.notify_all();
  }
  void reset() {
    std::lock_guard lk(mu_);
    set_ = false;
  }
  bool is_set() const {
    std::lock_guard lk(mu_);
    return set_;
  }
  // True when the signal was set within the limit.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> limit) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return set_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace orvalis
