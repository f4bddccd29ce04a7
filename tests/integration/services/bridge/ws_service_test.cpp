/*
 * Drives a live WSService over loopback sockets and checks what its clients receive, how many
 * clients it counts and what it logs. Most tests share a fixture that starts the service on port 0
 * and stops it afterwards; a test connects clients to the bound port, waits until the service has
 * counted them, broadcasts, then reads the messages back. The cases cover message order, clients
 * that leave or stop reading, the origin check at the handshake, control frames during a burst,
 * and stop and restart. Expected log counts depend on where each log capture is created, since a
 * capture opened after the start does not hold the start's own lines.
 */
#include "services/bridge/ws_service.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/log.h"
#include "support/test_support.h"
#include "support/ws_test_client.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::WsTestClient;
using testing::WsTestClientOptions;

// Reads the bound port at each call, so it still finds the service after a restart on port 0. A
// positive receive_buffer turns the client into one that stops reading, which the tests use to
// make the service's sends back up. A failed connection is recorded as a test failure, but the
// helper still returns the null pointer.
std::unique_ptr<WsTestClient> connect_to(const WSService& svc, std::optional<std::string> origin = std::nullopt,
                                         int receive_buffer = 0) {
  WsTestClientOptions o;
  o.port = static_cast<uint16_t>(svc.bound_port());
  o.origin = std::move(origin);
  o.receive_buffer = receive_buffer;
  if (receive_buffer > 0) o.max_buffered_bytes = 1;  // a stalled reader: it stops after one message
  std::string error;
  auto c = WsTestClient::connect(o, &error);
  EXPECT_TRUE(c) << error;
  return c;
}

// The status line of the answer to a hand-written upgrade request (empty when none came).
std::string raw_upgrade_status(int port, const std::vector<std::string>& extra_headers) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  // The 5 s receive timeout ends the read loop when the server stays silent; the helper then
  // returns whatever has arrived.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request =
        "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    for (auto& h : extra_headers) request += h + "\r\n";
    request += "\r\n";
    // MSG_NOSIGNAL turns a send to a closed connection into an error return; without it SIGPIPE
    // could end the whole test process.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[512];
      // TCP may deliver the status line in pieces, so this reads on until the first CRLF, the end
      // of the stream or the timeout.
      while (answer.find("\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
  // With no CRLF, find gives npos and substr keeps the whole answer, which is empty if nothing
  // came.
  return answer.substr(0, answer.find("\r\n"));
}

// Uses ordered_json because a plain json object sorts its keys, which would hide the order in
// which the envelope was written. A missing message records a failure and yields a null value, so
// the test goes on.
ordered_json parse(const std::optional<std::string>& text) {
  EXPECT_TRUE(text.has_value());
  return text ? ordered_json::parse(*text) : ordered_json();
}

class WsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(svc.start()); }
  void TearDown() override { svc.stop(); }
  // Tests call this between connecting and broadcasting, so that the broadcast meets the expected
  // number of clients. The ASSERT leaves this helper alone: after a timeout the calling test is
  // marked failed but continues.
  void wait_clients(size_t n) {
    ASSERT_TRUE(testing::wait_until([&] { return svc.client_count() == n; })) << svc.client_count();
  }
  // Port 0 lets the system choose a free port, so tests must ask bound_port() for the real one.
  WSService svc{0};
};

TEST_F(WsServiceTest, NoClientDropsEventsAndWarnsOnlyForTheNamedOnes) {
  log::Capture cap;
  for (const char* e : {"status_update", "transcript_update", "transcript_pending", "danmaku_message"})
    svc.broadcast(e, {{"x", 1}});
  // This batch carries status_update as well, yet the count below stays at one for that event: a
  // batch without clients must not add another line of the same form.
  svc.broadcast_many({{"status_update", json::object()}});
  for (const char* e : {"status_update", "transcript_update", "transcript_pending"})
    EXPECT_EQ(cap.count(std::string("[WARNING] WebSocket 广播跳过：当前没有客户端连接，event=") + e), 1u) << e;
  EXPECT_FALSE(cap.contains("event=danmaku_message"));
  EXPECT_FALSE(cap.contains("WebSocket 广播: event="));
}

