#pragma once
// Time as the system reads it. Every pause, timer, back-off and time-out goes through a Clock
// so that tests can run a 60-second rotation in milliseconds with a ManualClock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "core/signal.h"

namespace orvalis {

using Duration = std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// Inside the code every span of time is a Duration; seconds as numbers exist only at the edges
// (a page's arguments and answers, stored values, log lines), converted with these two.
inline constexpr Duration seconds_d(double s) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}
inline constexpr double in_seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime now() const = 0;      // monotonic
  virtual WallTime wall_now() const = 0;   // calendar time
  // Sleeps for d, or until `cancel` is set. Returns true when cancelled.
  virtual bool sleep_for(Duration d, const Signal* cancel = nullptr) = 0;
  // Waits up to d for s. Returns true when s was set.
  bool wait(const Signal& s, Duration d) { return s.is_set() || sleep_for(d, &s); }

  Duration since(SteadyTime t) const { return now() - t; }
  // The same in seconds, for log lines and answers.
  double seconds_since(SteadyTime t) const { return in_seconds(since(t)); }
};

// Local calendar time of t in strftime's format (at most 63 characters of output).
std::string format_local_time(WallTime t, const char* format);

// The real clock, shared by the whole process.
Clock& system_clock();
// The same clock for holders that keep their clock by shared ownership (it is never destroyed).
std::shared_ptr<Clock> shared_system_clock();

// A clock whose time moves only when a test moves it (advance), or, in auto-advance mode,
// jumps forward by whatever a sleeper asks for so that long waits finish at once.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime wall_start = std::chrono::system_clock::now());
  SteadyTime now() const override;
  WallTime wall_now() const override;
  bool sleep_for(Duration d, const Signal* cancel = nullptr) override;

  void advance(Duration d);
  void set_auto_advance(bool on) { auto_advance_ = on; }
  // Number of threads currently sleeping on this clock (lets a test wait for a sleeper).
  int sleepers() const { return sleepers_.load(); }
  // Waits (in real time, up to `limit`) until at least n threads sleep on this clock.
  bool wait_for_sleepers(int n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Duration offset_{0};
  SteadyTime steady_start_;
  WallTime wall_start_;
  std::atomic<bool> auto_advance_{false};
  std::atomic<int> sleepers_{0};
};

}  // namespace orvalis
