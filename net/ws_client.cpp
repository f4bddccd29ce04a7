#include "net/ws_client.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "core/strings.h"
#include "core/threads.h"

namespace orvalis {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

WsUrl parse_ws_url(const std::string& url) {
  WsUrl u;
  std::string rest;
  const std::string lower = to_lower(url);
  if (lower.rfind("wss://", 0) == 0) {
    u.tls = true;
    rest = url.substr(6);
  } else if (lower.rfind("ws://", 0) == 0) {
    rest = url.substr(5);
  } else {
    throw WsError(WsErrorKind::Connect, "unsupported WebSocket address: " + url);
  }
  const size_t slash = rest.find_first_of("/?");
  std::string authority = rest.substr(0, slash);
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (!u.target.empty() && u.target[0] == '?') u.target = "/" + u.target;
  if (const size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) throw WsError(WsErrorKind::Connect, "bad WebSocket address: " + url);
    u.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') u.port = authority.substr(close + 2);
  } else if (const size_t colon = authority.rfind(':'); colon != std::string::npos) {
    u.host = authority.substr(0, colon);
    u.port = authority.substr(colon + 1);
  } else {
    u.host = authority;
  }
  if (u.port.empty()) u.port = u.tls ? "443" : "80";
  if (u.host.empty()) throw WsError(WsErrorKind::Connect, "bad WebSocket address: " + url);
  return u;
}

namespace {

WsError to_ws_error(const beast::error_code& ec, const char* what) {
  const std::string text = std::string(what) + ": " + ec.message();
  if (ec == websocket::error::closed) return WsError(WsErrorKind::Closed, "WebSocket connection is closed");
  if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
      ec == asio::error::connection_aborted || ec == ssl::error::stream_truncated ||
      ec == beast::http::error::end_of_stream) {
    return WsError(WsErrorKind::ConnectionReset, text);
  }
  if (ec == beast::error::timeout || ec == asio::error::timed_out) return WsError(WsErrorKind::Timeout, text);
  if (ec == asio::error::operation_aborted) return WsError(WsErrorKind::Closed, "WebSocket connection is closed");
  return WsError(WsErrorKind::Io, text);
}

}  // namespace

// Shared state of one connection; the I/O thread keeps it alive until its last handler ran.
struct WsClient::Impl {
  virtual ~Impl() = default;
  asio::io_context io;
  WsClientOptions options;
  BackgroundThread thread;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<WsMessage> inbox;
  size_t inbox_bytes = 0;
  bool read_paused = false;  // the inbox is full: reading resumes once receive() takes some
  uint64_t pongs = 0;
  std::optional<WsError> ended;  // set once the read loop stopped
  bool open = false;

  struct PendingWrite {
    std::string data;
    bool binary;
    std::shared_ptr<std::promise<void>> done;
  };
  std::deque<PendingWrite> writes;  // I/O thread only
  bool writing = false;             // I/O thread only

  virtual void start_connect(const WsUrl& url, const Headers& headers, std::shared_ptr<std::promise<void>> done) = 0;
  virtual void start_write() = 0;
  virtual void start_close(std::shared_ptr<std::promise<void>> done) = 0;
  virtual void start_ping() = 0;
  virtual void read_loop() = 0;
  virtual void drop() = 0;   // closes the socket at once (I/O thread)
  virtual void reset() = 0;  // drops the socket with a reset instead of a FIN (I/O thread)

  void finish(WsError error) {
    {
      std::lock_guard lk(mu);
      if (!ended) ended = std::move(error);
      open = false;
    }
    cv.notify_all();
  }
  // False when the inbox is full and reading pauses.
  bool deliver(WsMessage m) {
    bool more;
    {
      std::lock_guard lk(mu);
      inbox_bytes += m.data.size();
      inbox.push_back(std::move(m));
      more = inbox_bytes < options.max_buffered_bytes;
      read_paused = !more;
    }
    cv.notify_all();
    return more;
  }
  void fail_writes(const WsError& e) {
    for (auto& w : writes) w.done->set_exception(std::make_exception_ptr(e));
    writes.clear();
  }
};

namespace {

template <class WS>
struct ImplT final : WsClient::Impl, std::enable_shared_from_this<ImplT<WS>> {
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

