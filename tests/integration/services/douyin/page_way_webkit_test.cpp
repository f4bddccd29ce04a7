// The page way in a real WebKitGTK window under Xvfb against the live-site and push stand-ins:
// the script is in place before the page opens its socket while parsing, frames become comment
// records once each, a reload gives a new socket, the page's media stay muted, the login prompt
// and the scan, the end notice, the room error and the login reset; the watchdog's recoveries on
// a manual clock; and the monitor's fallback to the page way through the facade.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "core/log.h"
#include "peers/douyin_frames.h"
#include "peers/douyin_live_site.h"
#include "peers/douyin_push_peer.h"
#include "services/bridge/transcription_api.h"
#include "services/bridge/ws_service.h"
#include "services/cloud/session_service.h"
#include "services/douyin/douyin_service.h"
#include "support/devserver_process.h"
#include "support/test_support.h"
#include "support/webkit_test_host.h"
#include "support/x11_windows.h"
#include "support/ws_test_client.h"

namespace orvalis::testing {
namespace {

using namespace std::chrono_literals;

std::string chat(std::int64_t id, const std::string& text) {
  ChatFields f;
  f.msg_id = id;
  f.user_id = 1000 + static_cast<std::uint64_t>(id % 100);
  f.nickname = "观众" + std::to_string(id);
  f.content = text;
  return push_frame({chat_message(f)});
}

struct PageRig {
  DouyinPushPeer push;
  DouyinLiveSite site{push.push_origin()};
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  std::mutex mu;
  std::vector<json> comments;
  std::shared_ptr<DouyinService> dy;

  explicit PageRig(Clock& clock = system_clock()) {
    dy = std::make_shared<DouyinService>(webkit_test_host(), Os::Linux, clock);
    dy->set_endpoints({site.origin(), push.push_origin()});
    dy->set_data_dir(source_dir() / "data");
    dy->set_event_sink(events);
    dy->set_comment_intake([this](const json& r) {
      std::lock_guard lk(mu);
      comments.push_back(r);
    });
  }
  ~PageRig() {
    dy->_monitor_requested = false;
    dy->_teardown_window(false, true);
    dy.reset();
  }
  std::vector<std::string> contents() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& c : comments) out.push_back(c.value("content", ""));
    return out;
  }
  bool has_content(const std::string& text) {
    auto c = contents();
    return std::find(c.begin(), c.end(), text) != c.end();
  }
  host::WindowId start(const std::string& webrid, LiveRoomScenario scenario = {}) {
    site.set_scenario(webrid, scenario);
    auto r = dy->start_douyin_monitor(site.room_url(webrid), false);
    EXPECT_TRUE(r.value("success", false)) << r.dump();
    return dy->douyin_window().value_or("");
  }
  json page(const std::string& expr) {
    auto r = webkit_test_host().evaluate_js_sync(*dy->douyin_window(), expr, seconds_d(3));
    return r.ok() ? r.value : json(nullptr);
  }
  // The page way holds a snapshot of the loaded room page that satisfies `pred`.
  bool page_shows(const std::function<bool(const json&)>& pred, std::chrono::milliseconds limit = 30000ms) {
    return wait_until([&] {
      auto s = dy->_get_last_page_state();
      return !s.empty() && s["page"].value("ready_state", "") == "complete" && pred(s);
    }, limit);
  }
  // One watchdog period on the clock, then its pass (the test runs the passes, its own thread
  // stopped); the hook statuses that pass emitted.
  std::vector<json> period(ManualClock& clock) {
    clock.advance(seconds_d(10));
    const size_t seen = events->data_of("douyin_hook_status").size();
    dy->_state_watchdog_pass();
    auto all = events->data_of("douyin_hook_status");
    return {all.begin() + static_cast<std::ptrdiff_t>(seen), all.end()};
  }
  size_t count_of(const std::string& type, const json& match = json::object()) {
    size_t n = 0;
    for (auto& d : events->data_of(type)) {
      bool all = true;
      for (auto& [k, v] : match.items())
        if (!d.contains(k) || d[k] != v) all = false;
      if (all) ++n;
    }
    return n;
  }
};

