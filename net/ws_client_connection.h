#pragma once
// Internal to net/: the client connection over one kind of Beast stream. Its members are defined
// in ws_client_handshake.h (setting up and connecting) and ws_client_io.h (reading, writing,
// keep-alive, closing), so that one kind's instantiation can be spread over translation units.
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <type_traits>

#include "net/ws_client_impl.h"

namespace orvalis::ws_client_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class WS>
struct Connection final : WsClient::Impl, std::enable_shared_from_this<Connection<WS>> {
  std::optional<ssl::context> tls_ctx;
  std::unique_ptr<WS> ws;
  tcp::resolver resolver{io};
  beast::flat_buffer buffer;
  websocket::response_type upgrade_response;
  std::string host_header;
  std::string target;
  asio::steady_timer ping_timer{io};
  asio::steady_timer pong_timer{io};
  bool awaiting_pong = false;
  bool ping_in_flight = false;  // Beast takes one ping at a time

  explicit Connection(const WsClientOptions& o);

  static constexpr bool kTls = std::is_same_v<WS, websocket::stream<beast::ssl_stream<beast::tcp_stream>>>;

  void start_connect(const WsUrl& url, const WsClient::Headers& headers,
                     std::shared_ptr<std::promise<void>> done) override;
  // Keep-alive pings and their pong limit (I/O thread).
  void schedule_keepalive();
  void read_loop() override;
  void start_write() override;
  void start_close(std::shared_ptr<std::promise<void>> done) override;
  void start_ping() override;
  void reset() override;
  void drop() override;
};

}  // namespace orvalis::ws_client_detail
