// The WeChat monitor on the real WebKitGTK host under Xvfb against the stand-in console: the
// hidden window enters the live room (button in the page, in a frame, or missing), the injected
// script turns the console's comment and live-status traffic into records and events, close-live
// brings the 5-second refresh, a login is popped up and hidden again, and the login reset leaves
// no session behind while the frontend's own storage stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "host/webkitgtk/webkit_webview_host.h"
#include "peers/local_http_server.h"
#include "peers/wechat_console_peer.h"
#include "services/common/event_sink.h"
#include "services/wechat/wechat_service.h"
#include "support/test_support.h"
#include "support/x11_windows.h"
#include "support/webkit_test_host.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;
using testing::WechatConsolePeer;

struct Rig {
  WechatConsolePeer peer;
  RecordingEventSink events;
  std::mutex mu;
  std::vector<json> comments;
  std::unique_ptr<WechatService> wx;

  explicit Rig(WechatConsolePeer::Options o = {}, Clock& clock = system_clock()) : peer(o) {
    peer.start();
    WechatService::Options options;
    options.endpoints.origin = peer.origin();
    options.data_dir = testing::source_dir() / "data";
    wx = std::make_unique<WechatService>(
        testing::webkit_test_host(), events,
        [this](const json& r) {
          std::lock_guard lk(mu);
          comments.push_back(r);
        },
        Os::Linux, clock, nullptr, options);
  }
  ~Rig() {
    if (wx->wechat_window()) wx->stop_wechat_monitor();
    wx.reset();
  }
  std::vector<json> got() {
    std::lock_guard lk(mu);
    return comments;
  }
  bool loaded(const std::string& path, size_t at_least = 1) {
    auto loads = peer.page_loads();
    return static_cast<size_t>(std::count_if(loads.begin(), loads.end(),
                                             [&](auto& l) { return l.path == path; })) >= at_least;
  }
  bool mapped() {
    auto w = wx->wechat_window();
    return w && testing::webkit_test_host().native_visibility(*w).visible;
  }
  std::vector<json> live_events() { return events.data_of("wechat_live_status"); }
  bool live_state_sent(const std::string& state) {
    auto e = live_events();
    return !e.empty() && e.back()["state"] == state;
  }
};

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

json item(const std::string& id, int type, const std::string& user, const std::string& content) {
  return {{"type", type}, {"clientMsgId", id}, {"username", user}, {"nickname", "昵称" + id},
          {"headUrl", "http://img.test/" + id + ".png"}, {"content", content}};
}

