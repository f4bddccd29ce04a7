#pragma once
// The local event socket: every connected frontend receives each event as one text message
// {"type": ..., "data": {...}}. Any thread may broadcast; the server starts on demand and all
// socket work runs on its own event-loop thread.
//
// Threading: broadcast, start, stop and the queries from any thread; socket work only on the
// server's event-loop thread.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/lifecycle.h"
#include "platform/os.h"
#include "services/bridge/cert_authority.h"
#include "services/common/event_sink.h"

namespace orvalis {

namespace net {
class TlsServerContext;
}

// "scheme://host:port" (lower case, default port written out) of a URL or Origin header,
// or nothing when the text has no usable scheme and host.
std::optional<std::string> canonical_origin(std::string_view url);

class WSService final : public EventSink {
 public:
  static constexpr int DEFAULT_WS_PORT = 8765;
  static constexpr Duration READY_WAIT = std::chrono::seconds(2);
  static constexpr Duration STOP_TIMEOUT = std::chrono::seconds(3);
  static constexpr Duration SERVER_CLOSE_WAIT = std::chrono::milliseconds(1500);
  static constexpr size_t DEFAULT_MAX_QUEUED_BYTES = 16u << 20;
  // Most bytes broadcast and not yet taken by the server's loop (a loop that is starved or stuck
  // drops new events past it); far above what a running loop ever holds.
  static constexpr size_t MAX_PENDING_BYTES = 64u << 20;

  explicit WSService(int port = DEFAULT_WS_PORT);
  ~WSService() override;
  WSService(const WSService&) = delete;
  WSService& operator=(const WSService&) = delete;

  // The configured frontend hosting mode ("local" or "remote", the default); read at start.
  void set_frontend_mode(std::string mode);
  // mode (the frontend hosting mode) -> "ws" or "wss". Default: always "ws".
  void set_scheme_resolver(std::function<std::string(const std::string& mode)> resolver);
  // Where a "wss" start finds its leaf pair, and the builders of a throw-away pair when it is
  // missing outside the Windows-managed case. Without them "wss" cannot start.
  void set_certificates(Os os, CertDirContext dirs, const CertAuthority* authority);

  // While the application is closing, a broadcast never starts a stopped server again: the
  // exit stops the socket before its later steps, which still report their status.
  void set_lifecycle(std::shared_ptr<const Lifecycle> lifecycle);

  // Browser origins allowed to open the socket; a handshake without Origin is always accepted.
  void set_allowed_origins(const std::vector<std::string>& origins);
  void add_allowed_origin(const std::string& origin);
  bool origin_allowed(const std::string& origin) const;

  // How long one send to one client may take before that client counts as failed.
  void set_send_limit(std::chrono::milliseconds limit);
  // Most bytes one client may have waiting to be sent; a client over it counts as failed.
  void set_max_queued_bytes(size_t bytes);

  bool is_running() const;
  bool start();
  // Waits at most `limit` for the outcome of the start under way (listening, or given up).
  // True once it is known; is_running() then tells which.
  bool wait_start_outcome(std::chrono::nanoseconds limit) const;
  bool stop(Duration limit = STOP_TIMEOUT);

  void broadcast(const std::string& event_type, const json& data) override;
  void broadcast_many(const std::vector<std::pair<std::string, json>>& events) override;
  void broadcast_many_ordered(const std::vector<std::pair<std::string, ordered_json>>& events) override;

  int ws_port() const;
  // The port actually listened on (differs from ws_port only when that is 0); 0 when stopped.
  int bound_port() const;
  size_t client_count() const;

  struct State;

 private:
  // Posts `count` messages, each built by `build(i)` only once there are clients to send to.
  void broadcast_built(size_t count, const std::function<std::string(size_t)>& build);

  std::shared_ptr<State> st_;
};

}  // namespace orvalis
