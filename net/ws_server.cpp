#include "net/ws_server.h"

#include <openssl/ssl.h>

#include <stdexcept>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "core/log.h"
#include "net/ws_server_impl.h"

namespace orvalis::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

uint64_t detail::next_connection_id() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

void WsServer::Impl::session_ended(uint64_t id) {
  sessions.erase(id);
  if (!sessions.empty()) return;
  auto waiters = std::move(idle_waiters);
  idle_waiters.clear();
  for (auto& w : waiters) {
    w->timer->cancel();
    if (auto done = std::move(w->done)) done(true);
  }
}

// Handlers capture the Impl (and the sessions their server) bare: they run only inside run(),
// which holds the Impl, and those still queued when it goes are destroyed unrun with the loop.
void WsServer::Impl::do_accept(tcp::acceptor* acceptor) {
  acceptor->async_accept(ioc, [this, acceptor](error_code ec, tcp::socket socket) {
    if (!acceptor->is_open() || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and similar: pause briefly instead of spinning.
      auto timer = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(100));
      timer->async_wait([this, acceptor, timer](error_code e) {
        if (!e && acceptor->is_open()) do_accept(acceptor);
      });
      return;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = ssl ? detail::make_tls_session(this, std::move(socket), *ssl)
                       : detail::make_plain_session(this, std::move(socket));
    session->start();
    do_accept(acceptor);
  });
}

WsServer::WsServer() : impl_(std::make_shared<Impl>()) {}
// A loop still running on another thread (or this destructor running inside one of its
// handlers) ends after the handler at hand; run() keeps the Impl until then.
WsServer::~WsServer() { stop_loop(); }

void WsServer::listen(WsServerOptions options) {
  Impl& s = *impl_;
  s.opts = std::move(options);
  if (s.opts.tls) {
    SSL_CTX_up_ref(s.opts.tls->native());
    s.ssl.emplace(s.opts.tls->native());
  }

  std::vector<tcp::endpoint> required;
  std::vector<tcp::endpoint> optional;
  error_code ec;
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
    error_code e;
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
  // Held while the loop runs: the WsServer may go meanwhile, even inside one of its handlers,
  // so nothing of `this` is touched once the loop is entered.
  const std::shared_ptr<Impl> impl = impl_;
  for (;;) {
    try {
      impl->ioc.run();
      break;
    } catch (const std::exception& e) {
      log::error("WebSocket 事件循环异常: {}", e.what());
    }
  }
  impl->closed = true;
}

bool WsServer::closed() const { return impl_->closed.load(); }

void WsServer::post(std::function<void()> fn) { asio::post(impl_->ioc, std::move(fn)); }

void WsServer::stop_loop() {
  // Both the stopping caller and the loop thread's own exit come here.
  if (!impl_->guard_released.exchange(true)) impl_->guard.reset();
  impl_->ioc.stop();
  impl_->closed = true;
}

void WsServer::close_listeners_and_wait(std::chrono::milliseconds limit, std::function<void(bool)> done) {
  Impl& s = *impl_;
  for (auto& a : s.acceptors) {
    error_code ignored;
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
  waiter->timer->async_wait([waiter](error_code ec) {
    if (ec) return;
    if (auto d = std::move(waiter->done)) d(false);
  });
}

}  // namespace orvalis::net