TEST(WechatConsole, EntersTheLiveRoomHiddenAndForwardsCommentsAndLiveStatus) {
  testing::run_ui_scenario([] {
    Rig r;
    const std::int64_t started_ms = wall_ms();
    EXPECT_EQ(r.wx->start_wechat_monitor(), (json{{"success", true}, {"message", "微信监听窗口已打开"}}));
    ASSERT_TRUE(wait_until([&] { return r.loaded("/platform/live/liveBuild"); }, 20000ms));
    auto loads = r.peer.page_loads();
    ASSERT_GE(loads.size(), 2u);
    EXPECT_EQ(loads[0].path, "/platform/live/home");
    // The home page's entry is clicked about two seconds after its load, then once every two
    // seconds: the live console is reached within about five seconds of the start.
    auto entered = std::find_if(loads.begin(), loads.end(), [](auto& l) { return l.path == "/platform/live/liveBuild"; });
    EXPECT_LE(entered->at_ms - started_ms, 6500) << "home at +" << loads[0].at_ms - started_ms << " ms";
    EXPECT_FALSE(r.mapped());
    // Seen from outside: nothing of it is mapped (a window never shown has no X window yet).
    auto not_mapped = [] {
      const std::string state = testing::x_map_state(WechatService::WECHAT_WINDOW_TITLE);
      return state.empty() || state == "IsUnMapped";
    };
    EXPECT_TRUE(not_mapped()) << testing::x_map_state(WechatService::WECHAT_WINDOW_TITLE);

    ASSERT_TRUE(wait_until([&] { return r.live_state_sent("live"); }, 15000ms));
    r.peer.add_comments(json::array({item("a1", 1, "wxid_1", "第一条"), item("a1", 1, "wxid_1", "第一条"),
                                     item("a2", 2, "wxid_2", "礼物"), item("a3", 1, "", "无名"),
                                     item("a4", 1, "wxid_4", "<b>第二条</b>")}));
    ASSERT_TRUE(wait_until([&] { return r.got().size() >= 2; }, 10000ms));
    // Two more polls of the page: nothing else arrives.
    const int polls = r.peer.comment_polls();
    ASSERT_TRUE(wait_until([&] { return r.peer.comment_polls() >= polls + 2; }, 10000ms));
    auto got = r.got();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["id"], "a1");
    EXPECT_EQ(got[0]["platform"], "wechat");
    EXPECT_EQ(got[0]["username"], "昵称a1");
    EXPECT_EQ(got[0]["avatarThumb"], json::array({"http://img.test/a1.png"}));
    EXPECT_EQ(got[1]["content"], "<b>第二条</b>");
    EXPECT_FALSE(r.mapped());


    EXPECT_TRUE(not_mapped()) << testing::x_map_state(WechatService::WECHAT_WINDOW_TITLE);
    auto w = *r.wx->wechat_window();
    EXPECT_EQ(r.wx->stop_wechat_monitor(), (json{{"success", true}, {"message", "微信弹幕监听页面已关闭"}}));
    ASSERT_TRUE(wait_until([&] { return !testing::webkit_test_host().has_window(w); }, 5000ms));
    EXPECT_TRUE(wait_until([&] { return testing::x_map_state(WechatService::WECHAT_WINDOW_TITLE).empty(); }, 5000ms));
    // A request already on the wire when the window went may still land (the page polled once
    // a second, so 300 ms of quiet means none is left); after that, ten seconds of silence.
    ASSERT_TRUE(wait_until([&] { return wall_ms() - r.peer.last_request_ms() >= 300; }, 5000ms));
    const int quiet = r.peer.requests();
    EXPECT_FALSE(wait_until([&] { return r.peer.requests() != quiet; }, 10000ms))
        << r.peer.requests() - quiet << " request(s) after the stop";
  });
}

