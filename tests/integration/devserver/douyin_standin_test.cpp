// The development stack's Douyin room: the devserver started with --douyin-port serves a room
// page and a push service; the program's own direct client reads the room from it, receives
// the comments the console pushes, in order, and the live end; refusing the direct way leaves
// the page's socket alone; the control routes answer the console's origin and JSON only.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/clock.h"
#include "net/http_client.h"
#include "services/douyin/douyin_danmaku_client.h"
#include "services/douyin/douyin_room.h"
#include "services/douyin/push_decoder.h"
#include "support/devserver_process.h"
#include "support/test_support.h"
#include "support/ws_test_client.h"

namespace orvalis::testing {
namespace {

using namespace std::chrono_literals;

// One devserver with its own Douyin room per test, so counters start fresh and switches do not
// leak between tests. The members are built before the constructor body runs, so the process is
// already up when its output is searched for the two addresses.
struct Room {
  Room() {
    // Kept in a named variable because the smatch results point into this string.
    const auto text = dev.output();
    std::smatch live, push;
    EXPECT_TRUE(std::regex_search(text, live, std::regex(R"(douyin live site (http://127\.0\.0\.1:\d+))"))) << text;
    EXPECT_TRUE(std::regex_search(text, push, std::regex(R"(douyin push (ws://127\.0\.0\.1:\d+))"))) << text;
    if (!live.empty()) endpoints.live_origin = live[1];
    if (!push.empty()) endpoints.push_origin = push[1];
  }

  net::HttpResponse control(const std::string& method, const std::string& path, const std::optional<json>& body = std::nullopt,
                            const std::string& origin = "") {
    net::HttpRequest req;
    req.method = method;
    req.url = endpoints.live_origin + "/__admin/" + path;
    if (body) req.set_json(*body);
    if (!origin.empty()) req.set_header("Origin", origin);
    return http.send(req);
  }
  // Fetches the counters anew on each call, so it can be polled inside wait_until.
  json state() { return control("GET", "state").json_body(); }
  std::string console_origin() const { return "http://localhost:" + std::to_string(dev.console_port()); }

  // Port 0 lets the system choose a free port, which is why the real addresses have to be read
  // from the output.
  DevServerProcess dev{std::vector<std::string>{"--douyin-port", "0"}};
  douyin::DouyinEndpoints endpoints;
  net::HttpClient http;
};

// Filled by the client's callbacks while the test reads it, so every access to the two lists holds
// mu. The callbacks share ownership, which keeps it alive for as long as the client may call them.
struct Received {
  std::mutex mu;
  std::vector<json> records;
  std::vector<std::string> live_ends;
  size_t size() {
    std::lock_guard lk(mu);
    return records.size();
  }
};

// Reads the room page first, because the client needs the room id and cookies found there. Returns
// null, with a failure recorded, if the page yields no room. The client is returned unstarted. A
// clock passed in is held by bare pointer and must outlive it.
std::shared_ptr<DouyinDanmakuClient> direct_client(Room& room, const std::shared_ptr<Received>& out, Clock* clock = nullptr) {
  auto info = douyin::fetch_room_info(room.endpoints.live_origin + "/8800", room.endpoints, room.http);
  EXPECT_TRUE(info);
  if (!info) return nullptr;
  DirectClientOptions o;
  o.room_id = info->room_id;
  o.cookies = info->cookies;
  o.endpoints = room.endpoints;
  o.get_signature = [](const std::string& stub) { return "dev-" + stub.substr(0, 8); };
  o.on_message = [out](const json& r) {
    std::lock_guard lk(out->mu);
    out->records.push_back(r);
  };
  o.on_live_end = [out](const std::string& reason) {
    std::lock_guard lk(out->mu);
    out->live_ends.push_back(reason);
  };
  o.clock = clock;
  return DouyinDanmakuClient::create(o);
}

// Builds n comments numbered from `from`, so comments(0, 150) runs from 第0条弹幕 to 第149条弹幕. The
// number in the text is what lets a test check the order.
json comments(int from, int n) {
  json items = json::array();
  for (int i = from; i < from + n; ++i) items.push_back({{"content", "第" + std::to_string(i) + "条弹幕"}});
  return items;
}

TEST(DouyinStandIn, TheDirectClientGetsTheRoomsCommentsInOrderThenTheLiveEnd) {
  Room room;
  auto info = douyin::fetch_room_info(room.endpoints.live_origin + "/8800", room.endpoints, room.http);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->room_id, "700000000000008800");
  EXPECT_EQ(info->cookies.size(), 2u);

  auto out = std::make_shared<Received>();
  auto client = direct_client(room, out);
  client->start();
  // The push below is expected to report one connection, so the socket has to be open before
  // anything is sent.
  ASSERT_TRUE(wait_until([&] { return room.state()["connections"] == 1; }, 10000ms));

  auto sent = room.control("POST", "comments", comments(0, 150));
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.json_body()["sent"], 150);
  EXPECT_EQ(sent.json_body()["connections"], 1);
  ASSERT_TRUE(wait_until([&] { return out->size() >= 150; }, 10000ms));
  {
    std::lock_guard lk(out->mu);
    // The wait ends at 150 or more; the exact count here also catches comments delivered twice.
    ASSERT_EQ(out->records.size(), 150u);
    std::set<std::string> ids;
    for (int i = 0; i < 150; ++i) {
      const auto& r = out->records[static_cast<size_t>(i)];
      // The record at index i must carry number i, so a swapped or lost comment fails at its
      // place.
      EXPECT_EQ(r["content"], "第" + std::to_string(i) + "条弹幕");
      EXPECT_FALSE(r["username"].get<std::string>().empty());
      EXPECT_FALSE(r["user_id"].get<std::string>().empty());
      ids.insert(r["id"].get<std::string>());
    }
    EXPECT_EQ(ids.size(), 150u);  // the devserver stores a comment once per id
  }
  EXPECT_EQ(room.state()["comments_sent"], 150);