TEST(DouyinPageWebKit, TheSocketOpenedWhileParsingIsInterceptedAndFramesArriveOnce) {
  run_ui_scenario([] {
    PageRig r;
    auto w = r.start("6001");
    ASSERT_FALSE(w.empty());
    ASSERT_TRUE(r.push.wait_for_open(1, 20000ms));
    // The page opened its socket before its document finished parsing.
    ASSERT_TRUE(r.site.wait_for([](const std::vector<json>& reps) {
      for (auto& x : reps)
        if (x.value("kind", "") == "ws_open") return true;
      return false;
    }));
    for (auto& x : r.site.reports()) {
      if (x.value("kind", "") == "ws_open") {
        EXPECT_EQ(x["created_in"], "loading");
      }
    }
    ASSERT_TRUE(wait_until([&] { return r.dy->ws_hooked(); }, 15000ms));
    EXPECT_TRUE(wait_until([&] {
      return r.count_of("douyin_hook_status", {{"status", "hooked"}, {"message", "WebSocket 连接已拦截"}}) == 1;
    }));

    ASSERT_TRUE(r.push.send(chat(5001, "第一条")));
    ASSERT_TRUE(r.push.send(chat(5001, "第一条")));
    ASSERT_TRUE(r.push.send(chat(5002, "第二条")));
    ASSERT_TRUE(wait_until([&] { return r.has_content("第二条"); }, 10000ms));
    EXPECT_EQ(r.contents(), (std::vector<std::string>{"第一条", "第二条"}));

    // The third-party page reaches the three callbacks and nothing else.
    EXPECT_EQ(r.page("Object.keys(window.orvalis.api).sort().join(',')"),
              "on_douyin_page_state,on_douyin_raw_ws_batch,on_douyin_raw_ws_data");
    auto err = r.page("(function(){try{window.orvalis.api.login_to_server('a','b');return 'called';}"
                      "catch(e){return String(e.message);}})()");
    EXPECT_NE(err.get<std::string>().find("is not a function"), std::string::npos) << err.dump();
    // Its media are muted and paused.
    EXPECT_TRUE(r.site.wait_for([](const std::vector<json>& reps) {
      for (auto& x : reps)
        if (x.value("kind", "") == "media" && x.value("muted", false) && x.value("paused", false)) return true;
      return false;
    }));
    EXPECT_EQ(r.page("document.querySelector('video').muted"), true);
  });
}

TEST(DouyinPageWebKit, ABurstKeepsTheNewestAndTheCallbacksStayResponsive) {
  run_ui_scenario([] {
    PageRig r;
    r.start("6002");
    ASSERT_TRUE(r.push.wait_for_open(1, 20000ms));
    ASSERT_TRUE(wait_until([&] { return r.dy->ws_hooked(); }, 15000ms));
    for (int i = 0; i < 600; ++i) ASSERT_TRUE(r.push.send(chat(10000 + i, "刷屏" + std::to_string(i))));
    ASSERT_TRUE(wait_until([&] { return r.has_content("刷屏599"); }, 20000ms));
    auto got = r.contents();
    std::set<std::string> unique(got.begin(), got.end());
    EXPECT_EQ(unique.size(), got.size());  // none twice
    // The page's callbacks still answer at once.
    auto answer = r.page("(function(){window.__t=null;window.orvalis.api.on_douyin_page_state({}).then("
                         "function(v){window.__t=v;});return true;})()");
    EXPECT_EQ(answer, true);
    EXPECT_TRUE(wait_until([&] { return r.page("window.__t && window.__t.success") == true; }, 5000ms));
  });
}

