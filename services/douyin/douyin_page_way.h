#pragma once
// The page way of the Douyin capture: one hidden live-page window into which a script is put at
// document start; the script forwards the page's own push frames (Base64) and page-state
// snapshots through the window's bridge. Frames are decoded on one worker; snapshots are
// consumed on another (login, live end, missing room, hooked socket); a watchdog recovers a
// stuck or silent page. Also the window's visibility, mute, reload and the Douyin login reset.
//
// DouyinService derives from this and adds the monitor (capture modes, the direct way, stop).
// What the page way needs of the monitor comes through the hooks below, so either side can
// change without the other.
//
// Threading: every operation may be called from any thread. The page callbacks only queue and
// return. Detached work reaches the object through its guard and ends quietly once it is gone.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/json.h"
#include "core/signal.h"
#include "core/threads.h"
#include "core/weak_guard.h"
#include "host/webview_host.h"
#include "platform/os.h"
#include "services/common/event_sink.h"
#include "services/windows/comment_windows.h"
#include "services/douyin/douyin_endpoints.h"
#include "services/douyin/push_decoder.h"
#include "services/windows/page_window_slot.h"

namespace orvalis {

class DouyinPageWay : public windows::PageWindowSlot {
 public:
  static constexpr const char* DOUYIN_WINDOW_TITLE = "抖音直播助手";
  static constexpr const char* INJECT_JS_FILENAME = "douyin_inject_stealth.js";
  static constexpr size_t RAW_WS_QUEUE_MAXSIZE = 512;
  // One intercepted frame as Base64 text; a larger one is dropped and counted.
  static constexpr size_t RAW_WS_ITEM_MAX_CHARS = 4u << 20;
  static constexpr size_t PAGE_STATE_QUEUE_MAXSIZE = 128;
  static constexpr double LOGIN_CHECK_INTERVAL = 30.0;
  static constexpr int MAX_WS_CHECK_RELOADS = 3;

  // Health watchdog (seconds unless stated).
  static constexpr double STALE_AFTER_SECONDS = 90;
  static constexpr double RECOVER_AFTER_SECONDS = 180;
  static constexpr double RECOVERY_COOLDOWN_SECONDS = 60;
  static constexpr int MAX_STALE_REFRESH_COUNT = 3;
  static constexpr double STATE_PUSH_EXPECT_TIMEOUT_SECONDS = 5;
  static constexpr double STATE_PUSH_STALE_SECONDS = 60;
  static constexpr double STATE_WATCHDOG_ACTIVE_INTERVAL_SECONDS = 10;
  static constexpr double STATE_WATCHDOG_HEALTHY_INTERVAL_SECONDS = 30;
  static constexpr int MAX_PAGE_WATCHDOG_REFRESH_COUNT = 3;
  static constexpr double STARTUP_STUCK_AFTER_SECONDS = 20;
  static constexpr int STARTUP_STUCK_CONFIRMATION_HITS = 3;
  static constexpr int MAX_STARTUP_STUCK_REFRESH_COUNT = 2;

  DouyinPageWay(host::WebviewHost& host, Os os, Clock& clock, std::shared_ptr<Lifecycle> lifecycle);
  ~DouyinPageWay() override;

  // --- wiring (once, before use) -------------------------------------------------------------
  void set_event_sink(std::shared_ptr<EventSink> events);
  // Where decoded comment records go (DanmakuService::_on_danmaku_message).
  void set_comment_intake(std::function<void(const json& record)> intake);
  void set_danmaku_window_service(std::shared_ptr<CommentWindows> windows);
  // DanmakuService::reset_douyin_connection_state, after a login reset.
  void set_connection_reset(std::function<void()> reset);
  // Queues a window creation on the UI thread (Windows: the window creation queue with the type
  // "douyin_backend"); the callback gets (success, error). False when it could not be queued.
  using WindowQueue = std::function<bool(const json& config, std::function<void(bool, const std::string&)> done)>;
  void set_window_queue(WindowQueue queue);
  void set_endpoints(douyin::DouyinEndpoints endpoints);
  const douyin::DouyinEndpoints& endpoints() const { return endpoints_; }
  // The folder of the injected page scripts (the resource directory's data/).
  void set_data_dir(std::filesystem::path dir);

  std::optional<host::WindowId> douyin_window() const { return page_window(); }
  // Takes a window as the page window ("visible" counts as shown).
  void set_douyin_window(std::optional<host::WindowId> window, std::string state) {
    _backend_window_visible.store(window && state == "visible");
    set_page_window(std::move(window), std::move(state));
  }