TEST_F(WsServiceTest, EachEventIsOneEnvelopeInCallOrder) {
  log::Capture cap;
  auto c = connect_to(svc);
  wait_clients(1);
  // The log line is waited for separately, since the client count may reach 1 before the line is
  // written.
  EXPECT_TRUE(testing::wait_until([&] { return cap.contains("✅ WebSocket 客户端已连接: "); }));
  EXPECT_TRUE(cap.contains("(总连接数: 1)"));
  svc.broadcast("transcript_update", {{"text", "你好"}, {"id", 1}});
  svc.broadcast("empty", json::object());
  svc.broadcast_many({{"a", {{"n", 1}}}, {"b", {{"n", 2}}}});
  auto first = parse(c->read());
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first.begin().key(), "type");
  EXPECT_EQ(first["type"], "transcript_update");
  EXPECT_EQ(first["data"]["text"], "你好");
  auto second = parse(c->read());
  EXPECT_EQ(second.dump(), R"({"type":"empty","data":{}})");
  EXPECT_EQ(parse(c->read())["type"], "a");
  EXPECT_EQ(parse(c->read())["type"], "b");
  EXPECT_EQ(cap.count("WebSocket 广播: event=transcript_update, clients=1"), 1u);
}

// Checks order within each thread, not between threads. Six threads send 60 events each, so 360
// messages are read, and next[t] holds the number due from thread t.
TEST_F(WsServiceTest, ManyThreadsKeepEachThreadsOrder) {
  auto c = connect_to(svc);
  wait_clients(1);
  constexpr int THREADS = 6, PER_THREAD = 60;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        // Each third event goes through broadcast_many, so the two ways of sending have to keep a
        // common order: i = 0 goes as a batch, 1 and 2 as single events, 3 as a batch again.
        if (i % 3 == 0)
          svc.broadcast_many({{"seq", {{"t", t}, {"i", i}}}});
        else
          svc.broadcast("seq", {{"t", t}, {"i", i}});
      }
    });
  for (auto& th : threads) th.join();
  std::vector<int> next(THREADS, 0);
  for (int k = 0; k < THREADS * PER_THREAD; ++k) {
    auto m = parse(c->read());
    ASSERT_EQ(m["type"], "seq");
    int t = m["data"]["t"], i = m["data"]["i"];
    EXPECT_EQ(i, next[t]) << "thread " << t;
    // Continues from the number received, so one gap is reported once and not again for each later
    // message.
    next[t] = i + 1;
  }
}

TEST_F(WsServiceTest, ClientThatWentAwayIsRemovedOnceAndTheOtherGetsTheWholeBatch) {
  log::Capture cap;
  auto alive = connect_to(svc);
  auto dead = connect_to(svc);
  wait_clients(2);
  dead->drop();
  svc.broadcast_many({{"e1", {{"n", 1}}}, {"e2", {{"n", 2}}}, {"e3", {{"n", 3}}}});
  for (const char* e : {"e1", "e2", "e3"}) EXPECT_EQ(parse(alive->read())["type"], e);
  wait_clients(1);
  ASSERT_TRUE(testing::wait_until([&] { return cap.contains("剩余连接数: 1)"); }));
  EXPECT_EQ(cap.count("❌ WebSocket 客户端已断开: "), 1u);
  // The removal line may be missing, because the departure can be noticed without a failed send;
  // the disconnect line above must appear exactly once either way.
  EXPECT_LE(cap.count("已移除失败的 WebSocket 客户端"), 1u);
}

TEST_F(WsServiceTest, ClientWhoseSendFailsIsLeftOutOfTheBatchAndRemovedOnceAfterIt) {
  // A client that stops reading with a tiny receive window: its first large send cannot
  // finish within the send limit, so it fails while the reading client gets everything.
  svc.set_send_limit(3s);
  // The restart comes after the limit is set and before any client connects, so both connections
  // below live wholly under the 3 s limit.
  svc.stop();
  ASSERT_TRUE(svc.start());
  log::Capture cap;
  auto reader = connect_to(svc);
  auto stalled = connect_to(svc, std::nullopt, 4096);
  wait_clients(2);
  // 3 MiB per event, far more than the stalled client's 4096-byte receive buffer can take in.
  const std::string big(3u << 20, 'x');
  std::vector<std::string> got;
  // The reader drains on its own thread while the batch is being sent, so it does not become a
  // slow client itself. The got vector needs no lock, as the test looks at it after the join.
  std::thread t([&] {
    for (int i = 0; i < 3; ++i) {
      auto m = reader->read(60s);
      if (!m) break;
      // Twelve characters reach just past the event name's closing quote, enough to tell e1 from
      // e2 without keeping 3 MiB per message.
      got.push_back(m->substr(0, 12));  // {"type":"eN"
    }
  });
  svc.broadcast_many({{"e1", {{"blob", big}}}, {"e2", {{"blob", big}}}, {"e3", {{"blob", big}}}});
  t.join();
  EXPECT_EQ(got, (std::vector<std::string>{R"({"type":"e1")", R"({"type":"e2")", R"({"type":"e3")"}));
  ASSERT_TRUE(testing::wait_until([&] { return cap.contains("已移除失败的 WebSocket 客户端，剩余客户端数: 1"); }));
  EXPECT_EQ(cap.count("[WARNING] WebSocket 发送失败: "), 1u);
  EXPECT_EQ(cap.count("已移除失败的 WebSocket 客户端"), 1u);
  wait_clients(1);
}