TEST(DouyinPageWebKit, ARefreshOpensANewSocketAndCommentsResumeWithoutRepeats) {
  run_ui_scenario([] {
    PageRig r;
    r.start("6003");
    ASSERT_TRUE(r.push.wait_for_open(1, 20000ms));
    ASSERT_TRUE(wait_until([&] { return r.dy->ws_hooked(); }, 15000ms));
    ASSERT_TRUE(r.push.send(chat(7001, "刷新前")));
    ASSERT_TRUE(wait_until([&] { return r.has_content("刷新前"); }, 10000ms));

    EXPECT_EQ(r.dy->refresh_douyin_page(), (json{{"success", true}, {"message", "已刷新后台页面"}}));
    ASSERT_TRUE(wait_until([&] { return r.push.upgrade_count() >= 2 && r.push.open_connections() >= 1; }, 20000ms));
    ASSERT_TRUE(wait_until([&] { return r.dy->page_load_seq() >= 2 && r.dy->ws_hooked(); }, 15000ms));
    ASSERT_TRUE(wait_until([&] { return r.page("window.__douyin_bridge_ready__") == true; }, 10000ms));
    ASSERT_TRUE(r.push.send(chat(7001, "刷新前")));
    ASSERT_TRUE(r.push.send(chat(7002, "刷新后")));
    ASSERT_TRUE(wait_until([&] { return r.has_content("刷新后"); }, 10000ms));
    EXPECT_EQ(r.contents(), (std::vector<std::string>{"刷新前", "刷新后"}));
    // The reloaded page's media are muted and paused again, read in the page itself (the stand-in
    // page's timed report is not relied on: in the hidden window it did not come after a reload).
    EXPECT_TRUE(wait_until([&] {
      return r.page("(function(){var v=document.querySelector('video');return !!v&&v.muted&&v.paused;})()") == true;
    }, 10000ms));
  });
}

TEST(DouyinPageWebKit, AWindowManagerCloseHidesItAndTheStopClosesItsSocket) {
  WindowManager wm;
  ASSERT_TRUE(wm.ready());
  run_ui_scenario([] {
    PageRig r;
    auto w = r.start("6004");
    ASSERT_TRUE(r.push.wait_for_open(1, 20000ms));
    auto& host = webkit_test_host();
    const std::string title = DouyinService::DOUYIN_WINDOW_TITLE;
    // Shown on request (as the console's toggle does), so the window manager has it to close.
    EXPECT_EQ(r.dy->toggle_window_visibility()["success"], true);
    ASSERT_TRUE(wait_until([&] { return x_map_state(title) == "IsViewable"; }, 10000ms)) << x_map_state(title);
    ASSERT_TRUE(close_by_window_manager(title));
    ASSERT_TRUE(wait_until([&] { return r.count_of("douyin_window_closed") == 1; }, 10000ms));
    EXPECT_TRUE(wait_until([&] { return x_map_state(title) == "IsUnMapped"; }, 10000ms)) << x_map_state(title);
    EXPECT_TRUE(host.has_window(w));
    EXPECT_FALSE(host.native_visibility(w).visible);
    EXPECT_EQ(r.push.open_connections(), 1);  // hidden, the page goes on capturing
    EXPECT_FALSE(wait_until([&] { return r.count_of("douyin_window_closed") > 1; }, 500ms));

    EXPECT_EQ(r.dy->stop_douyin_monitor(), (json{{"success", true}, {"message", "抖音弹幕监听页面已关闭"}}));
    EXPECT_TRUE(wait_until([&] { return !host.has_window(w); }, 5000ms));
    EXPECT_TRUE(wait_until([&] { return x_map_state(title).empty(); }, 5000ms)) << x_map_state(title);
    EXPECT_TRUE(wait_until([&] { return r.push.open_connections() == 0; }, 10000ms));
    EXPECT_FALSE(r.dy->douyin_window());
  });
}