  // --- page callbacks (the only calls the page window's bridge offers) -----------------------
  json on_douyin_raw_ws_data(const json& payload);
  json on_douyin_raw_ws_batch(const json& payload);
  json on_douyin_page_state(const json& snapshot);

  // --- the page branch of the monitor --------------------------------------------------------
  // Starts or resumes the page way (no address: the pending one, else the live site's home).
  json start_douyin_monitor(const std::optional<std::string>& initial_url = std::nullopt, bool show_window = true);
  // A logged-in window goes to the room; otherwise a hidden window loads it.
  json _start_with_webview_mode(const std::string& room_url);
  // The logged-in page window goes to the room; on success it hides when the visibility policy
  // asks for it and the capture is reported running.
  json _navigate_logged_in_window(const std::string& room_url);
  json navigate_to_room(const std::string& room_url);
  // True when a page window exists and a Douyin login was seen in it.
  bool has_logged_in_window() const { return page_window().has_value() && _is_logged_in.load(); }

  // --- window control (frontend calls) -------------------------------------------------------
  json toggle_window_visibility();
  json toggle_douyin_window() { return toggle_window_visibility(); }
  json refresh_page();
  json refresh_douyin_page() { return refresh_page(); }
  json clear_cache(bool fast = false);
  json clear_douyin_cache() { return clear_cache(false); }

  // --- shared state of the capture -----------------------------------------------------------
  std::atomic<bool> douyin_monitor_running{false};
  std::atomic<bool> _is_logged_in{false};
  std::atomic<bool> _window_visible_requested{false};
  std::optional<std::string> pending_room_url() const;
  void set_pending_room_url(std::optional<std::string> url);

  // Status readers for the monitor and the live-comment control.
  bool is_live_ended() const { return _live_ended.load(); }
  std::string get_live_end_reason() const;
  bool is_room_not_found() const { return _room_not_found.load(); }
  std::string get_room_not_found_reason() const;
  // The last consumed snapshot asked for a login.
  bool last_page_needs_login() const;

  // --- steps the monitor takes -----------------------------------------------------------------
  void _teardown_window(bool preserve_room_error = false, bool fast = false);
  // A room started the direct way: page workers stop, the start-up tracking is forgotten.
  void _stop_page_workers_for_direct();
  void _reset_live_end_state();
  void _reset_stale_recovery_state();
  void _reset_startup_stuck_tracking(bool reset_refresh_count);
  void _clear_room_not_found();
  void _reset_page_state_tracking();
  bool _observe_page_live_end(bool detected, const std::string& reason, const std::string& source);
  bool _mark_live_ended(const std::string& reason, const std::string& source);
  void _mark_room_not_found(const std::string& reason, const std::optional<std::string>& room_url = std::nullopt);
  void _stop_monitor_for_invalid_room(const std::string& reason);
  void _broadcast_hook_status(const std::string& status, const std::string& message, const json& extra = json::object());
  void _hide_window_if_needed();
  bool _run_backend_transition(bool target_visible, const std::string& reason, bool force_on_top, bool manual);
  void _invalidate_pending_work(const std::string& reason);
  void _start_state_watchdog();
  void _stop_state_watchdog();
  void _ensure_raw_ws_decode_worker();
  void _stop_raw_ws_decode_worker();
  void _ensure_page_state_worker();
  void _stop_page_state_worker();
  void _set_window_status(bool connected, const std::string& text);
  void emit(const std::string& type, const json& data);

  // --- the direct way's live-end page --------------------------------------------------------
  std::optional<host::WindowId> _ensure_direct_ws_detector_window(const std::string& room_url);
  void _teardown_direct_ws_detector_window();
  json _evaluate_page_live_end_state(const host::WindowId& window);
  // Polls the live-end page while `still_current` holds; confirms the end (then `stop_client`).
  void _poll_direct_ws_page_live_end(const std::string& room_url, std::function<bool()> still_current,
                                     std::function<void()> stop_client);

 protected:
  // Wakes every wait, stops the workers and revokes the guard, so no detached work of the page
  // way runs past it. A derived destructor calls it first: the hooks below reach its members.
  void _shutdown_page_way();
  // Hands a comment record to the intake (both ways of capture come through here).
  void _deliver_comment(const json& record);

  // --- hooks for the monitor -----------------------------------------------------------------
  virtual void _stop_direct_client() {}
  virtual bool _direct_client_running() const { return false; }
  // {capture_mode, capture_mode_label} of the current mode.
  virtual json capture_mode_fields() const { return {{"capture_mode", "auto"}, {"capture_mode_label", "自动(老优先)"}}; }

