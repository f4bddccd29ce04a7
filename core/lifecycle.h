#pragma once
// The process's exit state, shared by the shell, the facade and every service: one object
// instead of a closing flag per service. Services hold it by shared_ptr so a detached worker
// may keep reading it after its service is gone.
//
// Threading: every member may be called from any thread.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "core/clock.h"

namespace orvalis {

class Lifecycle {
 public:
  static std::shared_ptr<Lifecycle> create() { return std::make_shared<Lifecycle>(); }

  // The application is exiting: workers stop at their next guard, windows close fast.
  bool closing() const { return closing_.load(); }
  void set_closing(bool value) { closing_.store(value); }

  // Server requests shorten or skip their limits (raised with `closing` during exit).
  bool shutting_down() const { return shutting_down_.load(); }
  void set_shutting_down(bool value) { shutting_down_.store(value); }

  // The user confirmed closing the main window.
  bool close_confirmed() const { return close_confirmed_.load(); }
  void set_close_confirmed(bool value) { close_confirmed_.store(value); }

  // The exit clean-up has finished.
  bool cleanup_done() const { return cleanup_done_.load(); }
  void set_cleanup_done(bool value) { cleanup_done_.store(value); }

  // When the exit watchdog ends the process; none before the clean-up began. A step that
  // waits during exit never waits past it.
  std::optional<SteadyTime> exit_deadline() const {
    std::lock_guard lk(mu_);
    return exit_deadline_;
  }
  void set_exit_deadline(std::optional<SteadyTime> deadline) {
    std::lock_guard lk(mu_);
    exit_deadline_ = deadline;
  }
  // `limit`, cut to what is left before the exit deadline (never negative).
  Duration limit_within_exit(Duration limit, SteadyTime now) const {
    auto deadline = exit_deadline();
    if (!deadline) return limit;
    if (*deadline <= now) return Duration::zero();
    return std::min(limit, std::chrono::duration_cast<Duration>(*deadline - now));
  }

  // A new main window starts with no exit under way (the shutdown flag stays as it is).
  void reset_window_flags() {
    closing_.store(false);
    close_confirmed_.store(false);
    cleanup_done_.store(false);
  }

 private:
  std::atomic<bool> closing_{false};
  std::atomic<bool> shutting_down_{false};
  std::atomic<bool> close_confirmed_{false};
  std::atomic<bool> cleanup_done_{false};
  mutable std::mutex mu_;
  std::optional<SteadyTime> exit_deadline_;
};

}  // namespace orvalis