TEST(DouyinPageWebKit, TheLoginPromptRaisesTheWindowAndTheScanHidesItAndStartsCapture) {
  run_ui_scenario([] {
    PageRig r;
    LiveRoomScenario sc;
    sc.login_prompt = true;
    auto w = r.start("6005", sc);
    auto& host = webkit_test_host();
    // The window is made hidden; every time it is shown from now on is counted.
    auto shown = std::make_shared<std::atomic<int>>(0);
    host.add_listener(w, host::WindowEvent::Shown, [shown] { ++*shown; });
    ASSERT_TRUE(wait_until([&] { return r.count_of("douyin_login_status", {{"need_login", true}}) == 1; }, 20000ms));
    EXPECT_TRUE(wait_until([&] { return host.native_visibility(w).visible; }, 5000ms));
    EXPECT_EQ(r.push.upgrade_count(), 0);
    r.site.scan();
    ASSERT_TRUE(wait_until([&] { return r.count_of("douyin_login_status", {{"need_login", false}}) == 1; }, 20000ms));
    EXPECT_TRUE(wait_until([&] { return !host.native_visibility(w).visible; }, 5000ms));
    ASSERT_TRUE(r.push.wait_for_open(1, 20000ms));
    ASSERT_TRUE(wait_until([&] { return r.dy->ws_hooked(); }, 15000ms));
    ASSERT_TRUE(r.push.send(chat(8001, "登录后")));
    EXPECT_TRUE(wait_until([&] { return r.has_content("登录后"); }, 10000ms));
    EXPECT_EQ(r.count_of("douyin_login_status", {{"need_login", true}}), 1u);
    EXPECT_EQ(shown->load(), 1) << "the login prompt should show the window once";

    // The login reset removes the site's session: the next page asks again, while the
    // console's storage on its own host stays.
    host::WindowOptions console;
    console.title = "console";
    console.html = "<html><body>console</body></html>";
    console.html_base_url = "http://localhost:" + std::to_string(free_loopback_port()) + "/";
    console.hidden = true;
    auto cw = host.create_window(console);
    ASSERT_TRUE(wait_until([&] {
      auto v = host.evaluate_js_sync(cw, "localStorage.setItem('k','v');localStorage.getItem('k')", seconds_d(2));
      return v.ok() && v.value == "v";
    }, 10000ms));
    auto cleared = r.dy->clear_douyin_cache();
    EXPECT_EQ(cleared, (json{{"success", true}, {"message", "已销毁抖音后台窗口并清除登录态；下次打开后台页面时请重新扫码"}}));
    EXPECT_FALSE(r.dy->douyin_window());
    auto v = host.evaluate_js_sync(cw, "localStorage.getItem('k')", seconds_d(2));
    EXPECT_TRUE(v.ok() && v.value == "v") << v.error;
    host.destroy(cw);

    r.events->clear();
    r.start("6005", sc);
    ASSERT_TRUE(wait_until([&] { return r.count_of("douyin_login_status", {{"need_login", true}}) == 1; }, 20000ms));
    auto sent = r.site.page_cookies("6005");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().find(DouyinLiveSite::SESSION_COOKIE), std::string::npos) << sent.back();
  });
}

TEST(DouyinPageWebKit, AnEndNoticeIsReportedOnceAndARoomErrorStopsTheCapture) {
  run_ui_scenario([] {
    PageRig r;
    LiveRoomScenario ending;
    ending.end_after_ms = 1500;
    r.start("6006", ending);
    // An end needs two changed snapshots. The page's own changes after its notice can reach the script in one poll
    // when the machine is busy, so the test keeps changing the title: each change is one more sighting.
    int nudge = 0;
    auto next_nudge = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] {
      if (r.count_of("douyin_live_ended") == 1) return true;
      if (std::chrono::steady_clock::now() >= next_nudge) {
        r.page("document.title = 'room " + std::to_string(++nudge) + "'");
        next_nudge = std::chrono::steady_clock::now() + 300ms;
      }
      return false;
    }, 30000ms));
    auto ends = r.events->data_of("douyin_live_ended");
    EXPECT_EQ(ends[0], (json{{"ended", true}, {"reason", "直播已结束"}}));
    EXPECT_EQ(r.count_of("douyin_monitor_status", {{"running", false}}), 1u);
    EXPECT_EQ(r.count_of("douyin_live_ended"), 1u);
    EXPECT_FALSE(wait_until([&] { return r.count_of("douyin_live_ended") > 1; }, 1500ms)) << "the end was reported again";
    // The stopped status comes first, then the end.
    std::vector<std::string> order;
    for (auto& [type, data] : r.events->events())
      if ((type == "douyin_monitor_status" && data.value("running", true) == false) || type == "douyin_live_ended")
        order.push_back(type);
    EXPECT_EQ(order, (std::vector<std::string>{"douyin_monitor_status", "douyin_live_ended"}));
    EXPECT_TRUE(r.dy->douyin_window());

    LiveRoomScenario broken;
    broken.room_error = true;
    r.dy->_teardown_window(false, true);
    r.start("6007", broken);
    ASSERT_TRUE(wait_until([&] { return r.count_of("douyin_room_not_found") == 1; }, 30000ms));
    EXPECT_EQ(r.events->data_of("douyin_room_not_found")[0]["room_url"], r.site.room_url("6007"));
    EXPECT_TRUE(wait_until([&] { return !r.dy->douyin_window(); }, 10000ms));
    EXPECT_TRUE(r.dy->is_room_not_found());
  });
}

