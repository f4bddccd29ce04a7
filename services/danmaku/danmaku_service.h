#pragma once
// The one intake of live comments from both platforms: producers hand comment records to
// _on_danmaku_message from any thread; a fan-out worker broadcasts them in batches as
// danmaku_message events and fills the comment windows; a save worker stores them on the
// product server in batches under the session current when each comment came in. The same
// service starts and stops a Douyin room over the direct connection.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/signal.h"
#include "core/weak_guard.h"
#include "host/webview_host.h"
#include "net/http_client.h"
#include "services/common/event_sink.h"
#include "services/cloud/product_api.h"
#include "services/windows/comment_windows.h"
#include "services/douyin/douyin_danmaku_client.h"

namespace orvalis {

class AuthService;
class SessionService;
class DouyinService;
class WechatService;

class DanmakuService {
 public:
  static constexpr size_t INCOMING_DANMAKU_QUEUE_MAXSIZE = 1000;
  static constexpr double FANOUT_FLUSH_INTERVAL_SECONDS = 0.05;
  static constexpr size_t FANOUT_BATCH_SIZE = 100;
  static constexpr size_t SAVE_BATCH_SIZE = 100;
  static constexpr double SAVE_IDLE_FLUSH_SECONDS = 0.2;
  // Bounds of storage: comments waiting to be stored, and comments in one request.
  static constexpr size_t SAVE_BUFFER_MAXSIZE = 5000;
  static constexpr size_t SAVE_REQUEST_MAX_RECORDS = 500;
  // Back-off of a failed store: 1 s, doubling, at most 30 s.
  static constexpr double SAVE_RETRY_INITIAL_SECONDS = 1.0;
  static constexpr double SAVE_RETRY_MAX_SECONDS = 30.0;
  static constexpr double SIGNATURE_EVAL_TIMEOUT = 5.0;
  static constexpr double SAVE_REQUEST_TIMEOUT = 60.0;
  static constexpr const char* DOUYIN_SIGNATURE_JS_FUNCTION = "getDouyinSignature";

  DanmakuService(EventSink& ws, AuthService& auth, SessionService& session, host::WebviewHost& host,
                 Clock& clock = system_clock());
  ~DanmakuService();
  DanmakuService(const DanmakuService&) = delete;
  DanmakuService& operator=(const DanmakuService&) = delete;

  // --- wiring --------------------------------------------------------------------------------
  void set_window(std::optional<host::WindowId> window);
  void set_danmaku_window_service(CommentWindows* windows);
  // The Douyin monitor: a Douyin live-room address is started through it (held weakly).
  void set_douyin_service(std::weak_ptr<DouyinService> douyin);
  // The WeChat monitor whose state the status snapshot merges in (held weakly).
  void set_wechat_service(std::weak_ptr<WechatService> wechat);
  // Endpoints, trusted test CA and timings every direct client of this service starts from.
  void set_direct_client_template(DirectClientOptions options);

  // --- intake and storage --------------------------------------------------------------------
  void _on_danmaku_message(const json& record);
  // The same for a record the caller gives up (no copy of it is made).
  void _on_danmaku_message(json&& record);
  void flush_danmaku_buffer();
  std::int64_t advance_window_display_epoch(const std::string& platform);
  json advance_all_window_display_epochs();
  // Logout: the user records sent so far belong to the account that leaves.
  void clear_user_cache();

  // --- Douyin signature ----------------------------------------------------------------------
  std::string get_douyin_signature(const std::string& room_id, const std::string& user_unique_id);
  std::string _get_frontend_signature(const std::string& x_ms_stub);

  // --- direct start and stop -----------------------------------------------------------------
  json start_danmaku(const std::string& room_url);
  json stop_danmaku();
  void reset_douyin_connection_state();
  json get_danmaku_status();
  bool save_danmaku_url(const std::string& url);
  std::string get_saved_danmaku_url();
  bool mark_danmaku_user_read(const std::string& user_id);

  std::string connection_state() const;
  std::shared_ptr<DouyinDanmakuClient> danmaku_client() const;