TEST_F(WsServiceTest, StuckClientNeverHoldsUpTheOthersAndIsDroppedAtItsQueueBound) {
  // A client that stopped reading beside three that read, events sent in rounds that the
  // readers take in full before the next. With a queue bound above everything sent, the readers
  // get every event while the stuck one stays connected; with a bound below it (and above one
  // round), the stuck one is dropped once for its queue and the readers still get everything.
  constexpr int ROUNDS = 40, PER_ROUND = 10;
  const std::string blob(20u << 10, 'x');  // 8 MB in all, beyond what the kernel buffers
  struct Case {
    size_t bound;
    bool stuck_dropped;
  } cases[] = {{64u << 20, false}, {1u << 20, true}};
  for (const auto& c : cases) {
    svc.stop();
    // The long time limit keeps a slow send from removing the stuck client, which leaves the queue
    // bound as the cause under test.
    svc.set_send_limit(120s);
    // One round is 10 × 20 KiB, about 200 KiB, so a reader that has caught up stays below even the
    // 1 MiB bound. All 40 rounds come to about 7.8 MiB, which passes 1 MiB but not 64 MiB.
    svc.set_max_queued_bytes(c.bound);
    ASSERT_TRUE(svc.start());
    log::Capture cap;
    auto stuck = connect_to(svc, std::nullopt, 4096);
    std::vector<std::unique_ptr<WsTestClient>> readers;
    for (int i = 0; i < 3; ++i) readers.push_back(connect_to(svc));
    wait_clients(4);
    for (int round = 0; round < ROUNDS; ++round) {
      for (int k = 0; k < PER_ROUND; ++k)
        svc.broadcast("transcript_update", {{"i", round * PER_ROUND + k}, {"blob", blob}});
      // Emptying each reader before the next round keeps its backlog to one round at most. The
      // expected number runs on across rounds: round 2, k = 3 must be event 23.
      for (size_t r = 0; r < readers.size(); ++r)
        for (int k = 0; k < PER_ROUND; ++k)
          ASSERT_EQ(parse(readers[r]->read(30s))["data"]["i"], round * PER_ROUND + k) << "reader " << r;
    }
    if (c.stuck_dropped) {
      ASSERT_TRUE(testing::wait_until([&] { return svc.client_count() == 3; })) << svc.client_count();
      EXPECT_EQ(cap.count("[WARNING] WebSocket 发送失败: send queue over its bound"), 1u);
      EXPECT_EQ(cap.count("已移除失败的 WebSocket 客户端，剩余客户端数: 3"), 1u);
    } else {
      EXPECT_EQ(svc.client_count(), 4u);
      EXPECT_FALSE(cap.contains("WebSocket 发送失败"));
    }
  }
}

// A repeated Origin header is refused whatever its values, even when both are the same allowed
// origin, while a request without one is accepted. The requests are written by hand because the
// test client's options hold a single origin.
TEST_F(WsServiceTest, HandshakeWithMoreThanOneOriginIsRefused) {
  svc.set_allowed_origins({"http://localhost:5173"});
  const int port = svc.bound_port();
  struct Case {
    std::vector<std::string> headers;
    bool accepted;
  } cases[] = {
      {{"Origin: http://localhost:5173"}, true},
      {{}, true},
      {{"Origin: http://localhost:5173", "Origin: https://evil.example"}, false},
      {{"Origin: https://evil.example", "Origin: http://localhost:5173"}, false},
      {{"Origin: http://localhost:5173", "Origin: http://localhost:5173"}, false},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so a refusal logged earlier cannot satisfy a later check.
    log::Capture cap;
    const std::string status = raw_upgrade_status(port, c.headers);
    const std::string label = c.headers.empty() ? std::string("(none)") : c.headers.back();
    EXPECT_EQ(status, c.accepted ? "HTTP/1.1 101 Switching Protocols" : "HTTP/1.1 403 Forbidden") << label;
    if (!c.accepted) {
      EXPECT_TRUE(cap.contains("[WARNING] WebSocket 握手被拒绝")) << label;
    }
  }
  // The helper closes its socket after the status line, so the accepted connections must also
  // leave the count.
  EXPECT_TRUE(testing::wait_until([&] { return svc.client_count() == 0; }));
}

