#pragma once
// A WebSocket server (plain or TLS) on one event loop, behind a small header so that only
// net/ws_server.cpp compiles Beast. Every callback runs on the loop thread; `post` and
// `stop_loop` may be called from any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/tls_context.h"

namespace orvalis::net {

// One accepted WebSocket connection. Use only on the loop thread.
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // Process-wide number identifying the connection.
  virtual uint64_t id() const = 0;
  // Queues one text frame; frames go out in the order queued. The connection fails (see
  // WsServerOptions::on_send_failed) when its queue would hold more than the queue bound or a
  // write has not completed within the send limit; a failed or closed connection drops frames.
  virtual void send_text(std::shared_ptr<const std::string> message) = 0;
  // Bytes queued and not yet written.
  virtual size_t queued_bytes() const = 0;
  // Starts the closing handshake (going away); the socket is dropped if it does not finish soon.
  virtual void close() = 0;
};

struct WsServerOptions {
  std::string host = "localhost";
  uint16_t port = 0;  // 0 picks a free port (the same one on every address)
  std::shared_ptr<TlsServerContext> tls;  // none: plain ws
  // A write still pending after this fails the connection.
  std::chrono::milliseconds send_limit{5000};
  // Most bytes one connection may have queued; one frame larger than this is still taken when
  // nothing else waits, so that a big event reaches a client that keeps up.
  size_t max_queued_bytes = 16u << 20;
  // Called for an upgrade request carrying one Origin header; false answers 403. A request
  // with more than one Origin header is always refused.
  std::function<bool(const std::string& origin)> accept_origin;
  std::function<void(const std::shared_ptr<WsConnection>&)> on_open;
  // Once per connection whose send failed (the reason); the socket is then dropped and
  // on_close follows.
  std::function<void(const std::shared_ptr<WsConnection>&, const std::string& error)> on_send_failed;
  // error is empty for an orderly close (either side).
  std::function<void(const std::shared_ptr<WsConnection>&, const std::string& error)> on_close;
};

class WsServer {
 public:
  WsServer();
  // Stops the loop as stop_loop does; a run() under way on another thread returns once the
  // handler at hand has finished, and queued handlers are dropped.
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  // Resolves options.host and listens on each of its loopback addresses (and on 127.0.0.1 and
  // ::1, which browsers treat as localhost whatever the hosts file says). Throws
  // std::runtime_error when nothing can listen or a port is taken.
  void listen(WsServerOptions options);
  uint16_t port() const;
  std::vector<std::string> listening_addresses() const;

  // Runs the loop on the calling thread until stop_loop. `closed` is true once stop_loop was
  // called or run returned; a closed loop does not run again.
  void run();
  bool closed() const;
  void post(std::function<void()> fn);
  void stop_loop();

  // Loop thread: stops accepting. `done(true)` once every connection has ended, or
  // `done(false)` after `limit`.
  void close_listeners_and_wait(std::chrono::milliseconds limit, std::function<void(bool)> done);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvalis::net
