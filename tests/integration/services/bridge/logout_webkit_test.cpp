// The user's logout through the facade with both platforms logged in, on the real WebKitGTK host
// under Xvfb: the WeChat console and the Douyin live site stand-ins (each on a host name of its
// own) lose their sessions and site data in the browser profile, both ask for a login again, and
// the product's own page keeps its storage while the logout is recorded on the devserver; and a
// platform clean-up that fails is named while the account's logout still reaches the devserver.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "host/fake/fake_webview_host.h"
#include "peers/douyin_live_site.h"
#include "peers/douyin_push_peer.h"
#include "peers/wechat_console_peer.h"
#include "services/bridge/transcription_api.h"
#include "services/cloud/auth_service.h"
#include "services/danmaku/danmaku_window_service.h"
#include "services/douyin/douyin_service.h"
#include "support/test_support.h"
#include "support/webkit_facade.h"
#include "support/webkit_test_host.h"

namespace orvalis::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRoom = "6101";

bool has_cookie(const std::string& name, const std::string& domain) {
  auto cookies = webkit_test_host().list_cookies_sync(seconds_d(2));
  return std::any_of(cookies.begin(), cookies.end(), [&](const host::Cookie& c) {
    std::string d = c.domain;
    if (!d.empty() && d[0] == '.') d.erase(0, 1);
    return c.name == name && d == domain;
  });
}

size_t count_of(const std::vector<json>& events, bool need_login) {
  return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const json& e) {
    return e.value("need_login", !need_login) == need_login;
  }));
}

TEST(LogoutThroughTheFacade, LeavesNoPlatformLoginAndKeepsTheProductsOwnData) {
  run_ui_scenario([] {
    auto& host = webkit_test_host();
    WechatConsolePeer::Options wo;
    wo.host = "127.0.0.2";  // apart from the Douyin site's 127.0.0.1, so each reset is seen on its own
    WechatConsolePeer wechat(wo);
    wechat.start();
    DouyinPushPeer push;
    DouyinLiveSite site(push.push_origin());
    LiveRoomScenario room;
    room.login_prompt = true;
    site.set_scenario(kRoom, room);
    WebKitFacade f({wechat.origin(), {site.origin(), push.push_origin()}});
    auto& api = f.api();
    const std::string wechat_host = "127.0.0.2";
    const std::string douyin_host = "127.0.0.1";

    // WeChat: in the live room with its session; Douyin: the room's login, then the scan.
    ASSERT_EQ(api.call("start_wechat_monitor")["success"], true);
    ASSERT_TRUE(wait_until([&] {
      for (auto& l : wechat.page_loads())
        if (l.path == "/platform/live/liveBuild" && l.session) return true;
      return false;
    }, 20000ms));
    ASSERT_TRUE(api.douyin->start_douyin_monitor(site.room_url(kRoom), false).value("success", false));
    ASSERT_TRUE(wait_until([&] { return count_of(f.events().data_of("douyin_login_status"), true) == 1; }, 20000ms));
    site.scan();
    ASSERT_TRUE(wait_until([&] {
      auto sent = site.page_cookies(kRoom);
      auto logins = f.events().data_of("douyin_login_status");
      return !sent.empty() && sent.back().find(DouyinLiveSite::SESSION_COOKIE) != std::string::npos &&
             !logins.empty() && logins.back().value("need_login", true) == false;
    }, 20000ms));
    ASSERT_TRUE(has_cookie("sessionid", wechat_host));
    ASSERT_TRUE(has_cookie(DouyinLiveSite::SESSION_COOKIE, douyin_host));
    ASSERT_TRUE(api.wechat->wechat_window());
    ASSERT_TRUE(api.douyin->douyin_window());
    ASSERT_TRUE(wait_until([&] { return api.danmaku_win->slot_state("wechat").window.has_value(); }, 10000ms));
    // What a fresh page on the console's host finds in its local storage (the console marks it).
    auto console_storage = [&] {
      host::WindowOptions probe;
      probe.title = "probe";
      probe.html = "<html><body>probe</body></html>";
      probe.html_base_url = wechat.origin() + "/";
      probe.hidden = true;
      auto w = host.create_window(probe);
      const std::string read = "location.href.indexOf('" + wechat.origin() +
                               "') === 0 ? [localStorage.getItem('orvalis_probe')] : null";
      json value = "unread";
      wait_until([&] {
        auto r = host.evaluate_js_sync(w, read, seconds_d(2));
        if (!r.ok() || !r.value.is_array()) return false;
        value = r.value[0];
        return true;
      }, 10000ms);
      host.destroy(w);
      return value;
    };
    ASSERT_EQ(console_storage(), "set");

    auto out = api.call("logout_from_server");
    EXPECT_EQ(out["success"], true) << out.dump();
    EXPECT_FALSE(out.contains("cleanupErrors")) << out.dump();
    EXPECT_EQ(out["cleanupMessages"],
              (json::array({"已销毁抖音后台窗口并清除登录态；下次打开后台页面时请重新扫码",
                            "已销毁视频号后台窗口并清除登录态；下次打开后台页面时请重新扫码",
                            "已清理抖音/视频号临时缓存", "已关闭抖音/视频号管理窗口"})))
        << out.dump();
    EXPECT_EQ(f.dev().count_requests("POST", "/api/auth/logout"), 1);
    EXPECT_FALSE(api.wechat->wechat_window());
    EXPECT_FALSE(api.douyin->douyin_window());
    EXPECT_FALSE(api.danmaku_win->slot_state("wechat").window);
    EXPECT_FALSE(api.danmaku_win->slot_state("douyin").window);

    // The console's site data goes without the logout waiting for it.
    EXPECT_TRUE(wait_until([&] { return console_storage().is_null(); }, 10000ms));
    EXPECT_FALSE(has_cookie("sessionid", wechat_host));
    EXPECT_FALSE(has_cookie(DouyinLiveSite::SESSION_COOKIE, douyin_host));
    // The product's page, on its own host, keeps its storage.
    auto mine = f.frontend_storage();
    EXPECT_EQ(mine["local"], WebKitFacade::FRONTEND_MARK) << mine.dump();
    EXPECT_NE(mine.value("cookie", "").find(WebKitFacade::FRONTEND_MARK), std::string::npos) << mine.dump();

    // Both platforms ask for a login again.
    const size_t loads_before = wechat.page_loads().size();
    const size_t probes_before = wechat.probes().size();
    ASSERT_EQ(api.call("start_wechat_monitor")["success"], true);
    ASSERT_TRUE(wait_until([&] { return count_of(f.events().data_of("wechat_login_status"), true) >= 1; }, 20000ms));
    auto loads = wechat.page_loads();
    ASSERT_GT(loads.size(), loads_before);
    EXPECT_FALSE(loads[loads_before].session);
    EXPECT_TRUE(std::any_of(loads.begin() + static_cast<long>(loads_before), loads.end(),
                            [](auto& l) { return l.path == "/platform/login"; }));
    ASSERT_TRUE(wait_until([&] { return wechat.probes().size() > probes_before; }, 10000ms));
    EXPECT_EQ(wechat.probes()[probes_before], "");
    // The console comes up for the next account's scan, and goes once it is done.
    auto console_window = api.wechat->wechat_window();
    ASSERT_TRUE(console_window);
    EXPECT_TRUE(wait_until([&] { return host.native_visibility(*console_window).visible; }, 5000ms));
    wechat.scan();
    ASSERT_TRUE(wait_until([&] {
      auto logins = f.events().data_of("wechat_login_status");
      return logins.back().value("need_login", true) == false;
    }, 20000ms));
    EXPECT_TRUE(wait_until([&] { return !host.native_visibility(*console_window).visible; }, 10000ms));

    ASSERT_TRUE(api.douyin->start_douyin_monitor(site.room_url(kRoom), false).value("success", false));
    ASSERT_TRUE(wait_until([&] { return count_of(f.events().data_of("douyin_login_status"), true) == 2; }, 20000ms));
    auto sent = site.page_cookies(kRoom);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().find(DouyinLiveSite::SESSION_COOKIE), std::string::npos) << sent.back();
  });
}