TEST(DouyinPageRecoveryWebKit, AStartScreenThatNeverFinishesIsReloadedTwiceThenReportedStuck) {
  run_ui_scenario([] {
    ManualClock clock;
    PageRig r(clock);
    LiveRoomScenario stuck;
    stuck.socket = LiveRoomScenario::Socket::None;
    stuck.loading_text = "正在启动";
    r.start("7401", stuck);
    r.dy->_stop_state_watchdog();
    auto on_start_screen = [](const json& s) {
      return s["page"].value("loading_visible", false) && s["page"].value("loading_text", "") == "正在启动";
    };
    ASSERT_TRUE(r.page_shows(on_start_screen));

    std::vector<json> stuck_reports;
    bool failed = false;
    // Reloads (these and the missing-socket check's) start the sightings again: at most a few
    // dozen periods pass before the limit is reached.
    for (int pass = 0; pass < 60 && !failed; ++pass) {
      r.page_shows(on_start_screen, 5000ms);
      size_t loads = r.site.page_cookies("7401").size();
      bool reloaded = false;
      for (auto& h : r.period(clock)) {
        if (h["status"] == "startup_stuck") {
          stuck_reports.push_back(h);
          reloaded = true;
        }
        if (h["status"] == "startup_stuck_failed") failed = true;
      }
      // Real periods are seconds apart, so a reload reaches the room before the next one; with
      // the clock moved by hand the next period waits for it, or it could cancel the reload.
      if (reloaded) {
        ASSERT_TRUE(wait_until([&] { return r.site.page_cookies("7401").size() > loads; }, 15000ms));
      }
    }
    ASSERT_TRUE(failed);
    ASSERT_EQ(stuck_reports.size(), 2u);
    EXPECT_EQ(stuck_reports[0]["refresh_count"], 1);
    EXPECT_EQ(stuck_reports[1]["refresh_count"], 2);
    EXPECT_EQ(stuck_reports[0]["loading_text"], "正在启动");
    EXPECT_EQ(r.dy->counters().startup_stuck_refresh_count, 2);
    // Reported once; later periods reload nothing more.
    for (int pass = 0; pass < 5; ++pass) {
      r.page_shows(on_start_screen, 5000ms);
      for (auto& h : r.period(clock)) EXPECT_NE(h["status"], "startup_stuck") << h.dump();
    }
    EXPECT_EQ(r.dy->counters().startup_stuck_refresh_count, 2);
    // The room page was loaded once more for each of the two reloads.
    EXPECT_GE(r.site.page_cookies("7401").size(), 3u);
  });
}