  ASSERT_EQ(room.control("POST", "end-live", json{{"tips", "主播已下播"}}).status, 200);
  ASSERT_TRUE(client->wait_finished(seconds_d(5)));
  {
    std::lock_guard lk(out->mu);
    // The tips text sent to end-live arrives as the reason, and exactly once.
    EXPECT_EQ(out->live_ends, std::vector<std::string>{"主播已下播"});
  }
  EXPECT_EQ(room.state()["upgrades"], 1);  // no reconnect after the end
  // A page loaded after the end shows the end notice, until the room is live again.
  net::HttpRequest page;
  page.url = room.endpoints.live_origin + "/8800";
  EXPECT_NE(room.http.send(page).body.find("直播已结束"), std::string::npos);
  ASSERT_EQ(room.control("POST", "live", json::object()).status, 200);
  EXPECT_EQ(room.http.send(page).body.find("直播已结束"), std::string::npos);
}

TEST(DouyinStandIn, RefusingTheDirectWayLeavesThePagesSocketAlone) {
  Room room;
  ASSERT_EQ(room.control("POST", "direct", json{{"refuse", true}}).status, 200);
  ManualClock clock;  // nobody advances it: a refused client waits in its first back-off
  auto out = std::make_shared<Received>();
  auto refused = direct_client(room, out, &clock);
  refused->start();
  // A sleeper on the manual clock means the client was refused and has entered its back-off. As
  // time stands still it cannot retry, so the counts below are stable: one upgrade attempted, no
  // connection open.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(room.state()["upgrades"], 1);
  EXPECT_EQ(room.state()["connections"], 0);
  // Stopping has to end the back-off by itself, since the clock will never reach its end.
  refused->stop();
  EXPECT_TRUE(refused->wait_finished(seconds_d(3)));

  // The page's own socket (no signature) is still accepted and gets the room's frames.
  const auto port = room.endpoints.push_origin.substr(room.endpoints.push_origin.rfind(':') + 1);
  WsTestClientOptions o;
  // The port is the text after the last colon of push_origin; the first colon belongs to the
  // scheme.
  o.port = static_cast<uint16_t>(std::stoi(port));
  o.host_header = "127.0.0.1";
  auto page_socket = WsTestClient::connect(o);
  ASSERT_TRUE(page_socket);
  ASSERT_TRUE(wait_until([&] { return room.state()["connections"] == 1; }));
  ASSERT_EQ(room.control("POST", "comments", json::array({{{"content", "页面里的弹幕"}, {"nickname", "小鹿"}}})).status, 200);
  auto frame = page_socket->read(5000ms);
  ASSERT_TRUE(frame);
  auto records = douyin::PageFrameDecoder().decode_bytes(*frame, 0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["content"], "页面里的弹幕");
  EXPECT_EQ(records[0]["username"], "小鹿");

  // Accepted again once the switch is off.
  ASSERT_EQ(room.control("POST", "direct", json{{"refuse", false}}).status, 200);
  auto accepted = direct_client(room, out);
  accepted->start();
  // Two, because page_socket is still open beside the new direct client.
  ASSERT_TRUE(wait_until([&] { return room.state()["connections"] == 2; }, 10000ms));
  accepted->stop();
  EXPECT_TRUE(accepted->wait_finished(seconds_d(3)));
}

TEST(DouyinStandIn, ControlRoutesAnswerTheConsolesOriginAndJsonOnly) {
  Room room;
  // Each refused row breaks one rule. The 400 rows send no origin, so it is the body that gets
  // them refused, and the 403 rows are otherwise valid requests from a foreign origin.
  struct Case {
    const char* name;
    std::string method, path;
    std::optional<json> body;
    std::string origin;
    int status;
  } cases[] = {
      {"the console", "POST", "comments", comments(0, 1), room.console_origin(), 200},
      {"another page", "POST", "comments", comments(0, 1), "http://evil.example", 403},
      {"not a list", "POST", "comments", json{{"content", "x"}}, "", 400},
      {"empty content", "POST", "comments", json::array({{{"content", ""}}}), "", 400},
      {"a nickname that is no text", "POST", "comments", json::array({{{"content", "x"}, {"nickname", 5}}}), "", 400},
      {"too many", "POST", "comments", comments(0, 1001), "", 400},
      {"switch without a value", "POST", "direct", json::object(), "", 400},
      {"state from another page", "GET", "state", std::nullopt, "http://evil.example", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(room.control(c.method, c.path, c.body, c.origin).status, c.status);
  }
  // A form post (no preflight in a browser) is refused whatever it holds.
  net::HttpRequest form;
  // Built by hand because control() can only send JSON.
  form.method = "POST";
  form.url = room.endpoints.live_origin + "/__admin/end-live";
  form.body = "tips=x";
  form.set_header("Content-Type", "application/x-www-form-urlencoded");
  EXPECT_EQ(room.http.send(form).status, 415);
  // The refused form named end-live, so the room still being live shows that it had no effect.
  EXPECT_EQ(room.state()["ended"], false);
  // The console's preflight is answered with its origin.
  auto pre = room.control("OPTIONS", "comments", std::nullopt, room.console_origin());
  EXPECT_EQ(pre.status, 204);
  // The console's port differs from run to run, so the allowed origin is compared with the current
  // one.
  EXPECT_EQ(pre.header("access-control-allow-origin").value_or(""), room.console_origin());
}

}  // namespace
}  // namespace orvalis::testing
