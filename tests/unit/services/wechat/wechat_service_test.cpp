// The WeChat monitor against the in-memory host and a test clock: comment intake, the live
// state machine and its recovery loop, the status snapshot, login-driven visibility, the
// login-page cache reset and the login reset of the browser profile.
#include "services/wechat/wechat_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <mutex>

#include "core/log.h"
#include "host/fake/fake_webview_host.h"
#include "platform/simulated_windows_forms.h"
#include "services/common/event_sink.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using host::FakeWebviewHost;
using testing::wait_until;

// Collects the comments the service hands on. all() returns a copy made under the lock, so a test
// can inspect it while the service may still be adding.
struct Comments {
  std::mutex mu;
  std::vector<json> records;
  void add(const json& r) {
    std::lock_guard lk(mu);
    records.push_back(r);
  }
  std::vector<json> all() {
    std::lock_guard lk(mu);
    return records;
  }
};

// Records only what is reported for "wechat"; calls for other platforms are dropped in
// update_status and clear_messages. The mutex is open to the tests, which hold it while they read
// several entries.
struct FakeCommentWindows final : CommentWindows {
  std::mutex mu;
  std::vector<std::pair<bool, std::string>> statuses;
  int clears = 0;
  std::vector<std::string> display;
  void add_messages(const std::string&, const json&) override {}
  void update_status(const std::string& platform, bool connected, const std::string& text) override {
    std::lock_guard lk(mu);
    if (platform == "wechat") statuses.emplace_back(connected, text);
  }
  void clear_messages(const std::string& platform) override {
    std::lock_guard lk(mu);
    if (platform == "wechat") ++clears;
  }
  void set_display_platform(const std::string& platform, bool) override {
    std::lock_guard lk(mu);
    display.push_back(platform);
  }
  void set_generic_platform(const std::string&) override {}
  std::string generic_platform() const override { return "wechat"; }
  json get_platform_window_status(const std::string&) override { return json::object(); }
};

constexpr const char* kOrigin = "http://127.0.0.1:4700";

// Holds a service together with the fake host, clock, event sink and comment list it works on.
// Those are declared before wx, and the destructor drops wx first, because the service calls back
// into them.
struct Rig {
  std::shared_ptr<FakeWebviewHost> host = FakeWebviewHost::create();
  ManualClock clock;
  RecordingEventSink events;
  Comments comments;
  testing::TempDir data;
  std::unique_ptr<WechatService> wx;

  explicit Rig(Os os = Os::Linux, bool script = true) {
    // The hook script is read from the data folder. Leaving it out is how a test makes the start
    // fail.
    if (script) data.write("wechat_inject_stealth.js", "/*hook*/ void 0;");
    WechatService::Options o;
    o.endpoints.origin = kOrigin;
    o.data_dir = data.path();
    wx = std::make_unique<WechatService>(*host, events, [this](const json& r) { comments.add(r); }, os, clock,
                                         nullptr, o);
  }
  ~Rig() { wx.reset(); }

  // A page window the service treats as its own, without the load worker.
  host::WindowId adopt_window(const std::string& url, bool running = true) {
    // Automatic loading is switched off before the window is created, so no load runs and the test
    // alone decides what the page reports.
    host->set_auto_load(false);
    host::WindowOptions o;
    o.title = WechatService::WECHAT_WINDOW_TITLE;
    o.html = "<html></html>";
    o.hidden = true;
    auto id = host->create_window(o);
    wx->set_wechat_window(id, "hidden");
    // These two flags are set by hand because the normal start and load, which would set them, are
    // skipped.
    wx->_wechat_monitor_requested = true;
    wx->wechat_monitor_running = running;
    page(url, "ok");
    return id;
  }
  void page(const std::string& url, const std::string& login) {
    // The fake host answers a script by a piece of text found in it: one answer for the script
    // that reads the address, one for the script that looks for the scan-to-login page. Without a
    // window id the answers hold for every window.
    host->set_eval_result(std::nullopt, "window.location.href", url);
    host->set_eval_result(std::nullopt, "微信扫码登录", login);
  }
  // Runs fn while the test clock moves on (fn waits on it, e.g. the pause before a destroy).
  template <class F>
  auto ticking(F fn) {
    // fn runs on the calling thread while a second thread pushes the clock on by 50 ms about every
    // real millisecond, so a wait inside fn ends quickly. The thread is joined before returning
    // because it uses the local flag by reference.
    std::atomic<bool> on{true};
    std::thread tick([&] {
      while (on) {
        clock.advance(50ms);
        std::this_thread::sleep_for(1ms);
      }
    });
    auto out = fn();
    on = false;
    tick.join();
    return out;
  }
  // Stopping pauses on the test clock before the window is destroyed; without a moving clock the
  // call would not come back.
  json stop() {
    return ticking([&] { return wx->stop_wechat_monitor(); });
  }
  // Counts runs and not distinct scripts: a reload evaluated three times gives 3.
  size_t evaluated(const host::WindowId& id, const std::string& needle) {
    auto s = host->evaluated_scripts(id);
    return std::count_if(s.begin(), s.end(), [&](const std::string& x) { return x.find(needle) != std::string::npos; });
  }
};

// Starts from a complete text comment and applies the given fields over it. A null value removes
// the key, which is how a test builds a message without an id.
json item(json fields) {
  json base = {{"type", 1}, {"clientMsgId", "m1"}, {"username", "wxid_a"}, {"nickname", "阿明"},
               {"headUrl", "http://img/a.png"}, {"content", "你好"}};
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (it.value().is_null()) base.erase(it.key());
    else base[it.key()] = it.value();
  }
  return base;
}

// ---------------------------------------------------------------------------------------------
// Comment intake

