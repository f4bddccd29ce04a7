#include "net/batched_write_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

namespace orvalis::net::detail {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Stream = BatchedWriteStream<tcp::socket>;

// A connected loopback pair: the layer on one end, a plain socket reading on the other.
struct Pair {
  asio::io_context ioc;
  Stream ours{ioc};
  tcp::socket peer{ioc};
  Pair() {
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ours.next_layer().connect(acceptor.local_endpoint());
    acceptor.accept(peer);
  }
  // Runs the loop until the writes started so far are done (bounded).
  void settle() {
    ioc.restart();
    ioc.run_for(std::chrono::seconds(5));
  }
  std::string read_exactly(size_t n) {
    std::string out(n, '\0');
    boost::beast::error_code ec;
    asio::read(peer, asio::buffer(out), ec);
    EXPECT_FALSE(ec) << ec.message();
    return out;
  }
};

struct Write {
  std::string bytes;
  bool hold;
};

struct Case {
  const char* name;
  std::vector<Write> writes;
  size_t socket_writes;  // writes that reached the socket
};

TEST(BatchedWriteStream, HeldWritesGoOutWithTheNextOneInOrder) {
  const std::string big(Stream::HOLD_LIMIT, 'b');
  const Case cases[] = {
      {"nothing held: one socket write each", {{"aa", false}, {"bb", false}, {"cc", false}}, 3},
      {"held ones ride on the last", {{"aa", true}, {"bb", true}, {"cc", false}}, 1},
      {"a write over the limit takes what is held along", {{"aa", true}, {big, true}, {"cc", false}}, 2},
      {"held alone up to the limit", {{big, true}, {"cc", false}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    std::string expected;
    std::vector<size_t> reported;
    for (const auto& w : c.writes) {
      p.ours.hold(w.hold);
      expected += w.bytes;
      asio::async_write(p.ours, asio::buffer(w.bytes), [&](boost::beast::error_code ec, size_t n) {
        EXPECT_FALSE(ec) << ec.message();
        reported.push_back(n);
      });
      p.settle();
    }
    ASSERT_EQ(reported.size(), c.writes.size());
    for (size_t i = 0; i < reported.size(); ++i) EXPECT_EQ(reported[i], c.writes[i].bytes.size()) << i;
    EXPECT_EQ(p.ours.held_bytes(), 0u);
    EXPECT_EQ(p.ours.writes_started(), c.socket_writes);
    EXPECT_EQ(p.read_exactly(expected.size()), expected);
  }
}

TEST(BatchedWriteStream, HeldBytesStayBackUntilAWriteIsNotHeld) {
  Pair p;
  p.ours.hold(true);
  const std::string first = "first";
  bool done = false;
  asio::async_write(p.ours, asio::buffer(first), [&](boost::beast::error_code ec, size_t) { done = !ec; });
  p.settle();
  EXPECT_TRUE(done);
  EXPECT_EQ(p.ours.held_bytes(), first.size());
  EXPECT_EQ(p.peer.available(), 0u);
  p.ours.hold(false);
  const std::string second = "second";
  asio::async_write(p.ours, asio::buffer(second), [](boost::beast::error_code, size_t) {});
  p.settle();
  EXPECT_EQ(p.read_exactly(first.size() + second.size()), first + second);
}

TEST(BatchedWriteStream, AFailedWriteReportsNothingOfItsOwnWritten) {
  Pair p;
  p.ours.hold(true);
  const std::string held = "held";
  asio::async_write(p.ours, asio::buffer(held), [](boost::beast::error_code, size_t) {});
  p.settle();
  boost::beast::error_code ignored;
  p.ours.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
  p.ours.hold(false);
  const std::string after = "after";
  boost::beast::error_code got;
  size_t written = 99;
  p.ours.async_write_some(asio::buffer(after), [&](boost::beast::error_code ec, size_t n) {
    got = ec;
    written = n;
  });
  p.settle();
  EXPECT_TRUE(got);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(p.ours.held_bytes(), 0u);
}

}  // namespace
}  // namespace orvalis::net::detail
