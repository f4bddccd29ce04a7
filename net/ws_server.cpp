#include "net/ws_server.h"

#include <openssl/ssl.h>

#include <atomic>
#include <deque>
#include <map>
#include <optional>
#include <stdexcept>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/log.h"

namespace orvalis::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

std::atomic<uint64_t> g_next_connection_id{1};

constexpr auto HANDSHAKE_LIMIT = std::chrono::seconds(30);
constexpr auto CLOSE_LIMIT = std::chrono::seconds(1);
constexpr size_t MAX_INCOMING_MESSAGE = 1u << 20;  // what clients send is read and dropped

}  // namespace

struct SessionBase : WsConnection, std::enable_shared_from_this<SessionBase> {
  virtual void start() = 0;
};

struct WsServer::Impl {
  // Declared first so it is destroyed last: pending handlers own the sessions.
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
  std::optional<asio::ssl::context> ssl;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  WsServerOptions opts;
  std::atomic<uint16_t> port{0};
  std::atomic<bool> closed{false};
  std::vector<std::string> addresses;

  // Loop thread only.
  std::map<uint64_t, std::weak_ptr<SessionBase>> sessions;
  struct IdleWaiter {
    std::shared_ptr<asio::steady_timer> timer;
    std::function<void(bool)> done;
  };
  std::vector<std::shared_ptr<IdleWaiter>> idle_waiters;

  void do_accept(tcp::acceptor* acceptor);
  void session_ended(uint64_t id) {
    sessions.erase(id);
    if (!sessions.empty()) return;
    auto waiters = std::move(idle_waiters);
    idle_waiters.clear();
    for (auto& w : waiters) {
      w->timer->cancel();
      if (auto done = std::move(w->done)) done(true);
    }
  }
};

namespace {

template <class NextLayer>
class Session final : public SessionBase {
 public:
  template <class... Args>
  Session(WsServer::Impl* server, Args&&... args)
      : server_(server),
        ws_(std::forward<Args>(args)...),
        id_(g_next_connection_id.fetch_add(1)),
        send_timer_(server->ioc),
        close_timer_(server->ioc) {}

  uint64_t id() const override { return id_; }

  void start() override {
    if constexpr (std::is_same_v<NextLayer, beast::tcp_stream>) {
      read_request();
    } else {
      beast::get_lowest_layer(ws_).expires_after(HANDSHAKE_LIMIT);
      ws_.next_layer().async_handshake(asio::ssl::stream_base::server,
                                       [self = self()](beast::error_code ec) {
                                         if (ec) return self->finish(ec);
                                         self->read_request();
                                       });
    }
  }

  void send_text(std::shared_ptr<const std::string> message,
                 std::function<void(const std::string&)> done) override {
    if (finished_ || closing_ || failed_) {
      std::string error = failed_ ? failed_error_ : std::string("connection is closed");
      asio::post(server_->ioc, [done = std::move(done), error] { done(error); });
      return;
    }
    queue_.push_back({std::move(message), std::move(done)});
    if (opened_ && !writing_) write_next();
  }

  void close() override {
    if (finished_ || closing_) return;
    closing_ = true;
    if (!opened_ || writing_) {
      drop_socket();
      return;
    }
    ws_.async_close(websocket::close_code::going_away, [self = self()](beast::error_code) {});
    close_timer_.expires_after(CLOSE_LIMIT);
    close_timer_.async_wait([self = self()](beast::error_code ec) {
      if (!ec) self->drop_socket();
    });
  }

 private:
  struct Pending {
    std::shared_ptr<const std::string> message;
    std::function<void(const std::string&)> done;
  };

  std::shared_ptr<Session> self() { return std::static_pointer_cast<Session>(shared_from_this()); }

  void read_request() {
    beast::get_lowest_layer(ws_).expires_after(HANDSHAKE_LIMIT);
    http::async_read(ws_.next_layer(), buffer_, request_,
                     [self = self()](beast::error_code ec, size_t) {
                       if (ec) return self->finish(ec);
                       self->on_request();
                     });
  }

