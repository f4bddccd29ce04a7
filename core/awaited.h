#pragma once
// The answer one waiter expects from another thread, waited for on a Clock: the first value (or
// exception) handed over wins, later ones are dropped, and a waiter that gave up leaves the slot
// to whoever still holds it. Share it (std::make_shared) between the waiter and the answerer.
//
// Threading: any thread may set; one thread waits.
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "core/clock.h"
#include "core/signal.h"

namespace orvalis {

template <class T>
class Awaited {
 public:
  // False when an answer was handed over before.
  bool set(T value) {
    {
      std::lock_guard lk(mu_);
      if (answered_) return false;
      answered_ = true;
      value_.emplace(std::move(value));
    }
    done_.set();
    return true;
  }
  bool set_exception(std::exception_ptr error) {
    {
      std::lock_guard lk(mu_);
      if (answered_) return false;
      answered_ = true;
      error_ = std::move(error);
    }
    done_.set();
    return true;
  }
  // Waits on `clock` at most `limit`; true once answered.
  bool wait(Clock& clock, Duration limit) const { return clock.wait(done_, limit); }
  bool answered() const { return done_.is_set(); }
  // The answer (rethrowing a handed-over exception). Only after wait() returned true.
  T take() {
    std::lock_guard lk(mu_);
    if (error_) std::rethrow_exception(error_);
    return std::move(*value_);
  }

 private:
  mutable std::mutex mu_;
  bool answered_ = false;
  std::optional<T> value_;
  std::exception_ptr error_;
  Signal done_;
};

}  // namespace orvalis
