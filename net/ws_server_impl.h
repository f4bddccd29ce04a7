#pragma once
// Internal to net/: the server's shared state and the session factories, so that the listener
// and each kind of session compile in a translation unit of their own.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/ws_server.h"

namespace orvalis::net {

namespace detail {

// Process-wide number of the next accepted connection.
uint64_t next_connection_id();

struct SessionBase : WsConnection, std::enable_shared_from_this<SessionBase> {
  virtual void start() = 0;
};

std::shared_ptr<SessionBase> make_plain_session(WsServer::Impl* server, boost::asio::ip::tcp::socket socket);
std::shared_ptr<SessionBase> make_tls_session(WsServer::Impl* server, boost::asio::ip::tcp::socket socket,
                                              boost::asio::ssl::context& tls);

}  // namespace detail

struct WsServer::Impl {
  // Declared first so it is destroyed last: pending handlers own the sessions.
  boost::asio::io_context ioc{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ioc.get_executor()};
  std::optional<boost::asio::ssl::context> ssl;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors;
  WsServerOptions opts;
  std::atomic<uint16_t> port{0};
  std::atomic<bool> closed{false};
  std::atomic<bool> guard_released{false};  // the work guard is not thread-safe: released once
  std::vector<std::string> addresses;

  // Loop thread only.
  std::map<uint64_t, std::weak_ptr<detail::SessionBase>> sessions;
  struct IdleWaiter {
    std::shared_ptr<boost::asio::steady_timer> timer;
    std::function<void(bool)> done;
  };
  std::vector<std::shared_ptr<IdleWaiter>> idle_waiters;

  void do_accept(boost::asio::ip::tcp::acceptor* acceptor);
  void session_ended(uint64_t id);
};

}  // namespace orvalis::net
