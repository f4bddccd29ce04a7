#pragma once
// The window creation queue: any thread asks for a secondary window, and the main page works the
// requests off through its bridge (the frontend call process_window_queue), so windows are
// always created from a frontend call. Each request's callback is called exactly once.
//
// Threading: queue_window_creation and the queries may be called from any thread;
// process_window_queue runs one caller at a time (a second caller returns at once); creators
// and callbacks run on the processing thread with no lock of the queue held.
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/json.h"
#include "core/lifecycle.h"
#include "host/webview_host.h"

namespace orvalis::windows {

struct WindowCreationRequest {
  std::string request_id;   // uuid4
  std::string window_type;  // danmaku, overlay, wechat_backend, douyin_backend
  json config = json::object();
  double timestamp = 0;     // wall-clock seconds when queued
};

class WindowCreationQueue {
 public:
  // Called exactly once per request: success, or false with "Timeout", "App closing" or the
  // creator's failure text.
  using WindowCallback = std::function<void(bool success, const std::string& error)>;
  // Creates one window from a request's config; throws on failure.
  using WindowCreator = std::function<void(const json& config)>;

  static constexpr int MAX_WINDOWS_PER_RUN = 3;
  static constexpr double WINDOW_REQUEST_EXPIRY = 5.0;
  // Makes the main page call process_window_queue back through its bridge.
  static constexpr const char* PROCESS_WINDOW_QUEUE_JS =
      "window.orvalis.api.process_window_queue().catch(function(){}); void 0;";

  // `lifecycle`: requests made or found while the application closes are answered "App closing".
  WindowCreationQueue(host::WebviewHost& host, Clock& clock, std::shared_ptr<Lifecycle> lifecycle = nullptr);
  WindowCreationQueue(const WindowCreationQueue&) = delete;
  WindowCreationQueue& operator=(const WindowCreationQueue&) = delete;

  // The main window, whose page works the queue off.
  void set_window(std::optional<host::WindowId> window);
  std::optional<host::WindowId> window() const;
  // The creator of one window type; empty removes it.
  void set_window_creator(const std::string& window_type, WindowCreator creator);

  std::optional<std::string> queue_window_creation(const std::string& window_type, const json& config,
                                                   WindowCallback callback = {});
  void process_window_queue();
  void _clear_window_creation_queue();
  bool window_creation_queue_empty() const;
  size_t window_creation_queue_size() const;
  size_t pending_window_callback_count() const;

  bool app_closing() const { return lifecycle_->closing(); }

  std::atomic<bool> window_queue_processing{false};
  std::atomic<bool> window_processor_running{false};

 private:
  void take_callback_and_call(const std::string& request_id, bool success, const std::string& error,
                              bool log_failure);

  host::WebviewHost& host_;
  Clock& clock_;
  std::shared_ptr<Lifecycle> lifecycle_;

  mutable std::mutex main_window_mu_;
  std::optional<host::WindowId> main_window_;

  mutable std::mutex creators_mu_;
  std::map<std::string, WindowCreator> creators_;

  mutable std::mutex queue_mu_;  // the queue itself
  std::deque<WindowCreationRequest> window_creation_queue;
  mutable std::mutex callbacks_mu_;
  std::map<std::string, WindowCallback> pending_window_callbacks;
  std::mutex window_queue_lock;  // held for the whole of one processing run
};

}  // namespace orvalis::windows
