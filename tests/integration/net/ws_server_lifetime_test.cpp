// The WebSocket server object going while its loop runs on another thread, or from inside one of
// its own handlers: the loop ends after the handler at hand, queued handlers (posted work, an
// accepted socket) are dropped, and open connections end with the server's state, unheard.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "core/signal.h"
#include "net/ws_server.h"
#include "support/test_support.h"
#include "support/ws_test_client.h"

namespace orvalis::net {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::atomic<int> tasks{0};
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
};

WsServerOptions counting_options(Seen& seen) {
  WsServerOptions o;
  o.host = "127.0.0.1";
  o.accept_origin = [](const std::string&) { return true; };
  o.on_open = [&seen](const std::shared_ptr<WsConnection>&) { ++seen.opened; };
  o.on_close = [&seen](const std::shared_ptr<WsConnection>&, const std::string&) { ++seen.closed; };
  return o;
}

std::unique_ptr<testing::WsTestClient> connect(uint16_t port) {
  testing::WsTestClientOptions o;
  o.port = port;
  o.origin = "http://localhost";
  return testing::WsTestClient::connect(o);
}

// Holds the loop inside a handler until released, so work queued meanwhile waits behind it.
struct Hold {
  std::shared_ptr<Signal> entered = std::make_shared<Signal>();
  std::shared_ptr<Signal> release = std::make_shared<Signal>();
  void post_to(WsServer& server) {
    server.post([entered = entered, release = release] {
      entered->set();
      release->wait_for(20s);
    });
  }
};

// How the server goes while its loop is held.
enum class Going { FromAnotherThread, InsideItsOwnHandler };

class WsServerLifetime : public ::testing::TestWithParam<Going> {};

TEST_P(WsServerLifetime, QueuedWorkIsDroppedAndTheLoopEnds) {
  Seen seen;
  auto server = std::make_shared<WsServer>();
  server->listen(counting_options(seen));
  const uint16_t port = server->port();
  WsServer* raw = server.get();
  auto loop = std::async(std::launch::async, [raw] { raw->run(); });

  auto client = connect(port);
  ASSERT_NE(client, nullptr);
  auto second = connect(port);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(testing::wait_until([&] { return seen.opened.load() == 2; }));

  Hold hold;
  hold.post_to(*server);
  ASSERT_TRUE(hold.entered->wait_for(20s));
  for (int i = 0; i < 1000; ++i) raw->post([&seen] { ++seen.tasks; });
  if (GetParam() == Going::FromAnotherThread) {
    server.reset();
  } else {
    raw->post([owned = std::move(server)]() mutable { owned.reset(); });
    for (int i = 0; i < 1000; ++i) raw->post([&seen] { ++seen.tasks; });
  }
  second->send("written while the loop is held");
  hold.release->set();

  ASSERT_EQ(loop.wait_for(20s), std::future_status::ready);
  loop.get();
  const int expected_tasks = GetParam() == Going::FromAnotherThread ? 0 : 1000;
  EXPECT_EQ(seen.tasks.load(), expected_tasks);
  EXPECT_EQ(seen.opened.load(), 2);
  EXPECT_EQ(seen.closed.load(), 0);  // nobody is left to hear of them
  EXPECT_TRUE(client->wait_closed(5s));
  EXPECT_TRUE(second->wait_closed(5s));
}

INSTANTIATE_TEST_SUITE_P(Ways, WsServerLifetime, ::testing::Values(Going::FromAnotherThread, Going::InsideItsOwnHandler),
                         [](const auto& info) {
                           return info.param == Going::FromAnotherThread ? std::string("FromAnotherThread")
                                                                         : std::string("InsideItsOwnHandler");
                         });

}  // namespace
}  // namespace orvalis::net
