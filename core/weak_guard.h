#pragma once
// Lets a callback that may outlive its object (a delayed task, a detached thread, a host
// listener) reach the object only while it lives. The object owns a WeakGuard as its last
// member, or calls revoke() first thing in its destructor; callbacks capture a WeakGuard::Ref
// (or are wrapped with bind) instead of `this`.
//
// Threading: any thread. A callback runs inside a Pin; revoke() waits, with a limit, for pins
// held on other threads, and never for the calling thread's own (a callback may revoke).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"

namespace orvalis {

class WeakGuard {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool alive = true;
    std::vector<std::thread::id> holders;  // one entry per pin held
  };

 public:
  // While a Pin is held and true, the guarded object stays alive.
  class Pin {
   public:
    Pin() = default;
    Pin(Pin&& o) noexcept : state_(std::move(o.state_)) {}
    Pin& operator=(Pin&& o) noexcept {
      if (this != &o) {
        release();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    ~Pin() { release(); }
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class WeakGuard;
    explicit Pin(std::shared_ptr<State> s) : state_(std::move(s)) {}
    void release() {
      if (!state_) return;
      {
        std::lock_guard lk(state_->mu);
        auto& h = state_->holders;
        if (auto it = std::find(h.begin(), h.end(), std::this_thread::get_id()); it != h.end()) h.erase(it);
      }
      state_->cv.notify_all();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  // What a callback captures. Copyable, cheap, safe to keep after the object is gone.
  class Ref {
   public:
    Ref() = default;
    // An empty pin once the guard was revoked.
    Pin pin() const {
      auto s = state_.lock();
      if (!s) return Pin();
      std::lock_guard lk(s->mu);
      if (!s->alive) return Pin();
      s->holders.push_back(std::this_thread::get_id());
      return Pin(s);
    }
    bool alive() const {
      auto s = state_.lock();
      if (!s) return false;
      std::lock_guard lk(s->mu);
      return s->alive;
    }
    // Runs fn while the object lives; true when it ran.
    template <class F>
    bool run(F&& fn) const {
      auto p = pin();
      if (!p) return false;
      std::forward<F>(fn)();
      return true;
    }

   private:
    friend class WeakGuard;
    explicit Ref(std::weak_ptr<State> s) : state_(std::move(s)) {}
    std::weak_ptr<State> state_;
  };

  WeakGuard() : state_(std::make_shared<State>()) {}
  ~WeakGuard() { revoke(); }
  WeakGuard(const WeakGuard&) = delete;
  WeakGuard& operator=(const WeakGuard&) = delete;

  Ref ref() const { return Ref(state_); }

  // A callable that runs fn (with the call's arguments) only while the object lives.
  template <class F>
  auto bind(F fn) const {
    return [r = ref(), fn = std::move(fn)](auto&&... args) mutable {
      r.run([&] { fn(std::forward<decltype(args)>(args)...); });
    };
  }

  // From now on no pin is granted. Waits at most `limit` (real time) for pins held on other
  // threads; false when some were still held at the limit.
  bool revoke(Duration limit = std::chrono::seconds(5)) {
    std::unique_lock lk(state_->mu);
    state_->alive = false;
    const auto me = std::this_thread::get_id();
    return state_->cv.wait_for(lk, limit, [&] {
      return std::all_of(state_->holders.begin(), state_->holders.end(), [&](auto id) { return id == me; });
    });
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvalis
