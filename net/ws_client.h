#pragma once
// WebSocket client, plain (ws://) or over TLS (wss://) with the server certificate and host name
// verified against the system trust store. One background thread per connection runs the I/O;
// callers use blocking calls, each with a limit. Boost.Beast stays inside ws_client.cpp.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/ws_error.h"

namespace orvalis {

struct WsMessage {
  bool binary = true;
  std::string data;
};

struct WsClientOptions {
  // Limit of name resolution, TCP connect, TLS handshake and the HTTP upgrade together.
  std::chrono::milliseconds connect_timeout{10000};
  // Limit of one send (the frame written to the socket).
  std::chrono::milliseconds write_timeout{10000};
  // Extra PEM bundle trusted besides the system store (local test servers); empty for none.
  std::string extra_ca_file;
  // Largest accepted incoming message.
  size_t max_message_bytes = 16u << 20;
};

class WsClient {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Opens the connection and completes the upgrade with the given extra request headers.
  // Throws WsError: Handshake (with the HTTP status) when the upgrade is refused, Connect otherwise.
  static std::unique_ptr<WsClient> connect(const std::string& url, const Headers& headers,
                                           const WsClientOptions& options = {});
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Send one message and wait until it is written (write_timeout). Throws WsError.
  void send_binary(std::string_view data);
  void send_text(std::string_view data);
  // Next received message, or nothing when none came within the limit. Once the connection has
  // ended and every received message was taken, throws the WsError that ended it.
  std::optional<WsMessage> receive(std::chrono::nanoseconds limit);
  // Close handshake (waits at most limit), then the socket is dropped. Never throws.
  void close(std::chrono::milliseconds limit = std::chrono::milliseconds(1000));
  bool is_open() const;

  struct Impl;

 private:
  explicit WsClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Parts of a ws:// or wss:// address.
struct WsUrl {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;  // path and query, at least "/"
};
// Throws WsError(Connect) for anything that is not a ws/wss address.
WsUrl parse_ws_url(const std::string& url);

}  // namespace orvalis
