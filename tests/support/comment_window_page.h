#pragma once
// What a floating comment window's page shows, read through the host.
#include "core/json.h"
#include "host/webview_host.h"

namespace orvalis::testing {

// {status, connected, platform, bold (count of <b> elements in the list), rows: [[name, text]]},
// or null while the page is not ready.
json comment_window_view(host::WebviewHost& host, const host::WindowId& window);

}  // namespace orvalis::testing
