#include "support/webkit_test_host.h"

#include <atomic>
#include <thread>

#include "host/bridge_dispatcher.h"
#include "support/test_support.h"

namespace orvalis::testing {

std::shared_ptr<host::WebKitWebviewHost> webkit_test_host_ptr() {
  static std::shared_ptr<host::WebKitWebviewHost> h = [] {
    // An in-memory profile: WebKit's own processes write to a profile folder until after the
    // test program ends, so any folder given here would be left behind.
    host::WebKitHostOptions o;
    o.hardware_acceleration = false;
    auto made = host::WebKitWebviewHost::create(o);
    host::install_bridge_guard(*made);
    return made;
  }();
  return h;
}

void run_ui_scenario(const std::function<void()>& body) {
  auto& host = webkit_test_host();
  std::atomic<bool> done{false};
  std::thread worker([&] {
    body();
    done = true;
    host.quit();
  });
  while (!done) host.run_ui_loop(nullptr);
  worker.join();
}

json wait_for_page_results(host::WebviewHost& host, const host::WindowId& w, const std::string& expr, Duration limit) {
  json last;
  wait_until([&] {
    auto r = host.evaluate_js_sync(w, expr, seconds_d(2));
    if (r.ok() && r.value.is_object() && r.value.value("done", false)) {
      last = r.value;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return false;
  }, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  return last;
}

}  // namespace orvalis::testing
