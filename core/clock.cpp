/*
 * Provides real time and a hand-driven time behind one Clock interface, plus local time
 * formatting. Manual time is a fixed start plus an offset that the steady and wall readings share
 * under one mutex; advance() moves it and wakes the sleepers. A sleep counts from the offset at
 * its entry, so a driving thread calls wait_for_sleepers() before advance().
 */
#include "core/clock.h"

#include <ctime>
#include <thread>

namespace orvalis {
namespace {

class SystemClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  // Returns true only when cancelled. With a signal the wait is on the signal itself, so setting
  // it ends the sleep early.
  bool sleep_for(Duration d, const Signal* cancel) override {
    if (cancel) return cancel->wait_for(d);
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
    return false;
  }
};

}  // namespace

Clock& system_clock() {
  static SystemClock* c = new SystemClock();
  return *c;
}

std::shared_ptr<Clock> shared_system_clock() {
  // Owns nothing: the system clock outlives every holder.
  return std::shared_ptr<Clock>(std::shared_ptr<void>(), &system_clock());
}

ManualClock::ManualClock(WallTime wall_start)
    : steady_start_(std::chrono::steady_clock::now()), wall_start_(wall_start) {}

SteadyTime ManualClock::now() const {
  std::lock_guard lk(mu_);
  return steady_start_ + offset_;
}

WallTime ManualClock::wall_now() const {
  std::lock_guard lk(mu_);
  return wall_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset_);
}

// With the offset at 10 s, a 5 s sleep ends at 15 s: advancing by 3 s leaves it waiting, 2 s more
// releases it.
bool ManualClock::sleep_for(Duration d, const Signal* cancel) {
  if (cancel && cancel->is_set()) return true;
  std::unique_lock lk(mu_);
  const Duration deadline = offset_ + d;
  if (auto_advance_) {
    if (offset_ < deadline) offset_ = deadline;
    lk.unlock();
    cv_.notify_all();
    return cancel && cancel->is_set();
  }
  // Counted under the lock after the deadline is fixed, so whoever sees this sleeper and then
  // advances is sure to move time towards that deadline.
  ++sleepers_;
  // A Signal cannot notify our condition variable, so the cancel flag is polled in short slices.
  while (offset_ < deadline) {
    if (cancel && cancel->is_set()) {
      --sleepers_;
      return true;
    }
    cv_.wait_for(lk, std::chrono::milliseconds(1));
  }
  --sleepers_;
  return cancel && cancel->is_set();
}

void ManualClock::advance(Duration d) {
  {
    std::lock_guard lk(mu_);
    offset_ += d;
  }
  cv_.notify_all();
}

bool ManualClock::wait_for_sleepers(int n, std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  while (sleepers_.load() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

std::string format_local_time(WallTime t, const char* format) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // Holds 63 characters and the terminator; strftime returns 0 for a longer result, which gives an
  // empty string.
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace orvalis
