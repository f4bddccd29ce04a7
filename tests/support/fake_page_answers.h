#pragma once
// What a loaded page answers the page ways' first checks with on the fake host: its location
// (the window's current address) and that the host bridge is there. Other scripts get the fake
// host's own answers.
#include "host/fake/fake_webview_host.h"

namespace orvalis::testing {

void answer_location_and_bridge(host::FakeWebviewHost& host);

}  // namespace orvalis::testing