// Platform clean-up steps that fail are named, the other steps still run, and the account's
// logout is recorded all the same: a browser profile that refuses every clearing (a locked store)
// fails both platforms' steps; a UI thread slower than the Douyin step's limit fails that step
// alone (the WeChat step posts its clearing without waiting for it).
TEST(LogoutThroughTheFacade, AFailedPlatformStepIsNamedAndTheLogoutIsStillRecorded) {
  struct Case {
    std::string name;
    std::function<void(host::FakeWebviewHost&)> fault;
    std::vector<std::string> failed;  // cleanupErrors' labels, in order
    std::vector<std::string> done;    // cleanupMessages
  };
  const std::vector<Case> cases = {
      {"locked profile", [](host::FakeWebviewHost& h) { h.set_profile_failure("store locked"); }, {"抖音", "视频号"},
       {"已清理抖音/视频号临时缓存", "已关闭抖音/视频号管理窗口"}},
      {"slow UI thread", [](host::FakeWebviewHost& h) { h.set_ui_latency(seconds_d(3.5)); }, {"抖音"},
       {"已清除视频号登录态；下次打开后台页面时请重新扫码", "已清理抖音/视频号临时缓存", "已关闭抖音/视频号管理窗口"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    DevServerProcess dev;
    auto host = host::FakeWebviewHost::create();
    FacadeConfig cfg;
    cfg.ws_port = 0;
    cfg.device_id = "02:00:00:00:00:20";
    cfg.cloud.server_url = dev.api_url();
    cfg.host = host;
    cfg.os = Os::Linux;
    cfg.data_dir = source_dir() / "data";
    TranscriptionAPI api(cfg);
    ASSERT_TRUE(api.call("login_to_server", {DevServerProcess::ACCOUNT, DevServerProcess::PASSWORD}).value("success", false));
    ASSERT_TRUE(api.auth->is_logged_in());
    dev.clear_requests();

    tc.fault(*host);
    auto out = api.call("logout_from_server");
    EXPECT_EQ(out["success"], true) << out.dump();
    std::vector<std::string> failed;
    for (auto& e : out.value("cleanupErrors", json::array())) failed.push_back(e.get<std::string>().substr(0, e.get<std::string>().find(':')));
    EXPECT_EQ(failed, tc.failed) << out.dump();
    EXPECT_EQ(out["cleanupMessages"], json(tc.done)) << out.dump();
    const std::string message = out.value("message", "");
    EXPECT_NE(message.find("部分平台登录态清理失败"), std::string::npos) << message;

    EXPECT_EQ(dev.count_requests("POST", "/api/auth/logout"), 1);
    auto logs = dev.query("SELECT logout_at FROM login_logs ORDER BY id DESC LIMIT 1");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(logs[0]["logout_at"].is_string()) << logs.dump();
    EXPECT_FALSE(api.auth->is_logged_in());
    host->set_ui_latency(seconds_d(0));
  }
}

}  // namespace
}  // namespace orvalis::testing