TEST(DouyinPageRecoveryWebKit, ACommentPauseIsReportedStaleAndRecoveringAndTheNextChatEndsIt) {
  run_ui_scenario([] {
    ManualClock clock;
    PageRig r(clock);
    r.start("7402");
    r.dy->_stop_state_watchdog();
    ASSERT_TRUE(r.push.wait_for_open(1, 20000ms));
    ASSERT_TRUE(wait_until([&] { return r.dy->ws_hooked(); }, 30000ms));
    ASSERT_TRUE(r.page_shows([](const json& s) { return s.value("ws_hooked", false); }));
    ASSERT_TRUE(wait_until([&] { return r.dy->last_need_login() == false; }, 15000ms));
    ASSERT_TRUE(r.push.send(chat(9101, "停流前")));
    ASSERT_TRUE(wait_until([&] { return r.contents().size() == 1; }, 10000ms));

    // 100 seconds without a comment: nothing until 90, then stale and the light pulse. (Each page
    // load reports its intercepted socket again; those reports are not the watchdog's.)
    std::map<int, std::vector<std::string>> seen;
    for (int t = 10; t <= 100; t += 10)
      for (auto& h : r.period(clock)) {
        if (h["message"] == "WebSocket 连接已拦截") continue;
        std::string s = h["status"];
        if (s == "recovering") s += ":" + h.value("recovery_stage", std::string());
        seen[t].push_back(s);
      }
    const std::map<int, std::vector<std::string>> expected = {{90, {"stale", "recovering:keepalive_light"}}};
    EXPECT_EQ(seen, expected);

    // The socket speaks again: the next chat ends the recovery.
    ASSERT_TRUE(r.push.send(chat(9102, "停流后")));
    ASSERT_TRUE(wait_until([&] { return r.contents().size() == 2; }, 10000ms));
    ASSERT_TRUE(wait_until([&] {
      auto all = r.events->data_of("douyin_hook_status");
      return !all.empty() && all.back()["status"] == "hooked";
    }));
    auto last = r.events->data_of("douyin_hook_status").back();
    EXPECT_EQ(last["message"], "停流恢复成功，已重新收到弹幕");
    EXPECT_EQ(last["recovery_stage"], "idle");
    EXPECT_EQ(r.dy->counters().recovery_stage, "idle");
  });
}