 public:
  // --- internals, public for the tests -------------------------------------------------------
  std::optional<std::string> _load_inject_js();
  bool _queue_backend_window_creation(const std::string& initial_url, bool show_window);
  bool create_douyin_window_sync(const json& config);
  bool _on_douyin_window_closing(const host::WindowId& window);
  void _try_add_script_on_document_created(const std::string& script, const host::WindowId& window);
  void _apply_native_audio_guard(const host::WindowId& window);
  static std::string _element_mute_js();
  void _load_url(const std::string& url, const std::optional<host::WindowId>& window_ref = std::nullopt);
  bool _ensure_hook_injected();
  void _mute_window_audio(const host::WindowId& window);
  static std::string _build_mute_guard_script();
  std::string _build_page_mute_script() const;
  bool _show_backend_window_impl(bool force_on_top);
  bool _hide_backend_window_impl();
  void _show_window_for_login(std::optional<bool> previous_need_login);
  void _hide_window_after_login();
  void _apply_backend_visibility_for_login_state(bool need_login, std::optional<bool> previous_need_login,
                                                 bool force_hide_when_logged_in);

  size_t _enqueue_raw_ws_items(const std::vector<std::string>& items);
  bool _enqueue_page_state_event(const json& snapshot, const std::string& source = "page_push");
  std::pair<json, bool> _consume_page_state(const json& snapshot, const std::string& source);
  json _collect_page_state_via_js(const std::optional<host::WindowId>& window, const std::string& reason = "watchdog");
  json _get_last_page_state() const;
  std::optional<double> _page_state_push_age() const;
  void _handle_page_login_state(const json& state);
  bool _should_treat_room_unavailable(const json& state);

  // Watchdog pieces: one pass, and its parts.
  void _state_watchdog_pass();
  double _get_state_watchdog_interval() const;
  std::optional<std::string> _should_probe_page_state() const;
  void _maybe_recover_from_startup_stuck(const json& state);
  void _maybe_refresh_unhealthy_page(const json& state);
  void _maybe_recover_from_stale(const json& state);
  bool _run_keepalive_action(const std::string& mode);
  std::optional<double> _get_last_message_age() const;
  // A comment decoded in the page way (before it is handed over).
  void _note_comment_received(const std::string& id);
  void _check_room_exists_after_load(std::int64_t page_load, host::WindowId window);
  void _maybe_schedule_ws_capture_check(const host::WindowId& window, std::int64_t page_load);

  // Observability for tests and logs.
  struct Counters {
    std::uint64_t raw_ws_drop_count = 0;
    std::uint64_t raw_ws_oversize_count = 0;
    size_t raw_ws_queue_peak = 0;
    std::uint64_t page_state_drop_count = 0;
    int reload_count = 0;
    int page_watchdog_refresh_count = 0;
    int startup_stuck_refresh_count = 0;
    int stale_refresh_count = 0;
    std::string recovery_stage;
  };
  Counters counters() const;
  size_t raw_ws_queue_size() const;
  bool ws_hooked() const { return _ws_hooked.load(); }
  std::optional<bool> last_need_login() const;
  std::int64_t page_load_seq() const { return _page_load_seq.load(); }

 private:
  struct Worker;  // a queue-draining thread with its stop signal

  void on_window_loaded(std::int64_t seq, host::WindowId window);
  void _on_page_loaded(const std::string& script, std::int64_t seq, const host::WindowId& window);
  void _start_periodic_check();
  void _install_document_start_script(const std::string& script, const host::WindowId& window);
  // Starts a queue's worker unless one runs (the caller holds the queue's lock); stops one.
  void start_worker_locked(std::shared_ptr<Worker>& slot, const char* name,
                           void (DouyinPageWay::*loop)(std::shared_ptr<Worker>));
  void stop_worker(std::mutex& mu, std::shared_ptr<Worker>& slot, std::condition_variable& cv, const char* name);
  void _watchdog_reload(const char* label, const char* failure_text);
  void _raw_ws_decode_loop(std::shared_ptr<Worker> w);
  void _page_state_loop(std::shared_ptr<Worker> w);
  void _state_watchdog_loop(std::shared_ptr<Signal> stop);
  json hook_status_common() const;
  std::int64_t now_ms() const;
  double now_s() const;
  std::string live_home_url() const;
  std::vector<std::string> douyin_hosts() const;
  std::shared_ptr<EventSink> events() const;
  std::shared_ptr<CommentWindows> comment_windows() const;
  WeakGuard::Ref guard() const { return guard_.ref(); }
  // Sleeps on the clock; true when the object is going away (then the caller returns).
  bool nap(double seconds);
  std::string login_marks() const;

