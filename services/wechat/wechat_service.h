#pragma once
// The WeChat Channels capture: the host's live console kept open in a hidden page window, an
// injected script that reports the console's own API traffic, the comment intake and the live
// state that follow from those reports, and the login-driven visibility and login reset of the
// page window.
//
// The page window's control (time-limited scripts, form-thread actions, destroy marks, closing
// protocol and the guards of page workers) comes from the page-window slot, configured with this
// service's texts and limits; navigation work has its own generation.
//
// Threading: every operation may be called from any thread. Page calls arrive on bridge threads,
// page workers (load, delayed navigation, page check, close-live recovery, manual show) run on
// detached threads that reach this object only through its guard and sleep on the clock so that
// a stop cuts them short. `mu_` guards the de-duplication set and the live-state fields only; it
// is never held across a page evaluation, a broadcast, a window operation or the comment handler.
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
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/log.h"
#include "core/signal.h"
#include "core/threads.h"
#include "core/weak_guard.h"
#include "host/webview_host.h"
#include "platform/os.h"
#include "services/common/event_sink.h"
#include "services/windows/comment_windows.h"
#include "services/windows/page_window_slot.h"

namespace orvalis {

// Where the console is: the real origin by default, a stand-in's in development and tests
// (ORVALIS_WECHAT_ORIGIN). Everything derived from it (addresses, cookie domains, cleared
// site data) follows.
struct WechatEndpoints {
  static constexpr const char* DEFAULT_ORIGIN = "https://channels.weixin.qq.com";
  static constexpr const char* ORIGIN_ENV = "ORVALIS_WECHAT_ORIGIN";

  std::string origin = DEFAULT_ORIGIN;  // scheme://host[:port]

  std::string host() const;           // without the port
  std::string host_with_port() const;  // as it appears in an address
  // The WeChat parent domain of the host ("weixin.qq.com" for "channels.weixin.qq.com"); the
  // host itself for names of two labels or fewer and for addresses.
  std::string parent_domain() const;
};

class WechatService : public windows::PageWindowSlot {
 public:
  static constexpr const char* WECHAT_WINDOW_TITLE = "微信视频号助手";
  static constexpr int WECHAT_WINDOW_WIDTH = 1400;
  static constexpr int WECHAT_WINDOW_HEIGHT = 900;
  static constexpr double WECHAT_CHECK_INTERVAL = 60.0;
  static constexpr size_t MAX_PROCESSED_MSG_IDS = 10000;
  static constexpr size_t PROCESSED_MSG_IDS_TRIM = 5000;
  static constexpr double WECHAT_CLOSE_LIVE_RECOVERY_INTERVAL_SECONDS = 5.0;
  static constexpr std::int64_t LOGIN_CACHE_RESET_INTERVAL_MS = 10000;
  // Every page evaluation waits at most this long; page-state reads at most PAGE_STATE_LIMIT.
  static constexpr double PAGE_EVAL_LIMIT = 5.0;
  static constexpr double PAGE_STATE_LIMIT = 3.0;
  static constexpr double COOKIE_LIST_LIMIT = 0.6;
  static constexpr double COOKIE_DELETE_LIMIT = 0.2;
  static constexpr double SITE_DATA_LIMIT = 5.0;
  static constexpr const char* INJECT_SCRIPT_NAME = "wechat_inject_stealth.js";
  static const char* const CLICK_ENTER_LIVE_JS;
  static const std::vector<std::string> WECHAT_VALID_LIVE_STATES;

  using CommentHandler = std::function<void(const json& record)>;
  // Queues the creation of a window of a type (Windows): (type, config, done(success, error)).
  using WindowQueue = std::function<void(const std::string& type, const json& config,
                                         std::function<void(bool, const std::string&)> done)>;

  struct Options {
    WechatEndpoints endpoints;
    std::filesystem::path data_dir;  // holds the injected script
  };

