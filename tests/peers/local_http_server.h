#pragma once
// An in-process HTTP server on 127.0.0.1 with a free port, for tests that need a peer whose
// handlers they write themselves (streams, stalls, odd answers).
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace orvalis::testing {

class LocalHttpServer {
 public:
  LocalHttpServer();
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  // Register handlers before start().
  httplib::Server& server() { return *server_; }
  void start();
  void stop();
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace orvalis::testing
