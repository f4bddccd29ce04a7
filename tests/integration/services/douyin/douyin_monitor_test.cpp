// The Douyin monitor against the room stand-in: the room rule, the capture modes and their
// fallbacks, the pre-check, the direct way's start, first open, give-up and live end, one client
// for overlapping rooms, and the page way's window on the fake host.
#include <gtest/gtest.h>

#include <mutex>

#include "core/log.h"
#include "host/fake/fake_webview_host.h"
#include "peers/douyin_frames.h"
#include "peers/douyin_push_peer.h"
#include "services/douyin/douyin_service.h"
#include "support/fake_page_answers.h"
#include "support/test_support.h"

namespace orvalis::testing {
namespace {

using namespace std::chrono_literals;

// Served by the peer's room page whatever number the address carries, so tests can use several
// room addresses.
constexpr const char* kRoomId = "7344444444444444444";

// Window status lines as the floating window would get them.
struct StatusWindows final : CommentWindows {
  std::mutex mu;
  // Pairs of connected flag and text, in the order of the calls. Updates can come from a client's
  // thread, so mu guards the list.
  std::vector<std::pair<bool, std::string>> statuses;
  void add_messages(const std::string&, const json&) override {}
  void update_status(const std::string&, bool connected, const std::string& text) override {
    std::lock_guard lk(mu);
    statuses.emplace_back(connected, text);
  }
  void clear_messages(const std::string&) override {}
  void set_display_platform(const std::string&, bool) override {}
  void set_generic_platform(const std::string&) override {}
  std::string generic_platform() const override { return "douyin"; }
  json get_platform_window_status(const std::string&) override { return json::object(); }
  // The newest status, or false with an empty text if none has come yet.
  std::pair<bool, std::string> last() {
    std::lock_guard lk(mu);
    return statuses.empty() ? std::pair<bool, std::string>{} : statuses.back();
  }
};

// One service wired to a push peer, a fake host and recorders. svc is declared last because its
// constructor needs host, and it is therefore destroyed first, while the things its callbacks
// write to still exist.
struct Monitor {
  // The clock is kept by address and must outlive the Monitor. Without endpoints the peer's own
  // are used. With with_script false no data directory is set, which makes the page way fail for
  // want of its script.
  explicit Monitor(Clock& client_clock = system_clock(), std::optional<douyin::DouyinEndpoints> endpoints = std::nullopt,
                   bool with_script = true)
      : svc(*host, Os::Linux) {
    peer.set_room(kRoomId);
    svc.set_endpoints(endpoints ? *endpoints : douyin::DouyinEndpoints{peer.live_origin(), peer.push_origin()});
    if (with_script) svc.set_data_dir(source_dir() / "data");
    DirectClientOptions o;
    o.clock = &client_clock;
    // The template brings in the clock, so the direct clients the service creates later run on the
    // test's time.
    svc.set_direct_client_template(o);
    svc.set_event_sink(events);
    svc.set_danmaku_window_service(windows);
    svc.set_comment_intake([this](const json& r) {
      std::lock_guard lk(mu);
      records.push_back(r);
    });
    // A fixed text, found again in the upgrade query and searched for in the log.
    svc.set_signature_source([](const std::string&) { return std::string("SIG-MONITOR-SECRET"); });
    testing::answer_location_and_bridge(*host);
  }
  ~Monitor() {
    // The client is fetched before the stop, because the service lets go of it. It is then given
    // up to 3 s to end before the members it reports to are destroyed.
    auto client = svc.direct_client();
    svc.stop_douyin_monitor();
    if (client) client->wait_finished(seconds_d(3));
  }
  std::string url(const std::string& webrid = "8801") const { return peer.room_url(webrid); }
  size_t record_count() {
    std::lock_guard lk(mu);
    return records.size();
  }
  // Windows of the page way (the live-end page of the direct way has a title of its own).
  size_t page_windows() const {
    // The comparison adds 1 for a matching title and 0 for another.
    size_t n = 0;
    for (auto& w : host->list_windows()) n += w.title == DouyinService::DOUYIN_WINDOW_TITLE;
    return n;
  }
  // A page window in which a Douyin login was seen.
  host::WindowId logged_in_window() {
    host::WindowOptions o;
    o.title = DouyinService::DOUYIN_WINDOW_TITLE;
    o.hidden = true;
    auto w = host->create_window(o);
    EXPECT_TRUE(host->wait_ui_idle());
    svc.set_douyin_window(w, "hidden");
    // Set directly in place of a real login. Together with the window, this is what makes auto
    // mode choose the page.
    svc._is_logged_in = true;
    return w;
  }

