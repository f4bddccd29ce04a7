/*
 * Runs an httplib server on a thread of its own: start() binds a free port and waits for the
 * server to run, stop() ends and joins it.
 */
#include "peers/local_http_server.h"

#include <chrono>
#include <stdexcept>

namespace orvalis::testing {

LocalHttpServer::LocalHttpServer() : server_(std::make_unique<httplib::Server>()) {}

LocalHttpServer::~LocalHttpServer() { stop(); }

void LocalHttpServer::start() {
  // Binding on the caller's thread makes port() valid once start() returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("could not bind a loopback port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Up to five seconds for the listening thread to be answering.
  for (int i = 0; i < 2500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void LocalHttpServer::stop() {
  // A second stop(), as from the destructor, does nothing.
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

}  // namespace orvalis::testing
