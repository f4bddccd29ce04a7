// A Douyin room end to end through the facade: start_danmaku on the stand-in's room address,
// comments to a socket client and into the devserver, live end, refused upgrades and stop.
#include <gtest/gtest.h>

#include "host/fake/fake_webview_host.h"
#include "peers/douyin_frames.h"
#include "peers/douyin_push_peer.h"
#include "services/bridge/transcription_api.h"
#include "services/bridge/ws_service.h"
#include "services/cloud/session_service.h"
#include "services/danmaku/danmaku_service.h"
#include "services/danmaku/danmaku_window_service.h"
#include "services/douyin/douyin_service.h"
#include "support/devserver_process.h"
#include "support/test_support.h"
#include "support/ws_test_client.h"

namespace orvalis::testing {
namespace {

using namespace std::chrono_literals;

// Room's constructor hands this id to the push peer's room page. The address in url() says 8800
// instead, so finding this id in an answer shows that it came from the page and not from the
// address.
constexpr const char* kRoomId = "7322222222222222222";

// How a room is started: through the Douyin monitor, or by the live-comment service's own
// direct client (no monitor attached).
enum class Way { Monitor, OwnClient };

// One facade with its own devserver, push peer and fake host. Members are destroyed in reverse
// order, so api goes first and the servers it talks to are still there while it shuts down. The
// clock is not owned: declare it before the Room so that it outlives it.
struct Room {
  explicit Room(Clock* clock = nullptr, Way way = Way::OwnClient) {
    peer.set_room(kRoomId);
    host = host::FakeWebviewHost::create();
    FacadeConfig cfg;
    // Any free port will do, because socket() connects to the port the service reports as bound
    // and not to this number.
    cfg.ws_port = free_loopback_port();
    cfg.host = host;
    cfg.os = Os::Linux;
    cfg.device_id = "02:00:00:00:00:15";
    cfg.cloud.server_url = dev.api_url();
    // Both endpoints lead to the peer, so the page request and the upgrade stay on the loopback.
    cfg.douyin_endpoints = {peer.live_origin(), peer.push_origin()};
    cfg.clock = clock;
    api = std::make_unique<TranscriptionAPI>(cfg);
    // An empty pointer detaches the monitor from the live-comment service before anything is
    // started. api->douyin itself stays set, which is why the destructor can ask it for a client
    // in both ways.
    if (way == Way::OwnClient) api->danmaku->set_douyin_service({});
    main = host->create_window({});
    // The host answers the page's getDouyinSignature with this fixed text. The first test looks
    // for it in the upgrade query, which proves the way from the page to the push address.
    host->set_eval_result(main, "getDouyinSignature", "console-stub-signature");
    api->set_window(main);
    // Login and broadcast come before any room, since stored comments are checked against the
    // current session id. These are EXPECTs because gtest's fatal assertions cannot be used in a
    // constructor.
    auto login = api->call("login_to_server", {DevServerProcess::ACCOUNT, DevServerProcess::PASSWORD});
    EXPECT_TRUE(login.value("success", false)) << login.dump();
    auto broadcast = api->call("start_broadcast");
    EXPECT_TRUE(broadcast.value("success", false)) << broadcast.dump();
  }
  ~Room() {
    // Both clients are fetched before the stop, because the services may hand out nothing
    // afterwards. Waiting for them, up to 3 s each, lets their work end before the peer and the
    // devserver are destroyed.
    auto own = api->danmaku->danmaku_client();
    auto monitors = api->douyin->direct_client();
    api->call("stop_danmaku");
    if (own) own->wait_finished(seconds_d(3));
    if (monitors) monitors->wait_finished(seconds_d(3));
    api->ws->stop();
  }
  std::unique_ptr<WsTestClient> socket() {
    // The services have to be up before bound_port() is read, or there is no port to connect to.
    api->ensure_runtime_services_started();
    WsTestClientOptions o;
    o.port = static_cast<uint16_t>(api->ws->bound_port());
    return WsTestClient::connect(o);
  }
  std::string url() const { return peer.room_url("8800"); }

