#pragma once
// Errors raised by the WebSocket client. Kept apart from ws_client.h so that code which only
// classifies errors does not pull in the client.
#include <stdexcept>
#include <string>

namespace orvalis {

enum class WsErrorKind {
  Connect,          // name resolution, TCP connect or TLS handshake failed
  Handshake,        // the server answered the upgrade with another HTTP status
  ConnectionReset,  // the peer reset or dropped the connection
  Closed,           // the connection is closed (close frame or local close)
  Timeout,          // a limited wait ran out
  Io,               // any other read or write failure
};

class WsError : public std::runtime_error {
 public:
  WsError(WsErrorKind kind, const std::string& message, int http_status = 0, int close_code = 0)
      : std::runtime_error(message), kind_(kind), http_status_(http_status), close_code_(close_code) {}
  WsErrorKind kind() const { return kind_; }
  // HTTP status of a refused upgrade (Handshake), else 0.
  int http_status() const { return http_status_; }
  // Code of the peer's close frame (Closed), else 0.
  int close_code() const { return close_code_; }
  // The peer ended the connection with a close frame saying all went well (1000).
  bool is_normal_close() const { return kind_ == WsErrorKind::Closed && close_code_ == 1000; }

 private:
  WsErrorKind kind_;
  int http_status_;
  int close_code_;
};

}  // namespace orvalis