  // --- statistics (logs and tests) -----------------------------------------------------------
  struct Stats {
    std::uint64_t fanout_drop_count = 0;
    std::uint64_t save_drop_count = 0;
    size_t fanout_queue_peak = 0;
    size_t fanout_batch_peak = 0;
    size_t save_buffer_peak = 0;
    size_t save_batch_peak = 0;
    size_t save_buffer_size = 0;
    std::uint64_t save_requests = 0;
    std::uint64_t save_failures = 0;
  };
  Stats stats() const;

 private:
  struct Pending;  // one record waiting to be stored

  static std::string normalise_platform(const std::string& platform);
  std::int64_t _get_window_display_epoch(const std::string& platform);
  std::int64_t now_ms() const;
  void _enqueue_danmaku_message(json record);
  void ensure_workers();
  // Moves queued records into `batch` up to FANOUT_BATCH_SIZE; returns how many it moved.
  size_t take_queued(std::vector<json>& batch);
  void _danmaku_fanout_loop();
  void _flush_danmaku_fanout_batch(std::vector<json>& batch);
  void _buffer_danmaku_for_save(std::vector<json>& records);
  // Consumes the save event; false when there was none or the service is closing.
  bool take_save_event();
  void _danmaku_save_loop();
  // One store of up to SAVE_REQUEST_MAX_RECORDS. True when nothing is left to retry.
  bool _save_danmaku_batch();
  void count_save_drops(size_t n, const char* why);

  void set_state(const std::string& state);
  void _update_window_status(bool connected, const std::string& text);
  void _broadcast_status();
  void broadcast_monitor_status(bool running, const std::string& room_id);
  void on_client_ended(const std::shared_ptr<DouyinDanmakuClient>& client);
  CommentWindows* windows() const;
  std::shared_ptr<DouyinService> douyin_service() const;

  EventSink& ws_;
  AuthService& auth_;
  SessionService& session_;
  host::WebviewHost& host_;
  Clock& clock_;
  ProductApi api_;
  net::HttpClient http_;  // the room page
  std::atomic<bool> closing_{false};

  mutable std::mutex refs_mu_;
  std::optional<host::WindowId> _window;
  CommentWindows* _danmaku_window_service = nullptr;
  std::weak_ptr<DouyinService> _douyin_service;
  std::weak_ptr<WechatService> _wechat_service;
  DirectClientOptions client_template_;

  // Intake queue. The workers wait on clock_ and are woken through these signals, so a test
  // clock paces the fan-out interval and the quiet period.
  std::mutex queue_mu_;
  Signal queue_wake_;
  std::deque<json> incoming_danmaku_queue;
  std::mutex workers_mu_;
  std::atomic<bool> fanout_alive_{false};
  std::atomic<bool> save_alive_{false};

  // Save buffer.
  mutable std::mutex danmaku_buffer_lock;
  Signal save_wake_;
  std::deque<Pending> danmaku_buffer;
  bool danmaku_save_event = false;
  SteadyTime _last_buffered_danmaku_at{};
  std::mutex danmaku_save_lock;
  std::unordered_set<std::string> danmaku_user_cache;  // under danmaku_save_lock
  double retry_delay_ = 0;                             // under danmaku_save_lock
  Signal retry_wake_;

  std::mutex _window_display_epoch_lock;
  std::map<std::string, std::int64_t> _window_display_epochs{{"douyin", 0}, {"wechat", 0}};

  std::atomic<std::uint64_t> fanout_drop_count{0}, save_drop_count{0}, save_requests_{0}, save_failures_{0};
  std::atomic<size_t> fanout_queue_peak{0}, fanout_batch_peak{0}, save_buffer_peak{0}, save_batch_peak{0};

  // Control state.
  mutable std::mutex control_mu_;
  std::shared_ptr<DouyinDanmakuClient> danmaku_client_;
  std::string danmaku_room_id;
  std::string danmaku_connection_state = "stopped";

  // Last: workers and client callbacks reach this object only through it.
  WeakGuard guard_;
};

}  // namespace orvalis