TEST_F(WsServiceTest, MessagesFromClientsAreIgnoredAndPingsAnswered) {
  auto talker = connect_to(svc);
  auto pinger = connect_to(svc);
  wait_clients(2);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(talker->send("{\"type\":\"hello\",\"n\":" + std::to_string(i) + "}"));
  EXPECT_TRUE(pinger->ping_and_wait_pong());
  // The pinger is still in scope here, yet the count must fall from 2 to 1: its connection is
  // expected to be over after the ping exchange, leaving the talker alone for the broadcast.
  wait_clients(1);
  svc.broadcast("after", {{"ok", true}});
  // The first thing the talker receives is the broadcast: nothing answered its messages.
  EXPECT_EQ(parse(talker->read())["type"], "after");
  EXPECT_EQ(svc.client_count(), 1u);
}

// The pong to a ping that arrives while a burst drains goes out among the burst's gathered
// writes; it is not left behind once the queue is empty.
TEST_F(WsServiceTest, PingArrivingDuringABurstIsAnswered) {
  auto pinger = connect_to(svc);
  wait_clients(1);
  std::vector<std::pair<std::string, json>> burst;
  for (int i = 0; i < 3000; ++i) burst.push_back({"seq", {{"i", i}, {"pad", std::string(200, 'p')}}});
  svc.broadcast_many(burst);
  EXPECT_TRUE(pinger->ping_and_wait_pong());
}

// A client that ends the connection while a burst drains gets the server's close reply: Beast's
// own reply is not held back behind messages that will never be written.
TEST_F(WsServiceTest, AClientClosingDuringABurstGetsTheCloseReply) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  // 3000 messages with 200 bytes of padding make over 600,000 bytes, so the close below has a good
  // chance of arriving while messages are still queued. Five rounds vary that timing.
  std::vector<std::pair<std::string, json>> burst;
  for (int i = 0; i < 3000; ++i) burst.push_back({"seq", {{"i", i}, {"pad", std::string(200, 'p')}}});
  for (int round = 0; round < 5; ++round) {
    asio::io_context ioc;
    websocket::stream<asio::ip::tcp::socket> ws(ioc);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(svc.bound_port())});
    timeval tv{5, 0};  // every read below ends within 5 s
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws.handshake("localhost", "/");
    wait_clients(1);
    svc.broadcast_many(burst);
    boost::beast::flat_buffer buf;
    ws.read(buf);  // the burst is under way
    boost::beast::error_code ec;
    ws.close(websocket::close_code::normal, ec);  // reads on until the server's close frame
    EXPECT_FALSE(ec) << "round " << round << ": " << ec.message();
    // The old connection must be gone before the next round, or that round's wait for one client
    // could be met by this one.
    wait_clients(0);
  }
}

TEST_F(WsServiceTest, StopTwiceAndRestartOnBroadcast) {
  log::Capture cap;
  auto c = connect_to(svc);
  wait_clients(1);
  EXPECT_TRUE(svc.stop());
  EXPECT_FALSE(svc.is_running());
  EXPECT_TRUE(c->wait_closed(3s));
  // The line count is taken after the first stop, so any line logged by the second one makes the
  // comparison fail.
  const auto lines = cap.lines().size();
  EXPECT_TRUE(svc.stop());  // a second stop has nothing left to do
  EXPECT_EQ(cap.lines().size(), lines);
  EXPECT_EQ(cap.count("❌ WebSocket 客户端已断开: "), 1u);

  // A broadcast while stopped starts a fresh server and returns once it runs.
  svc.broadcast("status_update", {{"x", 1}});
  EXPECT_TRUE(svc.is_running());
  EXPECT_EQ(cap.count("WebSocket 服务器线程已启动"), 1u);
  // Connects afresh through bound_port(), as the restarted server may have another port. It must
  // read x = 2 first: the event that caused the restart had no client and is not kept for later
  // ones.
  auto again = connect_to(svc);
  wait_clients(1);
  svc.broadcast("status_update", {{"x", 2}});
  EXPECT_EQ(parse(again->read())["data"]["x"], 2);
}

