// The WeChat monitor on the real WebKitGTK host under Xvfb against the stand-in console: the
// hidden window enters the live room (button in the page, in a frame, or missing), the injected
// script turns the console's comment and live-status traffic into records and events, close-live
// brings the 5-second refresh, a login is popped up and hidden again, and the login reset leaves
// no session behind while the frontend's own storage stays.
#include <gtest/gtest.h>

#include <algorithm>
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

  explicit Rig(WechatConsolePeer::Options o = {}) : peer(o) {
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
        Os::Linux, system_clock(), nullptr, options);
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

json item(const std::string& id, int type, const std::string& user, const std::string& content) {
  return {{"type", type}, {"clientMsgId", id}, {"username", user}, {"nickname", "昵称" + id},
          {"headUrl", "http://img.test/" + id + ".png"}, {"content", content}};
}

TEST(WechatConsole, EntersTheLiveRoomHiddenAndForwardsCommentsAndLiveStatus) {
  testing::run_ui_scenario([] {
    Rig r;
    EXPECT_EQ(r.wx->start_wechat_monitor(), (json{{"success", true}, {"message", "微信监听窗口已打开"}}));
    ASSERT_TRUE(wait_until([&] { return r.loaded("/platform/live/liveBuild"); }, 20000ms));
    auto loads = r.peer.page_loads();
    ASSERT_GE(loads.size(), 2u);
    EXPECT_EQ(loads[0].path, "/platform/live/home");
    EXPECT_FALSE(r.mapped());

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

    // Close-live: confirming at once, then the page reloads until the console says live again.
    const int checks = r.peer.status_checks();
    r.peer.request_close_live();
    ASSERT_TRUE(wait_until([&] { return r.live_state_sent("confirming") || r.live_state_sent("idle"); }, 10000ms));
    ASSERT_TRUE(wait_until([&] { return r.peer.status_checks() >= checks + 2; }, 20000ms));
    EXPECT_TRUE(r.wx->close_live_recovery_active());
    r.peer.set_live_status(1);
    ASSERT_TRUE(wait_until([&] { return r.live_state_sent("live"); }, 15000ms));
    ASSERT_TRUE(wait_until([&] { return !r.wx->close_live_recovery_active(); }, 5000ms));

    // Steady page: no repeated event over several of its polls.
    const size_t sent = r.live_events().size();
    const int steady = r.peer.comment_polls();
    ASSERT_TRUE(wait_until([&] { return r.peer.comment_polls() >= steady + 4; }, 15000ms));
    EXPECT_EQ(r.live_events().size(), sent);

    auto w = *r.wx->wechat_window();
    EXPECT_EQ(r.wx->stop_wechat_monitor(), (json{{"success", true}, {"message", "微信弹幕监听页面已关闭"}}));
    ASSERT_TRUE(wait_until([&] { return !testing::webkit_test_host().has_window(w); }, 5000ms));
    // A request already on the wire when the window went may still land; after that, silence
    // over three of the page's former poll periods.
    std::this_thread::sleep_for(300ms);
    const int quiet = r.peer.requests();
    std::this_thread::sleep_for(3000ms);
    EXPECT_EQ(r.peer.requests(), quiet);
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
