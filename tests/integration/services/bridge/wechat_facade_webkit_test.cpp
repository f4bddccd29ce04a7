// The WeChat Channels capture through the facade, on the real WebKitGTK host under Xvfb against
// the console stand-in and the devserver: comments reach the WeChat floating window, a frontend's
// socket and the current session on the server; the comment status follows the console; the
// once-a-minute page check, driven by the test clock, brings a console that left the live room
// back into it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/log.h"
#include "peers/wechat_console_peer.h"
#include "services/bridge/transcription_api.h"
#include "services/cloud/session_service.h"
#include "services/danmaku/danmaku_window_service.h"
#include "support/comment_window_page.h"
#include "support/test_support.h"
#include "support/webkit_facade.h"
#include "support/webkit_test_host.h"

namespace orvalis::testing {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<WechatConsolePeer> started_console(WechatConsolePeer::Options o = {}) {
  auto peer = std::make_unique<WechatConsolePeer>(o);
  peer->start();
  return peer;
}

size_t loads_of(const WechatConsolePeer& peer, const std::string& path) {
  auto loads = peer.page_loads();
  return static_cast<size_t>(std::count_if(loads.begin(), loads.end(), [&](auto& l) { return l.path == path; }));
}

json item(const std::string& id, int type, const std::string& user, const std::string& content) {
  return {{"type", type}, {"clientMsgId", id}, {"username", user}, {"nickname", "昵称" + id},
          {"headUrl", "http://img.test/" + id + ".png"}, {"content", content}};
}

// What the WeChat floating window shows: its status line and each row's name and text (an empty
// object until its page is ready).
json floating_window(TranscriptionAPI& api) {
  auto w = api.danmaku_win->slot_state("wechat").window;
  if (!w) return json::object();
  json v = comment_window_view(webkit_test_host(), *w);
  return v.is_object() ? v : json::object();
}

std::string last_live_state(WebKitFacade& f) {
  auto e = f.events().data_of("wechat_live_status");
  return e.empty() ? "" : e.back().value("state", "");
}

TEST(WechatThroughTheFacade, CommentsReachTheFloatingWindowTheSocketAndTheSession) {
  run_ui_scenario([] {
    auto console = started_console();
    WebKitFacade f({console->origin()});
    auto& api = f.api();

    EXPECT_EQ(api.call("start_wechat_monitor"), (json{{"success", true}, {"message", "微信监听窗口已打开"}}));
    ASSERT_TRUE(wait_until([&] { return loads_of(*console, "/platform/live/liveBuild") >= 1; }, 20000ms));
    ASSERT_TRUE(wait_until([&] { return last_live_state(f) == "live"; }, 20000ms));
    auto backend = api.wechat->wechat_window();
    ASSERT_TRUE(backend);
    EXPECT_FALSE(webkit_test_host().native_visibility(*backend).visible);

    // The WeChat part of the comment status while the console is live.
    ASSERT_TRUE(wait_until([&] { return api.call("get_danmaku_status")["wechat_window"].value("connected", false); },
                           10000ms));
    auto live = api.call("get_danmaku_status")["wechat_window"];
    EXPECT_EQ(live["exists"], true) << live.dump();
    EXPECT_EQ(live["visible"], true);
    EXPECT_EQ(live["status_text"], "直播中");
    ASSERT_TRUE(wait_until([&] { return floating_window(api).value("status", "") == "直播中"; }, 10000ms))
        << floating_window(api).dump();

    // A duplicate id, a gift (type 2) and an item without a user: exactly the two valid comments.
    console->add_comments(json::array({item("a1", 1, "wxid_1", "第一条"), item("a1", 1, "wxid_1", "第一条"),
                                       item("a2", 2, "wxid_2", "礼物"), item("a3", 1, "", "无名"),
                                       item("a4", 1, "wxid_4", "<b>第二条</b>")}));
    ASSERT_TRUE(f.events().wait_for("danmaku_message", 2));
    const int polls = console->comment_polls();
    ASSERT_TRUE(wait_until([&] { return console->comment_polls() >= polls + 2; }, 10000ms));
    auto messages = f.events().data_of("danmaku_message");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["platform"], "wechat");
    EXPECT_EQ(messages[0]["content"], "第一条");
    EXPECT_EQ(messages[0]["username"], "昵称a1");
    EXPECT_EQ(messages[1]["platform"], "wechat");
    EXPECT_EQ(messages[1]["content"], "<b>第二条</b>");

    ASSERT_TRUE(wait_until([&] { return floating_window(api)["rows"].size() == 2; }, 10000ms))
        << floating_window(api).dump();
    auto shown = floating_window(api);
    EXPECT_EQ(shown["rows"][0], json::array({"昵称a1", "第一条"}));
    EXPECT_EQ(shown["rows"][1], json::array({"昵称a4", "<b>第二条</b>"}));
    EXPECT_EQ(shown["bold"], 0);
    EXPECT_EQ(shown["connected"], true);
    EXPECT_EQ(shown["platform"], "视频号弹幕");

    // Stored once each, under the session of the running broadcast.
    const json session = api.session->current_session_id();
    ASSERT_FALSE(session.is_null());
    ASSERT_TRUE(wait_until([&] {
      auto rows = f.dev().query("SELECT COUNT(*) AS n FROM danmaku_messages");
      return rows.is_array() && !rows.empty() && rows[0]["n"] == 2;
    }, 15000ms));
    auto stored = f.dev().query("SELECT content, platform, session_id FROM danmaku_messages ORDER BY timestamp, content");
    ASSERT_EQ(stored.size(), 2u);
    for (auto& row : stored) {
      EXPECT_EQ(row["platform"], "wechat");
      EXPECT_EQ(row["session_id"], session);
    }

    // Stop: the console window goes, the status and the floating window say so.
    EXPECT_EQ(api.call("stop_wechat_monitor"), (json{{"success", true}, {"message", "微信弹幕监听页面已关闭"}}));
    EXPECT_TRUE(wait_until([&] { return !webkit_test_host().has_window(*backend); }, 5000ms));
    EXPECT_TRUE(wait_until([&] { return last_live_state(f) == "stopped"; }, 5000ms))
        << f.events().data_of("wechat_live_status").back().dump();
    auto stopped = api.call("get_danmaku_status")["wechat_window"];
    EXPECT_EQ(stopped["connected"], false) << stopped.dump();
    EXPECT_EQ(stopped["status_text"], "未启动");
    ASSERT_TRUE(wait_until([&] {
      auto v = floating_window(api);
      return v.value("status", "") == "未启动" && v["rows"].is_array() && v["rows"].empty();
    }, 10000ms)) << floating_window(api).dump();
  });
}