  WechatService(host::WebviewHost& host, EventSink& ws, CommentHandler on_danmaku_message, Os os,
                Clock& clock = system_clock(), std::shared_ptr<Lifecycle> lifecycle = nullptr, Options options = {});
  // Without events or a comment handler (tests of the window control alone).
  WechatService(host::WebviewHost& host, Os os, Clock& clock = system_clock(),
                std::shared_ptr<Lifecycle> lifecycle = nullptr);
  ~WechatService() override;

  // --- wiring ----------------------------------------------------------------------------------
  void set_danmaku_window_service(CommentWindows* windows);
  // Shows the WeChat comment window (the comment windows' own show).
  void set_show_comment_window(std::function<void()> show);
  void set_window_queue(WindowQueue queue);
  const WechatEndpoints& endpoints() const { return options_.endpoints; }
  std::string WECHAT_HOME_URL() const { return options_.endpoints.origin + "/platform/live/home"; }
  std::filesystem::path inject_script_path() const { return options_.data_dir / INJECT_SCRIPT_NAME; }

  // --- frontend calls --------------------------------------------------------------------------
  json start_wechat_monitor();
  json stop_wechat_monitor();
  json get_wechat_monitor_status();
  json show_backend_window();
  json clear_login_state_and_refresh(bool fast = false);

  // --- page calls (the only operations the page window's bridge offers) -------------------------
  json on_wechat_api_response(const json& response);
  json on_wechat_live_status_event(const json& event);

  // --- window creation -------------------------------------------------------------------------
  // The creator of window type "wechat_backend"; throws on failure.
  host::WindowId create_wechat_window_sync(const json& config = json::object());

  // The page window (none when there is none).
  std::optional<host::WindowId> wechat_window() const { return page_window(); }
  void set_wechat_window(std::optional<host::WindowId> window, std::string state) {
    set_page_window(std::move(window), std::move(state));
  }

  // Lines of this service: "[微信弹幕] {message}" plus " | key=value ..." when details are given.
  using Details = std::vector<std::pair<std::string, json>>;
  static void _log(log::Level level, const std::string& message, const Details& details = {});

  // --- page state and page work ----------------------------------------------------------------
  struct PageState {
    std::string url;
    std::string login_status;  // ok, not_logged_in, expired, unknown, window_missing
    bool need_login = false;
    json to_json() const { return {{"url", url}, {"login_status", login_status}, {"need_login", need_login}}; }
  };
  // Raises when a page evaluation fails.
  PageState _get_wechat_page_state();
  bool _try_enter_livebuild(int max_attempts = 10, bool refresh_if_not_found = true,
                            std::optional<std::int64_t> seq = std::nullopt,
                            std::optional<std::int64_t> generation = std::nullopt,
                            std::optional<host::WindowId> window = std::nullopt);
  void _start_periodic_check();
  void _navigate_to_livebuild(double wait = 0.5);

  // Closing handler of the page window (runs on the UI thread, answers at once).
  bool _on_wechat_window_closing(const host::WindowId& window);
  windows::BrowserView _invoke_on_macos_browser_ui_thread(const std::function<void(windows::BrowserView&)>& action,
                                                          std::optional<host::WindowId> window = std::nullopt,
                                                          double timeout = 2.0) {
    return invoke_on_main_thread(action, std::move(window), timeout);
  }

  bool _is_nav_task_active(std::int64_t generation, std::optional<std::int64_t> seq,
                           const std::optional<host::WindowId>& window_ref) const;
  void _invalidate_pending_work(const std::string& reason, bool invalidate_loaded = true);

