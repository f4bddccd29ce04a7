#pragma once
// The shell's poller of the window creation queue (platforms other than Windows): while the
// queue is not empty it makes the main page call process_window_queue through its bridge, so
// requests that missed their immediate trigger (page not loaded yet) are still worked off.
//
// Threading: start, stop and the queries from any thread; the poll runs on a thread of its own.
#include <memory>

#include "core/signal.h"
#include "host/webview_host.h"

namespace orvalis {

namespace windows {
class WindowCreationQueue;
}

class WindowQueueMonitor {
 public:
  static constexpr double PERIOD = 0.1;
  // Limit of one trigger evaluation; a hung UI thread delays the next poll, never piles them up.
  static constexpr double TRIGGER_LIMIT = 5.0;

  // The poll holds the queue and the host weakly and ends once either is gone; it paces itself
  // on the host's clock.
  WindowQueueMonitor(std::weak_ptr<windows::WindowCreationQueue> queue, host::WebviewHost& host);
  ~WindowQueueMonitor();
  WindowQueueMonitor(const WindowQueueMonitor&) = delete;
  WindowQueueMonitor& operator=(const WindowQueueMonitor&) = delete;

  // Starts the background thread (once). It ends when the application is closing or on stop().
  void start();
  void stop();
  bool running() const;
  // Ends within the limit after stop() or the closing flag; true when it did.
  bool wait_stopped(Duration limit) const;

 private:
  struct State {
    Signal stop;
    Signal ended;
    std::atomic<bool> started{false};
  };
  static void run(const std::shared_ptr<State>& state, const std::weak_ptr<windows::WindowCreationQueue>& queue,
                  const std::weak_ptr<host::WebviewHost>& host);

  std::weak_ptr<windows::WindowCreationQueue> queue_;
  std::weak_ptr<host::WebviewHost> host_;
  std::shared_ptr<State> state_;
};

}  // namespace orvalis