// Close-live on the test clock: confirming at once, then one reload of the live console per five
// seconds of the clock until it says live again; then twenty seconds of a steady page (the clock
// kept with real time, so the page's own polls run too) send no repeated status.
TEST(WechatConsole, CloseLiveReloadsEveryFiveSecondsUntilLiveAndASteadyPageRepeatsNothing) {
  testing::run_ui_scenario([] {
    ManualClock clock;
    Rig r({}, clock);
    // However the test ends, the monitor's stop finds the clock free for its own short pauses.
    struct FreeClock {
      ManualClock& clock;
      ~FreeClock() { clock.set_auto_advance(true); }
    } free_clock{clock};
    log::Capture cap;
    // Until `done`, the clock moves with real time (the service's pauses and the page's polls alike).
    auto paced = [&](const std::function<bool()>& done, std::chrono::milliseconds limit) {
      auto last = std::chrono::steady_clock::now();
      return wait_until([&] {
        const auto now = std::chrono::steady_clock::now();
        clock.advance(now - last);
        last = now;
        return done();
      }, limit);
    };
    ASSERT_EQ(r.wx->start_wechat_monitor()["success"], true);
    ASSERT_TRUE(paced([&] { return r.loaded("/platform/live/liveBuild") && r.live_state_sent("live"); }, 30000ms));
    // Let the start settle (the second look at the live console, and the status refresh begun
    // before the first status answer ended), then the clock stands still.
    ASSERT_TRUE(paced([&] {
      return cap.contains("liveBuild 页面二次确认完成") && r.live_state_sent("live") && !r.wx->close_live_recovery_active();
    }, 30000ms));
    int idle_sleepers = clock.sleepers();
    while (wait_until([&] { return clock.sleepers() != idle_sleepers; }, 300ms)) idle_sleepers = clock.sleepers();

    const std::string reload_line = "close_live 恢复循环执行页面刷新";
    auto reloads = [&] { return static_cast<int>(cap.count(reload_line)); };
    auto live_loads = [&] {
      auto loads = r.peer.page_loads();
      return std::count_if(loads.begin(), loads.end(), [](auto& l) { return l.path == "/platform/live/liveBuild"; });
    };
    r.peer.request_close_live();
    ASSERT_TRUE(wait_until([&] { return r.live_state_sent("confirming"); }, 10000ms));
    ASSERT_TRUE(r.wx->close_live_recovery_active());
    // One period: nothing just short of five seconds, a reload at five, and the reloaded
    // console's status answer (`then`) taken in.
    auto one_period = [&](int n, const std::string& then) {
      ASSERT_TRUE(clock.wait_for_sleepers(idle_sleepers + 1)) << "the recovery loop never waited";
      const auto loads = live_loads();
      const int checks = r.peer.status_checks();
      const size_t sent = r.live_events().size();
      clock.advance(seconds_d(4.9));
      EXPECT_FALSE(wait_until([&] { return reloads() >= n; }, 1000ms)) << "reloaded before five seconds";
      clock.advance(seconds_d(0.1));
      ASSERT_TRUE(wait_until([&] { return reloads() == n; }, 5000ms)) << "no reload at five seconds";
      ASSERT_TRUE(wait_until([&] { return live_loads() == loads + 1 && r.peer.status_checks() > checks; }, 15000ms));
      ASSERT_TRUE(wait_until([&] { return r.live_events().size() > sent && r.live_state_sent(then); }, 10000ms))
          << r.live_events().back().dump();
    };
    one_period(1, "idle");
    if (HasFatalFailure()) return;
    one_period(2, "idle");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(r.wx->close_live_recovery_active());
    // Live again: the next reload's status check ends the recovery, and nothing reloads after it.
    r.peer.set_live_status(1);
    one_period(3, "live");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_until([&] { return !r.wx->close_live_recovery_active(); }, 5000ms));
    clock.advance(seconds_d(10));
    EXPECT_FALSE(wait_until([&] { return reloads() > 3; }, 1000ms));

    // A steady page for twenty seconds: no repeated event.
    const size_t sent = r.live_events().size();
    const int polls = r.peer.comment_polls();
    EXPECT_FALSE(paced([&] { return r.live_events().size() != sent; }, 20000ms))
        << r.live_events().back().dump();
    EXPECT_GE(r.peer.comment_polls(), polls + 5);  // the page kept polling meanwhile
  });
}

TEST(WechatConsole, ClicksTheEntryInsideAFrameAndWaitsWhenThereIsNone) {
  testing::run_ui_scenario([] {
    {
      Rig r;
      r.peer.set_home_variant("iframe");
      r.wx->start_wechat_monitor();
      ASSERT_TRUE(wait_until([&] { return r.loaded("/platform/live/liveBuild"); }, 20000ms));
    }
    {
      Rig r;
      r.peer.set_home_variant("missing");
      log::Capture cap;
      r.wx->start_wechat_monitor();
      ASSERT_TRUE(wait_until([&] { return r.loaded("/platform/live/home"); }, 10000ms));
      // Long enough for the first attempts (one every 2 s after a 2 s start) to have found nothing.
      std::this_thread::sleep_for(6000ms);
      EXPECT_FALSE(r.loaded("/platform/live/liveBuild"));
      EXPECT_FALSE(cap.contains("进入直播间成功"));
      EXPECT_FALSE(r.mapped());
    }
  });
}

