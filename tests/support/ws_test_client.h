#pragma once
// A WebSocket client for tests (plain or TLS, with an optional Origin), every step bounded by
// a time limit. A thin layer over the program's own client (net/ws_client).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace orvalis {
class WsClient;
}

namespace orvalis::testing {

struct WsTestClientOptions {
  std::string address = "127.0.0.1";  // where to connect
  uint16_t port = 0;
  std::string host_header = "localhost";  // plain: the name in the Host header
  std::optional<std::string> origin;
  bool tls = false;
  std::string ca_file;           // trusted root besides the system store (TLS)
  std::string pinned_cert_file;  // instead of a root: trust exactly this certificate (TLS)
  std::string verify_name = "localhost";  // name or IP the certificate must be valid for (TLS)
  int receive_buffer = 0;                 // SO_RCVBUF before connecting (0: system default)
  // Unread messages held before the client stops reading (a small value makes a stalled reader).
  size_t max_buffered_bytes = 64u << 20;
  std::chrono::milliseconds limit{5000};
};

class WsTestClient {
 public:
  ~WsTestClient();
  // Connects and completes the WebSocket handshake. On failure returns nothing and sets
  // *error (and *http_status when the server answered the upgrade with an HTTP status).
  static std::unique_ptr<WsTestClient> connect(const WsTestClientOptions& options, std::string* error = nullptr,
                                               int* http_status = nullptr);

  // Next message, or nothing when none arrives within the limit or the connection ended.
  std::optional<std::string> read(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // True when the connection was closed by the server (or ended) within the limit. Messages
  // arriving meanwhile are dropped.
  bool wait_closed(std::chrono::milliseconds limit);
  bool send(const std::string& text);
  // Sends a ping and waits for the pong; the connection is dropped afterwards.
  bool ping_and_wait_pong(std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
  void close();  // closing handshake
  void drop();   // abrupt end: the socket is reset without a closing handshake

 private:
  explicit WsTestClient(std::unique_ptr<WsClient> client);
  std::unique_ptr<WsClient> client_;
};

// The data of the events of one type read from the event socket until n arrived or the limit
// passed (other events are skipped).
std::vector<json> read_events(WsTestClient& ws, const std::string& type, size_t n,
                              std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

}  // namespace orvalis::testing