  // --- live state ------------------------------------------------------------------------------
  struct LiveChange {
    std::string state;
    std::string source;
    std::string phase;
    std::optional<std::int64_t> timestamp;
    std::string url;
    json raw_status;  // stored as given (null: none)
    std::optional<std::string> confidence;
    std::optional<bool> confirmed;
    std::string live_id, live_object_id, request_id, frame_context;
    json http_status;  // null: not given
    json response_ok;  // null: not given
    bool force_broadcast = false;
  };
  void _apply_live_state(const LiveChange& change);
  // A low-confidence "confirming" state while no live status was confirmed yet; the stored raw
  // status goes with it where the caller's page has one.
  void _mark_confirming_unless_confirmed(const char* source, const char* phase, bool force_broadcast,
                                         bool keep_raw_status);
  static std::string _normalize_live_state(const std::string& state);
  static std::string _build_live_status_text(const std::string& state);
  static std::string _resolve_live_status_confidence(const std::string& state);
  static bool _detect_explicit_end_from_payload(const json& payload);
  std::string _resolve_effective_live_state(bool running, bool need_login) const;
  json _build_monitor_status_snapshot(const std::optional<PageState>& page_state = std::nullopt);
  json _get_live_status_payload(const std::optional<PageState>& page_state = std::nullopt);
  void _broadcast_live_status(bool force = false, const std::optional<PageState>& page_state = std::nullopt);
  void _sync_display_window_status(const std::optional<PageState>& page_state = std::nullopt);
  void _reset_live_status_tracking();
  void _start_close_live_recovery_loop();
  void _stop_close_live_recovery_loop(const std::string& reason);
  bool close_live_recovery_active() const;
  std::string live_state() const;
  std::string live_status_url() const;
  size_t processed_msg_id_count() const;
  std::vector<std::string> processed_msg_ids() const;

  // --- login state and visibility --------------------------------------------------------------
  void _broadcast_login_status(bool need_login, json details = json::object());
  void _apply_backend_visibility_for_login_state(bool need_login, std::optional<bool> previous_need_login,
                                                 bool force_hide_when_logged_in = false);
  bool _run_backend_transition(bool target_visible, const std::string& reason, bool force_on_top = false,
                               bool manual = false);
  bool _maybe_reset_runtime_cache_for_login_page(const std::string& reason, const std::string& url,
                                                 const std::string& login_status, bool force = false);
  void _clear_wechat_runtime_state(const std::string& reason, const std::string& url,
                                   const std::string& login_status, bool keep_need_login);
  void _rearm_login_popup(const std::string& reason);
  void _reset_login_cache_tracking();
  // Session cookies of the platform: {name, domain, path}.
  struct CookieTarget {
    std::string name, domain, path;
  };
  std::vector<CookieTarget> WECHAT_SESSION_COOKIE_TARGETS() const;
  std::vector<std::string> _wechat_origins() const;
  std::vector<std::string> _wechat_domain_tokens() const;
  bool backend_window_visible() const;
  std::optional<bool> last_need_login() const;

  std::atomic<bool>& _wechat_monitor_requested = _monitor_requested;
  std::atomic<bool> wechat_monitor_running{false};
  std::atomic<bool> wechat_periodic_check_running{false};
  std::atomic<std::int64_t> _pending_nav_generation{0};
  std::atomic<bool> _login_popup_consumed{false};
  std::atomic<bool> _wechat_backend_manual_open{false};
  std::atomic<bool> _backend_transition_in_progress{false};