TEST(WechatThroughTheFacade, TheMinuteCheckTakesAConsoleThatLeftTheLiveRoomBackIn) {
  run_ui_scenario([] {
    ManualClock clock;
    auto console = started_console();
    WebKitFacade f({console->origin(), {}, &clock});
    auto& api = f.api();
    log::Capture cap;
    // The clock moves only while the test waits for the console, 50 ms at a step.
    auto drive = [&](const std::function<bool()>& done) {
      return wait_until([&] {
        if (done()) return true;
        clock.advance(50ms);
        std::this_thread::sleep_for(2ms);
        return false;
      }, 30000ms);
    };

    ASSERT_EQ(api.call("start_wechat_monitor")["success"], true);
    ASSERT_TRUE(drive([&] { return loads_of(*console, "/platform/live/liveBuild") >= 1; }));
    ASSERT_TRUE(drive([&] {
      return last_live_state(f) == "live" && !api.wechat->close_live_recovery_active() &&
             cap.contains("liveBuild 页面二次确认完成");
    }));
    ASSERT_TRUE(cap.contains("启动微信巡检线程"));
    auto backend = *api.wechat->wechat_window();
    const size_t entries = loads_of(*console, "/platform/live/liveBuild");

    // The console goes back to its home route in the page; no document loads, so only the page
    // check can notice.
    console->leave_live_room();
    ASSERT_TRUE(wait_until([&] { return WebKitFacade::eval(backend, "location.pathname") == "/platform/live/home"; },
                           10000ms));
    const int polls = console->comment_polls();
    ASSERT_TRUE(wait_until([&] { return console->comment_polls() >= polls + 2; }, 10000ms));
    EXPECT_EQ(loads_of(*console, "/platform/live/liveBuild"), entries);
    EXPECT_FALSE(cap.contains("微信巡检发现页面偏离 liveBuild"));

    // A minute later the check finds the page off the live room and clicks its way back in.
    clock.advance(seconds_d(WechatService::WECHAT_CHECK_INTERVAL));
    ASSERT_TRUE(drive([&] { return loads_of(*console, "/platform/live/liveBuild") > entries; }));
    EXPECT_TRUE(cap.contains("微信巡检发现页面偏离 liveBuild，准备重新进入"));
    EXPECT_TRUE(cap.contains("进入直播间成功"));
    EXPECT_EQ(api.wechat->wechat_window(), backend);
    EXPECT_FALSE(webkit_test_host().native_visibility(backend).visible);
  });
}

}  // namespace
}  // namespace orvalis::testing