  explicit ImplT(const WsClientOptions& o) {
    options = o;
    if constexpr (std::is_same_v<WS, websocket::stream<beast::ssl_stream<beast::tcp_stream>>>) {
      tls_ctx.emplace(ssl::context::tls_client);
      if (!o.pinned_certificate_file.empty()) {
        // The pinned certificate is the whole chain: it needs no issuer of its own.
        tls_ctx->load_verify_file(o.pinned_certificate_file);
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
    ws->read_message_max(o.max_message_bytes);
  }

  static constexpr bool kTls = std::is_same_v<WS, websocket::stream<beast::ssl_stream<beast::tcp_stream>>>;

  void start_connect(const WsUrl& url, const WsClient::Headers& headers,
                     std::shared_ptr<std::promise<void>> done) override {
    auto self = this->shared_from_this();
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
    ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (auto& [k, v] : headers) req.set(k, v);
    }));
    std::weak_ptr<ImplT> weak = self;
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
    beast::get_lowest_layer(*ws).expires_after(options.connect_timeout);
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
              const int status = static_cast<int>(self->upgrade_response.result_int());
              done->set_exception(std::make_exception_ptr(
                  WsError(WsErrorKind::Handshake, "server rejected WebSocket connection: HTTP " + std::to_string(status), status)));
              self->drop();
              return;
            }
            if (ec) return fail(ec, "upgrade");
            beast::get_lowest_layer(*self->ws).expires_never();
            self->ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
            {
              std::lock_guard lk(self->mu);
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
      socket.open(endpoint.protocol(), ec);
      if (!ec && options.receive_buffer_bytes > 0)
        socket.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer_bytes), ec);
      if (ec) return fail(ec, "connect");
      beast::get_lowest_layer(*ws).async_connect(endpoint, connected);
      return;
    }
    resolver.async_resolve(url.host, url.port, [self, fail, connected](beast::error_code ec, tcp::resolver::results_type results) {
      if (ec) return fail(ec, "resolve");
      beast::get_lowest_layer(*self->ws).async_connect(results, [connected](beast::error_code ec, auto) { connected(ec); });
    });
  }

  // Keep-alive pings and their pong limit (I/O thread).
  void schedule_keepalive() {
    if (options.ping_interval.count() <= 0) return;
    auto self = this->shared_from_this();
    ping_timer.expires_after(options.ping_interval);
    ping_timer.async_wait([self](beast::error_code ec) {
      if (ec || !self->ws->is_open()) return;
      self->schedule_keepalive();
      // A ping whose pong is still due keeps its own limit running.
      if (self->ping_in_flight || self->awaiting_pong) return;
      self->awaiting_pong = true;
      self->ping_in_flight = true;
      self->ws->async_ping({}, [self](beast::error_code ec) {
        self->ping_in_flight = false;
        if (ec) return;
        self->pong_timer.expires_after(self->options.pong_timeout);
        self->pong_timer.async_wait([self](beast::error_code ec) {
          if (ec || !self->awaiting_pong) return;
          WsError e(WsErrorKind::Timeout, "no pong within the limit");
          self->fail_writes(e);
          self->finish(e);
          self->drop();
        });
      });
    });
  }

  void read_loop() override {
    auto self = this->shared_from_this();
    ws->async_read(buffer, [self](beast::error_code ec, size_t) {
      if (ec) {
        WsError e = to_ws_error(ec, "read");
        if (ec == websocket::error::closed) {
          const auto reason = self->ws->reason();
          e = WsError(WsErrorKind::Closed, "WebSocket connection is closed: code=" + std::to_string(reason.code), 0,
                      static_cast<int>(reason.code));
        }
        self->fail_writes(e);
        self->finish(e);
        self->drop();
        return;
      }
      WsMessage m{self->ws->got_binary(), beast::buffers_to_string(self->buffer.data())};
      self->buffer.consume(self->buffer.size());
      if (self->deliver(std::move(m))) self->read_loop();
    });
  }

  void start_write() override {
    if (writing || writes.empty()) return;
    writing = true;
    auto self = this->shared_from_this();
    ws->binary(writes.front().binary);
    ws->async_write(asio::buffer(writes.front().data), [self](beast::error_code ec, size_t) {
      self->writing = false;
      if (self->writes.empty()) return;
      auto w = std::move(self->writes.front());
      self->writes.pop_front();
      if (ec) {
        WsError e = to_ws_error(ec, "write");
        w.done->set_exception(std::make_exception_ptr(e));
        self->fail_writes(e);
        self->drop();
        return;
      }
      w.done->set_value();
      self->start_write();
    });
  }

  void start_close(std::shared_ptr<std::promise<void>> done) override {
    auto self = this->shared_from_this();
    if (!ws->is_open()) {
      done->set_value();
      return;
    }
    ws->async_close(websocket::close_code::normal, [self, done](beast::error_code) {
      done->set_value();
      self->drop();
    });
  }

  void start_ping() override {
    if (!ws->is_open() || ping_in_flight) return;  // a ping on its way gets the same pong
    auto self = this->shared_from_this();
    ping_in_flight = true;
    ws->async_ping({}, [self](beast::error_code ec) {
      self->ping_in_flight = false;
      if (ec) self->drop();
    });
  }

  void reset() override {
    beast::error_code ec;
    beast::get_lowest_layer(*ws).socket().set_option(asio::socket_base::linger(true, 0), ec);
    drop();
  }

  void drop() override {
    beast::error_code ec;
    resolver.cancel();
    ping_timer.cancel();
    pong_timer.cancel();
    beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(*ws).socket().close(ec);
    finish(WsError(WsErrorKind::Closed, "WebSocket connection is closed"));
  }
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

