// The window machinery on the real WebKitGTK host under Xvfb: a worker queues a window, the main
// page's bridge calls back to process the queue, scripts are evaluated in the new window from
// workers, and an endless page script times out at its limit while the UI stays responsive.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/log.h"
#include "core/signal.h"
#include "host/bridge_dispatcher.h"
#include "host/webkitgtk/webkit_webview_host.h"
#include "services/danmaku/danmaku_window_service.h"
#include "services/douyin/douyin_service.h"
#include "services/windows/window_queue_monitor.h"
#include "support/test_support.h"
#include "support/webkit_test_host.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using orvalis::testing::wait_until;

host::WebKitWebviewHost& the_host() { return orvalis::testing::webkit_test_host(); }
void run_scenario(const std::function<void()>& body) { orvalis::testing::run_ui_scenario(body); }

// Uses the steady clock, so a change of the system time cannot distort the limits checked below.
double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The main window: a page whose bridge offers process_window_queue, as the facade does.
host::WindowId open_main_window(host::WebviewHost& host, DanmakuWindowService& svc) {
  auto api = std::make_shared<host::ExposedObject>();
  // The handler holds svc by reference, so svc has to outlive the calls from this page.
  api->def("process_window_queue", [&svc](const json&) {
    svc.process_window_queue();
    return json(nullptr);
  });
  host::WindowOptions o;
  o.title = "主窗口";
  o.html = "<!doctype html><html><body>main</body></html>";
  o.html_base_url = "http://127.0.0.1:9/";
  o.js_api = api;
  auto id = host.create_window(o);
  // A new window may not have its bridge yet, so the probe repeats until typeof gives "function".
  // Each probe may take 2 s within the 20 s limit. EXPECT rather than ASSERT lets the id be
  // returned even when the wait fails.
  EXPECT_TRUE(wait_until(
      [&] {
        auto r = host.evaluate_js_sync(id, "typeof window.orvalis.api.process_window_queue", 2s);
        return r.ok() && r.value == "function";
      },
      20000ms));
  return id;
}

TEST(WebKitWindowQueue, WorkerQueuesAWindowAndTheMainPageTriggersItsCreation) {
  run_scenario([] {
    auto& host = the_host();
    DanmakuWindowService svc(host, Os::Linux);
    auto main = open_main_window(host, svc);
    svc.set_window(main);

    std::mutex mu;
    std::optional<host::WindowId> created;
    // The key "danmaku" ties this creator to the request queued below. The new window's id leaves
    // the callback only through created, under mu.
    svc.set_window_creator("danmaku", [&](const json& config) {
      host::WindowOptions o;
      o.title = DanmakuWindowService::_window_title(config.value("platform", "douyin"));
      o.html = "<!doctype html><html><body><script>window.count = 42;</script></body></html>";
      o.html_base_url = "http://127.0.0.1:9/";
      o.width = 360;
      o.height = 520;
      o.on_top = true;
      auto id = host.create_window(o);
      std::lock_guard lk(mu);
      created = id;
    });

    Signal done;
    std::atomic<bool> ok{false};
    auto started = std::chrono::steady_clock::now();
    std::thread requester([&] {
      svc.queue_window_creation("danmaku", json{{"platform", "douyin"}}, [&](bool success, const std::string&) {
        ok = success;
        done.set();
      });
    });
    // The join only shows that the queueing call returned; done is set later or earlier by the
    // result callback, so it is waited for separately.
    requester.join();
    ASSERT_TRUE(done.wait_for(5s));
    // No WindowQueueMonitor is started in this test, so the request depends on the main page's
    // call. The second is counted from before the requester thread starts.
    EXPECT_LT(seconds_since(started), 1.0);
    EXPECT_TRUE(ok.load());
    std::optional<host::WindowId> window;
    {
      std::lock_guard lk(mu);
      window = created;
    }
    // Fatal on purpose: the steps below dereference window.
    ASSERT_TRUE(window.has_value());
    EXPECT_TRUE(wait_until([&] { return host.has_window(*window); }, 1000ms));
    EXPECT_TRUE(svc.window_creation_queue_empty());

    // A worker evaluates in the new window and gets the value back.
    svc.attach_window("douyin", *window, true);
    // Stays null if no number arrives, so the comparison with 42 fails after the join. The join
    // also makes the read safe without a lock.
    json value;
    std::thread evaluator([&] {
      DouyinService douyin(host, Os::Linux);
      // Until the page's inline script has run, window.count is undefined and not a number, hence
      // the retry.
      wait_until(
          [&] {
            auto r = douyin._safe_evaluate_js(*window, "window.count", 2.0);
            if (r && r->is_number()) value = *r;
            return r && r->is_number();
          },
          10000ms);
    });
    evaluator.join();
    EXPECT_EQ(value, 42);
    // This call names the window by its platform key, so it relies on the attach_window call
    // above.
    EXPECT_TRUE(svc._eval_window("douyin", "document.body.dataset.seen = '1';", true));

    host.destroy(*window);
    host.destroy(main);
    // Waits until both windows are gone before svc, which the main page's bridge refers to, leaves
    // scope.
    EXPECT_TRUE(wait_until([&] { return !host.has_window(*window) && !host.has_window(main); }));
  });
}

