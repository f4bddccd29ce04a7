/*
 * Sets up a client connection and takes it from an address to an open WebSocket. The constructor
 * prepares the stream and, for TLS, its trust settings; start_connect then chains the asynchronous
 * steps: resolve or numeric address, TCP, TLS where used, HTTP upgrade. The chain's handlers hold
 * the connection through self, so it outlives the call that began it. One promise carries the
 * outcome to the waiting side, and success also starts the read loop and the keep-alive.
 */
#pragma once
// Internal to net/: a client connection's set-up and connect chain (resolve, TCP, TLS, upgrade).
#include "net/ws_client_connection.h"

namespace orvalis::ws_client_detail {

template <class WS>
Connection<WS>::Connection(const WsClientOptions& o) {
  options = o;
  if constexpr (std::is_same_v<WS, websocket::stream<beast::ssl_stream<beast::tcp_stream>>>) {
    tls_ctx.emplace(ssl::context::tls_client);
    if (!o.pinned_certificate_file.empty()) {
      // The pinned certificate is the whole chain: it needs no issuer of its own.
      tls_ctx->load_verify_file(o.pinned_certificate_file);
      // Without this flag OpenSSL wants the chain to end in a self-signed root, so a pinned
      // certificate issued by another would fail.
      X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(tls_ctx->native_handle()), X509_V_FLAG_PARTIAL_CHAIN);
    } else {
      tls_ctx->set_default_verify_paths();
      if (!o.extra_ca_file.empty()) tls_ctx->load_verify_file(o.extra_ca_file);
    }
    tls_ctx->set_verify_mode(ssl::verify_peer);
    ws = std::make_unique<WS>(asio::make_strand(io), *tls_ctx);
  } else {
    ws = std::make_unique<WS>(asio::make_strand(io));
  }
  // A larger message fails the read, which ends the connection through read_loop.
  ws->read_message_max(o.max_message_bytes);
}

template <class WS>
void Connection<WS>::start_connect(const WsUrl& url, const WsClient::Headers& headers,
                                    std::shared_ptr<std::promise<void>> done) {
  auto self = this->shared_from_this();
  // Host "::1" with port "8080" gives "[::1]:8080", while wss to "example.com" on "443" gives just
  // "example.com".
  const bool default_port = url.port == (kTls ? "443" : "80");
  host_header = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (!default_port) host_header += ":" + url.port;
  target = url.target;
  if constexpr (kTls) {
    auto& stream = ws->next_layer();
    // SNI (never for an address literal) and host name check against the certificate.
    beast::error_code literal;
    asio::ip::make_address(url.host, literal);
    if (literal && !SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str())) {
      done->set_exception(std::make_exception_ptr(WsError(WsErrorKind::Connect, "TLS: cannot set server name")));
      return;
    }
    stream.set_verify_callback(ssl::host_name_verification(url.host));
  }
  // Headers are copied because the decorator runs during the upgrade, after this call has
  // returned. set replaces, so the last of two equal names wins.
  ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (auto& [k, v] : headers) req.set(k, v);
  }));
  // The stream stores this callback and the connection owns the stream, so a shared pointer here
  // would keep both alive forever.
  std::weak_ptr<Connection> weak = self;
  ws->control_callback([weak](websocket::frame_type kind, beast::string_view) {
    auto me = weak.lock();
    if (!me || kind != websocket::frame_type::pong) return;
    me->awaiting_pong = false;  // I/O thread, like the keep-alive timer
    me->pong_timer.cancel();
    {
      std::lock_guard lk(me->mu);
      ++me->pongs;
    }
    me->cv.notify_all();
  });
  // Set once and not renewed between steps: 4 s spent resolving leaves 6 s of the default 10 s for
  // TCP, TLS and the upgrade.
  beast::get_lowest_layer(*ws).expires_after(options.connect_timeout);
  // Callers return right after this, since a promise can be settled only once.
  auto fail = [self, done](const beast::error_code& ec, const char* what) {
    done->set_exception(std::make_exception_ptr(WsError(WsErrorKind::Connect, std::string(what) + ": " + ec.message())));
    self->drop();
  };
  auto connected = [self, done, fail](beast::error_code ec) {
      if (ec) return fail(ec, "connect");
      auto upgrade = [self, done, fail]() {
        self->ws->async_handshake(self->upgrade_response, self->host_header, self->target,
                                  [self, done, fail](beast::error_code ec) {
          if (ec == websocket::error::upgrade_declined || (ec && self->upgrade_response.result_int() != 0 &&
                                                           self->upgrade_response.result_int() != 101)) {
            // A 403 answer becomes kind Handshake with http_status 403, where fail would give
            // Connect and no status.
            const int status = static_cast<int>(self->upgrade_response.result_int());
            done->set_exception(std::make_exception_ptr(
                WsError(WsErrorKind::Handshake, "server rejected WebSocket connection: HTTP " + std::to_string(status), status)));
            self->drop();
            return;
          }
          if (ec) return fail(ec, "upgrade");
          // The connect deadline would otherwise cut the open connection; from here the WebSocket
          // stream's own timeouts apply.
          beast::get_lowest_layer(*self->ws).expires_never();
          self->ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
          {
            std::lock_guard lk(self->mu);
            // Set before the promise, so that a caller woken by it finds the connection open.
            self->open = true;
          }
          done->set_value();
          self->read_loop();
          self->schedule_keepalive();
        });
      };
      if constexpr (kTls) {
        self->ws->next_layer().async_handshake(ssl::stream_base::client, [upgrade, fail](beast::error_code ec) {
          if (ec) return fail(ec, "TLS handshake");
          upgrade();
        });
      } else {
        upgrade();
      }
  };
  if (!options.connect_address.empty()) {
    beast::error_code ec;
    const auto address = asio::ip::make_address(options.connect_address, ec);
    if (ec) return fail(ec, "connect address");
    tcp::endpoint endpoint(address, static_cast<unsigned short>(std::stoul(url.port)));
    auto& socket = beast::get_lowest_layer(*ws).socket();
    // Opened by hand because the receive buffer must be set before connecting: TCP fixes its
    // window scaling in the opening exchange.
    socket.open(endpoint.protocol(), ec);
    if (!ec && options.receive_buffer_bytes > 0)
      socket.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer_bytes), ec);
    if (ec) return fail(ec, "connect");
    beast::get_lowest_layer(*ws).async_connect(endpoint, connected);
    return;
  }
  resolver.async_resolve(url.host, url.port, [self, fail, connected](beast::error_code ec, tcp::resolver::results_type results) {
    if (ec) return fail(ec, "resolve");
    // Tries the resolved endpoints in turn until one accepts.
    beast::get_lowest_layer(*self->ws).async_connect(results, [connected](beast::error_code ec, auto) { connected(ec); });
  });
}

// Keep-alive pings and their pong limit (I/O thread).

}  // namespace orvalis::ws_client_detail
