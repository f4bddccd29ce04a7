#pragma once
// The real WebKitGTK host for tests under Xvfb: one per test program (GTK initialises once),
// made on the main thread, with the system's page-call dispatcher installed.
#include <functional>
#include <memory>
#include <string>

#include "host/webkitgtk/webkit_webview_host.h"

namespace orvalis::testing {

std::shared_ptr<host::WebKitWebviewHost> webkit_test_host_ptr();
inline host::WebKitWebviewHost& webkit_test_host() { return *webkit_test_host_ptr(); }

// Runs `body` on a worker while the main thread runs the UI loop, as the program does.
void run_ui_scenario(const std::function<void()>& body);

// What a page reports through `expr` once it is an object with `done` true (null at the limit).
json wait_for_page_results(host::WebviewHost& host, const host::WindowId& w, const std::string& expr,
                           Duration limit = seconds_d(20));

}  // namespace orvalis::testing
