/*
 * Holds requests for new windows in arrival order and works them off in short runs, answering each
 * through the callback stored under its request id. A request passes from the queue to the creator
 * registered for its type, and the outcome then takes its callback out of the map. The queue,
 * callbacks, creators and main window id have separate mutexes, each released before a creator or
 * callback runs, so these may call back into the object. Once the lifecycle reports closing, new
 * requests are refused and a processing run drains what is left.
 */
#include "services/windows/window_creation_queue.h"

#include <chrono>

#include "core/best_effort.h"
#include "core/encoding.h"
#include "core/log.h"

namespace orvalis::windows {

namespace {

double wall_seconds(const Clock& clock) {
  return std::chrono::duration<double>(clock.wall_now().time_since_epoch()).count();
}

}  // namespace

// A null lifecycle is replaced by a newly created one, so the other methods use lifecycle_ without
// a null check.
WindowCreationQueue::WindowCreationQueue(host::WebviewHost& host, Clock& clock, std::shared_ptr<Lifecycle> lifecycle)
    : host_(host), clock_(clock), lifecycle_(lifecycle ? std::move(lifecycle) : Lifecycle::create()) {}

void WindowCreationQueue::set_window(std::optional<host::WindowId> window) {
  std::lock_guard lk(main_window_mu_);
  main_window_ = std::move(window);
}

std::optional<host::WindowId> WindowCreationQueue::window() const {
  std::lock_guard lk(main_window_mu_);
  return main_window_;
}

void WindowCreationQueue::set_window_creator(const std::string& window_type, WindowCreator creator) {
  std::lock_guard lk(creators_mu_);
  if (creator) {
    creators_[window_type] = std::move(creator);
  } else {
    creators_.erase(window_type);
  }
}

std::optional<std::string> WindowCreationQueue::queue_window_creation(const std::string& window_type, const json& config,
                                                                      WindowCallback callback) {
  if (lifecycle_->closing()) {
    // Refused requests are answered on the caller's own thread, before this function returns, and
    // never enter the callback map.
    if (callback) best_effort("回调失败", [&] { callback(false, "App closing"); });
    return std::nullopt;
  }
  WindowCreationRequest request;
  request.request_id = uuid4();
  request.window_type = window_type;
  // A config that is not an object becomes an empty one, so creators can rely on receiving an
  // object.
  request.config = config.is_object() ? config : json::object();
  request.timestamp = wall_seconds(clock_);
  // The callback is known before any processor can see the request.
  if (callback) {
    std::lock_guard lk(callbacks_mu_);
    pending_window_callbacks[request.request_id] = std::move(callback);
  }
  // Copied before the move below; once the request is in the queue, another thread may pop it at
  // any moment.
  std::string id = request.request_id;
  {
    std::lock_guard lk(queue_mu_);
    window_creation_queue.push_back(std::move(request));
  }
  // Immediate trigger: the main page calls back at once instead of waiting for the monitor's
  // next poll. Asynchronous, so a busy UI thread never holds the requester; failures (no page
  // yet, no bridge) are ignored and the request waits for the next trigger.
  if (auto main = window()) {
    best_effort("触发窗口队列处理失败", [&] { host_.evaluate_js(*main, PROCESS_WINDOW_QUEUE_JS, [](host::EvalResult) {}); });
  }
  return id;
}

// Removes the entry under the lock and calls it afterwards. Whoever removes it first makes the
// call; a later attempt with the same id finds nothing and returns. Exceptions from the callback
// stop here, so one bad callback cannot end a processing run.
void WindowCreationQueue::take_callback_and_call(const std::string& request_id, bool success, const std::string& error,
                                                 bool log_failure) {
  WindowCallback cb;
  {
    std::lock_guard lk(callbacks_mu_);
    auto it = pending_window_callbacks.find(request_id);
    if (it == pending_window_callbacks.end()) return;
    cb = std::move(it->second);
    pending_window_callbacks.erase(it);
  }
  if (!cb) return;
  try {
    cb(success, error);
  } catch (const std::exception& e) {
    if (log_failure) log::error("回调失败: {}", e.what());
  } catch (...) {
    if (log_failure) log::error("回调失败: 未知错误");
  }
}

void WindowCreationQueue::process_window_queue() {
  if (lifecycle_->closing()) {
    _clear_window_creation_queue();
    return;
  }
  // Also covers re-entry: a creator or callback that calls this on the same thread returns here
  // instead of locking window_queue_lock a second time.
  if (window_queue_processing.load()) return;
  std::lock_guard run_lock(window_queue_lock);
  if (window_queue_processing.load()) return;
  window_queue_processing.store(true);
  // Clears the flag on every exit path. Declared after run_lock, it is destroyed first, so the
  // flag is down before the lock is released.
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{window_queue_processing};

  int handled = 0;
  while (handled < MAX_WINDOWS_PER_RUN) {
    if (lifecycle_->closing()) {
      _clear_window_creation_queue();
      return;
    }
    WindowCreationRequest request;
    {
      std::lock_guard lk(queue_mu_);
      if (window_creation_queue.empty()) break;
      request = std::move(window_creation_queue.front());
      window_creation_queue.pop_front();
    }
    // Expired and failed requests count too: with five queued, one run takes three and leaves two
    // for the next trigger.
    ++handled;
    // The comparison is strict: a request aged exactly 5.0 seconds is still created, one aged 5.1
    // is answered "Timeout".
    if (wall_seconds(clock_) - request.timestamp > WINDOW_REQUEST_EXPIRY) {
      take_callback_and_call(request.request_id, false, "Timeout", false);
      continue;
    }
    // Works on a copy, so set_window_creator can replace or remove the entry while this creator
    // runs.
    WindowCreator creator;
    {
      std::lock_guard lk(creators_mu_);
      auto it = creators_.find(request.window_type);
      if (it != creators_.end()) creator = it->second;
    }
    std::string failure;
    bool ok = false;
    try {
      // A missing creator takes the same path as one that throws, so the requester receives this
      // text as its error.
      if (!creator) throw std::runtime_error(fmt::format("未知或尚未接入的窗口类型: {}", request.window_type));
      creator(request.config);
      ok = true;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "未知错误";
    }
    if (ok) {
      take_callback_and_call(request.request_id, true, "", true);
    } else {
      log::error("窗口创建失败: {}", failure);
      take_callback_and_call(request.request_id, false, failure, false);
    }
  }
}

void WindowCreationQueue::_clear_window_creation_queue() {
  for (;;) {
    WindowCreationRequest request;
    {
      std::lock_guard lk(queue_mu_);
      if (window_creation_queue.empty()) return;
      request = std::move(window_creation_queue.front());
      window_creation_queue.pop_front();
    }
    // Called with queue_mu_ released, so a callback may query or use the queue.
    take_callback_and_call(request.request_id, false, "App closing", false);
  }
}

bool WindowCreationQueue::window_creation_queue_empty() const {
  std::lock_guard lk(queue_mu_);
  return window_creation_queue.empty();
}

size_t WindowCreationQueue::window_creation_queue_size() const {
  std::lock_guard lk(queue_mu_);
  return window_creation_queue.size();
}

// Counts requests with a callback not yet taken, including one already popped whose creator is
// still running; requests queued without a callback are left out.
size_t WindowCreationQueue::pending_window_callback_count() const {
  std::lock_guard lk(callbacks_mu_);
  return pending_window_callbacks.size();
}

}  // namespace orvalis::windows
