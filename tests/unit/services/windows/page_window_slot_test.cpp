// The page-window slot as a new service would use it: its own profile, its own texts.
#include "services/windows/page_window_slot.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "core/clock.h"
#include "host/fake/fake_webview_host.h"
#include "platform/simulated_windows_api.h"
#include "services/douyin/douyin_service.h"
#include "support/test_support.h"

namespace orvalis::windows {
namespace {

using namespace std::chrono_literals;
using host::FakeWebviewHost;

// The callback built in test_profile shares ownership of this sink, and the mutex covers reports
// made on a thread other than the test's.
struct Reported {
  std::mutex mu;
  std::vector<std::string> lines;
};

PageWindowProfile test_profile(std::shared_ptr<Reported> out) {
  PageWindowProfile p;
  p.control = WindowControlProfile::wechat();
  // The clock-driven test below advances by exactly this much, so the two numbers must change
  // together.
  p.control.close_hide_delay = 2.0;
  p.title = "测试页面窗口";
  p.worker_stop = PageWindowProfile::WorkerStop::AppClosing;
  p.front_failed = "前置失败";
  p.hide_failed = "隐藏失败";
  // The level is dropped and the two texts are joined with a bar, so a report without an error
  // ends in a bare bar, as the expected timeout line shows.
  p.report = [out](log::Level, const std::string& message, const std::string& error) {
    std::lock_guard lk(out->mu);
    out->lines.push_back(message + "|" + error);
  };
  return p;
}

host::WindowId open_visible(FakeWebviewHost& host) {
  host::WindowOptions o;
  o.title = "测试页面窗口";
  o.html = "<html></html>";
  return host.create_window(o);
}

TEST(PageWindowSlot, DefaultsToItsPageWindowAndReportsThroughItsProfile) {
  auto host = FakeWebviewHost::create();
  auto reported = std::make_shared<Reported>();
  PageWindowSlot slot(test_profile(reported), *host, Os::Linux, system_clock());
  EXPECT_EQ(slot.window_state(), "not_created");
  auto w = open_visible(*host);
  slot.set_page_window(w, "visible");
  EXPECT_EQ(slot.page_window(), w);
  EXPECT_TRUE(slot._get_macos_browser_view().has_value());  // the page window by default
  // A foreign id leaves the state alone; the id must be the one now held as the page window.
  EXPECT_FALSE(slot.set_state_if_current("other", "hidden"));
  EXPECT_TRUE(slot.set_state_if_current(w, "hidden"));
  EXPECT_EQ(slot.window_state(), "hidden");

  host->set_eval_hang(w, "stuck()");
  EXPECT_FALSE(slot._safe_evaluate_js(w, "stuck()", 0.05, "probe").has_value());
  std::lock_guard lk(reported->mu);
  ASSERT_EQ(reported->lines.size(), 1u);
  EXPECT_EQ(reported->lines[0], "evaluate_js 超时 (probe) (0.05s)，可能 UI 线程已阻塞|");
}

TEST(PageWindowSlot, RefusedCloseHidesOnTheClockAndEndsQuietlyOnceTheSlotIsGone) {
  auto host = FakeWebviewHost::create();
  ManualClock clock;
  auto reported = std::make_shared<Reported>();
  {
    PageWindowSlot slot(test_profile(reported), *host, Os::Linux, clock);
    auto w = open_visible(*host);
    slot.set_page_window(w, "visible");
    EXPECT_FALSE(slot.on_page_window_closing(w));
    // The hide sleeps on the clock in another thread. Advancing before that sleep has begun would
    // move the time first, and the sleep would then wait for a moment that never comes.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(2s);
    EXPECT_TRUE(testing::wait_until([&] { return slot.window_state() == "hidden"; }));

    // Refused again, and the slot goes before the delay is over.
    slot.set_state_if_current(w, "visible");
    EXPECT_FALSE(slot.on_page_window_closing(w));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
  }
  // Well past the 2 s delay, so a hide left over from the dead slot would run now. Letting the UI
  // thread go idle before counting gives such a hide time to show up; the one recorded is from the
  // first refusal.
  clock.advance(10s);
  ASSERT_TRUE(host->wait_ui_idle());
  EXPECT_EQ(host->operations_named("hide").size(), 1u);
}

TEST(PageWindowSlot, FrontFailureIsReportedInEachServicesOwnLine) {
  auto host = FakeWebviewHost::create();
  auto system = std::make_shared<SimulatedWindowsSystem>();
  SimulatedWindowsApi api(system);
  api.fail("FindWindowW", {WIN_ERROR_ACCESS_DENIED, true, -1});
  ManualClock clock;
  clock.set_auto_advance(true);
  DouyinService douyin(*host, Os::Windows, clock);
  douyin.set_windows_layer(&api, nullptr);
  log::Capture cap;
  douyin._bring_backend_window_to_front();  // no page window: nothing tried
  EXPECT_FALSE(cap.contains("前置后台窗口失败"));
  // No window with this id exists in the host; a page window merely has to be set for the lookup
  // to be tried.
  douyin.set_douyin_window(std::string("w1"), "hidden");
  EXPECT_NO_THROW(douyin._bring_backend_window_to_front());
  EXPECT_TRUE(cap.contains("[DEBUG] [抖音弹幕] 前置后台窗口失败: "));
}

}  // namespace
}  // namespace orvalis::windows