TEST(WebKitWindowQueue, MonitorWorksOffARequestQueuedBeforeTheMainPage) {
  run_scenario([] {
    auto& host = the_host();
    DanmakuWindowService svc(host, Os::Linux);
    std::atomic<int> created{0};
    // Creates no window and only counts calls; atomic because the creator may run on another
    // thread than the polling one.
    svc.set_window_creator("overlay", [&](const json&) { created++; });
    svc.queue_window_creation("overlay", json::object());  // no main window: no trigger

    WindowQueueMonitor monitor(svc.creation_queue(), host);
    monitor.start();
    // Opened only after the request is queued and the monitor is running, so the monitor starts
    // out with work but no main window.
    auto main = open_main_window(host, svc);
    svc.set_window(main);
    EXPECT_TRUE(wait_until([&] { return created.load() == 1; }, 3000ms));
    monitor.stop();
    // stop() alone is not taken as the end: the monitor was given svc's queue, so it must have
    // finished before svc is destroyed.
    EXPECT_TRUE(monitor.wait_stopped(6s));
    host.destroy(main);
    EXPECT_TRUE(wait_until([&] { return !host.has_window(main); }));
  });
}

TEST(WebKitWindowQueue, EndlessScriptTimesOutAtItsLimitWhileTheUiStaysResponsive) {
  run_scenario([] {
    auto& host = the_host();
    DouyinService douyin(host, Os::Linux);
    host::WindowOptions o;
    o.title = "抖音直播助手";
    o.html = "<!doctype html><html><body>page</body></html>";
    o.html_base_url = "http://localhost:7/";
    o.hidden = true;
    auto page = host.create_window(o);
    // Loading has to be over first, or its time would mix with the script timeout measured below.
    ASSERT_TRUE(wait_until(
        [&] {
          auto r = douyin._safe_evaluate_js(page, "document.readyState", 2.0);
          return r && *r == "complete";
        },
        20000ms));

    log::Capture cap;
    std::atomic<bool> returned{false};
    // Starts with a value, so an empty result at the end can only come from the evaluation itself.
    std::optional<json> result = json("unset");
    auto started = std::chrono::steady_clock::now();
    std::thread evaluator([&] {
      result = douyin._safe_evaluate_js(page, "while (true) {}", 1.0, "endless");
      returned = true;
    });
    // Meanwhile the UI thread answers at once.
    std::this_thread::sleep_for(200ms);
    auto ui_started = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(host.run_on_ui_thread([] {}, seconds_d(1.0)));
    EXPECT_LT(seconds_since(ui_started), 0.5);
    // About 200 ms into a 1 s limit the evaluation must still be pending; otherwise the UI check
    // above would have run with no script in progress.
    EXPECT_FALSE(returned.load());
    evaluator.join();
    double took = seconds_since(started);
    // The bounds bracket the 1.0 s limit: 50 ms of slack below for timer precision, and 1.5 s
    // above for thread start and scheduling.
    EXPECT_GE(took, 0.95);
    EXPECT_LT(took, 2.5);
    EXPECT_FALSE(result.has_value());
    // Both the label "endless" and the 1.0 s limit come from the arguments of the evaluation call.
    EXPECT_TRUE(cap.contains("[抖音弹幕] evaluate_js 超时 (endless) (1.0s)，可能 UI 线程已阻塞"));

    host.destroy(page);
    // A page whose script overran its limit must still be removable, and the UI thread must answer
    // afterwards too.
    EXPECT_TRUE(wait_until([&] { return !host.has_window(page); }, 5000ms));
    EXPECT_NO_THROW(host.run_on_ui_thread([] {}, seconds_d(1.0)));
  });
}

}  // namespace
}  // namespace orvalis