  void on_request() {
    auto origin = request_.find(http::field::origin);
    if (websocket::is_upgrade(request_) && origin != request_.end()) {
      std::string value(origin->value());
      if (!server_->opts.accept_origin || !server_->opts.accept_origin(value)) return refuse();
    }
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(MAX_INCOMING_MESSAGE);
    ws_.text(true);
    // The client counts as connected before its 101 answer goes out: a page may react to its
    // socket opening (asking for a broadcast) before this loop ran the accept's completion.
    // Messages sent meanwhile wait in the queue until the handshake is done.
    registered_ = true;
    server_->sessions[id_] = self();
    if (server_->opts.on_open) server_->opts.on_open(self());
    ws_.async_accept(request_, [self = self()](beast::error_code ec) {
      if (ec) return self->finish(ec);
      self->opened_ = true;
      if (!self->queue_.empty() && !self->writing_ && !self->failed_ && !self->closing_) self->write_next();
      self->read_loop();
    });
  }

  void refuse() {
    auto res = std::make_shared<http::response<http::string_body>>(http::status::forbidden, request_.version());
    res->set(http::field::content_type, "text/plain");
    res->body() = "Origin not allowed\n";
    res->keep_alive(false);
    res->prepare_payload();
    http::async_write(ws_.next_layer(), *res, [self = self(), res](beast::error_code ec, size_t) {
      self->drop_socket();
      self->finish(ec);
    });
  }

  void read_loop() {
    ws_.async_read(incoming_, [self = self()](beast::error_code ec, size_t) {
      if (ec) return self->finish(ec);
      self->incoming_.consume(self->incoming_.size());
      self->read_loop();
    });
  }

  void write_next() {
    writing_ = true;
    uint64_t generation = ++write_generation_;
    current_ = queue_.front().message;  // the buffer must outlive the write
    send_timer_.expires_after(server_->opts.send_limit);
    send_timer_.async_wait([self = self(), generation](beast::error_code ec) {
      if (ec || !self->writing_ || self->write_generation_ != generation || self->failed_) return;
      // The write stays pending (cancelling it would break the stream); the owner decides
      // when to close the connection.
      self->fail_all("send timed out");
    });
    ws_.async_write(asio::buffer(*current_), [self = self()](beast::error_code ec, size_t) {
      self->writing_ = false;
      self->current_.reset();
      self->send_timer_.cancel();
      if (self->failed_) return;  // already reported
      if (ec) return self->fail_all(ec.message());
      Pending item = std::move(self->queue_.front());
      self->queue_.pop_front();
      item.done(std::string());
      if (!self->queue_.empty() && !self->writing_ && !self->failed_ && !self->finished_) self->write_next();
    });
  }

  void fail_all(const std::string& error) {
    failed_ = true;
    failed_error_ = error;
    auto pending = std::move(queue_);
    queue_.clear();
    for (auto& p : pending) p.done(error);
  }

  void drop_socket() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void finish(beast::error_code ec) {
    if (finished_) return;
    finished_ = true;
    send_timer_.cancel();
    close_timer_.cancel();
    drop_socket();
    if (!queue_.empty()) fail_all(ec ? ec.message() : std::string("connection is closed"));
    std::string error;
    if (ec && ec != websocket::error::closed && ec != asio::error::operation_aborted && !closing_)
      error = ec.message();
    if (registered_) {
      if (server_->opts.on_close) server_->opts.on_close(self(), error);
      server_->session_ended(id_);
    }
  }