TEST_F(WsServiceTest, DuringTheExitABroadcastNeverStartsTheStoppedServerAgain) {
  auto life = Lifecycle::create();
  svc.set_lifecycle(life);
  svc.broadcast("status_update", {{"x", 1}});  // running: closing or not, nothing changes
  life->set_closing(true);
  ASSERT_TRUE(svc.stop());
  log::Capture cap;
  svc.broadcast("wechat_live_status", {{"state", "stopped"}});
  // Both ways of sending are tried, since each could restart a stopped server on its own path.
  svc.broadcast_many({{"status_update", {{"x", 2}}}});
  EXPECT_FALSE(svc.is_running());
  EXPECT_EQ(cap.count("WebSocket 服务器线程已启动"), 0u);
  // An explicit start still works (a relaunch's own start, say).
  EXPECT_TRUE(svc.start());
}

// Works without the fixture because the mode and the scheme resolver have to be set before the
// start. The resolver is handed the mode, and the scheme it returns appears in the logged address.
TEST(WsServiceStart, LogsSchemeAndListensOnBothLoopbackAddresses) {
  log::Capture cap;
  WSService svc(0);
  svc.set_frontend_mode("local");
  std::string seen_mode;
  svc.set_scheme_resolver([&](const std::string& m) {
    seen_mode = m;
    return std::string("ws");
  });
  ASSERT_TRUE(svc.start());
  EXPECT_EQ(seen_mode, "local");
  EXPECT_TRUE(cap.contains("[INFO] local 前端模式使用 ws:// 协议"));
  EXPECT_TRUE(cap.contains("🚀 WebSocket 服务器已启动: ws://localhost:" + std::to_string(svc.bound_port())));
  for (const char* address : {"127.0.0.1", "::1"}) {
    WsTestClientOptions o;
    o.address = address;
    o.port = static_cast<uint16_t>(svc.bound_port());
    std::string error;
    EXPECT_TRUE(WsTestClient::connect(o, &error)) << address << ": " << error;
  }
  EXPECT_TRUE(svc.stop());
}

TEST(WsServiceStart, PortInUseFailsAndALaterStartRetries) {
  WSService first(0);
  ASSERT_TRUE(first.start());
  log::Capture cap;
  // Takes the port the first service already holds, which makes the bind fail for certain.
  WSService second(first.bound_port());
  EXPECT_FALSE(second.start());
  EXPECT_FALSE(second.is_running());
  EXPECT_TRUE(cap.contains("[ERROR] ❌ WebSocket 服务器启动失败: "));
  second.broadcast("status_update", json::object());  // retries, fails again, drops
  EXPECT_EQ(cap.count("❌ WebSocket 服务器启动失败"), 2u);
  // Stopping a service that never came up still reports success.
  EXPECT_TRUE(second.stop());
  EXPECT_TRUE(first.stop());
}


TEST_F(WsServiceTest, CrossOriginHandshakesAreRefused) {
  svc.set_allowed_origins({"http://localhost:5173/app/index.html?ws_port=8765", "https://app.example.com"});
  // Both calls come after the fixture's start, so the lists must take effect on a running service.
  svc.add_allowed_origin("http://127.0.0.1:18080");
  struct Case {
    std::optional<std::string> origin;
    bool accepted;
  } cases[] = {
      {std::nullopt, true},
      {"http://localhost:5173", true},
      {"HTTP://LOCALHOST:5173", true},
      {"https://app.example.com", true},
      {"https://app.example.com:443", true},
      {"http://127.0.0.1:18080", true},
      {"https://evil.example", false},
      {"http://localhost:5174", false},
      {"https://localhost:5173", false},
      {"http://app.example.com", false},
      {"https://app.example.com.evil.example", false},
      {"https://evil.example/https://app.example.com", false},
      {"null", false},
  };
  for (auto& c : cases) {
    log::Capture cap;
    WsTestClientOptions o;
    o.port = static_cast<uint16_t>(svc.bound_port());
    o.origin = c.origin;
    int status = 0;
    std::string error;
    auto client = WsTestClient::connect(o, &error, &status);
    std::string label = c.origin.value_or("(none)");
    EXPECT_EQ(client != nullptr, c.accepted) << label << " " << error;
    if (!c.accepted) {
      EXPECT_EQ(status, 403) << label;
      EXPECT_TRUE(cap.contains("[WARNING] WebSocket 握手被拒绝")) << label;
    }
  }
  // Each accepted client is destroyed at the end of its pass, so the service must come back to
  // zero connections.
  EXPECT_TRUE(testing::wait_until([&] { return svc.client_count() == 0; }));
}

}  // namespace
}  // namespace orvalis
