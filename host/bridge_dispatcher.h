#pragma once
// The system's dispatcher of page calls.
#include "host/webview_host.h"

namespace orvalis::host {

// Host-internal calls first (window move, asynchronous callbacks); otherwise the window's own
// function, then its exposed object's operation. Each call runs on a new background thread with
// its arguments in order; the answer goes back to the calling page. When that window is gone by
// then, the answer is dropped with a DEBUG line and the thread ends normally.
class BridgeDispatcher final : public CallDispatcher {
 public:
  void dispatch(WebviewHost& host, PageCall call) override;
};

// Installs BridgeDispatcher once per host (the process has one); a second call does nothing.
// Logs success at INFO and failure at WARNING; after a failure the host keeps its own dispatcher.
// Returns whether the system's dispatcher is in place.
bool install_bridge_guard(WebviewHost& host);

}  // namespace orvalis::host