TEST(WechatIntake, MapsTextCommentsAndSkipsTheRestWithoutStopping) {
  // The order of the checks shows in the remembered ids. m2 and m4 fail the type check first and
  // are not remembered; m3 and m5 have the right type, so their ids are stored before the missing
  // user or content drops them. Five items are handed on: m1, m6, the one without an id, m7 and
  // m8, whose type 1.0 counts as 1.
  Rig r;
  const std::string long_text(300, 'x');
  const std::string bad_utf8 = std::string("坏") + "\xff\xfe" + "字";
  json list = json::array({
      item({}),                                                      // handed on
      item({}),                                                      // duplicate id
      item({{"clientMsgId", "m2"}, {"type", 2}}),                    // not text
      item({{"clientMsgId", "m3"}, {"username", ""}}),               // no user: skipped, id kept
      item({{"clientMsgId", "m4"}, {"type", "1"}}),                  // type of the wrong type reads as 0
      item({{"clientMsgId", "m5"}, {"content", 42}}),                // content of the wrong type: missing
      item({{"clientMsgId", "m6"}, {"nickname", json::array()}, {"headUrl", ""}}),  // wrong nickname, no avatar
      item({{"clientMsgId", nullptr}, {"content", long_text}}),     // no id: handed on, not remembered
      item({{"clientMsgId", "m7"}, {"content", bad_utf8}}),          // invalid UTF-8 replaced
      "not an object",
      item({{"clientMsgId", "m8"}, {"type", 1.0}}),
  });
  json out = r.wx->on_wechat_api_response({{"data", {{"msgList", list}}}});
  EXPECT_EQ(out, (json{{"success", true}, {"processed", 5}}));
  auto got = r.comments.all();
  ASSERT_EQ(got.size(), 5u);
  // The timestamp is copied from the result because its value is not known beforehand; the next
  // check only asks that it is positive.
  EXPECT_EQ(got[0], (json{{"id", "m1"}, {"user_id", "wxid_a"}, {"user_short_id", ""}, {"username", "阿明"},
                          {"secUid", ""}, {"avatarThumb", {"http://img/a.png"}}, {"content", "你好"},
                          {"timestamp", got[0]["timestamp"]}, {"platform", "wechat"}}));
  EXPECT_GT(got[0]["timestamp"].get<std::int64_t>(), 0);
  EXPECT_EQ(got[1]["id"], "m6");
  EXPECT_EQ(got[1]["username"], "");
  EXPECT_EQ(got[1]["avatarThumb"], json::array());
  EXPECT_EQ(got[2]["id"], "");
  EXPECT_EQ(got[2]["content"], long_text);
  // Each invalid byte becomes its own U+FFFD, EF BF BD in UTF-8, so the two bad bytes give two
  // replacement characters and the text around them survives.
  EXPECT_EQ(got[3]["content"], "坏\xEF\xBF\xBD\xEF\xBF\xBD字");
  // The JSON library throws when it dumps a string that is not valid UTF-8, so this call would
  // fail if the replacement had not happened.
  EXPECT_EQ(got[3].dump().empty(), false);  // serialisable
  EXPECT_EQ(got[4]["id"], "m8");
  EXPECT_EQ(r.wx->processed_msg_ids(), (std::vector<std::string>{"m1", "m3", "m5", "m6", "m7", "m8"}));
}

TEST(WechatIntake, ResponsesWithoutDataAreSkipped) {
  Rig r;
  // A response of the wrong shape still answers success with 0 processed. The loop covers null,
  // plain text, text where data should be an object, no data at all and an array; the next check
  // has data but a msgList that is not a list.
  for (json bad : {json(nullptr), json("x"), json{{"data", "x"}}, json{{"errCode", 0}}, json::array()})
    EXPECT_EQ(r.wx->on_wechat_api_response(bad), (json{{"success", true}, {"processed", 0}})) << bad.dump();
  EXPECT_EQ(r.wx->on_wechat_api_response({{"data", {{"msgList", "no"}}}}), (json{{"success", true}, {"processed", 0}}));
  EXPECT_TRUE(r.comments.all().empty());
}

// The 10001st id pushes the set past its bound, and the oldest 5000 are dropped: id5001 to id10001
// remain, 5001 in all. Ids come back in the order they arrived, so front and back show which end
// was trimmed.
TEST(WechatIntake, TheIdSetKeepsTheNewestHalfPastItsBound) {
  Rig r;
  json list = json::array();
  const json one = item({});
  for (int i = 1; i <= 10001; ++i) {
    list.push_back(one);
    list.back()["clientMsgId"] = "id" + std::to_string(i);
  }
  json response = {{"data", json::object()}};
  response["data"]["msgList"] = std::move(list);  // one list of 10 001, never copied
  EXPECT_EQ(r.wx->on_wechat_api_response(response)["processed"], 10001);
  auto ids = r.wx->processed_msg_ids();
  ASSERT_EQ(ids.size(), 5001u);
  EXPECT_EQ(ids.front(), "id5001");
  EXPECT_EQ(ids.back(), "id10001");
  // An old id is new again once trimmed.
  EXPECT_EQ(r.wx->on_wechat_api_response({{"data", {{"msgList", {item({{"clientMsgId", "id1"}})}}}}})["processed"], 1);
  EXPECT_EQ(r.wx->on_wechat_api_response({{"data", {{"msgList", {item({{"clientMsgId", "id9000"}})}}}}})["processed"], 0);
}

