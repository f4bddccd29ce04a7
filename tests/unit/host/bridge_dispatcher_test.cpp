#include "host/bridge_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/signal.h"
#include "host/fake/fake_webview_host.h"
#include "support/test_support.h"

namespace orvalis::host {
namespace {

using namespace std::chrono_literals;

// Calls one after another reuse one thread; a call that blocks gets company instead of a queue.
TEST(BridgeDispatcher, PageCallsReuseIdleThreadsAndASlowCallHoldsNoOtherBack) {
  auto host = FakeWebviewHost::create();
  auto dispatcher = std::make_shared<BridgeDispatcher>();
  ASSERT_TRUE(host->set_call_dispatcher(dispatcher));
  auto api = std::make_shared<ExposedObject>();
  auto release = std::make_shared<Signal>();
  api->def("echo", [](const json& args) { return args; });
  api->def("hang", [release](const json&) {
    release->wait_for(10s);
    return json(true);
  });
  WindowOptions o;
  o.title = "main";
  o.html = "<p>x</p>";
  o.js_api = api;
  auto w = host->create_window(o);

  for (int i = 0; i < 50; ++i) {
    auto a = host->page_call(w, "echo", json::array({i}));
    ASSERT_TRUE(a && a->ok) << i;
    EXPECT_EQ(a->value, json::array({i}));
    // The answer may reach the page a moment before its thread is idle again.
    ASSERT_TRUE(testing::wait_until([&] { return dispatcher->pool().idle_threads() == 1; }));
  }
  EXPECT_EQ(dispatcher->pool().threads_started(), 1u) << "sequential calls need no new threads";

  std::atomic<bool> hang_answered{false};
  std::thread hanging([&] { hang_answered = host->page_call(w, "hang", json::array(), 15s).has_value(); });
  auto quick = host->page_call(w, "echo", json::array({"meanwhile"}), 5s);
  ASSERT_TRUE(quick && quick->ok);
  EXPECT_EQ(quick->value, json::array({"meanwhile"}));
  release->set();
  hanging.join();
  EXPECT_TRUE(hang_answered);
}

}  // namespace
}  // namespace orvalis::host