TEST(DouyinMonitorWebKit, ARefusedDirectWayFallsBackToThePageAndForcedPageRoomsNeverTryDirect) {
  run_ui_scenario([] {
    DevServerProcess dev;
    DouyinPushPeer push;
    // Every upgrade is refused until the direct client gave up; then the page's socket is let in.
    auto refusing = std::make_shared<std::atomic<bool>>(true);
    push.set_mode([refusing](int) { return refusing->load() ? PushMode::Refuse : PushMode::Accept; });
    DouyinLiveSite site(push.push_origin());
    const std::string room = site.room_url("7301");

    FacadeConfig cfg;
    cfg.ws_port = free_loopback_port();
    cfg.device_id = "02:00:00:00:00:17";
    cfg.cloud.server_url = dev.api_url();
    cfg.host = webkit_test_host_ptr();
    cfg.os = Os::Linux;
    cfg.data_dir = source_dir() / "data";
    cfg.douyin_endpoints = {site.origin(), push.push_origin()};
    auto api = std::make_unique<TranscriptionAPI>(cfg);
    // The direct client's back-off runs on a clock of its own, so its five reconnects take no time.
    ManualClock backoff;
    backoff.set_auto_advance(true);
    DirectClientOptions direct;
    direct.clock = &backoff;
    api->douyin->set_direct_client_template(direct);

    ASSERT_TRUE(api->call("login_to_server", {DevServerProcess::ACCOUNT, DevServerProcess::PASSWORD}).value("success", false));
    ASSERT_TRUE(api->call("start_broadcast").value("success", false));
    api->ensure_runtime_services_started();
    WsTestClientOptions o;
    o.port = static_cast<uint16_t>(api->ws->bound_port());
    auto ws = WsTestClient::connect(o);
    ASSERT_TRUE(ws);

    // The direct start counts once its client runs; the refusals come on the client's thread.
    EXPECT_EQ(api->call("start_danmaku", {room}), (json{{"success", true}, {"message", "弹幕已通过 WebSocket 直连成功"}}));
    ASSERT_TRUE(wait_until([&] { return !api->douyin->direct_client(); }, 20000ms));
    EXPECT_GE(push.upgrade_count(), 6);
    refusing->store(false);

    // The page way: one hidden live-page window on the room, its socket intercepted.
    ASSERT_TRUE(wait_until([&] { return api->douyin->douyin_window().has_value(); }, 10000ms));
    const auto page = *api->douyin->douyin_window();
    EXPECT_EQ(webkit_test_host().window_title(page), DouyinService::DOUYIN_WINDOW_TITLE);
    EXPECT_FALSE(webkit_test_host().native_visibility(page).visible);
    ASSERT_TRUE(wait_until([&] { return api->douyin->ws_hooked(); }, 20000ms));
    ASSERT_TRUE(push.wait_for_open(1, 20000ms));
    EXPECT_TRUE(api->douyin->douyin_monitor_running.load());

    ASSERT_TRUE(push.send(chat(8101, "页面弹幕一")));
    ASSERT_TRUE(push.send(chat(8101, "页面弹幕一")));
    ASSERT_TRUE(push.send(chat(8102, "页面弹幕二")));
    auto messages = read_events(*ws, "danmaku_message", 2, 15000ms);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["content"], "页面弹幕一");
    EXPECT_EQ(messages[1]["content"], "页面弹幕二");
    EXPECT_EQ(messages[0]["platform"], "douyin");
    EXPECT_TRUE(read_events(*ws, "danmaku_message", 1, 500ms).empty()) << "a repeated frame went out twice";

    ASSERT_TRUE(wait_until([&] {
      auto rows = dev.query("SELECT COUNT(*) AS n FROM danmaku_messages");
      return rows.is_array() && !rows.empty() && rows[0]["n"] == 2;
    }, 15000ms));
    auto sessions = dev.query("SELECT DISTINCT session_id FROM danmaku_messages");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["session_id"], api->session->current_session_id());

    auto status = api->call("get_danmaku_status");
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["room_id"], room);
    EXPECT_EQ(status["capture_mode"], "auto");

    // Stopping ends the page way: the window goes and the page's socket closes.
    api->call("stop_danmaku");
    EXPECT_FALSE(api->douyin->douyin_window());
    EXPECT_TRUE(wait_until([&] { return push.open_connections() == 0; }, 10000ms));
    EXPECT_EQ(api->call("get_danmaku_status")["running"], false);

    // Forced onto the page way, the next room never tries the direct way.
    EXPECT_EQ(api->call("cycle_douyin_capture_mode")["mode"], "force_webview");
    const size_t before = push.upgrades().size();
    EXPECT_EQ(api->call("start_danmaku", {site.room_url("7302")}),
              (json{{"success", true}, {"message", "抖音页面已在后台加载"}}));
    ASSERT_TRUE(wait_until([&] { return api->douyin->ws_hooked() && push.open_connections() == 1; }, 20000ms));
    const auto forced_page = api->douyin->douyin_window();
    ASSERT_TRUE(forced_page);
    EXPECT_EQ(webkit_test_host().window_title(*forced_page), DouyinService::DOUYIN_WINDOW_TITLE);
    EXPECT_FALSE(webkit_test_host().native_visibility(*forced_page).visible);
    // The socket the comments come on is the one the room page opened while it was still loading.
    EXPECT_TRUE(site.wait_for([](const std::vector<json>& reps) {
      for (auto& x : reps)
        if (x.value("kind", "") == "ws_open" && x.value("room", "") == "7302") return x.value("created_in", "") == "loading";
      return false;
    }));
    auto upgrades = push.upgrades();
    ASSERT_GT(upgrades.size(), before);
    for (size_t i = before; i < upgrades.size(); ++i) EXPECT_EQ(upgrades[i].query_value("room_id"), "7302");
    ASSERT_TRUE(push.send(chat(8201, "强制新方案")));
    ASSERT_TRUE(push.send(chat(8201, "强制新方案")));
    auto forced = read_events(*ws, "danmaku_message", 1, 15000ms);
    ASSERT_EQ(forced.size(), 1u);
    EXPECT_EQ(forced[0]["content"], "强制新方案");
    EXPECT_TRUE(read_events(*ws, "danmaku_message", 1, 500ms).empty());
    api->call("stop_danmaku");
    api->ws->stop();
    api.reset();
  });
}

}  // namespace
}  // namespace orvalis::testing
