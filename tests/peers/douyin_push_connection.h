#pragma once
// Internal to the Douyin push stand-in: its shared state and one connection over a plain or TLS
// stream. The connection's members are defined in douyin_push_handshake.h (TLS, the upgrade
// request), douyin_push_upgrade.h (its refusal or acceptance) and douyin_push_io.h (reading,
// writing, closing), so that each kind's instantiation is spread over translation units: Beast's
// streams are the slowest code here to compile.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "peers/douyin_push_peer.h"
#include "peers/local_http_server.h"

namespace orvalis::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace push_detail {

struct ConnBase {
  virtual ~ConnBase() = default;
  virtual void send(std::string data) = 0;
  virtual void close_clean() = 0;
  virtual void close_abrupt() = 0;
  std::atomic<bool> open{false};
};

PushUpgrade record_upgrade(const http::request<http::string_body>& req);

}  // namespace push_detail

struct DouyinPushPeer::State : std::enable_shared_from_this<DouyinPushPeer::State> {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls_ctx;
  unsigned short port = 0;
  std::thread thread;
  LocalHttpServer page;

  mutable std::mutex mu;
  std::string room_id = "7300000000000000001";
  std::optional<std::string> page_body;
  int page_requests = 0;
  std::function<PushMode(int, const PushUpgrade&)> mode = [](int, const PushUpgrade&) { return PushMode::Accept; };
  int refuse_status = 403;
  std::function<void(int)> on_upgrade;
  std::vector<PushUpgrade> upgrades;
  std::vector<std::shared_ptr<push_detail::ConnBase>> conns;
  std::atomic<int> pings{0};

  void accept_next();
};

namespace push_detail {

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <class Stream>
struct Conn final : ConnBase, std::enable_shared_from_this<Conn<Stream>> {
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;
  std::shared_ptr<DouyinPushPeer::State> st;
  websocket::stream<Stream> ws;
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  std::deque<std::string> out;
  bool writing = false;
  PushMode mode = PushMode::Accept;

  template <class... Args>
  Conn(std::shared_ptr<DouyinPushPeer::State> s, Args&&... args) : st(std::move(s)), ws(std::forward<Args>(args)...) {}

  void start();
  void read_request();
  void refuse(int status);  // the answer to a refused or plain HTTP request
  void accept_upgrade();
  void read_loop();
  void do_write();
  void send(std::string data) override;
  void close_clean() override;
  void close_abrupt() override;
};

// Each kind's accepted socket becomes a connection that runs on its own.
void start_plain_connection(std::shared_ptr<DouyinPushPeer::State> state, tcp::socket socket);
void start_tls_connection(std::shared_ptr<DouyinPushPeer::State> state, tcp::socket socket);

}  // namespace push_detail

}  // namespace orvalis::testing