  Clock& clock_;
  Os os_;
  douyin::DouyinEndpoints endpoints_;
  std::filesystem::path data_dir_;

  mutable std::mutex refs_mu_;  // wiring, pending room, reasons
  std::shared_ptr<EventSink> events_;
  std::function<void(const json&)> intake_;
  std::shared_ptr<CommentWindows> comment_windows_;
  std::function<void()> connection_reset_;
  std::optional<std::string> _pending_room_url;
  std::string _live_end_reason;
  std::string _room_not_found_reason;
  std::optional<std::string> _inject_js;

  // Page window generations and flags.
  std::atomic<std::int64_t> _page_load_seq{0};
  std::atomic<bool> _ws_hooked{false};
  std::atomic<bool> _backend_window_visible{false};
  std::atomic<bool> _backend_manual_open{false};
  std::mutex _backend_transition_lock;
  std::atomic<bool> _backend_transition_in_progress{false};
  std::mutex _login_show_lock;
  bool _login_show_in_progress = false;
  std::atomic<bool> _login_window_forced{false};
  std::atomic<bool> _login_popup_consumed{false};
  std::optional<host::ScriptHandle> _macos_user_script;
  WindowQueue window_queue_;
  std::mutex _window_creation_lock;
  bool _window_creation_pending = false;
  std::atomic<bool> _document_created_script_added{false};
  std::shared_ptr<std::atomic<bool>> periodic_alive_;
  std::shared_ptr<Signal> shutdown_ = std::make_shared<Signal>();
  std::mutex _periodic_check_lock;
  std::atomic<bool> _periodic_check_running{false};

  // Frame intake.
  mutable std::mutex raw_mu_;
  std::condition_variable raw_cv_;
  std::deque<std::string> _raw_ws_queue;
  std::uint64_t _raw_ws_drop_count = 0;
  std::uint64_t _raw_ws_oversize_count = 0;
  size_t _raw_ws_queue_peak = 0;
  std::shared_ptr<Worker> raw_worker_;
  douyin::PageFrameDecoder decoder_;

  // Page state.
  mutable std::mutex _page_state_lock;
  json _last_page_state;  // null: none
  std::string _last_page_state_signature;
  // The document whose snapshot first said its socket is hooked (meaningful while `_ws_hooked`):
  // a load-finished event for that same document (its start script ran before the event) keeps
  // the hook instead of re-reporting it.
  std::string _hooked_doc_id;
  std::optional<SteadyTime> _last_page_state_push_at;
  SteadyTime _page_state_expected_since;
  json _keepalive_status;
  std::condition_variable ps_cv_;
  std::deque<std::pair<json, std::string>> page_state_queue_;
  std::uint64_t _page_state_drop_count = 0;
  std::shared_ptr<Worker> ps_worker_;
  mutable std::mutex login_mu_;
  std::optional<bool> _last_need_login;
  std::atomic<bool> _live_ended{false};
  std::mutex live_end_mu_;
  int _live_end_candidate_hits = 0;
  std::string _last_live_end_candidate;
  std::atomic<bool> _room_not_found{false};
  std::mutex _ws_check_lock;
  bool _ws_check_scheduled = false;
  std::atomic<int> _reload_count{0};

  // Watchdog.
  std::mutex _state_watchdog_lock;
  std::shared_ptr<Signal> watchdog_stop_;
  BackgroundThread watchdog_thread_;
  mutable std::mutex recovery_mu_;  // the recovery and health fields below
  std::optional<SteadyTime> _last_message_at;
  std::string _recovery_stage = "idle";
  std::optional<SteadyTime> _recovery_action_at;
  int _stale_refresh_count = 0;
  bool _stale_state_logged = false;
  int _page_unhealthy_count = 0;
  int _page_watchdog_refresh_count = 0;
  std::string _startup_stuck_candidate;
  std::optional<SteadyTime> _startup_stuck_since;
  int _startup_stuck_hits = 0;
  int _startup_stuck_refresh_count = 0;
  bool _startup_stuck_failed_logged = false;

  // The direct way's live-end page.
  mutable std::mutex detector_mu_;
  std::optional<host::WindowId> _direct_ws_detector_window;
  std::atomic<std::int64_t> _direct_ws_detector_load_seq{0};

  WeakGuard guard_;  // revoked first in the destructor
};

}  // namespace orvalis
