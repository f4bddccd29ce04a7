#include "core/threads.h"

#include <pthread.h>

#include <thread>

#include "core/log.h"

namespace orvalis {

void set_current_thread_name(const std::string& name) {
  std::string shortened = name.substr(0, 15);
  pthread_setname_np(pthread_self(), shortened.c_str());
}

std::string current_thread_name() {
  char buf[32] = {0};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

void spawn_background(std::string name, std::function<void()> fn) {
  std::thread([name = std::move(name), fn = std::move(fn)]() {
    set_current_thread_name(name);
    try {
      fn();
    } catch (const std::exception& e) {
      log::error("后台线程 {} 异常退出: {}", name, e.what());
    } catch (...) {
      log::error("后台线程 {} 异常退出: 未知错误", name);
    }
  }).detach();
}

void BackgroundThread::start(std::string name, std::function<void()> fn) {
  auto state = std::make_shared<State>();
  state_ = state;
  spawn_background(std::move(name), [state, fn = std::move(fn)]() mutable {
    struct Done {
      State* s;
      ~Done() { s->done.set(); }
    } done{state.get()};
    // The function and what it captured die here, before `done`: left in the capture they would
    // be released after it, while an owner that joined already goes on (or the process exits).
    std::function<void()> body;
    body.swap(fn);
    body();
  });
}

bool BackgroundThread::join_for(std::chrono::nanoseconds limit) const {
  if (!state_) return true;
  return state_->done.wait_for(limit);
}

}  // namespace orvalis