  DevServerProcess dev;
  DouyinPushPeer peer;
  std::shared_ptr<host::FakeWebviewHost> host;
  host::WindowId main;
  std::unique_ptr<TranscriptionAPI> api;
};

TEST(DirectRoom, CommentsReachTheSocketInOrderAndTheServerInTwoRequests) {
  Room room;
  auto ws = room.socket();
  ASSERT_TRUE(ws);
  auto r = room.api->call("start_danmaku", {room.url()});
  // The text ends in the room id read from the page, not in the 8800 of the address.
  ASSERT_EQ(r, (json{{"success", true}, {"message", std::string("已连接直播间 ") + kRoomId}}));
  ASSERT_TRUE(room.peer.wait_for_open(1));
  EXPECT_EQ(room.peer.upgrades().at(0).query_value("signature"), "console-stub-signature");
  // A fresh start tells socket clients to empty their list.
  EXPECT_EQ(read_events(*ws, "danmaku_clear", 1).size(), 1u);

  // Forgets the requests recorded so far, so the request count further down covers the burst
  // alone.
  room.dev.clear_requests();
  // The frames are made first, so the 150 chats leave within a few milliseconds.
  std::vector<std::string> frames;
  // Fifteen frames of ten chats give n from 0 to 149. For f = 3 and i = 4, n is 34: message id
  // 900034, user 106 and nickname 观众6, since 34 % 7 is 6. Message ids are distinct while seven
  // users repeat, so rows can only be told apart by message and not by user.
  for (int f = 0; f < 15; ++f) {
    std::vector<PushMessage> chats;
    for (int i = 0; i < 10; ++i) {
      const int n = f * 10 + i;
      ChatFields s;
      s.msg_id = 900000 + n;
      s.user_id = 100 + n % 7;
      s.nickname = "观众" + std::to_string(n % 7);
      s.content = "弹幕" + std::to_string(n);
      // Given in seconds. The timestamp check below expects the same moment in milliseconds,
      // 1700000000000.
      s.create_time = 1700000000;
      chats.push_back(chat_message(s));
    }
    frames.push_back(push_frame(chats, PayloadEncoding::Gzip, f + 1));
  }
  const auto burst_start = std::chrono::steady_clock::now();
  for (auto& frame : frames) ASSERT_TRUE(room.peer.send(frame));
  const auto burst_end = std::chrono::steady_clock::now();
  // Not a measurement of ours: it only says whether this run gave the burst it meant to.
  RecordProperty("burst_us", static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(burst_end - burst_start).count()));
  // All 150 must arrive, and the loop below compares them by position, so one swapped or missing
  // comment fails at its own index.
  auto messages = read_events(*ws, "danmaku_message", 150);
  ASSERT_EQ(messages.size(), 150u);
  for (int n = 0; n < 150; ++n) ASSERT_EQ(messages[n]["content"], "弹幕" + std::to_string(n));
  EXPECT_EQ(messages[0]["timestamp"], 1700000000000LL);

  // Stored within a second of the burst, in at most two requests.
  const auto stored_by = burst_end + 1000ms;
  // Reading the socket has already used part of the second. If that took 300 ms, 700 ms are left.
  // A negative rest is raised to 0 where it is used, so a slow read cannot yield a negative
  // timeout.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stored_by - std::chrono::steady_clock::now());
  EXPECT_TRUE(wait_until([&] {
    auto rows = room.dev.query("SELECT COUNT(*) AS n FROM danmaku_messages");
    return rows.is_array() && !rows.empty() && rows[0]["n"] == 150;
  }, std::max(left, 0ms))) << "not all stored within 1 s of the burst";
  // Waits again with the default timeout. A late store then fails only the one-second EXPECT
  // above, and the checks below still see the full set of rows.
  ASSERT_TRUE(wait_until([&] {
    auto rows = room.dev.query("SELECT COUNT(*) AS n FROM danmaku_messages");
    return rows.is_array() && !rows.empty() && rows[0]["n"] == 150;
  }));
  // Counted only after all rows are stored, so a further request still on its way cannot slip past
  // the limit.
  EXPECT_LE(room.dev.count_requests("POST", "/api/danmaku/messages"), 2);
  // DISTINCT folds the 150 rows into one per session, so a single row means that no comment was
  // filed under another session.
  auto sessions = room.dev.query("SELECT DISTINCT session_id FROM danmaku_messages");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["session_id"], room.api->session->current_session_id());

  // The same room again: already running, nothing cleared.
  EXPECT_EQ(room.api->call("start_danmaku", {room.url()})["success"], true);
  EXPECT_EQ(room.peer.upgrade_count(), 1);
}

TEST(DirectRoom, LiveEndStopsWithoutReconnect) {
  Room room;
  auto ws = room.socket();
  ASSERT_TRUE(ws);
  ASSERT_EQ(room.api->call("start_danmaku", {room.url()})["success"], true);
  ASSERT_TRUE(room.peer.wait_for_open(1));
  ASSERT_TRUE(room.peer.send(push_frame({control_message(1, 3, "")})));
  // The client reports its end: the service forgets it and the status says stopped.
  ASSERT_TRUE(wait_until([&] { return !room.api->danmaku->danmaku_client(); }));
  auto status = room.api->call("get_danmaku_status");
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["room_id"], nullptr);
  bool saw_stop = false;
  // Up to two status events are read and a stop in either place counts, so the test does not
  // depend on which comes first.
  for (auto& d : read_events(*ws, "douyin_monitor_status", 2, 2000ms)) saw_stop = saw_stop || d["running"] == false;
  EXPECT_TRUE(saw_stop);
  // Still the first upgrade: a live end is final and is not treated like a lost connection.
  EXPECT_EQ(room.peer.upgrade_count(), 1);
}

