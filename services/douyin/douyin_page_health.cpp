// The page way's health: the post-load checks of each page load, the WS-capture reload, the
// watchdog with its probes and recoveries, the keep-alive pulses and the hook status events.
// Every period reads the injectable clock.
#include <fmt/format.h>

#include "core/log.h"
#include "core/strings.h"
#include "services/douyin/douyin_page_state.h"
#include "services/douyin/douyin_page_way.h"

namespace orvalis {

namespace {

std::string one_decimal(double v) { return fmt::format("{:.1f}", v); }
std::string whole(double v) { return fmt::format("{:.0f}", v); }

// Stages in which a recovery step was taken and its effect is awaited. "idle" and
// "refresh_exhausted" are left out, so they cause no recovery_probe.
bool is_active_stage(const std::string& stage) {
  return stage == "keepalive_light" || stage == "keepalive_wake" || stage == "refreshing";
}

}  // namespace

// --- hook status -------------------------------------------------------------------------------------

json DouyinPageWay::hook_status_common() const {
  json data;
  // Read before the block below, because _get_last_message_age takes recovery_mu_ itself.
  auto age = _get_last_message_age();
  data["last_message_age_sec"] = age ? json(*age) : json(nullptr);
  {
    std::lock_guard lk(recovery_mu_);
    data["keepalive_status"] = _keepalive_status;
    data["recovery_stage"] = _recovery_stage;
  }
  data.update(capture_mode_fields());
  return data;
}

void DouyinPageWay::_broadcast_hook_status(const std::string& status, const std::string& message, const json& extra) {
  json data = {{"status", status}, {"message", message}};
  data.update(hook_status_common());
  // Merged last, so a caller's keys win over the common ones: a recovery_stage given in extra
  // replaces the one just read from the object.
  if (extra.is_object()) data.update(extra);
  emit("douyin_hook_status", data);
}

std::optional<double> DouyinPageWay::_get_last_message_age() const {
  std::lock_guard lk(recovery_mu_);
  if (!_last_message_at) return std::nullopt;
  return clock_.seconds_since(*_last_message_at);
}

void DouyinPageWay::_reset_stale_recovery_state() {
  std::lock_guard lk(recovery_mu_);
  _last_message_at.reset();
  _recovery_stage = "idle";
  _recovery_action_at.reset();
  _stale_refresh_count = 0;
  _stale_state_logged = false;
  _keepalive_status = {{"running", false}, {"lastPulseAt", 0}, {"lastPulseMode", ""}, {"pulseCount", 0},
                       {"nextDelayMs", 0}};
}

// With false, the refresh count survives, so MAX_STARTUP_STUCK_REFRESH_COUNT bounds the reloads
// across several stuck spells. With true, a new allowance starts and reaching the limit can be
// reported again.
void DouyinPageWay::_reset_startup_stuck_tracking(bool reset_refresh_count) {
  std::lock_guard lk(recovery_mu_);
  _startup_stuck_candidate.clear();
  _startup_stuck_since.reset();
  _startup_stuck_hits = 0;
  if (reset_refresh_count) {
    _startup_stuck_refresh_count = 0;
    _startup_stuck_failed_logged = false;
  }
}

// Ends any stale episode: a comment is the proof that the stream flows, so the next silence starts
// again at the first recovery step with a full refresh allowance.
void DouyinPageWay::_note_comment_received(const std::string& id) {
  std::string stage;
  bool recovered = false;
  {
    std::lock_guard lk(recovery_mu_);
    _last_message_at = clock_.now();
    // Copied before the reset, so the log can name the step that was active when comments came
    // back.
    stage = _recovery_stage;
    recovered = _recovery_stage != "idle" || _stale_state_logged;
    _recovery_stage = "idle";
    _recovery_action_at.reset();
    _stale_state_logged = false;
    _stale_refresh_count = 0;
  }
  // Reported after the lock is released, since building the status takes recovery_mu_ again.
  if (recovered) {
    log::info("[抖音弹幕] 停流恢复成功，重新收到弹幕: id={}, stage={}", id, stage);
    _broadcast_hook_status("hooked", "停流恢复成功，已重新收到弹幕", {{"recovery_stage", "idle"}});
  }
}

// --- collection -----------------------------------------------------------------------------------

json DouyinPageWay::_collect_page_state_via_js(const std::optional<host::WindowId>& window, const std::string& reason) {
  // An empty object stands for "no snapshot" in every failure here: no window, a result that is
  // not an object, a refused normalization or an exception. Callers test empty() and need no
  // handler.
  if (!window) return json::object();
  const std::string r = reason.empty() ? "watchdog" : reason;
  try {
    auto v = _safe_evaluate_js(window, douyin::build_collect_script(r), 5.0, "page_state");
    if (!v || !v->is_object()) return json::object();
    auto n = douyin::normalize_page_state(*v, now_ms());
    return n ? *n : json::object();
  } catch (const std::exception& e) {
    log::debug("[抖音弹幕] 读取页面状态失败(reason={}): {}", r, e.what());
    return json::object();
  }
}

// --- post-load checks ------------------------------------------------------------------------------

void DouyinPageWay::_check_room_exists_after_load(std::int64_t page_load, host::WindowId window) {
  // Walks one page load through ordered gates (bridge, login, target room, live end, room
  // validity) and starts the WebSocket check when all are passed. It blocks while waiting, so it
  // needs a thread that may sleep for minutes.
  auto still = [&] {
    // Ties the check to one load of one window. A check begun for load 4 gives up once
    // _page_load_seq reads 5, so it cannot judge the newer page.
    return !shutdown_->is_set() && douyin_monitor_running.load() && _monitor_requested.load() && page_window() == window &&
           _page_load_seq.load() == page_load && !_destroying_window.load();
  };
  auto due_passed = [&] {
    std::lock_guard lk(_page_state_lock);
    // The page gets this long to push its state by itself before the loops below start collecting
    // it.
    return clock_.seconds_since(_page_state_expected_since) >= STATE_PUSH_EXPECT_TIMEOUT_SECONDS;
  };
  auto collect_queue = [&](const char* reason) {
    auto s = _collect_page_state_via_js(window, reason);
    // The snapshot is queued, not used directly; the loops look at _get_last_page_state again on
    // their next turn.
    if (!s.empty()) _enqueue_page_state_event(s, "page_load_check");
  };
  auto ready = [&] {
    auto s = _get_last_page_state();
    return !s.empty() && s.value("bridge_ready", false) && s["page"].value("ready_state", "") == "complete";
  };

  // 1. A complete page with its bridge.
  const auto t1 = clock_.now() + seconds_d(15);
  while (!ready()) {
    if (!still()) return;
    if (clock_.now() >= t1) {
      log::debug("[抖音弹幕] 房间存在性检测超时，跳过");
      return;
    }
    if (due_passed()) collect_queue("page_load_wait");
    nap(0.2);
  }
  // 2. A decided login state.
  const auto t2 = clock_.now() + seconds_d(300);
  // The login answer has three values: undecided asks the page again once the push is overdue,
  // true waits for the user to log in, and false goes on. The 300 seconds cover both kinds of
  // waiting.
  while (true) {
    if (!still()) return;
    if (clock_.now() >= t2) {
      log::info("[抖音弹幕] 等待登录状态稳定超时，跳过 WebSocket 检测");
      return;
    }
    auto s = _get_last_page_state();
    auto login = last_need_login();
    if (s.empty() || !s.value("bridge_ready", false)) {
      nap(0.2);
    } else if (!login) {
      if (due_passed()) collect_queue("login_state_wait");
      nap(0.2);
    } else if (*login) {
      nap(0.5);
    } else {
      break;
    }
  }
  // 3. The snapshot to decide on.
  auto state = _get_last_page_state();
  // The stored state can have changed since the loop ended, so one more collection is tried before
  // giving up.
  if (state.empty() || !state.value("bridge_ready", false)) {
    collect_queue("page_load_finalize");
    nap(0.2);
    state = _get_last_page_state();
  }
  if (!still()) return;
  if (state.empty()) {
    log::info("[抖音弹幕] 页面状态缺失，跳过房间存在性检测");
    return;
  }
  if (!state.value("bridge_ready", false)) {
    log::info("[抖音弹幕] 页面状态尚未完成 bridge flush，跳过房间存在性检测");
    return;
  }
  // 4. On the room.
  const std::string url = state["page"].value("url", "");
  auto pending = pending_room_url();
  if (pending) {
    // The live-end and room verdicts below count only for the wanted room; on another page, such
    // as a redirect, they would be blamed on the wrong one. A pending address without a room
    // number skips this comparison.
    if (auto room = douyin::room_number_of(*pending, endpoints_); room && !douyin::url_is_room(url, *room, endpoints_)) {
      log::info("[抖音弹幕] 当前页面尚未稳定到目标直播间，暂不启动 WebSocket 检测: {}", url);
      return;
    }
  }
  // 5. Live end.
  const std::string reason = state.value("end_reason", "");
  if (_observe_page_live_end(state.value("live_ended", false), reason.empty() ? "直播已结束" : reason,
                             "page_load_check")) {
    log::info("[抖音弹幕] 已检测到直播结束，跳过 WebSocket 捕获检测");
    return;
  }
  // 6./7. Room.
  if (!state.value("room_unavailable", false)) {
    // Must come before the scheduling, whose conditions refuse to run while _room_not_found is
    // set.
    _clear_room_not_found();
    log::info("[抖音弹幕] 登录/直播结束/房间校验通过，开始等待 WebSocket 连接");
    _maybe_schedule_ws_capture_check(window, page_load);
    return;
  }
  log::warning("[抖音弹幕] 检测到无效直播间: {}", pending.value_or(""));
  _stop_monitor_for_invalid_room(douyin::ROOM_NOT_FOUND_REASON);
}

void DouyinPageWay::_maybe_schedule_ws_capture_check(const host::WindowId& window, std::int64_t page_load) {
  // Evaluated now and again after the wait, because a hook, a live end or a new page load may
  // arrive in between.
  auto conditions = [this, window, page_load] {
    // Comparing the optional with false also fails while the login state is undecided, so a reload
    // cannot interrupt a login in progress.
    return !_ws_hooked.load() && !_room_not_found.load() && !_live_ended.load() && last_need_login() == false &&
           douyin_monitor_running.load() && page_window() == window && _page_load_seq.load() == page_load;
  };
  if (!conditions()) return;
  {
    std::lock_guard lk(_ws_check_lock);
    // One pending check at a time; a second request would lead to a second reload for the same
    // silence.
    if (_ws_check_scheduled) return;
    _ws_check_scheduled = true;
  }
  spawn_background("douyin-ws-check", guard_.bind([this, conditions, window, page_load] {
    if (nap(10)) return;
    if (conditions() && _reload_count.load() < MAX_WS_CHECK_RELOADS) {
      // fetch_add returns the old value, so the first reload is logged as number 1.
      int n = _reload_count.fetch_add(1) + 1;
      log::warning("[抖音弹幕] 登录/直播状态/房间校验完成后，10秒内仍未捕获 WebSocket，强制刷新页面（第 {}/{} 次）...", n,
                   MAX_WS_CHECK_RELOADS);
      try {
        _safe_evaluate_js(window, "location.reload()", 3.0, "ws_check_reload");
      } catch (const std::exception& e) {
        log::debug("[抖音弹幕] 刷新页面失败: {}", e.what());
      }
    }
    std::lock_guard lk(_ws_check_lock);
    // Left alone when a newer load is current, so a late check does not clear the flag under that
    // load.
    if (_page_load_seq.load() == page_load) _ws_check_scheduled = false;
  }));
}

// --- watchdog -----------------------------------------------------------------------------------------

void DouyinPageWay::_start_state_watchdog() {
  std::lock_guard lk(_state_watchdog_lock);
  // Starting twice is harmless: a live thread whose stop signal is unset is kept.
  if (watchdog_thread_.alive() && watchdog_stop_ && !watchdog_stop_->is_set()) return;
  // Each thread gets a signal of its own. An old thread that is still winding down keeps its set
  // signal and cannot be revived by this start.
  auto stop = std::make_shared<Signal>();
  watchdog_stop_ = stop;
  watchdog_thread_ = BackgroundThread();
  watchdog_thread_.start("DouyinPageStateWatchdog", guard_.bind([this, stop] { _state_watchdog_loop(stop); }));
}

void DouyinPageWay::_state_watchdog_loop(std::shared_ptr<Signal> stop) {
  // The destructor sets `stop` before it waits for this thread to let go of the object.
  if (clock_.sleep_for(seconds_d(3), stop.get())) return;
  log::info("[抖音弹幕] 页面状态 watchdog 已启动");
  while (!stop->is_set()) {
    // Leaving the loop ends the thread; watching again takes another _start_state_watchdog.
    if (!douyin_monitor_running.load() || _destroying_window.load() || !page_window() || _room_not_found.load()) break;
    try {
      _state_watchdog_pass();
    } catch (const std::exception& e) {
      // A failed pass costs that pass only; the loop carries on after the usual interval.
      log::debug("[抖音弹幕] 状态 watchdog 异常: {}", e.what());
    }
    if (clock_.sleep_for(seconds_d(_get_state_watchdog_interval()), stop.get())) break;
  }
  log::info("[抖音弹幕] 页面状态 watchdog 已结束 (monitor_running={})", douyin_monitor_running.load() ? "True" : "False");
}

// Takes the signal and the thread out under the lock, then signals and joins outside it, so a
// concurrent start is not held up by the join.
void DouyinPageWay::_stop_state_watchdog() {
  std::shared_ptr<Signal> stop;
  BackgroundThread thread;
  {
    std::lock_guard lk(_state_watchdog_lock);
    stop = std::move(watchdog_stop_);
    watchdog_stop_.reset();
    thread = watchdog_thread_;
    watchdog_thread_ = BackgroundThread();
  }
  if (stop) stop->set();
  // The watchdog may reach this through its own recovery work, and a thread cannot join itself.
  // For others the wait is limited to one second.
  if (current_thread_name() != "DouyinPageStateWatchdog") thread.join_for(std::chrono::seconds(1));
}

double DouyinPageWay::_get_state_watchdog_interval() const {
  const bool no_state = _get_last_page_state().empty();
  auto age = _get_last_message_age();
  std::string stage;
  {
    std::lock_guard lk(recovery_mu_);
    stage = _recovery_stage;
  }
  // One sign of trouble is enough for the active interval: no hook, no snapshot, a recovery under
  // way or a silent stream. Recomputed after each pass, so the pace follows the state.
  if (!_ws_hooked.load() || no_state || stage != "idle" || (age && *age >= STALE_AFTER_SECONDS))
    return STATE_WATCHDOG_ACTIVE_INTERVAL_SECONDS;
  return STATE_WATCHDOG_HEALTHY_INTERVAL_SECONDS;
}

std::optional<std::string> DouyinPageWay::_should_probe_page_state() const {
  auto push_age = _page_state_push_age();
  // Without any push there is no age to judge, so the time since a snapshot became due decides
  // instead.
  if (!push_age) {
    std::lock_guard lk(_page_state_lock);
    if (clock_.seconds_since(_page_state_expected_since) >= STATE_PUSH_EXPECT_TIMEOUT_SECONDS)
      return "await_initial_state";
    return std::nullopt;
  }
  if (*push_age >= STATE_PUSH_STALE_SECONDS) return "stale_page_state";
  auto age = _get_last_message_age();
  // Pushes may still be arriving while comments have stopped; the stale recovery then gets a
  // current snapshot to decide on.
  if (_ws_hooked.load() && age && *age >= STALE_AFTER_SECONDS) return "stale_message_probe";
  std::string stage;
  {
    std::lock_guard lk(recovery_mu_);
    stage = _recovery_stage;
  }
  // While a recovery step is being awaited, a push age of 10 seconds is already enough for a
  // probe, even below STATE_PUSH_STALE_SECONDS.
  if (is_active_stage(stage) && *push_age >= 10) return "recovery_probe";
  return std::nullopt;
}

// Probes if needed, then hands one snapshot to the three recoveries. The hook flag divides their
// work: without a hook the startup and health checks act, with a hook the stale check does.
void DouyinPageWay::_state_watchdog_pass() {
  json state = _get_last_page_state();
  if (auto reason = _should_probe_page_state()) {
    _ensure_page_state_worker();
    auto fresh = _collect_page_state_via_js(page_window(), *reason);
    if (!fresh.empty()) {
      _enqueue_page_state_event(fresh, "watchdog:" + *reason);
      // Used at once instead of waiting for the queue. When the probe brings nothing, the stored
      // snapshot is judged.
      state = fresh;
    }
  }
  if (state.empty()) return;
  _maybe_recover_from_startup_stuck(state);
  _maybe_refresh_unhealthy_page(state);
  _maybe_recover_from_stale(state);
}

// Reloads a page that stays on the same loading text. The snapshot must contain "page", because a
// lookup on a const json does not add a missing key.
void DouyinPageWay::_maybe_recover_from_startup_stuck(const json& state) {
  if (!douyin_monitor_running.load() || !page_window() || _destroying_window.load() || _room_not_found.load() ||
      _live_ended.load() || _ws_hooked.load()) {
    _reset_startup_stuck_tracking(false);
    return;
  }
  const json& page = state["page"];
  const std::string text = trim(page.value("loading_text", ""));
  // Both the page's own hook flag and its last message time must show no traffic; a visible
  // loading text alone does not count as stuck.
  const bool stuck = page.value("ready_state", "") == "complete" && !state.value("ws_hooked", false) &&
                     state.value("last_ws_message_at_ms", std::int64_t{0}) == 0 && page.value("loading_visible", false) &&
                     douyin::is_startup_stuck_text(text);
  if (!stuck) {
    _reset_startup_stuck_tracking(false);
    return;
  }
  // Address and text together identify the spell. A changed text means the page is moving, so the
  // timing starts over.
  const std::string candidate = page.value("url", "") + "|" + text;
  int n = 0;
  {
    std::lock_guard lk(recovery_mu_);
    if (candidate != _startup_stuck_candidate) {
      _startup_stuck_candidate = candidate;
      _startup_stuck_since = clock_.now();
      _startup_stuck_hits = 1;
      return;
    }
    ++_startup_stuck_hits;
    // Time and sightings are both required: a few quick passes cannot trigger a reload, nor can
    // two sightings far apart unless they meet the hit count.
    if (clock_.seconds_since(*_startup_stuck_since) < STARTUP_STUCK_AFTER_SECONDS ||
        _startup_stuck_hits < STARTUP_STUCK_CONFIRMATION_HITS)
      return;
    if (_startup_stuck_refresh_count >= MAX_STARTUP_STUCK_REFRESH_COUNT) {
      if (_startup_stuck_failed_logged) return;
      _startup_stuck_failed_logged = true;
      // -1 marks the limit as reached, a positive n is the number of the refresh. The logged flag
      // keeps the failure to a single report.
      n = -1;
    } else {
      n = ++_startup_stuck_refresh_count;
      _startup_stuck_failed_logged = false;
      // The reloaded page starts a new spell, even if it shows the same text, and must last the
      // full period again.
      _startup_stuck_candidate.clear();
      _startup_stuck_since.reset();
      _startup_stuck_hits = 0;
    }
  }
  if (n < 0) {
    log::error("[抖音弹幕] 启动页长时间卡住，已达到自动刷新上限: text={}", text);
    _broadcast_hook_status("startup_stuck_failed", "启动页长时间无推进，已达到刷新上限", {{"loading_text", text}});
    return;
  }
  log::warning("[抖音弹幕] 检测到启动页卡住，自动刷新页面 (第 {}/{} 次): text={}", n, MAX_STARTUP_STUCK_REFRESH_COUNT, text);
  _broadcast_hook_status("startup_stuck", "启动页长时间无推进，准备刷新页面", {{"loading_text", text}, {"refresh_count", n}});
  _watchdog_reload("startup_reload", "启动卡住刷新失败");
}

// Reloads after three bad passes in a row, judged by address, empty body or title. These counters
// are separate from those of the startup check.
void DouyinPageWay::_maybe_refresh_unhealthy_page(const json& state) {
  if (_destroying_window.load() || !page_window() || _room_not_found.load() || _live_ended.load()) return;
  // A captured WebSocket proves the page works, so the refresh allowance is given back.
  if (_ws_hooked.load()) {
    std::lock_guard lk(recovery_mu_);
    _page_unhealthy_count = 0;
    _page_watchdog_refresh_count = 0;
    return;
  }
  {
    std::lock_guard lk(recovery_mu_);
    if (_page_watchdog_refresh_count >= MAX_PAGE_WATCHDOG_REFRESH_COUNT) return;
  }
  const json& page = state["page"];
  const std::string url = page.value("url", "");
  const std::string title = page.value("title", "");
  bool due_passed;
  {
    std::lock_guard lk(_page_state_lock);
    due_passed = clock_.seconds_since(_page_state_expected_since) >= STATE_PUSH_EXPECT_TIMEOUT_SECONDS;
  }
  std::string reason;
  // Catches about:blank and an address of spaces only. A wholly empty address counts as unknown
  // and falls through to the other tests.
  if (!url.empty() && (url.find("about:blank") != std::string::npos || trim(url).empty())) {
    reason = "页面 URL 异常: " + url;
  } else if (page.value("ready_state", "") == "complete" && page.value("body_child_count", std::int64_t{0}) == 0 &&
             due_passed) {
    // due_passed spares a page that has just been loaded; _watchdog_reload restarts that period.
    reason = "页面疑似白屏 (body_child_count=0)";
  } else {
    for (const char* k : {"无法访问", "网络错误", "加载失败", "请重试", "ERR_", "This site can", "refused to connect"}) {
      if (title.find(k) != std::string::npos) {
        reason = std::string("检测到错误关键词: ") + k;
        break;
      }
    }
  }
  int n = 0;
  {
    std::lock_guard lk(recovery_mu_);
    if (reason.empty()) {
      _page_unhealthy_count = 0;
      return;
    }
    // Bad, bad, good, bad leaves the count at 1. Three in a row cause a refresh and set it back to
    // 0, so the next refresh needs three more.
    if (++_page_unhealthy_count < 3) return;
    n = ++_page_watchdog_refresh_count;
    _page_unhealthy_count = 0;
  }
  log::warning("[抖音弹幕] 页面健康检测异常: {}，自动刷新页面 (第 {}/{} 次)", reason, n, MAX_PAGE_WATCHDOG_REFRESH_COUNT);
  _watchdog_reload("health_reload", "自动刷新页面失败");
}

// The expected time moves even when the script fails, which gives the page a new waiting period
// before it is probed as overdue or taken for blank.
void DouyinPageWay::_watchdog_reload(const char* label, const char* failure_text) {
  try {
    _safe_evaluate_js(page_window(), "window.location.reload()", 3.0, label);
  } catch (const std::exception& e) {
    log::debug("[抖音弹幕] {}: {}", failure_text, e.what());
  }
  // The reloaded page owes a snapshot from now on.
  std::lock_guard lk(_page_state_lock);
  _page_state_expected_since = clock_.now();
}

void DouyinPageWay::_maybe_recover_from_stale(const json& state) {
  // An undecided login also stops here, since an empty optional differs from false. Recovery needs
  // a hooked, complete page of a logged-in room.
  if (!douyin_monitor_running.load() || !page_window() || _destroying_window.load() || _room_not_found.load() ||
      _live_ended.load() || last_need_login() != false || !_ws_hooked.load() ||
      state["page"].value("ready_state", "") != "complete")
    return;
  auto age_opt = _get_last_message_age();
  // No comment has arrived yet, so there is no silence to measure and no recovery to start.
  if (!age_opt) return;
  const double age = *age_opt;
  std::string stage;
  bool cooling = false;
  // The step is chosen and recorded under the lock, then carried out after it, because the status
  // broadcast takes recovery_mu_ again and scripts can take seconds.
  enum class Act { None, Resumed, Pulse, Exhausted, Refresh } act = Act::None;
  bool first_report = false;
  std::string mode, log_text, new_stage;
  int n = 0;
  {
    std::lock_guard lk(recovery_mu_);
    stage = _recovery_stage;
    if (age < STALE_AFTER_SECONDS) {
      // The fields are reset in any case; a resumption is logged only if there was an episode to
      // end.
      if (_recovery_stage != "idle" || _stale_state_logged) act = Act::Resumed;
      _recovery_stage = "idle";
      _recovery_action_at.reset();
      _stale_state_logged = false;
      _stale_refresh_count = 0;
    } else {
      if (!_stale_state_logged) {
        _stale_state_logged = true;
        first_report = true;
      }
      cooling = _recovery_action_at && clock_.seconds_since(*_recovery_action_at) < RECOVERY_COOLDOWN_SECONDS;
      // The steps climb from idle to a light pulse, then to a wake pulse, then to refreshes. The
      // cooldown separates the two pulses, so the light one has time to work.
      if (stage == "idle" || stage == "keepalive_light") {
        if (!cooling) {
          act = Act::Pulse;
          mode = stage == "idle" ? "light" : "wake";
          new_stage = stage == "idle" ? "keepalive_light" : "keepalive_wake";
          log_text = stage == "idle" ? "触发轻量保活" : "触发恢复脉冲";
          _recovery_stage = new_stage;
          _recovery_action_at = clock_.now();
        }
      } else if (age >= RECOVER_AFTER_SECONDS && !(cooling && stage == "refreshing")) {
        // From keepalive_wake the age alone decides; between refreshes the cooldown applies too.
        // With a maximum of 2, refreshes 1 and 2 run and the following turn reports exhaustion.
        if (_stale_refresh_count >= MAX_STALE_REFRESH_COUNT) {
          act = Act::Exhausted;
          n = _stale_refresh_count;
          _recovery_stage = "refresh_exhausted";
          _recovery_action_at = clock_.now();
        } else {
          act = Act::Refresh;
          n = ++_stale_refresh_count;
          _recovery_stage = "refreshing";
          _recovery_action_at = clock_.now();
        }
      }
    }
  }
  if (act == Act::Resumed) {
    log::info("[抖音弹幕] 弹幕流已恢复: age={}s, stage={}", one_decimal(age), stage);
    return;
  }
  if (first_report) {
    log::warning("[抖音弹幕] 已 Hook 但长时间无弹幕，疑似进入静止态: age={}s", whole(age));
    // Independent of the step chosen, so it can precede a pulse in the same pass. The common
    // fields then already carry the new stage, for example keepalive_light.
    _broadcast_hook_status("stale", "疑似静止停流，准备执行保活");
  }
  switch (act) {
    case Act::Pulse: {
      log::info("[抖音弹幕] {}: age={}s", log_text, whole(age));
      // The result changes the message only. The stage has already advanced, so a failed light
      // pulse is followed by the wake pulse.
      bool ok = _run_keepalive_action(mode);
      _broadcast_hook_status("recovering", ok ? "已触发页面保活" : "页面保活触发失败", {{"recovery_stage", new_stage}});
      break;
    }
    case Act::Exhausted:
      log::error("[抖音弹幕] 停流恢复失败，已达到自动刷新上限: {}/{}", n, MAX_STALE_REFRESH_COUNT);
      _broadcast_hook_status("stale_failed", "停流恢复失败，已达到自动刷新上限");
      break;
    case Act::Refresh:
      log::warning("[抖音弹幕] 触发自动刷新恢复停流: age={}s, count={}/{}", whole(age), n, MAX_STALE_REFRESH_COUNT);
      _broadcast_hook_status("recovering", "已触发自动刷新恢复停流", {{"recovery_stage", "refreshing"}});
      refresh_page();
      break;
    default:
      break;
  }
}

// True only when the page's keep-alive object exists and its pulse returned something truthy.
// start() is called first where present.
bool DouyinPageWay::_run_keepalive_action(const std::string& mode) {
  auto window = page_window();
  if (!window) return false;
  // Dumping the mode as JSON yields a quoted script literal, so light arrives as "light".
  const std::string script =
      "(function(){var k=window.__douyin_keepalive__;if(!k)return false;if(typeof k.start==='function')k.start();"
      "return typeof k.pulse==='function'?!!k.pulse(" +
      json(mode).dump() + "):false;})()";
  try {
    auto v = _safe_evaluate_js(window, script, 3.0, "keepalive");
    return v && v->is_boolean() && v->get<bool>();
  } catch (const std::exception& e) {
    log::debug("[抖音弹幕] 执行保活动作失败(mode={}): {}", mode, e.what());
    return false;
  }
}

// --- the direct way's live-end page --------------------------------------------------------------

std::optional<host::WindowId> DouyinPageWay::_ensure_direct_ws_detector_window(const std::string& room_url) {
  // Points the existing detector window at the room, or creates a hidden one. Host calls run
  // outside detector_mu_, which guards just the window handle.
  if (room_url.empty()) return std::nullopt;
  std::optional<host::WindowId> existing;
  {
    std::lock_guard lk(detector_mu_);
    existing = _direct_ws_detector_window;
  }
  if (existing) {
    try {
      // Raised before the new address loads, so a poll still running for the previous room sees
      // another number and ends.
      _direct_ws_detector_load_seq.fetch_add(1);
      _apply_native_audio_guard(*existing);
      _mute_window_audio(*existing);
      host_.load_url(*existing, room_url);
      return existing;
    } catch (const std::exception& e) {
      log::debug("[抖音弹幕] 复用直连检测窗口失败: {}", e.what());
      // The failed window is dropped and control falls through to creating a new one.
      _teardown_direct_ws_detector_window();
    }
  }
  host::WindowOptions o;
  o.title = "抖音直播结束检测";
  // Starts blank so that the Loaded handler can install the mute guards before the room page, and
  // its sound, is loaded.
  o.url = "about:blank";
  o.width = 960;
  o.height = 720;
  o.hidden = true;
  o.resizable = true;
  auto window = host_.create_window(o);
  {
    std::lock_guard lk(detector_mu_);
    // Stored before the listener is added, because the handler compares against it before it
    // navigates.
    _direct_ws_detector_window = window;
  }
  host_.add_listener(window, host::WindowEvent::Loaded, guard_.bind([this, window, room_url] {
    try {
      std::string href;
      auto v = _safe_evaluate_js(window, "window.location.href", 3.0, "detector_location");
      if (v && v->is_string()) href = v->get<std::string>();
      _install_document_start_script(_build_mute_guard_script(), window);
      _apply_native_audio_guard(window);
      _mute_window_audio(window);
      bool current;
      {
        std::lock_guard lk(detector_mu_);
        current = _direct_ws_detector_window == window;
      }
      // Loaded fires again for the room page; the guards are applied anew, but its address is no
      // longer blank, so it is not loaded in a loop. A window that has been replaced is not
      // navigated.
      if ((href.empty() || href.find("about:blank") != std::string::npos) && current) host_.load_url(window, room_url);
    } catch (const std::exception& e) {
      log::debug("[抖音弹幕] 直连检测窗口静音保护失败: {}", e.what());
    }
  }));
  _direct_ws_detector_load_seq.fetch_add(1);
  return window;
}

void DouyinPageWay::_teardown_direct_ws_detector_window() {
  std::optional<host::WindowId> window;
  {
    std::lock_guard lk(detector_mu_);
    window = std::move(_direct_ws_detector_window);
    // Moving from an optional leaves it engaged, so the reset is what makes a second teardown find
    // nothing.
    _direct_ws_detector_window.reset();
  }
  _direct_ws_detector_load_seq.store(0);
  if (!window) return;
  try {
    control().destroy_window(window, _should_use_fast_window_cleanup(false), false);
  } catch (const std::exception& e) {
    log::debug("[抖音弹幕] 销毁直连检测窗口失败: {}", e.what());
  }
}

// Always returns the same four keys. Any failure reports live_ended false, so a broken script
// cannot end a broadcast.
json DouyinPageWay::_evaluate_page_live_end_state(const host::WindowId& window) {
  json fallback = {{"ready_state", "unknown"}, {"live_ended", false}, {"end_reason", ""}, {"url", ""}};
  try {
    auto v = _safe_evaluate_js(window, douyin::build_live_end_script(), 5.0, "live_end");
    if (!v || !v->is_object()) return fallback;
    // A missing or non-string field becomes empty text, and long text is cut to n characters.
    auto text = [&](const char* k, size_t n) {
      auto it = v->find(k);
      return it != v->end() && it->is_string() ? douyin::cut_chars(it->get<std::string>(), n) : std::string();
    };
    auto ended = v->find("live_ended");
    // The type is tested before the read, so a text "true" counts as not ended instead of
    // throwing.
    return {{"ready_state", text("ready_state", 32)},
            {"live_ended", ended != v->end() && ended->is_boolean() && ended->get<bool>()},
            {"end_reason", text("end_reason", 80)},
            {"url", text("url", douyin::MAX_PAGE_TEXT_CHARS)}};
  } catch (const std::exception& e) {
    log::debug("[抖音弹幕] 页面结束状态检测失败: {}", e.what());
    return fallback;
  }
}

// Blocks its thread until the live end is seen, the owner's still_current turns false, the
// detector window is replaced or shutdown begins.
void DouyinPageWay::_poll_direct_ws_page_live_end(const std::string& room_url, std::function<bool()> still_current,
                                                  std::function<void()> stop_client) {
  auto window = _ensure_direct_ws_detector_window(room_url);
  if (!window) return;
  // Taken after the window is ensured, which raises the number itself. If this poll holds 3 and
  // another room raises it to 4, go_on turns false.
  const auto load = _direct_ws_detector_load_seq.load();
  auto go_on = [&] {
    std::optional<host::WindowId> current;
    {
      std::lock_guard lk(detector_mu_);
      current = _direct_ws_detector_window;
    }
    return !shutdown_->is_set() && still_current() && !_live_ended.load() && current == window && _direct_ws_detector_load_seq.load() == load;
  };
  const auto deadline = clock_.now() + seconds_d(20);
  // Waits up to 20 seconds for a complete page. Running out of time is no failure; the polling
  // below starts anyway.
  while (clock_.now() < deadline) {
    if (!go_on()) return;
    if (_evaluate_page_live_end_state(*window).value("ready_state", "") == "complete") break;
    nap(0.5);
  }
  while (go_on()) {
    auto s = _evaluate_page_live_end_state(*window);
    if (_observe_page_live_end(s.value("live_ended", false), s.value("end_reason", ""), "direct_ws_page_fallback")) {
      // The live end is already recorded at this point, so an exception from stopping the client
      // must not escape and undo the orderly finish.
      try {
        if (stop_client) stop_client();
      } catch (const std::exception&) {
      }
      return;
    }
    if (nap(3)) return;
  }
}

}  // namespace orvalis