TEST(WechatIntake, TheLogKeepsWholeCodePointsOfLongTexts) {
  Rig r;
  log::Capture cap;
  // The character takes three bytes in UTF-8, so the text has 180 bytes and its first 50
  // characters take 150. A cut at 50 bytes would keep 16 characters and two bytes of the next,
  // which is not valid text.
  std::string text;
  for (int i = 0; i < 60; ++i) text += "弹";
  r.wx->on_wechat_api_response({{"data", {{"msgList", {item({{"content", text}})}}}}});
  std::string first50;
  for (int i = 0; i < 50; ++i) first50 += "弹";
  // The closing quote in the expected line pins the length: one character more or less and it no
  // longer matches.
  EXPECT_TRUE(cap.contains("content='" + first50 + "'")) << cap.text();
}

// ---------------------------------------------------------------------------------------------
// Live status

json check(json payload) {
  // Builds the event sent for a live-status response, with the fields around the payload filled in
  // as for a successful request. Tests vary only the payload.
  return {{"source", "check_live_status"}, {"phase", "response"}, {"url", std::string(kOrigin) + "/platform/live/liveBuild"},
          {"payload", payload}, {"request_id", "r1"}, {"frame_context", "main"}, {"http_status", 200}, {"ok", true}};
}

// Status 1 means live, 0 idle and 2 ended; any other number leaves the state at confirming. A
// status counts only when errCode is the number 0: a missing errCode and the text "0" are both
// refused and leave the state untouched. Idle, ended and confirming start the recovery loop. A
// close request alone is a low-confidence hint, which a good response raises to medium.
TEST(WechatLiveStatus, EventsMoveTheStateAsTheTableSays) {
  struct Case {
    const char* name;
    json event;
    json answer;
    std::string state, confidence;
    bool recovering;
  } cases[] = {
      {"live", check({{"errCode", 0}, {"data", {{"status", 1}, {"liveId", "L1"}}}}), {{"success", true}, {"state", "live"}},
       "live", "high", false},
      {"idle", check({{"errCode", 0}, {"data", {{"status", 0}}}}), {{"success", true}, {"state", "idle"}}, "idle", "high", true},
      {"ended", check({{"errCode", 0}, {"data", {{"status", 2}}}, {"state", " FINISHED "}}),
       {{"success", true}, {"state", "ended"}}, "ended", "high", true},
      {"unknown status", check({{"errCode", 0}, {"data", {{"status", 7}}}}), {{"success", true}, {"state", "confirming"}},
       "confirming", "low", true},
      {"no errCode", check({{"data", {{"status", 1}}}}), {{"success", false}, {"error", "err_code_not_zero"}}, "stopped",
       "low", false},
      {"errCode text", check({{"errCode", "0"}, {"data", {{"status", 1}}}}), {{"success", false}, {"error", "err_code_not_zero"}},
       "stopped", "low", false},
      {"payload not object", check("oops"), {{"success", false}, {"error", "invalid_payload"}}, "stopped", "low", false},
      {"close request", {{"source", "close_live"}, {"phase", "request"}}, {{"success", true}, {"state", "confirming"}},
       "confirming", "low", true},
      {"close response ok", {{"source", "close_live"}, {"phase", "response"}, {"payload", {{"errCode", 0}}}},
       {{"success", true}, {"state", "confirming"}}, "confirming", "medium", true},
      {"close response failed", {{"source", "close_live"}, {"phase", "response"}, {"payload", {{"errCode", 3}}}},
       {{"success", true}, {"state", "stopped"}}, "stopped", "low", false},
      {"other source", {{"source", "heartbeat"}, {"phase", "response"}}, {{"success", true}, {"state", "stopped"}},
       "stopped", "low", false},
      {"not an object", "x", {{"success", true}, {"state", "stopped"}}, "stopped", "low", false},
  };
  for (auto& c : cases) {
    // Each row gets a fresh service, since the state left by one event would otherwise decide the
    // outcome of the next.
    Rig r;
    r.adopt_window(std::string(kOrigin) + "/platform/live/liveBuild");
    EXPECT_EQ(r.wx->on_wechat_live_status_event(c.event), c.answer) << c.name;
    EXPECT_EQ(r.wx->live_state(), c.state) << c.name;
    auto snap = r.wx->_build_monitor_status_snapshot(WechatService::PageState{"u", "ok", false});
    // With the monitor running and the user logged in, the snapshot for a stopped state describes
    // waiting for a signal, so the confidence column is not compared for those rows.
    if (c.state != "stopped") {
      EXPECT_EQ(snap["confidence"], c.confidence) << c.name;
    }
    EXPECT_EQ(r.wx->close_live_recovery_active(), c.recovering) << c.name;
  }
}

TEST(WechatLiveStatus, ConfirmedLiveBroadcastsEvenWhenNothingChangedAndKeepsIds) {
  Rig r;
  r.adopt_window(std::string(kOrigin) + "/platform/live/liveBuild");
  // The first report carries both ids and the second drops liveId. Both must be broadcast although
  // the state stays live, and the timestamp of the second becomes updated_at.
  auto live = check({{"errCode", 0}, {"data", {{"status", 1}, {"liveId", "L1"}, {"liveObjectId", "O1"}}}});
  r.wx->on_wechat_live_status_event(live);
  live["payload"]["data"].erase("liveId");
  live["timestamp"] = 5;
  r.wx->on_wechat_live_status_event(live);
  auto sent = r.events.data_of("wechat_live_status");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["state"], "live");
  EXPECT_EQ(sent[1]["live_id"], "L1");  // kept until a new value arrives
  EXPECT_EQ(sent[1]["updated_at"], 5);
  EXPECT_EQ(sent[1]["is_live"], true);
  EXPECT_EQ(sent[1]["raw_status"], 1);
  EXPECT_EQ(sent[1]["http_status"], 200);
}