  DouyinPushPeer peer;
  std::shared_ptr<host::FakeWebviewHost> host = host::FakeWebviewHost::create();
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  std::shared_ptr<StatusWindows> windows = std::make_shared<StatusWindows>();
  std::mutex mu;
  // Filled by the comment intake, possibly on another thread. Read it under mu, as record_count()
  // does.
  std::vector<json> records;
  DouyinService svc;
};

TEST(DouyinMonitor, AddressesOtherThanExactlyARoomAreRefusedBeforeAnyRequest) {
  Monitor m;
  const std::string origin = m.peer.live_origin();
  const std::string format = "请输入格式为 " + origin + "/xxxx 的直播间地址";
  // Each entry breaks the rule in one way: a query, a trailing slash, a letter after the number,
  // no number, another host, the real site while the peer's origin is set, a blank inside and an
  // empty text.
  const std::vector<std::string> bads = {origin + "/123?x=1", origin + "/123/", origin + "/123a", origin + "/",
                                        "https://example.com/123", "http://live.douyin.com/123", origin + "/12 3", ""};
  for (const auto& bad : bads) {
    EXPECT_EQ(m.svc.start_with_room(bad), (json{{"success", false}, {"message", format}})) << bad;
  }
  EXPECT_EQ(m.peer.page_requests(), 0);
  // Blanks and line ends around the address are trimmed, while the blank inside 12 3 above is
  // refused.
  EXPECT_EQ(m.svc._extract_room_web_rid("  " + origin + "/9527\n"), "9527");
  // The real site's rule is https only.
  DouyinService real(*m.host, Os::Linux);
  EXPECT_EQ(real._extract_room_web_rid("https://live.douyin.com/123"), "123");
  EXPECT_FALSE(real._extract_room_web_rid("http://live.douyin.com/123"));
}

TEST(DouyinMonitor, ThreeCyclesReturnToAutoWithTheirLabels) {
  Monitor m;
  EXPECT_EQ(m.svc.get_douyin_capture_mode(), (json{{"success", true}, {"mode", "auto"}, {"label", "自动(老优先)"}}));
  // The mode starts at auto, so the first step gives force_webview and the third is back at auto.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"force_webview", "强制新方案"}, {"force_direct", "强制老方案"}, {"auto", "自动(老优先)"}};
  for (auto& [mode, label] : expected) {
    EXPECT_EQ(m.svc.cycle_douyin_capture_mode(),
              (json{{"success", true}, {"mode", mode}, {"label", label}, {"message", "已切换为" + label}}));
  }
  // A mode that is not known gets the label of auto.
  EXPECT_EQ(DouyinService::capture_mode_label("other"), "自动(老优先)");
}

TEST(DouyinMonitor, ARoomWhosePageShowsTheErrorIsRefusedInEveryMode) {
  Monitor m;
  m.peer.set_page_body("<div class=\"live-room-error  serverError\">服务器开小差了，点击刷新重试</div>");
  // The mode changes at the end of each pass, so the passes run as auto, force_webview and
  // force_direct. Clearing the events first makes the single not-found event below belong to its
  // own pass.
  for (int mode = 0; mode < 3; ++mode) {
    m.events->clear();
    EXPECT_EQ(m.svc.start_with_room(m.url()),
              (json{{"success", false}, {"message", "直播间不存在，房间号可能不正确"}}))
        << m.svc.capture_mode();
    EXPECT_TRUE(m.svc.is_room_not_found());
    auto nf = m.events->data_of("douyin_room_not_found");
    ASSERT_EQ(nf.size(), 1u);
    EXPECT_EQ(nf[0], (json{{"exists", false}, {"reason", "直播间不存在，房间号可能不正确"}, {"room_url", m.url()}}));
    EXPECT_EQ(m.events->data_of("douyin_monitor_status").back()["running"], false);
    m.svc.cycle_douyin_capture_mode();
  }
  EXPECT_EQ(m.peer.upgrade_count(), 0);
  // Even force_webview opened no window, so the page is checked before any way of capture is
  // chosen.
  EXPECT_TRUE(m.host->list_windows().empty());
  EXPECT_FALSE(m.svc.direct_client());
}

TEST(DouyinMonitor, ForceDirectWithAnUnreachablePageFailsWithoutAWindow) {
  // Nothing listens on this port, so the page request fails. The address still follows the room
  // rule, because the endpoints use the same origin.
  const int closed = free_loopback_port();
  Monitor m(system_clock(), douyin::DouyinEndpoints{"http://127.0.0.1:" + std::to_string(closed), "ws://127.0.0.1:1"});
  // Two steps lead from auto past force_webview to force_direct.
  m.svc.cycle_douyin_capture_mode();
  m.svc.cycle_douyin_capture_mode();
  ASSERT_EQ(m.svc.capture_mode(), "force_direct");
  // A page that cannot be loaded is not reported as a missing room. The start goes on to the
  // direct way, fails there and, in this mode, does not fall back to the page.
  EXPECT_EQ(m.svc.start_with_room("http://127.0.0.1:" + std::to_string(closed) + "/8801"),
            (json{{"success", false}, {"message", "老方案直连失败，未降级到新方案"}}));
  EXPECT_TRUE(m.host->list_windows().empty());
  EXPECT_FALSE(m.svc.douyin_monitor_running.load());
}

TEST(DouyinMonitor, DirectStartReportsHookedOnlyOnceThePushServiceAnswered) {
  Monitor m;
  log::Capture capture;
  // The upgrade waits until the start has answered: nothing may claim the connection before.
  std::mutex gate;
  // Held by the test until the start has been checked, so the upgrade callback blocks on it. Use
  // only EXPECT up to the unlock: a failing ASSERT would return with the gate still closed and
  // leave the peer waiting.
  gate.lock();
  m.peer.set_on_upgrade([&](int) {
    gate.lock();
    gate.unlock();
  });
  auto r = m.svc.start_with_room(m.url());
  EXPECT_EQ(r, (json{{"success", true}, {"message", "弹幕已通过 WebSocket 直连成功"}}));
  EXPECT_TRUE(m.svc.douyin_monitor_running.load());
  EXPECT_EQ(m.events->data_of("douyin_monitor_status").back(),
            (json{{"running", true}, {"room_url", m.url()}, {"capture_mode", "auto"}, {"capture_mode_label", "自动(老优先)"}}));
  EXPECT_TRUE(m.events->data_of("douyin_hook_status").empty());
  // The floating window is told that the connection is being made, with connected still false.
  EXPECT_EQ(m.windows->last(), (std::pair<bool, std::string>{false, "连接中..."}));
  EXPECT_EQ(m.page_windows(), 0u);
  gate.unlock();

  ASSERT_TRUE(m.peer.wait_for_open(1));
  // The hook event follows the upgrade on another thread, so it may come a little after the peer
  // counts the connection as open.
  ASSERT_TRUE(wait_until([&] { return !m.events->data_of("douyin_hook_status").empty(); }));
  auto hook = m.events->data_of("douyin_hook_status")[0];
  EXPECT_EQ(hook["status"], "hooked");
  EXPECT_EQ(hook["message"], "WebSocket 直连成功");
  EXPECT_EQ(hook["capture_mode"], "auto");
  // Only the key is checked, since its value depends on how long the test has taken.
  EXPECT_TRUE(hook.contains("last_message_age_sec"));
  EXPECT_EQ(m.windows->last(), (std::pair<bool, std::string>{true, "已连接(直连)"}));

  ChatFields chat;
  chat.msg_id = 5001;
  chat.user_id = 42;
  chat.nickname = "观众";
  chat.content = "你好";
  ASSERT_TRUE(m.peer.send(push_frame({chat_message(chat)})));
  ASSERT_TRUE(wait_until([&] { return m.record_count() == 1; }));
  EXPECT_EQ(m.peer.upgrades().at(0).query_value("signature"), "SIG-MONITOR-SECRET");
  EXPECT_FALSE(capture.contains("SIG-MONITOR-SECRET"));
}

TEST(DouyinMonitor, ASecondRoomLeavesOneClientForIt) {
  Monitor m;
  ASSERT_EQ(m.svc.start_with_room(m.url("1001"))["success"], true);
  // Kept so that it can be compared with the second client and waited for after the service has
  // replaced it.
  auto first = m.svc.direct_client();
  ASSERT_TRUE(m.peer.wait_for_open(1));
  ASSERT_EQ(m.svc.start_with_room(m.url("1002"))["success"], true);
  auto second = m.svc.direct_client();
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
  EXPECT_TRUE(first->wait_finished(seconds_d(3)));
  EXPECT_TRUE(second->is_running());
  EXPECT_EQ(m.svc.pending_room_url(), m.url("1002"));
  // The old client has finished, but the peer may notice the closed connection later.
  EXPECT_TRUE(wait_until([&] { return m.peer.open_connections() == 1; }));
}

TEST(DouyinMonitor, AClientThatGaveUpClearsRunningAndAutoModeFallsBackToThePage) {
  ManualClock clock;
  clock.set_auto_advance(true);
  Monitor m(clock);
  m.peer.set_mode([](int) { return PushMode::Refuse; });
  ASSERT_EQ(m.svc.start_with_room(m.url())["success"], true);
  // The status expected when the client gives up. It is searched for in the whole list and not
  // taken from the end, because the fallback to the page reports running again soon after.
  const json gave_up = {{"running", false}, {"room_url", m.url()}, {"capture_mode", "auto"}, {"capture_mode_label", "自动(老优先)"}};
  ASSERT_TRUE(wait_until([&] {
    auto all = m.events->data_of("douyin_monitor_status");
    return std::find(all.begin(), all.end(), gave_up) != all.end();
  }, 10000ms));
  EXPECT_FALSE(m.svc.direct_client());
  EXPECT_EQ(m.peer.upgrade_count(), 6);
  // No upgrade ever succeeded, so hooked must not have been reported.
  EXPECT_TRUE(m.events->data_of("douyin_hook_status").empty());
  // The page way takes the room: a hidden page window on the room address.
  ASSERT_TRUE(wait_until([&] { return m.svc.douyin_window().has_value() && m.svc.douyin_monitor_running.load(); }));
  auto st = m.host->window_state(*m.svc.douyin_window());
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->options.hidden);
  EXPECT_TRUE(wait_until([&] { return m.host->window_state(*m.svc.douyin_window())->url == m.url(); }));
  EXPECT_EQ(m.page_windows(), 1u);
}

TEST(DouyinMonitor, ALoggedInPageWindowTakesTheRoomWithoutADirectTry) {
  Monitor m;
  auto w = m.logged_in_window();
  auto r = m.svc.start_with_room(m.url());
  EXPECT_EQ(r, (json{{"success", true}, {"message", "正在跳转到: " + m.url()}}));
  EXPECT_TRUE(wait_until([&] { return m.host->window_state(w)->url == m.url(); }));
  // No upgrade was tried: in auto mode a logged-in page window comes before the direct way.
  EXPECT_EQ(m.peer.upgrade_count(), 0);
  EXPECT_EQ(m.peer.page_requests(), 1);  // the pre-check only
  EXPECT_EQ(m.events->data_of("douyin_monitor_status").back(),
            (json{{"running", true}, {"room_url", m.url()}, {"capture_mode", "auto"}, {"capture_mode_label", "自动(老优先)"}}));
}

TEST(DouyinMonitor, ForceWebviewAndAutoWithoutARoomIdGoThePageWay) {
  Monitor m;
  // Without the error marks the pre-check lets the room through, but the direct way finds no id in
  // the page. Auto mode then falls back to a hidden page window.
  m.peer.set_page_body("<html>没有房间号</html>");
  EXPECT_EQ(m.svc.start_with_room(m.url()), (json{{"success", true}, {"message", "抖音页面已在后台加载"}}));
  ASSERT_TRUE(m.svc.douyin_window());
  // Kept to show that the second start uses this same window again.
  const auto first = *m.svc.douyin_window();
  EXPECT_TRUE(m.host->window_state(first)->options.hidden);
  // Force the page way: the window there is resumed on the new room, no second one is made.
  m.svc.cycle_douyin_capture_mode();
  EXPECT_EQ(m.svc.start_with_room(m.url("8802")), (json{{"success", true}, {"message", "抖音页面已在后台加载"}}));
  EXPECT_EQ(m.svc.douyin_window(), first);
  EXPECT_TRUE(wait_until([&] { return m.host->window_state(first)->url == m.url("8802"); }));
  EXPECT_EQ(m.page_windows(), 1u);
  EXPECT_EQ(m.peer.upgrade_count(), 0);
  // Without the page script, auto mode's fallback answers its absence and makes no window.
  Monitor bare(system_clock(), std::nullopt, false);
  bare.peer.set_page_body("<html>没有房间号</html>");
  EXPECT_EQ(bare.svc.start_with_room(bare.url()), (json{{"success", false}, {"message", "拦截器文件不存在"}}));
  EXPECT_TRUE(bare.host->list_windows().empty());
}

TEST(DouyinMonitor, ALiveEndStopsTheCaptureOnceWithoutReconnect) {
  Monitor m;
  ASSERT_EQ(m.svc.start_with_room(m.url())["success"], true);
  ASSERT_TRUE(m.peer.wait_for_open(1));
  ASSERT_TRUE(m.peer.send(push_frame({control_message(1, 3, "")})));
  // The flag and the release of the client are separate steps, so the test waits until both have
  // happened.
  ASSERT_TRUE(wait_until([&] { return m.svc.is_live_ended() && !m.svc.direct_client(); }));
  EXPECT_FALSE(m.svc.douyin_monitor_running.load());
  // The full list is compared, so a second live-end event would fail here.
  EXPECT_EQ(m.events->data_of("douyin_live_ended"), (std::vector<json>{{{"ended", true}, {"reason", "直播已结束"}}}));
  EXPECT_EQ(m.peer.upgrade_count(), 1);
  // Unlike a client that gave up, a live end does not make auto mode fall back to the page.
  EXPECT_EQ(m.page_windows(), 0u);
}

TEST(DouyinMonitor, StopWithNothingRunningStillReportsStopped) {
  Monitor m(system_clock(), std::nullopt, false);
  EXPECT_EQ(m.svc.stop_douyin_monitor(), (json{{"success", true}, {"message", "抖音弹幕监听未在运行"}}));
  // A stopped status is sent even though nothing ran, so listeners are brought up to date on every
  // stop. It holds the running flag alone.
  EXPECT_EQ(m.events->data_of("douyin_monitor_status"), (std::vector<json>{{{"running", false}}}));
  EXPECT_EQ(m.svc.get_douyin_monitor_status(),
            (json{{"running", false}, {"need_login", false}, {"capture_mode", "auto"}, {"capture_mode_label", "自动(老优先)"}}));
  EXPECT_EQ(m.svc.start_douyin_monitor(), (json{{"success", false}, {"message", "拦截器文件不存在"}}));
  // Navigation needs an open page window. It answers with a failure and does not create one.
  EXPECT_EQ(m.svc.navigate_to_room(m.url()), (json{{"success", false}, {"message", "抖音窗口未打开"}}));
}

}  // namespace
}  // namespace orvalis::testing
