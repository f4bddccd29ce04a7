#include "support/ws_test_client.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <variant>

namespace orvalis::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct WsTestClient::Impl {
  asio::io_context ioc;
  asio::ssl::context ssl{asio::ssl::context::tls_client};
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> tls;
  beast::flat_buffer buffer;
  bool ended = false;

  // Runs the loop until `done` or the limit; on timeout the socket is closed to cancel.
  bool run(const bool& done, std::chrono::milliseconds limit) {
    ioc.restart();
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) ioc.run_one_until(deadline);
    if (!done) {
      beast::error_code ignored;
      lowest().socket().close(ignored);
      ioc.restart();
      ioc.run_for(std::chrono::milliseconds(500));
      ended = true;
    }
    return done;
  }
  beast::tcp_stream& lowest() { return plain ? beast::get_lowest_layer(*plain) : beast::get_lowest_layer(*tls); }

  template <class F>
  auto with(F&& f) {
    if (plain) return f(*plain);
    return f(*tls);
  }
};

WsTestClient::WsTestClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsTestClient::~WsTestClient() {
  if (impl_ && !impl_->ended) {
    beast::error_code ignored;
    impl_->lowest().socket().close(ignored);
  }
}

std::unique_ptr<WsTestClient> WsTestClient::connect(const WsTestClientOptions& o, std::string* error,
                                                    int* http_status) {
  auto impl = std::make_unique<Impl>();
  auto fail = [&](const std::string& why) -> std::unique_ptr<WsTestClient> {
    if (error) *error = why;
    return nullptr;
  };
  if (o.tls) {
    beast::error_code ec;
    impl->ssl.set_verify_mode(o.verify ? asio::ssl::verify_peer : asio::ssl::verify_none, ec);
    if (o.verify) {
      impl->ssl.load_verify_file(o.ca_file, ec);
      if (ec) return fail("load_verify_file: " + ec.message());
    }
    impl->tls = std::make_unique<TlsWs>(impl->ioc, impl->ssl);
    if (o.verify) impl->tls->next_layer().set_verify_callback(asio::ssl::host_name_verification(o.verify_name));
    beast::error_code ip_ec;
    asio::ip::make_address(o.verify_name, ip_ec);
    if (ip_ec) SSL_set_tlsext_host_name(impl->tls->next_layer().native_handle(), o.verify_name.c_str());
  } else {
    impl->plain = std::make_unique<PlainWs>(impl->ioc);
  }
  tcp::endpoint ep(asio::ip::make_address(o.address), o.port);
  auto& sock = impl->lowest().socket();
  beast::error_code ec;
  sock.open(ep.protocol(), ec);
  if (ec) return fail("open: " + ec.message());
  if (o.receive_buffer > 0) sock.set_option(asio::socket_base::receive_buffer_size(o.receive_buffer), ec);

  bool done = false;
  beast::error_code result;
  sock.async_connect(ep, [&](beast::error_code e) { result = e, done = true; });
  if (!impl->run(done, o.limit)) return fail("connect timed out");
  if (result) return fail("connect: " + result.message());

  if (impl->tls) {
    done = false;
    impl->tls->next_layer().async_handshake(asio::ssl::stream_base::client,
                                            [&](beast::error_code e) { result = e, done = true; });
    if (!impl->run(done, o.limit)) return fail("tls handshake timed out");
    if (result) return fail("tls handshake: " + result.message());
  }

  websocket::response_type response;
  done = false;
  impl->with([&](auto& ws) {
    if (o.origin)
      ws.set_option(websocket::stream_base::decorator(
          [origin = *o.origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
    ws.async_handshake(response, o.host_header, "/", [&](beast::error_code e) { result = e, done = true; });
  });
  if (!impl->run(done, o.limit)) return fail("websocket handshake timed out");
  if (result) {
    if (http_status) *http_status = static_cast<int>(response.result_int());
    return fail("websocket handshake: " + result.message());
  }
  if (http_status) *http_status = static_cast<int>(response.result_int());
  return std::unique_ptr<WsTestClient>(new WsTestClient(std::move(impl)));
}

std::optional<std::string> WsTestClient::read(std::chrono::milliseconds limit) {
  if (impl_->ended) return std::nullopt;
  bool done = false;
  beast::error_code result;
  impl_->buffer.clear();
  impl_->with([&](auto& ws) { ws.async_read(impl_->buffer, [&](beast::error_code e, size_t) { result = e, done = true; }); });
  if (!impl_->run(done, limit) || result) {
    impl_->ended = true;
    return std::nullopt;
  }
  return beast::buffers_to_string(impl_->buffer.data());
}

bool WsTestClient::wait_closed(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!impl_->ended && std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    bool done = false;
    beast::error_code result;
    impl_->buffer.clear();
    impl_->with([&](auto& ws) { ws.async_read(impl_->buffer, [&](beast::error_code e, size_t) { result = e, done = true; }); });
    if (!impl_->run(done, left)) return false;  // run() marked it ended by closing our side
    if (result) impl_->ended = true;
  }
  return impl_->ended;
}

bool WsTestClient::send(const std::string& text) {
  if (impl_->ended) return false;
  bool done = false;
  beast::error_code result;
  impl_->with([&](auto& ws) {
    ws.text(true);
    ws.async_write(asio::buffer(text), [&](beast::error_code e, size_t) { result = e, done = true; });
  });
  return impl_->run(done, std::chrono::milliseconds(5000)) && !result;
}

bool WsTestClient::ping_and_wait_pong(std::chrono::milliseconds limit) {
  if (impl_->ended) return false;
  bool pinged = false;
  bool pong = false;
  beast::error_code result;
  impl_->with([&](auto& ws) {
    ws.control_callback([&pong](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) pong = true;
    });
    ws.async_ping({}, [&](beast::error_code e) { result = e, pinged = true; });
  });
  if (!impl_->run(pinged, limit) || result) return false;
  impl_->with([&](auto& ws) { ws.async_read(impl_->buffer, [](beast::error_code, size_t) {}); });
  bool ok = impl_->run(pong, limit);
  impl_->with([&](auto& ws) { ws.control_callback(); });
  beast::error_code ignored;
  impl_->lowest().socket().close(ignored);
  impl_->ioc.restart();
  impl_->ioc.run_for(std::chrono::milliseconds(200));
  impl_->ended = true;
  return ok;
}

void WsTestClient::close() {
  if (impl_->ended) return;
  bool done = false;
  impl_->with([&](auto& ws) { ws.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; }); });
  impl_->run(done, std::chrono::milliseconds(2000));
  impl_->ended = true;
}

void WsTestClient::drop() {
  if (impl_->ended) return;
  auto& sock = impl_->lowest().socket();
  beast::error_code ignored;
  sock.set_option(asio::socket_base::linger(true, 0), ignored);
  sock.close(ignored);
  impl_->ended = true;
}

}  // namespace orvalis::testing