TEST(WechatLiveStatus, SnapshotKeysInOrderAndTheStoppedAndWaitingForms) {
  Rig r;
  json stopped = r.wx->get_wechat_monitor_status();
  std::vector<std::string> keys;
  for (auto it = stopped.begin(); it != stopped.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(stopped["state"], "stopped");
  EXPECT_EQ(stopped["source"], "monitor");
  EXPECT_EQ(stopped["phase"], "stopped");
  EXPECT_EQ(stopped["status_text"], "未启动");
  EXPECT_EQ(stopped["live_status_text"], "未启动");
  EXPECT_EQ(stopped["running"], false);
  // Pins the number of keys the frontend receives, so adding or removing one has to be reflected
  // here.
  EXPECT_EQ(keys.size(), 20u);

  // A running monitor that has heard nothing yet is not "stopped": it reports confirming, with the
  // page state as its source.
  r.adopt_window(std::string(kOrigin) + "/platform/live/liveBuild");
  json waiting = r.wx->get_wechat_monitor_status();
  EXPECT_EQ(waiting["state"], "confirming");
  EXPECT_EQ(waiting["source"], "page_state");
  EXPECT_EQ(waiting["phase"], "awaiting_signal");
  EXPECT_EQ(waiting["backend_url"], std::string(kOrigin) + "/platform/live/liveBuild");
  // A login page outweighs the missing live signal and is reported with high confidence, since the
  // page itself was read.
  r.page(std::string(kOrigin) + "/login.html", "not_logged_in");
  json login = r.wx->get_wechat_monitor_status();
  EXPECT_EQ(login["state"], "need_login");
  EXPECT_EQ(login["status_text"], "等待登录");
  EXPECT_EQ(login["confidence"], "high");
}

TEST(WechatLiveStatus, IdenticalUnforcedBroadcastsSendOneEvent) {
  Rig r;
  // The first broadcast has nothing to be compared with and is sent; the second is identical and
  // is dropped. Passing true sends it whatever was sent before.
  r.wx->_broadcast_live_status(false);
  r.wx->_broadcast_live_status(false);
  EXPECT_EQ(r.events.data_of("wechat_live_status").size(), 1u);
  r.wx->_broadcast_live_status(true);
  EXPECT_EQ(r.events.data_of("wechat_live_status").size(), 2u);
}

TEST(WechatLiveStatus, TheCommentWindowIsConnectedOnlyWhileLive) {
  Rig r;
  FakeCommentWindows windows;
  r.wx->set_danmaku_window_service(&windows);
  r.adopt_window(std::string(kOrigin) + "/platform/live/liveBuild");
  r.wx->on_wechat_live_status_event(check({{"errCode", 0}, {"data", {{"status", 1}}}}));
  r.wx->on_wechat_live_status_event({{"source", "close_live"}, {"phase", "request"}});
  // Only the first and last status are compared, so further updates between them do not break the
  // test. The lock covers the direct reads of the list.
  std::lock_guard lk(windows.mu);
  ASSERT_GE(windows.statuses.size(), 2u);
  EXPECT_EQ(windows.statuses.front(), std::make_pair(true, std::string("直播中")));
  EXPECT_EQ(windows.statuses.back(), std::make_pair(false, std::string("状态确认中")));
  // The fake is declared after the Rig and is destroyed before it, so the service must let go of
  // the pointer while the fake still exists.
  r.wx->set_danmaku_window_service(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Close-live recovery loop

TEST(WechatRecovery, ReloadsEveryIntervalUntilConfirmedLive) {
  // The close request starts a loop that sleeps five seconds and then reloads the page. Every
  // round first waits until the loop is asleep on the test clock: moving the clock earlier would
  // not count towards that sleep, and the reload would not come.
  Rig r;
  auto w = r.adopt_window(std::string(kOrigin) + "/platform/live/liveBuild");
  r.wx->on_wechat_live_status_event({{"source", "close_live"}, {"phase", "request"}});
  for (size_t round = 1; round <= 3; ++round) {
    ASSERT_TRUE(r.clock.wait_for_sleepers(1));
    r.clock.advance(5s);
    ASSERT_TRUE(wait_until([&] { return r.evaluated(w, "location.reload()") == round; })) << round;
  }
  r.wx->on_wechat_live_status_event(check({{"errCode", 0}, {"data", {{"status", 1}}}}));
  // The report of a live stream ends the recovery at once, while its thread is still asleep. One
  // more wake lets the thread notice this and leave without a reload, so the count stays at 3.
  EXPECT_FALSE(r.wx->close_live_recovery_active());
  ASSERT_TRUE(r.clock.wait_for_sleepers(1));
  r.clock.advance(5s);
  ASSERT_TRUE(wait_until([&] { return r.clock.sleepers() == 0; }));
  EXPECT_EQ(r.evaluated(w, "location.reload()"), 3u);
}

// The change is made after the loop has started, and the loop finds it when it wakes. The
// conditions are checked before the reload, so no reload happens in any of the three rows, and the
// reason in the log tells which condition ended it.
TEST(WechatRecovery, StopsForEachReason) {
  struct Case {
    const char* reason;
    std::function<void(Rig&)> make;
  } cases[] = {
      {"monitor_stopped", [](Rig& r) { r.wx->_wechat_monitor_requested = false; }},
      {"window_missing", [](Rig& r) { r.wx->set_wechat_window(std::nullopt, "not_created"); }},
      {"need_login", [](Rig& r) { r.page(std::string(kOrigin) + "/platform/live/liveBuild", "expired"); }},
  };
  for (auto& c : cases) {
    Rig r;
    // A new capture for each row keeps the exit line of an earlier row from satisfying the wait of
    // a later one.
    log::Capture cap;
    auto w = r.adopt_window(std::string(kOrigin) + "/platform/live/liveBuild");
    r.wx->on_wechat_live_status_event({{"source", "close_live"}, {"phase", "request"}});
    c.make(r);
    ASSERT_TRUE(r.clock.wait_for_sleepers(1));
    r.clock.advance(5s);
    ASSERT_TRUE(wait_until([&] { return cap.contains("close_live 恢复循环线程已退出"); })) << c.reason;
    EXPECT_FALSE(r.wx->close_live_recovery_active()) << c.reason;
    EXPECT_TRUE(cap.contains(std::string("reason='") + c.reason + "'")) << c.reason << cap.text();
    EXPECT_EQ(r.evaluated(w, "location.reload()"), 0u) << c.reason;
  }
}

// Stopping does not wake the sleeping thread, so after the restart two threads sleep on the clock.
// At their wake only the new one may reload and sleep again. A plain on/off flag would not do: the
// restart has set it again by then, and the old thread would carry on beside the new one.
TEST(WechatRecovery, AStopAndRestartLeavesOneLoop) {
  Rig r;
  auto w = r.adopt_window(std::string(kOrigin) + "/platform/live/liveBuild");
  r.wx->_start_close_live_recovery_loop();
  r.wx->_stop_close_live_recovery_loop("test");
  r.wx->_start_close_live_recovery_loop();
  // Both threads must be asleep before the clock moves, or one of them would miss this wake and
  // the counts below would prove nothing.
  ASSERT_TRUE(r.clock.wait_for_sleepers(2));
  r.clock.advance(5s);
  ASSERT_TRUE(wait_until([&] { return r.evaluated(w, "location.reload()") == 1; }));
  ASSERT_TRUE(r.clock.wait_for_sleepers(1));
  EXPECT_EQ(r.clock.sleepers(), 1);  // the old thread ended at its wake
}

// ---------------------------------------------------------------------------------------------
// Start and stop

TEST(WechatMonitor, StartOpensAHiddenConsoleWindowWithOnlyThePageCallsAndStopClosesIt) {
  Rig r;
  // Without automatic loading the window stays as it was created, so its address, options and
  // scripts can be checked before any page event changes them.
  r.host->set_auto_load(false);
  FakeCommentWindows windows;
  r.wx->set_danmaku_window_service(&windows);
  int shown = 0;
  r.wx->set_show_comment_window([&] { ++shown; });
  EXPECT_EQ(r.wx->start_wechat_monitor(), (json{{"success", true}, {"message", "微信监听窗口已打开"}}));
  auto w = r.wx->wechat_window();
  ASSERT_TRUE(w);
  auto st = r.host->window_state(*w);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->url, std::string(kOrigin) + "/platform/live/home");
  EXPECT_FALSE(st->visible);
  // The window is limited to the platform's origin, and its page can reach only the two report
  // calls. Anything added to the exposed object becomes callable from that page, so the list is
  // compared in full.
  EXPECT_EQ(st->options.allowed_origins, (std::vector<std::string>{kOrigin}));
  EXPECT_EQ(r.host->exposed_object(*w)->names(),
            (std::vector<std::string>{"on_wechat_api_response", "on_wechat_live_status_event"}));
  // The content of the hook file is registered to run at document start, so it is in place before
  // the page's own scripts make their requests.
  EXPECT_EQ(r.host->document_start_scripts(*w).back(), "/*hook*/ void 0;");
  EXPECT_EQ(shown, 1);
  // A start while the window exists resumes the monitoring and answers with a different message
  // instead of opening a new window.
  EXPECT_EQ(r.wx->start_wechat_monitor()["message"], "微信弹幕监听已恢复");

  // Set by hand because loading is off and no page load will set it. It decides which of the two
  // stop messages is returned.
  r.wx->wechat_monitor_running = true;
  EXPECT_EQ(r.stop(), (json{{"success", true}, {"message", "微信弹幕监听页面已关闭"}}));
  EXPECT_FALSE(r.wx->wechat_window());
  // The service forgets the window before the host has finished destroying it, hence the wait here
  // but not on the line above.
  EXPECT_TRUE(wait_until([&] { return !r.host->has_window(*w); }));
  EXPECT_EQ(r.events.data_of("wechat_live_status").back()["state"], "stopped");
  EXPECT_EQ(r.stop()["message"], "微信弹幕监听未在运行，后台窗口已关闭");
  r.wx->set_danmaku_window_service(nullptr);
}

// The hook file is missing, so the start fails with its full path in the message. The request flag
// must be cleared again; otherwise the service would go on believing that monitoring is wanted.
TEST(WechatMonitor, AFailedStartLeavesNothingRequested) {
  Rig r(Os::Linux, false);
  json out = r.wx->start_wechat_monitor();
  EXPECT_EQ(out["success"], false);
  EXPECT_EQ(out["message"], "拦截器文件不存在: " + (r.data.path() / "wechat_inject_stealth.js").string());
  EXPECT_FALSE(r.wx->_wechat_monitor_requested.load());
  EXPECT_FALSE(r.wx->wechat_window());
}

// On Windows the creation is handed to a queue and reported through a callback. The test keeps
// that callback uncalled, so the service stays in "creating" and a second start gives the same
// answer.
TEST(WechatMonitor, WindowsQueuesTheCreationAndAFailedQueueClearsTheRequest) {
  Rig r(Os::Windows);
  std::function<void(bool, const std::string&)> done;
  std::string type;
  r.wx->set_window_queue([&](const std::string& t, const json&, std::function<void(bool, const std::string&)> d) {
    type = t;
    done = std::move(d);
  });
  EXPECT_EQ(r.wx->start_wechat_monitor()["message"], "微信监听窗口创建中...");
  EXPECT_EQ(type, "wechat_backend");
  EXPECT_EQ(r.wx->window_state(), "creating");
  EXPECT_EQ(r.wx->start_wechat_monitor()["message"], "微信监听窗口创建中...");
  // A failed creation puts both the window state and the request flag back, which leaves the
  // service as it was before the start.
  done(false, "Timeout");
  EXPECT_EQ(r.wx->window_state(), "not_created");
  EXPECT_FALSE(r.wx->_wechat_monitor_requested.load());
}

TEST(WechatMonitor, LoadOfTheHomePageInjectsAndEntersTheLiveRoom) {
  Rig r;
  // The load worker pauses on the clock between its steps. With auto-advance these pauses pass by
  // themselves, and the test only waits for the result.
  r.clock.set_auto_advance(true);
  const std::string home = std::string(kOrigin) + "/platform/live/home";
  r.page(home, "ok");
  // Tells the service that the page already has its bridge object; the next answer makes the click
  // on the live-room entry succeed at the first try.
  r.host->set_eval_result(std::nullopt, "typeof (window.orvalis", "object");
  r.host->set_eval_result(std::nullopt, "进入直播间", "clicked_iframe");
  EXPECT_EQ(r.wx->start_wechat_monitor()["success"], true);
  auto w = *r.wx->wechat_window();
  ASSERT_TRUE(wait_until([&] { return r.evaluated(w, "进入直播间") >= 1; }));
  // The hook is evaluated once for this load, even though it is also registered at document start.
  EXPECT_EQ(r.evaluated(w, "/*hook*/"), 1u);
  EXPECT_TRUE(r.wx->wechat_monitor_running.load());
  // The first report says logged in: no login event.
  EXPECT_TRUE(r.events.data_of("wechat_login_status").empty());
  // stop() drives the clock itself, so automatic advancing is switched off before it.
  r.clock.set_auto_advance(false);
  r.stop();
}

TEST(WechatMonitor, ASecondEnterRunWhileOneIsActiveAnswersFalse) {
  Rig r;
  auto w = r.adopt_window(std::string(kOrigin) + "/platform/live/home");
  r.host->set_eval_result(std::nullopt, "进入直播间", "not_found");
  // Starts as true so that the false checked at the end can only come from the call itself.
  std::atomic<bool> first{true};
  // The entry button is not found, so this run stays active, asleep on the clock after its single
  // attempt. Waiting for that sleeper guarantees that the second call overlaps it. The second call
  // returns without touching the page, which is why the script count stays at 1.
  std::thread t([&] { first = r.wx->_try_enter_livebuild(1, false); });
  ASSERT_TRUE(r.clock.wait_for_sleepers(1));
  EXPECT_FALSE(r.wx->_try_enter_livebuild());
  r.clock.advance(2s);
  t.join();
  EXPECT_FALSE(first.load());
  EXPECT_EQ(r.evaluated(w, "进入直播间"), 1u);
}

// ---------------------------------------------------------------------------------------------
// Login state and visibility

TEST(WechatLogin, TransitionsAsTheTableSays) {
  // Walks one service through a series of login reports, where each step depends on the marks left
  // by the one before, so the steps cannot be reordered. Showing and hiding run on the host's UI
  // thread; wait_ui_idle() lets that work finish before visibility is read.
  Rig r;
  auto w = r.adopt_window(std::string(kOrigin) + "/platform/live/liveBuild");
  auto visible = [&] { return r.host->window_state(w)->visible; };
  auto logins = [&] { return r.events.data_of("wechat_login_status"); };

  // Logged in at start: nothing shown, no event.
  r.wx->_broadcast_login_status(false, {{"source", "loaded"}, {"status", "ok"}, {"url", "u"}});
  EXPECT_TRUE(r.host->wait_ui_idle());
  EXPECT_FALSE(visible());
  EXPECT_TRUE(logins().empty());
  // Expired: shown once, in front, one event.
  r.wx->_broadcast_login_status(true, {{"source", "periodic_check"}, {"status", "expired"}, {"url", "u"}});
  EXPECT_TRUE(r.host->wait_ui_idle());
  EXPECT_TRUE(visible());
  ASSERT_EQ(logins().size(), 1u);
  EXPECT_EQ(logins()[0], (json{{"need_login", true}, {"source", "periodic_check"}, {"status", "expired"}, {"url", "u"}}));
  // The user hides it while logged out; the next report neither pops it up nor repeats the event.
  r.host->hide(w);
  // Hiding the window in the host alone is not enough: the service must be told as well, or its
  // own idea of the visibility would be out of step.
  r.wx->_run_backend_transition(false, "user_close");
  r.wx->_broadcast_login_status(true, {{"source", "periodic_check"}, {"status", "expired"}, {"url", "u"}});
  EXPECT_TRUE(r.host->wait_ui_idle());
  EXPECT_FALSE(visible());
  EXPECT_EQ(logins().size(), 1u);
  // Scan: hidden, event, popup re-armed.
  r.wx->_run_backend_transition(true, "login_required");
  r.wx->_broadcast_login_status(false, {{"source", "periodic_check"}, {"status", "ok"}, {"url", "u"}});
  EXPECT_TRUE(r.host->wait_ui_idle());
  EXPECT_FALSE(visible());
  ASSERT_EQ(logins().size(), 2u);
  EXPECT_EQ(logins()[1]["need_login"], false);
  // While this mark is set, the window does not pop up again for the same logout. The successful
  // login clears it, so the next expiry shows the window once more.
  EXPECT_FALSE(r.wx->_login_popup_consumed.load());
  // Manual show stays shown through a logged-in report; a user close clears the mark.
  r.wx->_run_backend_transition(true, "manual_show", true, true);
  r.wx->_broadcast_login_status(false, {{"source", "periodic_check"}, {"status", "ok"}, {"url", "u"}});
  r.wx->_apply_backend_visibility_for_login_state(false, true);
  EXPECT_TRUE(r.host->wait_ui_idle());
  EXPECT_TRUE(visible());
  r.wx->_run_backend_transition(false, "user_close");
  EXPECT_FALSE(r.wx->_wechat_backend_manual_open.load());
}

TEST(WechatLogin, AUserCloseHidesTheWindowClearsTheManualMarkAndTellsTheFrontend) {
  Rig r;
  auto w = r.adopt_window("u");
  // Hooked up by hand because adopt_window() skips the service's own window creation.
  r.host->add_closing_handler(w, [&r, w] { return r.wx->_on_wechat_window_closing(w); });
  ASSERT_TRUE(r.wx->_run_backend_transition(true, "manual_show", true, true));
  EXPECT_TRUE(r.wx->_wechat_backend_manual_open.load());
  // The handler refuses the close and leaves the hiding to later work on the test clock. Two
  // sleepers must be waiting before the 100 ms pass, since one that falls asleep afterwards would
  // not be woken.
  EXPECT_FALSE(r.host->user_close(w, 2s));  // refused: the window stays
  ASSERT_TRUE(r.clock.wait_for_sleepers(2));
  r.clock.advance(100ms);
  ASSERT_TRUE(wait_until([&] { return !r.events.data_of("wechat_window_closed").empty(); }));
  // The frontend learns that the monitor is still running behind the hidden window, so closing it
  // is not mistaken for a stop.
  EXPECT_EQ(r.events.data_of("wechat_window_closed")[0], (json{{"running", true}, {"hidden", true}}));
  EXPECT_TRUE(r.host->has_window(w));
  EXPECT_FALSE(r.host->window_state(w)->visible);
  EXPECT_FALSE(r.wx->backend_window_visible());
  EXPECT_FALSE(r.wx->_wechat_backend_manual_open.load());
}

TEST(WechatLogin, ManualShowAnswersAtOnce) {
  Rig r;
  EXPECT_EQ(r.wx->show_backend_window(), (json{{"success", false}, {"message", "微信后台窗口尚未创建"}}));
  auto w = r.adopt_window("u");
  // Stands for a show or hide that is already under way. The call then answers success without
  // starting another, so two transitions cannot cross.
  r.wx->_backend_transition_in_progress = true;
  EXPECT_EQ(r.wx->show_backend_window(), (json{{"success", true}, {"message", "窗口切换进行中"}}));
  r.wx->_backend_transition_in_progress = false;
  // The answer comes back before the window is visible; the showing and the manual mark follow
  // later, so both are waited for.
  EXPECT_EQ(r.wx->show_backend_window(), (json{{"success", true}, {"message", "已显示微信后台窗口"}}));
  EXPECT_TRUE(wait_until([&] { return r.host->window_state(w)->visible; }));
  EXPECT_TRUE(wait_until([&] { return r.wx->_wechat_backend_manual_open.load(); }));
}

// A second reset for the same page is refused until ten seconds have passed, which keeps an
// expired login page from being cleared again on every check. " Expired " counts as the same
// status, so spaces and capitals do not open a way around the limit.
TEST(WechatLogin, TheLoginPageCacheResetRunsAtMostOncePerTenSecondsPerPage) {
  Rig r;
  r.adopt_window("u");
  r.wx->_broadcast_login_status(true, {{"reason", "login_page"}, {"url", "L"}});
  EXPECT_TRUE(r.wx->_maybe_reset_runtime_cache_for_login_page("a", "L", "expired"));
  r.wx->_broadcast_login_status(true, {{"reason", "login_page"}, {"url", "L"}});
  EXPECT_FALSE(r.wx->_maybe_reset_runtime_cache_for_login_page("a", "L", " Expired "));
  r.clock.advance(9999ms);
  // At 9999 ms page L is one millisecond short. Page L2 has its own limit and is reset at once;
  // exactly ten seconds after that it may be reset again, so the bound itself is allowed.
  EXPECT_FALSE(r.wx->_maybe_reset_runtime_cache_for_login_page("a", "L", "expired"));
  EXPECT_TRUE(r.wx->_maybe_reset_runtime_cache_for_login_page("a", "L2", "expired"));  // another page: at once
  r.clock.advance(10s);
  r.wx->_broadcast_login_status(true, {{"reason", "login_page"}, {"url", "L2"}});
  EXPECT_TRUE(r.wx->_maybe_reset_runtime_cache_for_login_page("a", "L2", "expired"));
  EXPECT_FALSE(r.wx->_maybe_reset_runtime_cache_for_login_page("a", "L2", "expired"));
  // The last argument forces a reset although the previous one for this page happened at the same
  // clock time.
  EXPECT_TRUE(r.wx->_maybe_reset_runtime_cache_for_login_page("a", "L2", "expired", true));
}

// ---------------------------------------------------------------------------------------------
// Login reset

TEST(WechatLoginReset, DeletesOnlyThePlatformsSessionCookiesAndClearsItsSiteData) {
  // A cookie goes only if name, domain and path all fit. The second entry shows how loosely each
  // is read: other capitals in the name, a leading dot on the domain and an empty path still
  // match. The localhost cookie belongs to the frontend, which would lose its own session if the
  // reset went by name alone.
  Rig r;
  const std::string secret = "SECRET-session-value";
  r.host->set_cookies({{"sessionid", secret, "127.0.0.1", "/"},
                       {"SessionId", secret, ".127.0.0.1", ""},
                       {"sessionid", secret, "127.0.0.1", "/platform"},  // other path: kept
                       {"other", "x", "127.0.0.1", "/"},                 // other name: kept
                       {"sessionid", "y", "localhost", "/"}});           // the frontend's: kept
  auto w = r.adopt_window("u");
  log::Capture cap;
  // The reset destroys the window first, and that pauses on the clock, so the call runs inside
  // ticking().
  json out = r.ticking([&] { return r.wx->clear_login_state_and_refresh(false); });
  EXPECT_EQ(out, (json{{"success", true}, {"message", "已销毁视频号后台窗口并清除登录态；下次打开后台页面时请重新扫码"}}));
  auto left = r.host->cookies();
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0].path, "/platform");
  EXPECT_EQ(left[1].name, "other");
  EXPECT_EQ(left[2].domain, "localhost");
  auto removals = r.host->operations_named("remove_website_data");
  ASSERT_EQ(removals.size(), 1u);
  // Site data is removed for the platform's host only, in a single call; anything stored for
  // localhost stays.
  EXPECT_EQ(removals[0].detail["domains"], json::array({"127.0.0.1"}));
  EXPECT_TRUE(wait_until([&] { return !r.host->has_window(w); }));
  EXPECT_FALSE(r.wx->_wechat_monitor_requested.load());
  // The cookie value is a live login, so it must not appear in any log line written during the
  // reset.
  EXPECT_FALSE(cap.contains(secret));
  // A second reset finds no window to destroy and says so by using the shorter message.
  EXPECT_EQ(r.ticking([&] { return r.wx->clear_login_state_and_refresh(false); })["message"], "已清除视频号登录态；下次打开后台页面时请重新扫码");
}

