#pragma once
// A WebSocket client for tests (plain or TLS, with an optional Origin), every step bounded
// by a time limit. Beast stays inside ws_test_client.cpp.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace orvalis::testing {

struct WsTestClientOptions {
  std::string address = "127.0.0.1";  // where to connect
  uint16_t port = 0;
  std::string host_header = "localhost";
  std::optional<std::string> origin;
  bool tls = false;
  std::string ca_file;      // the only trusted root (TLS)
  bool verify = true;       // false: any certificate is accepted (TLS)
  std::string verify_name;  // name or IP the certificate must be valid for (TLS)
  int receive_buffer = 0;   // SO_RCVBUF before connecting (0: system default)
  std::chrono::milliseconds limit{5000};
};

class WsTestClient {
 public:
  ~WsTestClient();
  // Connects and completes the WebSocket handshake. On failure returns nothing and sets
  // *error (and *http_status when the server answered the upgrade with an HTTP status).
  static std::unique_ptr<WsTestClient> connect(const WsTestClientOptions& options, std::string* error = nullptr,
                                               int* http_status = nullptr);

  // Next text message, or nothing when none arrives within the limit or the connection ended.
  std::optional<std::string> read(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // True when the connection was closed by the server (or ended) within the limit.
  bool wait_closed(std::chrono::milliseconds limit);
  bool send(const std::string& text);
  // Sends a ping and waits for the pong; the connection is dropped afterwards.
  bool ping_and_wait_pong(std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
  void close();  // closing handshake
  void drop();   // abrupt end: the socket is reset without a closing handshake

  struct Impl;

 private:
  explicit WsTestClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvalis::testing