WsClient::WsClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<WsClient> WsClient::connect(const std::string& url, const Headers& headers,
                                            const WsClientOptions& options) {
  const WsUrl u = parse_ws_url(url);
  std::shared_ptr<Impl> impl;
  try {
    if (u.tls) impl = std::make_shared<ImplT<TlsWs>>(options);
    else impl = std::make_shared<ImplT<PlainWs>>(options);
  } catch (const std::exception& e) {
    throw WsError(WsErrorKind::Connect, std::string("TLS set-up failed: ") + e.what());
  }
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  asio::post(impl->io, [impl, u, headers, done] { impl->start_connect(u, headers, done); });
  impl->thread.start("ws-client", [impl] {
    auto guard = asio::make_work_guard(impl->io);
    // The work guard keeps run() alive while the connection is idle; drop() and close end it.
    for (;;) {
      impl->io.run_for(std::chrono::milliseconds(200));
      std::lock_guard lk(impl->mu);
      if (impl->ended) break;
    }
    guard.reset();
    impl->io.run_for(std::chrono::milliseconds(200));
  });
  // The connect chain has its own timer; the extra second covers a resolver that ignores it.
  if (future.wait_for(options.connect_timeout + std::chrono::seconds(1)) != std::future_status::ready) {
    asio::post(impl->io, [impl] { impl->drop(); });
    throw WsError(WsErrorKind::Connect, "connect timed out");
  }
  future.get();
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

WsClient::~WsClient() { close(std::chrono::milliseconds(200)); }

namespace {
void send_message(const std::shared_ptr<WsClient::Impl>& impl, std::string_view data, bool binary) {
  {
    std::lock_guard lk(impl->mu);
    if (impl->ended) throw *impl->ended;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  asio::post(impl->io, [impl, d = std::string(data), binary, done]() mutable {
    impl->writes.push_back({std::move(d), binary, done});
    impl->start_write();
  });
  if (future.wait_for(impl->options.write_timeout) != std::future_status::ready) {
    asio::post(impl->io, [impl] { impl->drop(); });
    throw WsError(WsErrorKind::Timeout, "WebSocket send timed out");
  }
  future.get();
}
}  // namespace

void WsClient::send_binary(std::string_view data) { send_message(impl_, data, true); }

void WsClient::send_text(std::string_view data) { send_message(impl_, data, false); }

std::optional<WsMessage> WsClient::receive(std::chrono::nanoseconds limit) {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait_for(lk, limit, [&] { return !impl_->inbox.empty() || impl_->ended.has_value(); });
  if (!impl_->inbox.empty()) {
    WsMessage m = std::move(impl_->inbox.front());
    impl_->inbox.pop_front();
    impl_->inbox_bytes -= m.data.size();
    if (impl_->read_paused && !impl_->ended && impl_->inbox_bytes < impl_->options.max_buffered_bytes) {
      impl_->read_paused = false;
      auto impl = impl_;
      asio::post(impl->io, [impl] { impl->read_loop(); });
    }
    return m;
  }
  if (impl_->ended) throw *impl_->ended;
  return std::nullopt;
}

void WsClient::close(std::chrono::milliseconds limit) {
  if (!impl_) return;
  bool was_open;
  {
    std::lock_guard lk(impl_->mu);
    was_open = !impl_->ended.has_value();
  }
  if (was_open) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    auto impl = impl_;
    asio::post(impl->io, [impl, done] { impl->start_close(done); });
    future.wait_for(limit);
    asio::post(impl->io, [impl] { impl->drop(); });
  }
  impl_->thread.join_for(std::chrono::milliseconds(500));
}

bool WsClient::ping(std::chrono::milliseconds limit) {
  std::unique_lock lk(impl_->mu);
  if (impl_->ended) return false;
  const uint64_t before = impl_->pongs;
  lk.unlock();
  auto impl = impl_;
  asio::post(impl->io, [impl] { impl->start_ping(); });
  lk.lock();
  // A pong only arrives while the connection reads; a full inbox pauses reading.
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->pongs != before || impl_->ended.has_value(); }) &&
         impl_->pongs != before;
}

void WsClient::abort() {
  if (!impl_) return;
  auto impl = impl_;
  asio::post(impl->io, [impl] { impl->reset(); });
  impl_->thread.join_for(std::chrono::milliseconds(500));
}

bool WsClient::is_open() const {
  std::lock_guard lk(impl_->mu);
  return impl_->open && !impl_->ended;
}

}  // namespace orvalis
