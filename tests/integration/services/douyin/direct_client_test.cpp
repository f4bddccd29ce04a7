// The direct client against the local Douyin stand-in: room page, signed upgrade, frames,
// live end, back-off and stop, plain and over TLS.
#include "services/douyin/douyin_danmaku_client.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "peers/douyin_frames.h"
#include "peers/douyin_push_peer.h"
#include "support/test_certs.h"
#include "support/test_support.h"

namespace orvalis::testing {
namespace {

using namespace std::chrono_literals;

// Passed straight to the client by options_for, so tests that use it need no room page lookup.
constexpr const char* kRoomId = "7311111111111111111";

// What the client's callbacks reported. Each callback holds a shared_ptr to it, so a late call
// still finds it alive. mu guards the two vectors; ended is atomic and is read without the lock.
struct Collected {
  std::mutex mu;
  std::vector<json> records;
  std::vector<std::string> live_ends;
  std::atomic<int> ended{0};
  // Takes mu itself, so do not call it while holding the lock: std::mutex is not recursive and the
  // thread would block on itself.
  size_t size() {
    std::lock_guard lk(mu);
    return records.size();
  }
};

// Options for a client on the given peer that reports into out. The clock is only pointed to and
// must outlive the client.
DirectClientOptions options_for(DouyinPushPeer& peer, const std::shared_ptr<Collected>& out, Clock* clock = nullptr) {
  DirectClientOptions o;
  o.room_id = kRoomId;
  o.endpoints = {peer.live_origin(), peer.push_origin()};
  o.on_message = [out](const json& r) {
    std::lock_guard lk(out->mu);
    out->records.push_back(r);
  };
  o.on_live_end = [out](const std::string& reason) {
    std::lock_guard lk(out->mu);
    out->live_ends.push_back(reason);
  };
  // Counts instead of setting a flag, so a second end report would show as 2.
  o.on_ended = [out] { ++out->ended; };
  o.clock = clock;
  o.timings.handshake_timeout = seconds_d(5);
  return o;
}

// Everything but the text follows from the id: 7 gives user 1007 and nickname u7. The text is what
// the tests compare.
ChatFields chat(std::int64_t id, const std::string& content) {
  ChatFields s;
  s.msg_id = id;
  s.user_id = 1000 + id;
  s.nickname = "u" + std::to_string(id);
  s.content = content;
  s.create_time = 1700000000;
  return s;
}

TEST(DirectClient, RoomPageThenSignedUpgradeWithCookies) {
  DouyinPushPeer peer;
  peer.set_room(kRoomId);
  net::HttpClient http;
  douyin::DouyinEndpoints endpoints{peer.live_origin(), peer.push_origin()};
  // The 4242 comes from the address, while the room id and the two cookies come from the peer's
  // answer. The cookies are passed on to the client below.
  auto info = douyin::fetch_room_info(peer.room_url("4242"), endpoints, http);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->webrid, "4242");
  EXPECT_EQ(info->room_id, kRoomId);
  ASSERT_EQ(info->cookies.size(), 2u);

  auto out = std::make_shared<Collected>();
  auto o = options_for(peer, out);
  o.cookies = info->cookies;
  o.user_unique_id = "7517000000001234567";
  // The signature is built from the stub, so the test can work out the same value from the client.
  // Its fixed prefix is what the log check at the end searches for.
  o.get_signature = [](const std::string& stub) { return "SIG-SECRET-" + stub.substr(0, 4); };
  // Opened before the client exists, so its log lines from the start onwards are caught.
  log::Capture capture;
  auto client = DouyinDanmakuClient::create(o);
  client->start();
  ASSERT_TRUE(peer.wait_for_open(1));
  const auto up = peer.upgrades().at(0);
  EXPECT_EQ(up.path, "/webcast/im/push/v2/");
  // Number and order of the parameters are both checked: app_name comes first and the signature is
  // appended last.
  ASSERT_EQ(up.query.size(), 32u);
  EXPECT_EQ(up.query.front().first, "app_name");
  EXPECT_EQ(up.query.back().first, "signature");
  EXPECT_EQ(up.query_value("signature"), "SIG-SECRET-" + client->_get_x_ms_stub().substr(0, 4));
  EXPECT_EQ(up.query_value("room_id"), kRoomId);
  EXPECT_EQ(up.query_value("user_unique_id"), "7517000000001234567");
  // Both cookies from the room page, joined into one header.
  EXPECT_EQ(up.header("cookie"), "ttwid=1%7Cstandin; __ac_nonce=0123456789abcdef");
  EXPECT_EQ(up.header("origin"), peer.live_origin());
  // The referer ends in the room id, not in the 4242 of the page address.
  EXPECT_EQ(up.header("referer"), peer.live_origin() + "/" + kRoomId);
  EXPECT_EQ(up.header("user-agent"), douyin::BROWSER_USER_AGENT);