  WsServer::Impl* server_;
  websocket::stream<NextLayer> ws_;
  uint64_t id_;
  beast::flat_buffer buffer_;
  beast::flat_buffer incoming_;
  http::request<http::string_body> request_;
  asio::steady_timer send_timer_;
  asio::steady_timer close_timer_;
  std::deque<Pending> queue_;
  uint64_t write_generation_ = 0;
  bool writing_ = false;
  bool registered_ = false;  // counted among the clients
  bool opened_ = false;      // handshake done: writes may start
  bool finished_ = false;
  bool closing_ = false;
  bool failed_ = false;  // a send failed: the stream takes no more
  std::string failed_error_;
  std::shared_ptr<const std::string> current_;
};

using PlainSession = Session<beast::tcp_stream>;
using TlsSession = Session<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

void WsServer::Impl::do_accept(tcp::acceptor* acceptor) {
  acceptor->async_accept(ioc, [this, acceptor](beast::error_code ec, tcp::socket socket) {
    if (!acceptor->is_open() || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and similar: pause briefly instead of spinning.
      auto timer = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(100));
      timer->async_wait([this, acceptor, timer](beast::error_code e) {
        if (!e && acceptor->is_open()) do_accept(acceptor);
      });
      return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<SessionBase> session;
    if (ssl)
      session = std::make_shared<TlsSession>(this, std::move(socket), *ssl);
    else
      session = std::make_shared<PlainSession>(this, std::move(socket));
    session->start();
    do_accept(acceptor);
  });
}

WsServer::WsServer() : impl_(std::make_shared<Impl>()) {}
WsServer::~WsServer() = default;

void WsServer::listen(WsServerOptions options) {
  Impl& s = *impl_;
  s.opts = std::move(options);
  if (s.opts.tls) {
    SSL_CTX_up_ref(s.opts.tls->native());
    s.ssl.emplace(s.opts.tls->native());
  }

  std::vector<tcp::endpoint> required;
  std::vector<tcp::endpoint> optional;
  beast::error_code ec;
  tcp::resolver resolver(s.ioc);
  auto results = resolver.resolve(s.opts.host, "0", ec);
  if (ec) throw std::runtime_error("cannot resolve " + s.opts.host + ": " + ec.message());
  auto add = [](std::vector<tcp::endpoint>& list, const tcp::endpoint& ep) {
    for (auto& e : list)
      if (e.address() == ep.address()) return;
    list.push_back(ep);
  };
  for (const auto& r : results) add(required, r.endpoint());
  if (s.opts.host == "localhost") {
    for (const char* a : {"127.0.0.1", "::1"}) {
      tcp::endpoint ep(asio::ip::make_address(a), 0);
      bool known = false;
      for (auto& e : required) known = known || e.address() == ep.address();
      if (!known) add(optional, ep);
    }
  }

  uint16_t port = s.opts.port;
  auto bind = [&](tcp::endpoint ep, bool must) {
    ep.port(port);
    auto acceptor = std::make_unique<tcp::acceptor>(s.ioc);
    beast::error_code e;
    acceptor->open(ep.protocol(), e);
    if (!e) acceptor->set_option(asio::socket_base::reuse_address(true), e);
    if (!e && ep.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), e);
    if (!e) acceptor->bind(ep, e);
    if (!e) acceptor->listen(asio::socket_base::max_listen_connections, e);
    if (e) {
      // An extra loopback address the machine lacks (no IPv6) is skipped; a taken port is not.
      bool unavailable = e == asio::error::address_family_not_supported ||
                         e == boost::system::errc::address_not_available;
      if (!must && unavailable) return;
      throw std::runtime_error("[" + ep.address().to_string() + "]:" + std::to_string(port) + " " + e.message());
    }
    if (port == 0) port = acceptor->local_endpoint().port();
    s.addresses.push_back(ep.address().to_string());
    s.acceptors.push_back(std::move(acceptor));
  };
  for (auto& ep : required) bind(ep, true);
  for (auto& ep : optional) bind(ep, false);
  if (s.acceptors.empty()) throw std::runtime_error("no address to listen on for " + s.opts.host);
  s.port = port;
  for (auto& a : s.acceptors) s.do_accept(a.get());
}

uint16_t WsServer::port() const { return impl_->port.load(); }
std::vector<std::string> WsServer::listening_addresses() const { return impl_->addresses; }

void WsServer::run() {
  for (;;) {
    try {
      impl_->ioc.run();
      break;
    } catch (const std::exception& e) {
      log::error("WebSocket 事件循环异常: {}", e.what());
    }
  }
  impl_->closed = true;
}

bool WsServer::closed() const { return impl_->closed.load(); }

void WsServer::post(std::function<void()> fn) { asio::post(impl_->ioc, std::move(fn)); }

void WsServer::stop_loop() {
  impl_->guard.reset();
  impl_->ioc.stop();
  impl_->closed = true;
}

void WsServer::close_listeners_and_wait(std::chrono::milliseconds limit, std::function<void(bool)> done) {
  Impl& s = *impl_;
  for (auto& a : s.acceptors) {
    beast::error_code ignored;
    a->close(ignored);
  }
  if (s.sessions.empty()) {
    done(true);
    return;
  }
  auto waiter = std::make_shared<Impl::IdleWaiter>();
  waiter->timer = std::make_shared<asio::steady_timer>(s.ioc, limit);
  waiter->done = std::move(done);
  s.idle_waiters.push_back(waiter);
  waiter->timer->async_wait([waiter](beast::error_code ec) {
    if (ec) return;
    if (auto d = std::move(waiter->done)) d(false);
  });
}

}  // namespace orvalis::net