TEST(WechatConsole, ALoginPopsTheWindowUpOnceAndTheResetLeavesNoSessionBehind) {
  testing::run_ui_scenario([] {
    auto& host = testing::webkit_test_host();
    // The frontend's own storage, on another host name.
    testing::LocalHttpServer frontend;
    frontend.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><html><body>frontend</body></html>", "text/html");
    });
    frontend.start();
    host::WindowOptions fo;
    fo.title = "前端";
    fo.url = "http://localhost:" + std::to_string(frontend.port()) + "/";
    fo.hidden = true;
    auto front = host.create_window(fo);
    ASSERT_TRUE(wait_until([&] {
      auto v = host.evaluate_js_sync(front, "localStorage.setItem('mine','kept'); localStorage.getItem('mine')", 2s);
      return v.ok() && v.value == "kept";
    }, 15000ms));

    WechatConsolePeer::Options o;
    o.logged_in = false;
    Rig r(o);
    EXPECT_EQ(r.wx->start_wechat_monitor()["success"], true);
    // The window is made hidden; every time it is shown from now on is counted.
    ASSERT_TRUE(wait_until([&] { return r.wx->wechat_window().has_value(); }, 10000ms));
    auto console = *r.wx->wechat_window();
    auto shown = std::make_shared<std::atomic<int>>(0);
    host.add_listener(console, host::WindowEvent::Shown, [shown] { ++*shown; });
    EXPECT_EQ(shown->load(), 0);
    ASSERT_TRUE(wait_until([&] { return !r.events.data_of("wechat_login_status").empty(); }, 20000ms));
    auto first = r.events.data_of("wechat_login_status")[0];
    EXPECT_EQ(first["need_login"], true);
    EXPECT_EQ(first["reason"], "login_page");
    ASSERT_TRUE(wait_until([&] { return r.mapped(); }, 5000ms));

    r.peer.scan();
    ASSERT_TRUE(wait_until([&] { return r.events.data_of("wechat_login_status").size() >= 2; }, 20000ms));
    EXPECT_EQ(r.events.data_of("wechat_login_status")[1]["need_login"], false);
    ASSERT_TRUE(wait_until([&] { return !r.mapped(); }, 10000ms));
    ASSERT_TRUE(wait_until([&] { return r.loaded("/platform/live/liveBuild"); }, 20000ms));
    EXPECT_EQ(r.events.data_of("wechat_login_status").size(), 2u);
    EXPECT_EQ(shown->load(), 1) << "the login should map the window once";
    EXPECT_EQ(testing::x_map_state(WechatService::WECHAT_WINDOW_TITLE), "IsUnMapped");

    EXPECT_EQ(r.wx->clear_login_state_and_refresh(false),
              (json{{"success", true}, {"message", "已销毁视频号后台窗口并清除登录态；下次打开后台页面时请重新扫码"}}));
    auto cookies = host.list_cookies_sync(2s);
    EXPECT_TRUE(std::none_of(cookies.begin(), cookies.end(), [](auto& c) { return c.name == "sessionid"; }));

    const size_t before = r.peer.page_loads().size();
    const size_t probes_before = r.peer.probes().size();
    r.wx->start_wechat_monitor();
    ASSERT_TRUE(wait_until([&] { return r.peer.page_loads().size() > before && r.peer.probes().size() > probes_before; },
                           20000ms));
    auto loads = r.peer.page_loads();
    EXPECT_FALSE(loads[before].session);
    EXPECT_EQ(r.peer.probes()[probes_before], "");
    auto mine = host.evaluate_js_sync(front, "localStorage.getItem('mine')", 2s);
    EXPECT_TRUE(mine.ok());
    EXPECT_EQ(mine.value, "kept");
    host.destroy(front);
  });
}

}  // namespace
}  // namespace orvalis
