#pragma once
// The system's dispatcher of page calls.
#include "core/thread_pool.h"
#include "host/webview_host.h"

namespace orvalis::host {

// Host-internal calls first (window move, asynchronous callbacks); otherwise the window's own
// function, then its exposed object's operation. Each call runs on a background thread of its
// own with its arguments in order (from a cached pool: an idle thread is reused, a new one starts
// when none is idle, so a slow call holds no other back); the answer goes back to the calling
// page. When that window is gone by then, the answer is dropped with a DEBUG line.
class BridgeDispatcher final : public CallDispatcher {
 public:
  void dispatch(WebviewHost& host, PageCall call) override;
  const CachedThreadPool& pool() const { return pool_; }

 private:
  CachedThreadPool pool_{"PageCall"};
};

// Installs BridgeDispatcher once per host (the process has one); a second call does nothing.
// Logs success at INFO and failure at WARNING; after a failure the host keeps its own dispatcher.
// Returns whether the system's dispatcher is in place.
bool install_bridge_guard(WebviewHost& host);

}  // namespace orvalis::host