TEST(DirectRoom, RefusedUpgradesEndInStoppedAndStopCutsTheBackOff) {
  ManualClock clock;
  // Each back-off wait moves the clock on by itself, so the whole series passes without real
  // waiting. The scope below ends its room while this clock still exists.
  clock.set_auto_advance(true);
  {
    Room room(&clock);
    room.peer.set_mode([](int) { return PushMode::Refuse; });
    // Success here only means that the client was started. The refusals come later and show up in
    // the status, not in this answer.
    ASSERT_EQ(room.api->call("start_danmaku", {room.url()})["success"], true);
    ASSERT_TRUE(wait_until([&] { return !room.api->danmaku->danmaku_client(); }));
    EXPECT_EQ(room.api->call("get_danmaku_status")["connection_state"], "stopped");
    // The first attempt and five retries, after which the client gives up.
    EXPECT_EQ(room.peer.upgrade_count(), 6);
  }
  ManualClock still;  // nobody advances it: the client waits in its first back-off
  Room room(&still);
  room.peer.set_mode([](int) { return PushMode::Refuse; });
  ASSERT_EQ(room.api->call("start_danmaku", {room.url()})["success"], true);
  // A sleeper on the clock means that the first upgrade was refused and the client is now waiting.
  // Stopping earlier would test a different moment.
  ASSERT_TRUE(still.wait_for_sleepers(1));
  // Held across the stop, since the service may drop its own reference then.
  auto client = room.api->danmaku->danmaku_client();
  ASSERT_TRUE(client);
  EXPECT_EQ(room.api->call("stop_danmaku"), (json{{"success", true}, {"message", "弹幕已停止"}}));
  // The clock stands still, so the back-off cannot run out by itself. Finishing within 2 s shows
  // that the stop woke the waiting client, and the count of 1 shows that it did not try again.
  EXPECT_TRUE(client->wait_finished(seconds_d(2)));
  EXPECT_EQ(room.peer.upgrade_count(), 1);
}

TEST(DirectRoom, PageWithoutRoomIdAnswersTheLookupMessage) {
  Room room;
  // The page loads but holds no room id. It is requested once, and without an id there is nothing
  // to open an upgrade for.
  room.peer.set_page_body("<html><body>直播间不存在</body></html>");
  EXPECT_EQ(room.api->call("start_danmaku", {room.url()}),
            (json{{"success", false}, {"message", "无法获取直播间信息，请检查 URL"}}));
  EXPECT_EQ(room.peer.page_requests(), 1);
  EXPECT_EQ(room.peer.upgrade_count(), 0);
  EXPECT_EQ(room.api->call("get_danmaku_status")["connection_state"], "error");
}

