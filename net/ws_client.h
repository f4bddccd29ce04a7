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
  // Received messages not yet taken by receive() are held up to this many bytes; beyond it the
  // connection stops reading (the server then sees a slow reader) until receive() catches up.
  size_t max_buffered_bytes = 64u << 20;
  // Connect to this numeric address instead of resolving the host (which still names the server
  // for the Host header and the certificate check). Empty: resolve.
  std::string connect_address;
  // SO_RCVBUF set before connecting (0: the system's default). Used with connect_address.
  int receive_buffer_bytes = 0;
  // TLS: trust exactly this certificate (PEM) instead of the system store and extra_ca_file, for
  // a local server whose issuer is not kept. The host name is still checked. Empty: none.
  std::string pinned_certificate_file;
  // Keep-alive: a ping every ping_interval once open; the connection fails (Timeout) when its
  // pong does not come within pong_timeout. Zero interval: no pings.
  std::chrono::milliseconds ping_interval{0};
  std::chrono::milliseconds pong_timeout{10000};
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
  // Sends a ping and waits for its pong. False when none came within the limit or the
  // connection ended.
  bool ping(std::chrono::milliseconds limit);
  // Close handshake (waits at most limit), then the socket is dropped. Never throws.
  void close(std::chrono::milliseconds limit = std::chrono::milliseconds(1000));
  // Ends the connection at once without a closing handshake: the peer sees a reset.
  void abort();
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