 private:
  // The page's script text, read once (throws when the file is missing).
  std::string inject_script();
  std::shared_ptr<host::ExposedObject> page_api();
  void _on_wechat_loaded(const host::WindowId& window, std::int64_t seq, const std::string& script);
  void loaded_livebuild(const host::WindowId& window, std::int64_t seq);
  // Page evaluation with the page limit; none at the limit or without a window; raises on failure.
  std::optional<json> eval(const std::optional<host::WindowId>& window, const std::string& script,
                           const std::string& label, double limit = PAGE_EVAL_LIMIT);
  std::string read_url(const std::optional<host::WindowId>& window, const std::string& label = "wechat_page_url");
  void navigate_home(const std::optional<host::WindowId>& window);
  void reload(const std::optional<host::WindowId>& window);
  bool click_round(int attempts, const std::function<bool()>& active, const std::optional<host::WindowId>& window);
  void run_periodic_check(std::int64_t generation);
  void periodic_round();
  void run_close_live_recovery(std::int64_t generation);
  // Ends the loop for its generation only; answers whether it was current.
  bool end_recovery_generation(std::int64_t generation, const std::string& reason, bool log_stop);
  // Destroys the page window (a pause first unless fast) and forgets it.
  void destroy_page_window(bool fast, const std::string& line, const std::string& failure);
  bool _show_backend_window_impl(bool force_on_top);
  bool _hide_backend_window_impl();
  void mark_visibility(std::optional<bool> visible, const std::string& state);
  void live_status_from_check(const json& event, const json& payload, std::int64_t at);
  // Removes the platform's cookies and site data (WebKit branch). Empty: done; else the failure.
  std::string clear_webkit_site_data(bool fast);
  std::string clear_windows_site_data(bool fast);
  // Sleeps on the clock; true when the service stopped meanwhile.
  bool pause(double seconds) const;
  void spawn(std::string name, std::function<void(WechatService&)> fn);
  // A worker body counted while it runs (the destructor waits, with a limit, for none to run).
  template <class F>
  auto counted(F fn) {
    live_workers_->fetch_add(1);  // counted from now: the thread may not have started yet
    return [count = live_workers_, fn = std::move(fn)]() mutable {
      struct Done {
        std::shared_ptr<std::atomic<int>> c;
        ~Done() { c->fetch_sub(1); }
      } done{count};
      fn();
    };
  }
  CommentWindows* comment_windows() const;
  std::int64_t now_ms() const;
  void broadcast(const std::string& event, const json& data) const;

  EventSink* ws_;
  CommentHandler on_danmaku_message_;
  Clock& clock_;
  Options options_;
  std::shared_ptr<Signal> stop_ = std::make_shared<Signal>();
  std::shared_ptr<std::atomic<int>> live_workers_ = std::make_shared<std::atomic<int>>(0);

  mutable std::mutex refs_mu_;
  CommentWindows* _danmaku_window_service = nullptr;
  std::function<void()> show_comment_window_;
  WindowQueue window_queue_;
  std::optional<std::string> _inject_js;
  std::shared_ptr<host::ExposedObject> page_api_;

  // One enter-the-live-room run at a time; a second is skipped, never queued. A flag rather
  // than a mutex: the run waits for the page, and no lock is held across such a wait.
  std::atomic<bool> _nav_lock{false};
  std::mutex _periodic_check_lock;
  BackgroundThread _periodic_check_thread;
  std::atomic<std::int64_t> _periodic_check_generation{0};

  // De-duplication and live state.
  mutable std::mutex mu_;
  std::deque<std::string> wechat_processed_msg_order_;
  std::unordered_set<std::string> wechat_processed_msg_ids;
  std::string _live_state = "stopped";
  std::optional<bool> _live_is_live;
  std::int64_t _live_state_updated_at = 0;
  std::string _live_state_source, _live_state_phase, _live_status_url;
  json _live_raw_status;
  std::string _live_id, _live_object_id;
  std::string _live_status_confidence = "low";
  bool _has_confirmed_live_status = false;
  std::int64_t _last_confirmed_live_status_at = 0;
  std::string _live_request_id, _live_frame_context;
  json _live_http_status, _live_response_ok;
  std::optional<std::string> _last_broadcast_live_signature;

  mutable std::mutex _close_live_recovery_lock;
  bool _close_live_recovery_active = false;
  BackgroundThread _close_live_recovery_thread;
  std::int64_t _close_live_recovery_generation = 0;
  std::int64_t _close_live_recovery_started_at = 0;

  // Login state: -1 unknown, 0 logged in, 1 login needed.
  std::atomic<int> _last_need_login{-1};
  mutable std::mutex _backend_window_visibility_lock;
  bool _backend_window_visible = false;
  std::mutex _backend_transition_lock;  // guards transition_busy_ only
  std::condition_variable transition_cv_;
  bool transition_busy_ = false;
  std::atomic<bool> _backend_target_visible{false};
  mutable std::mutex login_cache_mu_;
  std::int64_t _last_login_cache_reset_at = 0;
  std::string _last_login_cache_reset_signature;

  // Last: page workers, listeners and delayed work reach this object only through it.
  WeakGuard guard_;
};

}  // namespace orvalis