TEST(MonitorRoom, AutoModeStreamsCommentsAndTheStatusFollowsTheCapture) {
  Room room(nullptr, Way::Monitor);
  auto ws = room.socket();
  ASSERT_TRUE(ws);
  auto r = room.api->call("start_danmaku", {room.url()});
  ASSERT_EQ(r, (json{{"success", true}, {"message", "弹幕已通过 WebSocket 直连成功"}}));
  ASSERT_TRUE(room.peer.wait_for_open(1));
  auto status = room.api->call("get_danmaku_status");
  EXPECT_EQ(status["running"], true);
  // With the monitor attached, the status names the room by its address and not by the id from the
  // page.
  EXPECT_EQ(status["room_id"], room.url());
  EXPECT_EQ(status["connection_state"], "running");
  EXPECT_EQ(status["capture_mode"], "auto");
  // The window text changes when the connection opens, which may be after the start has answered,
  // so it is waited for.
  ASSERT_TRUE(wait_until([&] { return room.api->danmaku_win->get_platform_window_status("douyin")["status_text"] == "已连接(直连)"; }));

  std::vector<PushMessage> chats;
  for (int i = 0; i < 5; ++i) {
    ChatFields s;
    s.msg_id = 700000 + i;
    s.user_id = 300 + i;
    s.nickname = "观众" + std::to_string(i);
    s.content = "监听弹幕" + std::to_string(i);
    chats.push_back(chat_message(s));
  }
  ASSERT_TRUE(room.peer.send(push_frame(chats)));
  // The first comment as it went over the wire: its keys in their stated order.
  std::optional<std::string> raw;
  // At most 100 reads of 200 ms, about 20 s. Other event types are skipped, and the raw text is
  // kept because parsing it into plain json would lose the key order.
  for (int i = 0; i < 100 && !raw; ++i) {
    auto text = ws->read(200ms);
    if (text && json::parse(*text)["type"] == "danmaku_message") raw = text;
  }
  ASSERT_TRUE(raw);
  std::vector<std::string> keys;
  // ordered_json keeps the keys as they arrived, whereas the plain json type sorts them by name.
  const ordered_json wire = ordered_json::parse(*raw);
  for (auto& [k, v] : wire["data"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "user_id", "user_short_id", "secUid", "username", "content",
                                            "avatarThumb", "timestamp", "platform"}));
  // The loop above took the first of the five comments, so four are left and index 3 is the fifth,
  // 监听弹幕4.
  auto messages = read_events(*ws, "danmaku_message", 4);
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[3]["content"], "监听弹幕4");
  // The window slot keeps them for the floating window.
  EXPECT_TRUE(wait_until([&] { return room.api->danmaku_win->cached_messages("douyin").size() == 5; }));
  // The address was saved once the monitor's start succeeded.
  EXPECT_EQ(room.api->call("get_saved_danmaku_url"), room.url());

  auto client = room.api->douyin->direct_client();
  ASSERT_TRUE(client);
  // The answer says that nothing was running, yet the monitor's client ends and the status turns
  // to stopped. Do not read this message as a sign that the stop did nothing.
  EXPECT_EQ(room.api->call("stop_danmaku"), (json{{"success", true}, {"message", "弹幕未在运行"}}));
  EXPECT_TRUE(client->wait_finished(seconds_d(3)));
  status = room.api->call("get_danmaku_status");
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["connection_state"], "stopped");
  EXPECT_EQ(status["status_text"], "未连接");
}

TEST(MonitorRoom, ABadDouyinAddressAnswersTheFormatAndAMissingRoomIsNotSaved) {
  Room room(nullptr, Way::Monitor);
  const std::string format = "请输入格式为 " + room.peer.live_origin() + "/xxxx 的直播间地址";
  // Only the trailing slash differs from a good address. The rule takes an exact room address and
  // does not tidy it up.
  EXPECT_EQ(room.api->call("start_danmaku", {room.url() + "/"}), (json{{"success", false}, {"message", format}}));
  EXPECT_EQ(room.api->call("get_danmaku_status")["connection_state"], "error");
  EXPECT_EQ(room.api->call("start_danmaku", {"https://www.douyin.com/user/1"}),
            (json{{"success", false}, {"message", format}}));
  // This page counts as a missing room, so the start fails before an upgrade and the address is
  // not saved.
  room.peer.set_page_body("<p class='x live-room-error y serverError'>服务器开小差了，点击刷新重试</p>");
  EXPECT_EQ(room.api->call("start_danmaku", {room.url()}),
            (json{{"success", false}, {"message", "直播间不存在，房间号可能不正确"}}));
  auto status = room.api->call("get_danmaku_status");
  EXPECT_EQ(status["connection_state"], "error");
  EXPECT_EQ(status["status_text"], "直播间不存在，房间号可能不正确");
  EXPECT_EQ(room.api->call("get_saved_danmaku_url"), "");
  EXPECT_EQ(room.peer.upgrade_count(), 0);
}

TEST(MonitorRoom, StopAlsoClosesAPageWindowThatCapturesNothing) {
  Room room(nullptr, Way::Monitor);
  // A page window left without a capture (a failed start, a live end): the stop still ends it.
  host::WindowOptions o;
  o.title = DouyinService::DOUYIN_WINDOW_TITLE;
  o.hidden = true;
  auto page = room.host->create_window(o);
  // Lets the host finish its queued window work before the service is given the page.
  ASSERT_TRUE(room.host->wait_ui_idle());
  room.api->douyin->set_douyin_window(page, "hidden");
  // Makes sure the running flag is off, so the stop below has only the window itself to go by.
  ASSERT_FALSE(room.api->douyin->douyin_monitor_running.load());
  EXPECT_EQ(room.api->call("stop_danmaku"), (json{{"success", true}, {"message", "弹幕未在运行"}}));
  EXPECT_FALSE(room.api->douyin->douyin_window());
  // The service forgets the window at once, but the host may close it a little later, hence the
  // wait.
  EXPECT_TRUE(wait_until([&] { return !room.host->window_state(page); }));
}

}  // namespace
}  // namespace orvalis::testing