  ASSERT_TRUE(peer.send(push_frame({chat_message(chat(1, "一")), chat_message(chat(2, "二"))})));
  ASSERT_TRUE(peer.send(push_frame({chat_message(chat(3, "三"))}, PayloadEncoding::Plain)));  // not gzip: nothing
  ASSERT_TRUE(peer.send(push_frame({chat_message(chat(4, "四"))})));
  // Frames are handled in order, so once 四 is there the plain frame before it has already been
  // passed over. Index 2 being 四 shows both that 三 was dropped and that the connection survived
  // it.
  ASSERT_TRUE(wait_until([&] { return out->size() >= 3; }));
  {
    std::lock_guard lk(out->mu);
    EXPECT_EQ(out->records[0]["content"], "一");
    EXPECT_EQ(out->records[1]["content"], "二");
    EXPECT_EQ(out->records[2]["content"], "四");
  }
  client->stop();
  EXPECT_TRUE(client->wait_finished(seconds_d(3)));
  // Polled, so the test does not rely on the flag having dropped by the time wait_finished
  // returns.
  EXPECT_TRUE(wait_until([&] { return !client->is_running(); }));
  // The signature never reaches the log, not even in part.
  EXPECT_FALSE(capture.contains("SIG-SECRET"));
  // The log says only that a signature was present, not what it was.
  EXPECT_TRUE(capture.contains("signature=有效"));
  EXPECT_EQ(out->ended.load(), 0);  // stopped by its owner: no end report
}

TEST(DirectClient, OverTlsWithoutSignature) {
  TempDir dir;
  const auto certs = make_test_certificates(dir.path(), {"localhost"});
  // The certificate is issued for localhost by a CA made for this test. The client has to be given
  // that CA through extra_ca_file, or the handshake would fail on an unknown issuer.
  DouyinPushPeer peer(PeerTls{certs.server_cert.string(), certs.server_key.string()});
  auto out = std::make_shared<Collected>();
  auto o = options_for(peer, out);
  o.extra_ca_file = certs.ca_cert.string();
  auto client = DouyinDanmakuClient::create(o);
  client->start();
  ASSERT_TRUE(peer.wait_for_open(1));
  // No signature source is set in these options. The upgrade still goes out, and the value reads
  // as empty.
  EXPECT_EQ(peer.upgrades().at(0).query_value("signature"), "");
  ASSERT_TRUE(peer.send(push_frame({chat_message(chat(9, "加密"))})));
  ASSERT_TRUE(wait_until([&] { return out->size() == 1; }));
  client->stop();
  EXPECT_TRUE(client->wait_finished(seconds_d(3)));
}

TEST(DirectClient, LiveEndStopsWithoutReconnectAndReportsOnce) {
  DouyinPushPeer peer;
  auto out = std::make_shared<Collected>();
  auto client = DouyinDanmakuClient::create(options_for(peer, out));
  client->start();
  ASSERT_TRUE(peer.wait_for_open(1));
  // Two live ends in one frame: the first one ends the client and the second, with the reason
  // "again", must not be reported.
  ASSERT_TRUE(peer.send(push_frame({control_message(1, 3, ""), control_message(2, 3, "again")})));
  ASSERT_TRUE(client->wait_finished(seconds_d(3)));
  EXPECT_EQ(out->ended.load(), 1);
  EXPECT_FALSE(client->is_running());
  {
    std::lock_guard lk(out->mu);
    // The control message carried an empty reason, so the client's default text stands in for it.
    EXPECT_EQ(out->live_ends, std::vector<std::string>{"直播已结束"});
  }
  EXPECT_EQ(peer.upgrade_count(), 1);
}

TEST(DirectClient, RefusedUpgradesBackOffThenEnd) {
  DouyinPushPeer peer;
  peer.set_mode([](int) { return PushMode::Refuse; });
  ManualClock clock;
  clock.set_auto_advance(true);
  std::mutex mu;
  std::vector<double> at;
  const auto start = clock.now();
  // Notes the manual time of each attempt. The callback writes while the test may read, so both
  // take mu.
  peer.set_on_upgrade([&](int) {
    std::lock_guard lk(mu);
    at.push_back(std::chrono::duration<double>(clock.now() - start).count());
  });
  auto out = std::make_shared<Collected>();
  auto client = DouyinDanmakuClient::create(options_for(peer, out, &clock));
  client->start();
  ASSERT_TRUE(client->wait_finished(seconds_d(10)));
  // The client gave up by itself, so it reports its end once. A stop by its owner reports none.
  EXPECT_EQ(out->ended.load(), 1);
  EXPECT_FALSE(client->is_running());
  std::lock_guard lk(mu);
  ASSERT_EQ(at.size(), 6u);
  std::vector<double> gaps;
  for (size_t i = 1; i < at.size(); ++i) gaps.push_back(at[i] - at[i - 1]);
  // With the first attempt at 0, the others fall at 2, 6, 14, 30 and 62 s: the wait doubles each
  // time. Whole seconds are exact in a double, so comparing with equality works here.
  EXPECT_EQ(gaps, (std::vector<double>{2, 4, 8, 16, 32}));
}

TEST(DirectClient, StopDuringBackOffEndsTheAttempts) {
  DouyinPushPeer peer;
  peer.set_mode([](int) { return PushMode::Refuse; });
  ManualClock clock;  // nobody advances it: the client sits in its first wait
  auto out = std::make_shared<Collected>();
  auto client = DouyinDanmakuClient::create(options_for(peer, out, &clock));
  client->start();
  // Proves that the client is inside its first back-off before it is stopped.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  client->stop();
  // Nobody moves the clock, so only the stop can have ended the wait.
  EXPECT_TRUE(client->wait_finished(seconds_d(1)));
  EXPECT_EQ(peer.upgrade_count(), 1);
  EXPECT_EQ(out->ended.load(), 0);
}

TEST(DirectClient, LongConnectionRestartsTheSeries) {
  DouyinPushPeer peer;
  ManualClock clock;
  std::mutex mu;
  std::vector<SteadyTime> at;
  peer.set_on_upgrade([&](int) {
    std::lock_guard lk(mu);
    at.push_back(clock.now());
  });
  auto out = std::make_shared<Collected>();
  auto client = DouyinDanmakuClient::create(options_for(peer, out, &clock));
  client->start();
  ASSERT_TRUE(peer.wait_for_open(1));
  // The clock is moved by hand while the connection is open, and auto-advance is switched on only
  // afterwards. The connection thus lasts exactly 61 s, and the following back-off passes by
  // itself.
  clock.advance(seconds_d(61));
  clock.set_auto_advance(true);
  peer.close_abrupt();
  // The upgrade count can rise before the peer's callback has recorded the time.
  ASSERT_TRUE(peer.wait_for_open(1) && wait_until([&] {
    std::lock_guard lk(mu);
    return at.size() == 2;
  }));
  {
    std::lock_guard lk(mu);
    // 61 s connected plus the first wait of 2 s puts the second upgrade 63 s after the first. A
    // longer step of the series would give a larger sum.
    EXPECT_DOUBLE_EQ(std::chrono::duration<double>(at[1] - at[0]).count(), 61.0 + 2.0);
  }
  client->stop();
  EXPECT_TRUE(client->wait_finished(seconds_d(3)));
}

TEST(DirectClient, PingsWhenIdleAndReconnectsWhenPongsStop) {
  DouyinPushPeer peer;
  // The argument is the attempt's index: 0 gets no pongs, later ones are served normally.
  peer.set_mode([](int i) { return i == 0 ? PushMode::NoPong : PushMode::Accept; });
  ManualClock clock;
  clock.set_auto_advance(true);
  auto out = std::make_shared<Collected>();
  auto o = options_for(peer, out, &clock);
  o.timings.ping_interval = seconds_d(0.1);
  o.timings.pong_timeout = seconds_d(0.2);
  auto client = DouyinDanmakuClient::create(o);
  client->start();
  // The first connection never answers its pings and is given up; the second one is served.
  EXPECT_TRUE(wait_until([&] { return peer.upgrade_count() == 2; }));
  EXPECT_TRUE(wait_until([&] { return peer.pings_received() >= 1; }));
  client->stop();
  EXPECT_TRUE(client->wait_finished(seconds_d(3)));

  // Silence on a healthy connection: a ping after the idle limit, and the connection stays.
  DouyinPushPeer quiet;
  // No clock is passed here, and out is used again. The first peer sent no chat, so out is still
  // empty and one record can only come from this connection.
  auto o2 = options_for(quiet, out);
  o2.timings.idle_timeout = seconds_d(0.1);
  auto idle = DouyinDanmakuClient::create(o2);
  idle->start();
  ASSERT_TRUE(quiet.wait_for_open(1));
  // A second ping shows that the first did not end the connection, and the upgrade count confirms
  // that it is still the same one.
  ASSERT_TRUE(wait_until([&] { return quiet.pings_received() >= 2; }));
  EXPECT_EQ(quiet.upgrade_count(), 1);
  ASSERT_TRUE(quiet.send(push_frame({chat_message(chat(1, "还在"))})));
  EXPECT_TRUE(wait_until([&] { return out->size() == 1; }));
  idle->stop();
  EXPECT_TRUE(idle->wait_finished(seconds_d(3)));
}

TEST(DirectClient, ServerClosesAreRetried) {
  // A proper close and a dropped connection must both lead to a retry. Peer and clock are new in
  // each pass, so the counts start at zero.
  for (bool clean : {true, false}) {
    SCOPED_TRACE(clean ? "clean close" : "abrupt close");
    DouyinPushPeer peer;
    ManualClock clock;
    clock.set_auto_advance(true);
    auto out = std::make_shared<Collected>();
    auto client = DouyinDanmakuClient::create(options_for(peer, out, &clock));
    client->start();
    ASSERT_TRUE(peer.wait_for_open(1));
    if (clean) peer.close_clean();
    else peer.close_abrupt();
    // Two upgrades with one open connection: the client came back and the old connection is gone.
    ASSERT_TRUE(wait_until([&] { return peer.upgrade_count() == 2 && peer.open_connections() == 1; }));
    client->stop();
    EXPECT_TRUE(client->wait_finished(seconds_d(3)));
  }
}

TEST(DirectClient, RoomPageWithoutIdGivesNothing) {
  DouyinPushPeer peer;
  // The page does name a roomId, yet this one is not matched, so the lookup has to end without a
  // result.
  peer.set_page_body("<html><script>{\"roomId\":\"12345678901234\"}</script></html>");
  net::HttpClient http;
  douyin::DouyinEndpoints endpoints{peer.live_origin(), peer.push_origin()};
  log::Capture capture;
  EXPECT_FALSE(DouyinDanmakuClient::from_url(peer.room_url("77"), {}, {}, endpoints, http));
  EXPECT_TRUE(capture.contains("未匹配到 roomId，webrid: 77"));
  EXPECT_EQ(peer.page_requests(), 1);
  EXPECT_FALSE(douyin::fetch_room_info(peer.live_origin() + "/abc", endpoints, http));
  // The count is unchanged: an address that ends in letters is refused before any page is
  // requested.
  EXPECT_EQ(peer.page_requests(), 1);
}

}  // namespace
}  // namespace orvalis::testing
