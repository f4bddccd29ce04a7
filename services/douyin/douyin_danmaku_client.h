#pragma once
// The direct connection to a Douyin room's push service: one client, one room, one thread of
// its own that connects, decodes binary frames into comment records and reconnects with an
// exponential back-off until stopped, until the room's broadcast ends, or until the attempts
// run out (then on_ended tells the owner).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/signal.h"
#include "net/http_client.h"
#include "services/douyin/douyin_endpoints.h"
#include "services/douyin/douyin_room.h"

namespace orvalis {

class WsClient;

struct DirectClientTimings {
  Duration ping_interval = seconds_d(20);
  Duration pong_timeout = seconds_d(10);
  Duration handshake_timeout = seconds_d(30);
  Duration close_timeout = seconds_d(5);
  Duration idle_timeout = seconds_d(30);    // no frame this long: send a ping
  Duration idle_ping_limit = seconds_d(5);  // for that ping's send
  Duration stop_wait = seconds_d(2);        // stop() waits at most this for the close
};

struct DirectClientOptions {
  std::string room_id;
  std::function<void(const json& record)> on_message;
  std::function<void(const std::string& reason)> on_live_end;
  // Stub in, signature out (empty when none); called on the client thread.
  std::function<std::string(const std::string& stub)> get_signature;
  douyin::Cookies cookies;
  std::string user_unique_id;  // generated when empty
  // Called on the client thread each time the push service accepted the connection.
  std::function<void()> on_open;
  // Called once on the client thread when the client ended by itself (live end or attempts
  // exhausted), not after stop().
  std::function<void()> on_ended;
  douyin::DouyinEndpoints endpoints;
  Clock* clock = nullptr;     // the system clock when null
  std::string extra_ca_file;  // extra trusted PEM (local TLS stand-ins)
  DirectClientTimings timings;
};

class DouyinDanmakuClient : public std::enable_shared_from_this<DouyinDanmakuClient> {
 public:
  static constexpr int max_reconnect_attempts = 5;
  static constexpr double reconnect_delay = 2.0;
  static constexpr double MAX_RECONNECT_DELAY = 32.0;
  static constexpr double SERIES_RESET_SECONDS = 60.0;

  static std::shared_ptr<DouyinDanmakuClient> create(DirectClientOptions options);
  // The room page's room id and cookies, then a client for them (no live-end callback).
  static std::shared_ptr<DouyinDanmakuClient> from_url(const std::string& url,
                                                       std::function<void(const json&)> on_message,
                                                       std::function<std::string(const std::string&)> get_signature,
                                                       const douyin::DouyinEndpoints& endpoints, net::HttpClient& http);
  ~DouyinDanmakuClient();
  DouyinDanmakuClient(const DouyinDanmakuClient&) = delete;
  DouyinDanmakuClient& operator=(const DouyinDanmakuClient&) = delete;

  void start();
  // Returns within about stop_wait; never waits for the client thread.
  void stop();
  bool is_running() const { return is_running_.load(); }
  // True once the client thread has finished (or the client never started), within limit.
  bool wait_finished(Duration limit) const;

  const std::string& room_id() const { return options_.room_id; }
  const std::string& user_unique_id() const { return options_.user_unique_id; }

  std::string _get_x_ms_stub() const;
  std::string _compute_signature() const;
  std::string _build_ws_url(const std::string& signature, std::int64_t ts_ms) const;
  // Handshake headers in order: User-Agent, Origin, Referer and (with cookies) Cookie.
  std::vector<std::pair<std::string, std::string>> _handshake_headers() const;
  // The records of one binary frame; a live end stops the client and reports it once.
  std::vector<json> _parse_message(std::string_view data);

 private:
  explicit DouyinDanmakuClient(DirectClientOptions options);
  enum class Attempt { Finished, Reconnect };
  Attempt _connect_once();
  void _connect();
  void _run_loop();
  void close_current(Duration limit);

  DirectClientOptions options_;
  Clock& clock_;
  std::atomic<bool> is_running_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_by_owner_{false};
  std::atomic<bool> live_end_reported_{false};
  Signal stop_signal_;
  Signal finished_;
  std::mutex ws_mu_;
  std::shared_ptr<WsClient> ws_;
};

// "75" + Unix seconds + a random 7-digit number.
std::string generate_user_unique_id(WallTime now);
// The text whose MD5 is the signature stub.
std::string signature_stub_text(const std::string& room_id, const std::string& user_unique_id);

}  // namespace orvalis