// The removal fails in the browser profile, and the cause reaches the user in the answer instead
// of a false report of success. No window exists here, so the call needs no moving clock.
TEST(WechatLoginReset, AWaitedResetReportsAFailedRemoval) {
  Rig r;
  r.host->set_profile_failure("disk full");
  json out = r.wx->clear_login_state_and_refresh(false);
  EXPECT_EQ(out, (json{{"success", false}, {"message", "视频号登录态清理失败: disk full"}}));
}

TEST(WechatLoginReset, WindowsClearsThroughTheMainWindowsWebView2AndADuringCreationResetStillClears) {
  Rig r(Os::Windows);
  SimulatedWindowsForms forms;
  // The service finds the WebView2 by the name of the main window, so the form's name and the one
  // given to set_window() have to agree.
  auto form = forms.add_form("main");
  auto view = std::make_shared<SimulatedCoreWebView2>();
  form->set_web_view(view);
  r.wx->set_windows_layer(nullptr, &forms);
  r.wx->set_window(std::string("main"));
  std::function<void(bool, const std::string&)> done;
  // The callback is stored and not called, which holds the service in "creating" while the reset
  // runs.
  r.wx->set_window_queue([&](const std::string&, const json&, std::function<void(bool, const std::string&)> d) {
    done = std::move(d);
  });
  r.wx->start_wechat_monitor();
  ASSERT_EQ(r.wx->window_state(), "creating");

  json out = r.wx->clear_login_state_and_refresh(false);
  EXPECT_EQ(out, (json{{"success", true}, {"message", "已清除视频号登录态；下次打开后台页面时请重新扫码"}}));
  auto calls = view->calls();
  // Site data is cleared first, in three calls, and the cookies are deleted after it, in four. The
  // checks go by position, so a changed order or a further origin or cookie name shows up here.
  ASSERT_EQ(calls.size(), 7u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(calls[i].method, "Storage.clearDataForOrigin");
  EXPECT_EQ(json::parse(calls[1].params_json),
            (json{{"origin", std::string(kOrigin) + "/platform"}, {"storageTypes", "all"}}));
  for (int i = 3; i < 7; ++i) EXPECT_EQ(calls[i].method, "Network.deleteCookies");
  EXPECT_EQ(json::parse(calls[4].params_json), (json{{"name", "sessionId"}, {"domain", "127.0.0.1"}, {"path", "/"}}));
  // The queued window does not come up on the old login.
  EXPECT_FALSE(r.wx->_wechat_monitor_requested.load());
  // The reset has withdrawn the request, so creating the queued window afterwards throws instead
  // of opening a page that nobody asks for any more.
  EXPECT_THROW(r.wx->create_wechat_window_sync(), std::runtime_error);

  // A failing deletion fails a waited reset.
  view->set_failure("Network.deleteCookies", "denied");
  EXPECT_EQ(r.wx->clear_login_state_and_refresh(false),
            (json{{"success", false}, {"message", "视频号登录态清理失败: denied"}}));
  // Without the WebView2 nothing can be cleared, and the answer says so.
  form->set_web_view(nullptr);
  EXPECT_EQ(r.wx->clear_login_state_and_refresh(false),
            (json{{"success", false}, {"message", "视频号登录态清理失败: web_view.CoreWebView2 未就绪"}}));
}

// On Windows the cookies are reached through the main window's WebView2. Without that window the
// reset refuses with a message of its own, unlike on Linux, where the tests above clear through
// the host.
TEST(WechatLoginReset, WindowsWithoutTheMainWindowRefuses) {
  Rig r(Os::Windows);
  EXPECT_EQ(r.wx->clear_login_state_and_refresh(false),
            (json{{"success", false}, {"message", "主窗口 WebView2 未就绪，无法清除视频号登录态"}}));
}

TEST(WechatEndpoints, DerivesHostAndParentDomain) {
  struct Case {
    const char* origin;
    const char* host;
    const char* parent;
  } cases[] = {{"https://channels.weixin.qq.com", "channels.weixin.qq.com", "weixin.qq.com"},
               {"http://127.0.0.1:4700", "127.0.0.1", "127.0.0.1"},
               {"http://localhost:9", "localhost", "localhost"},
               {"http://wx.test", "wx.test", "wx.test"}};
  for (auto& c : cases) {
    WechatEndpoints e{c.origin};
    EXPECT_EQ(e.host(), c.host);
    EXPECT_EQ(e.parent_domain(), c.parent);
  }
}

}  // namespace
}  // namespace orvalis
