/*
 * Runs a background browser window on a Douyin live page, takes in the socket frames and state
 * snapshots that an injected script sends, and reports comments, login state, live end and missing
 * rooms. Page callbacks only fill two bounded queues; one worker decodes frames for the comment
 * intake, the other normalises snapshots and acts on those that changed. Starting stores the
 * pending room address and reuses or creates the window, which opens blank so that the script is
 * in place before on_window_loaded sends it to the room. Sequence numbers travel with delayed work
 * so that a task from an earlier load can be recognised. State is divided among several mutexes,
 * mostly held just long enough to copy or set fields, with calls to other parts made after
 * release. Teardown stops the workers before it destroys the window.
 */
#include "services/douyin/douyin_page_way.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "core/log.h"
#include "core/strings.h"
#include "services/douyin/douyin_page_state.h"

namespace orvalis {

using douyin::cut_chars;

// Each start makes a new Worker, so a stop meant for an old loop cannot reach its replacement. The
// loop holds a shared_ptr, which keeps the signal valid after the slot has been emptied.
struct DouyinPageWay::Worker {
  Signal stop;
  BackgroundThread thread;
};

namespace {

constexpr const char* kTag = "[抖音弹幕] ";

windows::PageWindowProfile page_profile_of() {
  // Prefixes messages of the shared window layer with this service's tag and adds the error after
  // a colon only when there is one.
  auto line = [](log::Level level, const std::string& message, const std::string& error) {
    log::main().write(level, kTag + message + (error.empty() ? "" : ": " + error));
  };
  return {windows::WindowControlProfile::douyin(), DouyinPageWay::DOUYIN_WINDOW_TITLE,
          windows::PageWindowProfile::WorkerStop::DestroyingWindow, "前置后台窗口失败", "隐藏后台窗口失败", line};
}

// The !! test is needed because typeof null is 'object' as well. The catch makes a page that is
// still loading answer false instead of failing the call.
const char* kBridgeTest =
    "(function(){try{return typeof window.orvalis==='object'&&!!window.orvalis&&"
    "typeof window.orvalis.api==='object';}catch(e){return false;}})()";

std::string bool_text(bool b) { return b ? "True" : "False"; }


}  // namespace

DouyinPageWay::DouyinPageWay(host::WebviewHost& host, Os os, Clock& clock, std::shared_ptr<Lifecycle> lifecycle)
    : PageWindowSlot(page_profile_of(), host, os, clock, std::move(lifecycle)), clock_(clock), os_(os) {
  // Gives the wait for page snapshots a starting time before the first one has arrived.
  _page_state_expected_since = clock_.now();
  // Has the same keys as the normalised keepalive_status, so a reader finds each of them before
  // the first snapshot comes in.
  _keepalive_status = {{"running", false}, {"lastPulseAt", 0}, {"lastPulseMode", ""}, {"pulseCount", 0},
                       {"nextDelayMs", 0}};
}

// Runs in the destructor body, while the members still exist, because workers and background tasks
// may be using them at that moment.
DouyinPageWay::~DouyinPageWay() { _shutdown_page_way(); }

void DouyinPageWay::_shutdown_page_way() {
  // Set first: it ends a running nap(), so background tasks return instead of sleeping out their
  // time.
  shutdown_->set();
  // Workers wake from their waits at once; then no detached work reaches this object again.
  for (auto* w : {&raw_worker_, &ps_worker_}) {
    std::shared_ptr<Worker> worker;
    {
      // Each slot is copied under the mutex that guards it. The copy keeps the Worker alive while
      // its signal is set, even if another thread empties the slot meanwhile.
      std::lock_guard lk(w == &raw_worker_ ? raw_mu_ : _page_state_lock);
      worker = *w;
    }
    if (worker) worker->stop.set();
  }
  raw_cv_.notify_all();
  ps_cv_.notify_all();
  {
    std::lock_guard lk(_state_watchdog_lock);
    if (watchdog_stop_) watchdog_stop_->set();
  }
  // Comes last because the loops hold a pin on this object for as long as they run, so they must
  // have been told to stop before.
  guard_.revoke();
}

// --- wiring --------------------------------------------------------------------------------------

void DouyinPageWay::set_event_sink(std::shared_ptr<EventSink> events) {
  std::lock_guard lk(refs_mu_);
  events_ = std::move(events);
}
void DouyinPageWay::set_comment_intake(std::function<void(const json&)> intake) {
  std::lock_guard lk(refs_mu_);
  intake_ = std::move(intake);
}
void DouyinPageWay::set_danmaku_window_service(std::shared_ptr<CommentWindows> windows) {
  std::lock_guard lk(refs_mu_);
  comment_windows_ = std::move(windows);
}
void DouyinPageWay::set_connection_reset(std::function<void()> reset) {
  std::lock_guard lk(refs_mu_);
  connection_reset_ = std::move(reset);
}
void DouyinPageWay::set_window_queue(WindowQueue queue) {
  std::lock_guard lk(refs_mu_);
  window_queue_ = std::move(queue);
}
// Takes no lock, and the workers read endpoints_ without one, so it has to be called before a
// window or worker is started.
void DouyinPageWay::set_endpoints(douyin::DouyinEndpoints endpoints) { endpoints_ = std::move(endpoints); }
// Has an effect only until the script has been loaded once; after that _load_inject_js answers
// from its cached text.
void DouyinPageWay::set_data_dir(std::filesystem::path dir) {
  std::lock_guard lk(refs_mu_);
  data_dir_ = std::move(dir);
}

// Returns a shared_ptr copy, so the sink stays alive for the caller even if set_event_sink
// replaces it during the call.
std::shared_ptr<EventSink> DouyinPageWay::events() const {
  std::lock_guard lk(refs_mu_);
  return events_;
}
std::shared_ptr<CommentWindows> DouyinPageWay::comment_windows() const {
  std::lock_guard lk(refs_mu_);
  return comment_windows_;
}

// refs_mu_ is already released when broadcast runs, so a sink may call back into this object
// without blocking on it. With no sink set the event is dropped.
void DouyinPageWay::emit(const std::string& type, const json& data) {
  if (auto e = events()) e->broadcast(type, data);
}

void DouyinPageWay::_set_window_status(bool connected, const std::string& text) {
  if (auto w = comment_windows()) {
    // A failing status display is only logged, since callers are in the middle of a state change
    // that must be completed.
    try {
      w->update_status("douyin", connected, text);
    } catch (const std::exception& e) {
      log::debug("[抖音弹幕] 更新弹幕窗口状态失败: {}", e.what());
    }
  }
}

std::optional<std::string> DouyinPageWay::pending_room_url() const {
  std::lock_guard lk(refs_mu_);
  return _pending_room_url;
}
void DouyinPageWay::set_pending_room_url(std::optional<std::string> url) {
  std::lock_guard lk(refs_mu_);
  _pending_room_url = std::move(url);
}
std::string DouyinPageWay::get_live_end_reason() const {
  std::lock_guard lk(refs_mu_);
  return _live_end_reason.empty() ? "直播已结束" : _live_end_reason;
}
std::string DouyinPageWay::get_room_not_found_reason() const {
  std::lock_guard lk(refs_mu_);
  return _room_not_found_reason.empty() ? douyin::ROOM_NOT_FOUND_REASON : _room_not_found_reason;
}
// Tells what the latest snapshot said, and false before the first one. It can differ from
// last_need_login, which holds the status that _handle_page_login_state accepted: a prompt seen
// while the socket is hooked shows up here but not there.
bool DouyinPageWay::last_page_needs_login() const {
  std::lock_guard lk(_page_state_lock);
  return _last_page_state.is_object() && _last_page_state.value("need_login", false);
}
std::optional<bool> DouyinPageWay::last_need_login() const {
  std::lock_guard lk(login_mu_);
  return _last_need_login;
}

// True means that shutdown ended the wait, and callers then leave at once without touching the
// window again.
bool DouyinPageWay::nap(double seconds) { return clock_.sleep_for(seconds_d(seconds), shutdown_.get()); }

// Uses the wall clock because it is compared with times the page takes from Date.now(). Elapsed
// times in this class use clock_.now() instead.
std::int64_t DouyinPageWay::now_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wall_now().time_since_epoch()).count();
}

std::string DouyinPageWay::live_home_url() const { return endpoints_.live_origin; }

std::vector<std::string> DouyinPageWay::douyin_hosts() const {
  std::string host = endpoints_.live_host();
  // Cuts the port, as site data is kept by host name. A bracketed IPv6 address contains colons of
  // its own and is left as it is.
  if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos)
    host = host.substr(0, colon);
  std::vector<std::string> hosts = {host};
  // The real live site sits under the main domain: its "www" host and the bare domain too.
  if (host.rfind("live.", 0) == 0) {
    std::string bare = host.substr(5);
    hosts.push_back("www." + bare);
    hosts.push_back(bare);
  }
  return hosts;
}

// The locks are taken one after another and never together, so no lock order arises; values from
// different groups may stem from slightly different moments.
DouyinPageWay::Counters DouyinPageWay::counters() const {
  Counters c;
  {
    std::lock_guard lk(raw_mu_);
    c.raw_ws_drop_count = _raw_ws_drop_count;
    c.raw_ws_oversize_count = _raw_ws_oversize_count;
    c.raw_ws_queue_peak = _raw_ws_queue_peak;
  }
  {
    std::lock_guard lk(_page_state_lock);
    c.page_state_drop_count = _page_state_drop_count;
  }
  {
    std::lock_guard lk(recovery_mu_);
    c.page_watchdog_refresh_count = _page_watchdog_refresh_count;
    c.startup_stuck_refresh_count = _startup_stuck_refresh_count;
    c.stale_refresh_count = _stale_refresh_count;
    c.recovery_stage = _recovery_stage;
  }
  c.reload_count = _reload_count.load();
  return c;
}

size_t DouyinPageWay::raw_ws_queue_size() const {
  std::lock_guard lk(raw_mu_);
  return _raw_ws_queue.size();
}

// --- the injected script ---------------------------------------------------------------------------

std::optional<std::string> DouyinPageWay::_load_inject_js() {
  std::filesystem::path path;
  {
    std::lock_guard lk(refs_mu_);
    // Only a successful read is cached. After a missing file the next call tries the disk again,
    // so the file can appear later without a restart.
    if (_inject_js) return _inject_js;
    path = data_dir_ / INJECT_JS_FILENAME;
  }
  // Read outside refs_mu_, so a slow disk does not hold up the other users of that lock. Two
  // threads may both read the file at first, and the later one simply stores its text again.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    log::error("[抖音弹幕] 拦截器文件不存在: {}", path.string());
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::lock_guard lk(refs_mu_);
  _inject_js = text.str();
  return _inject_js;
}

// --- page callbacks ------------------------------------------------------------------------------

json DouyinPageWay::on_douyin_raw_ws_data(const json& payload) {
  // A late frame during teardown is answered as a success, so the page sees no error. Returning
  // before the worker is ensured keeps such a frame from starting a worker that was just stopped.
  if (_destroying_window.load() || !page_window()) return {{"success", true}, {"ignored", true}};
  std::vector<std::string> items;
  if (payload.is_object()) {
    auto it = payload.find("data");
    if (it != payload.end() && it->is_string()) items.push_back(it->get<std::string>());
  }
  // Checked on each call, so a worker that has been stopped or has ended comes back with the next
  // frame.
  _ensure_raw_ws_decode_worker();
  return {{"success", true}, {"enqueued", _enqueue_raw_ws_items(items)}};
}

json DouyinPageWay::on_douyin_raw_ws_batch(const json& payload) {
  if (_destroying_window.load() || !page_window()) return {{"success", true}, {"ignored", true}};
  std::vector<std::string> items;
  // Counts all elements of the array, whereas "enqueued" counts accepted ones: five items of which
  // one is a number and one is empty text give received 5 and enqueued 3.
  size_t received = 0;
  if (payload.is_object()) {
    auto it = payload.find("items");
    if (it != payload.end() && it->is_array()) {
      received = it->size();
      for (const auto& v : *it)
        if (v.is_string()) items.push_back(v.get<std::string>());
    }
  }
  _ensure_raw_ws_decode_worker();
  return {{"success", true}, {"enqueued", _enqueue_raw_ws_items(items)}, {"received", received}};
}

json DouyinPageWay::on_douyin_page_state(const json& snapshot) {
  if (_destroying_window.load() || !page_window()) return {{"success", true}, {"ignored", true}};
  _ensure_page_state_worker();
  // The answer is sent once the snapshot is queued. Its effects, such as showing a window or
  // stopping the monitor, happen later on the worker, so the page is not kept waiting for them.
  return {{"success", true}, {"enqueued", _enqueue_page_state_event(snapshot, "page_push")}};
}

size_t DouyinPageWay::_enqueue_raw_ws_items(const std::vector<std::string>& items) {
  size_t queued = 0;
  {
    std::lock_guard lk(raw_mu_);
    for (const auto& item : items) {
      if (item.empty()) continue;
      // Oversized frames are refused before the capacity check, so they cannot push a usable frame
      // out of the queue.
      if (item.size() > RAW_WS_ITEM_MAX_CHARS) {
        // Logs the first case and then every hundredth (1, 100, 200), so a flood of such frames
        // cannot fill the log.
        if (++_raw_ws_oversize_count == 1 || _raw_ws_oversize_count % 100 == 0)
          log::warning("[抖音弹幕] 原始 WS 帧超过 {} 字符上限，已丢弃: oversize_count={}, size={}",
                       RAW_WS_ITEM_MAX_CHARS, _raw_ws_oversize_count, item.size());
        continue;
      }
      // A full queue loses its oldest frame, so the newest comments win and the size never passes
      // the limit. The return value still counts a frame that a later one of the same batch pushed
      // out.
      if (_raw_ws_queue.size() >= RAW_WS_QUEUE_MAXSIZE) {
        _raw_ws_queue.pop_front();
        ++_raw_ws_drop_count;
        if (_raw_ws_drop_count == 1 || _raw_ws_drop_count % 100 == 0)
          log::warning("[抖音弹幕] 原始 WS 解码队列已丢弃旧消息: drop_count={}, queue_size={}", _raw_ws_drop_count,
                       _raw_ws_queue.size());
      }
      _raw_ws_queue.push_back(item);
      ++queued;
      if (_raw_ws_queue.size() > _raw_ws_queue_peak) {
        _raw_ws_queue_peak = _raw_ws_queue.size();
        log::debug("[抖音弹幕] 原始 WS 解码队列峰值更新: {}", _raw_ws_queue_peak);
      }
    }
  }
  // Notified after the lock is released, so the woken worker does not run straight into a held
  // mutex.
  if (queued) raw_cv_.notify_one();
  return queued;
}

void DouyinPageWay::_ensure_raw_ws_decode_worker() {
  std::lock_guard lk(raw_mu_);
  start_worker_locked(raw_worker_, "DouyinRawWSDecode", &DouyinPageWay::_raw_ws_decode_loop);
}

// The caller must hold the mutex that guards slot; otherwise two callbacks could both find no
// worker and start two.
void DouyinPageWay::start_worker_locked(std::shared_ptr<Worker>& slot, const char* name,
                                        void (DouyinPageWay::*loop)(std::shared_ptr<Worker>)) {
  // A worker that has been told to stop counts as gone even while its thread is still finishing,
  // so new items never wait for a loop that will not take them.
  if (slot && slot->thread.alive() && !slot->stop.is_set()) return;
  auto w = std::make_shared<Worker>();
  slot = w;
  // The loop reaches this object only while pinned; the destructor stops it before revoking.
  w->thread.start(name, guard_.bind([this, w, loop] { (this->*loop)(w); }));
}

void DouyinPageWay::stop_worker(std::mutex& mu, std::shared_ptr<Worker>& slot, std::condition_variable& cv,
                                const char* name) {
  std::shared_ptr<Worker> w;
  {
    std::lock_guard lk(mu);
    // The slot is emptied under the lock but the wait happens outside it. The loop needs the same
    // mutex to leave its wait, so joining while holding it would block both sides.
    w = std::move(slot);
    slot.reset();
  }
  if (!w) return;
  w->stop.set();
  cv.notify_all();
  // A worker can get here itself: the page-state loop that finds a missing room tears down the
  // window and with it its own thread's slot. Joining itself would never end, so the thread name
  // is compared first. Other callers wait one second at most.
  if (current_thread_name() != name) w->thread.join_for(std::chrono::seconds(1));
}

void DouyinPageWay::_raw_ws_decode_loop(std::shared_ptr<Worker> w) {
  while (!w->stop.is_set()) {
    std::string item;
    {
      std::unique_lock lk(raw_mu_);
      // The stop signal is set without raw_mu_, so a notification can fall between the test and
      // the wait. The 500 ms limit bounds how long such a missed wake-up lasts.
      raw_cv_.wait_for(lk, std::chrono::milliseconds(500), [&] { return !_raw_ws_queue.empty() || w->stop.is_set(); });
      if (w->stop.is_set()) break;
      if (_raw_ws_queue.empty()) continue;
      // The frame is moved out and the lock released before decoding, so page callbacks can go on
      // queueing during a slow decode or intake call.
      item = std::move(_raw_ws_queue.front());
      _raw_ws_queue.pop_front();
    }
    // A frame that cannot be decoded, or an intake that throws, costs only the rest of that frame;
    // the loop continues with the next one.
    try {
      for (auto& record : decoder_.decode(item, now_ms())) {
        // Noted before delivery, so an intake that throws does not hide the fact that a comment
        // came in.
        _note_comment_received(record.value("id", std::string()));
        _deliver_comment(record);
      }
    } catch (const std::exception& e) {
      log::debug("[抖音弹幕] 原始 WS 解码失败: {}", e.what());
    }
  }
}

void DouyinPageWay::_deliver_comment(const json& record) {
  std::function<void(const json&)> intake;
  {
    std::lock_guard lk(refs_mu_);
    // Copied so that the intake runs without refs_mu_ and may itself call a setter or getter of
    // this class. Records are dropped while no intake is set.
    intake = intake_;
  }
  if (intake) intake(record);
}

void DouyinPageWay::_stop_raw_ws_decode_worker() {
  stop_worker(raw_mu_, raw_worker_, raw_cv_, "DouyinRawWSDecode");
  std::lock_guard lk(raw_mu_);
  // Cleared after the stop, so frames that arrived while the worker was ending are not decoded for
  // the next room.
  _raw_ws_queue.clear();
}

// --- page-state queue ------------------------------------------------------------------------------

bool DouyinPageWay::_enqueue_page_state_event(const json& snapshot, const std::string& source) {
  const std::string src = source.empty() ? "page_push" : source;
  {
    std::lock_guard lk(_page_state_lock);
    // Drops from the front until there is space, so the newest snapshot always gets in and the
    // function can only return true. Old snapshots are the ones to lose, as a later one describes
    // the page better.
    while (page_state_queue_.size() >= PAGE_STATE_QUEUE_MAXSIZE) {
      page_state_queue_.pop_front();
      ++_page_state_drop_count;
      if (_page_state_drop_count == 1 || _page_state_drop_count % 50 == 0)
        log::warning("[抖音弹幕] 页面状态队列已丢弃旧快照: drop_count={}, queue_size={}, source={}",
                     _page_state_drop_count, page_state_queue_.size(), src);
    }
    // Anything but an object is queued as an empty object, which the normaliser fills with
    // defaults.
    page_state_queue_.emplace_back(snapshot.is_object() ? snapshot : json::object(), src);
  }
  ps_cv_.notify_one();
  return true;
}

void DouyinPageWay::_ensure_page_state_worker() {
  std::lock_guard lk(_page_state_lock);
  start_worker_locked(ps_worker_, "DouyinPageStateWorker", &DouyinPageWay::_page_state_loop);
}

void DouyinPageWay::_page_state_loop(std::shared_ptr<Worker> w) {
  while (!w->stop.is_set()) {
    std::pair<json, std::string> entry;
    {
      std::unique_lock lk(_page_state_lock);
      ps_cv_.wait_for(lk, std::chrono::milliseconds(500), [&] { return !page_state_queue_.empty() || w->stop.is_set(); });
      if (w->stop.is_set()) break;
      if (page_state_queue_.empty()) continue;
      entry = std::move(page_state_queue_.front());
      page_state_queue_.pop_front();
    }
    try {
      // Called without _page_state_lock, because the function takes that non-recursive mutex
      // itself and would otherwise block forever.
      _consume_page_state(entry.first, entry.second);
    } catch (const std::exception& e) {
      log::debug("[抖音弹幕] 页面状态消费失败(source={}): {}", entry.second, e.what());
    }
  }
}

void DouyinPageWay::_stop_page_state_worker() {
  stop_worker(_page_state_lock, ps_worker_, ps_cv_, "DouyinPageStateWorker");
  std::lock_guard lk(_page_state_lock);
  page_state_queue_.clear();
}

// --- consuming snapshots ---------------------------------------------------------------------------

json DouyinPageWay::_get_last_page_state() const {
  std::lock_guard lk(_page_state_lock);
  return _last_page_state.is_object() ? _last_page_state : json::object();
}

// No value means that no snapshot has come since the last reset, which is different from an age of
// 0 seconds.
std::optional<double> DouyinPageWay::_page_state_push_age() const {
  std::lock_guard lk(_page_state_lock);
  if (!_last_page_state_push_at) return std::nullopt;
  return clock_.seconds_since(*_last_page_state_push_at);
}

void DouyinPageWay::_reset_page_state_tracking() {
  {
    std::lock_guard lk(_page_state_lock);
    _last_page_state = nullptr;
    // With an empty signature the next snapshot always counts as changed, so login, hook and room
    // checks run for a new page even if its values equal those of the old one.
    _last_page_state_signature.clear();
    _last_page_state_push_at.reset();
    _page_state_expected_since = clock_.now();
  }
  std::lock_guard lk(recovery_mu_);
  _page_unhealthy_count = 0;
  _page_watchdog_refresh_count = 0;
  _startup_stuck_candidate.clear();
  _startup_stuck_since.reset();
  _startup_stuck_hits = 0;
}

// Returns the state now in force and whether this snapshot changed it. Refused or outdated
// snapshots give back the previous state with false, so the caller still gets a usable object.
std::pair<json, bool> DouyinPageWay::_consume_page_state(const json& snapshot, const std::string& source) {
  auto normalised = douyin::normalize_page_state(snapshot, now_ms());
  if (!normalised) {
    log::debug("[抖音弹幕] 页面状态无法解析，已丢弃(source={})", source);
    return {_get_last_page_state(), false};
  }
  json state = std::move(*normalised);
  const std::string url = state["page"]["url"].get<std::string>();
  const auto pending = pending_room_url();
  // The window starts on about:blank. Once a real page has loaded, a late snapshot of the blank
  // page would overwrite the room's state, so it is ignored as long as a live address is pending.
  if (_page_load_seq.load() > 0 && url.rfind("about:blank", 0) == 0 && pending &&
      pending->find(endpoints_.live_host()) != std::string::npos) {
    log::debug("[抖音弹幕] 忽略过期的 about:blank 页面状态回推");
    return {_get_last_page_state(), false};
  }
  bool changed = false;
  {
    std::lock_guard lk(_page_state_lock);
    // Comparison and update share one lock, so of two threads bringing the same change only one
    // treats it as new. The push time is set for unchanged snapshots too: the age measures when
    // the page last reported, not when it last changed.
    auto sig = douyin::page_state_signature(state);
    changed = sig != _last_page_state_signature;
    _last_page_state = state;
    _last_page_state_push_at = clock_.now();
    if (changed) _last_page_state_signature = sig;
  }
  {
    std::lock_guard lk(recovery_mu_);
    _keepalive_status = state["keepalive_status"];
  }
  // Ends the work for a repeated snapshot, after the stored state, push time and keepalive values
  // have been refreshed.
  if (!changed) return {state, false};

  _handle_page_login_state(state);
  std::string reason = state["end_reason"].get<std::string>();
  // Once the end is confirmed the rest is skipped, so an ended room is not announced as connected
  // or as missing afterwards.
  if (_observe_page_live_end(state["live_ended"].get<bool>(), reason.empty() ? "直播已结束" : reason, source))
    return {state, true};

  bool newly_hooked = false;
  if (state["ws_hooked"].get<bool>()) {
    // Tested and set in one step with the load-finished decision below.
    std::lock_guard lk(_page_state_lock);
    // Only the step from unhooked to hooked is announced. The document id is kept so that
    // _on_page_loaded can tell whether the report belongs to the document that has just loaded.
    if (!_ws_hooked.load()) {
      _hooked_doc_id = state["doc_id"].get<std::string>();
      _ws_hooked.store(true);
      newly_hooked = true;
    }
  }
  if (newly_hooked) {
    log::info("[抖音弹幕] Hook 状态: hooked - {}", "WebSocket 连接已拦截");
    _reset_startup_stuck_tracking(false);
    {
      std::lock_guard lk(_ws_check_lock);
      _ws_check_scheduled = false;
    }
    _set_window_status(true, "已连接");
    _broadcast_hook_status("hooked", "WebSocket 连接已拦截");
  }
  if (_should_treat_room_unavailable(state)) {
    log::warning("[抖音弹幕] 检测到无效直播间: {}", pending.value_or(""));
    _stop_monitor_for_invalid_room(douyin::ROOM_NOT_FOUND_REASON);
  }
  return {state, true};
}

bool DouyinPageWay::_should_treat_room_unavailable(const json& state) {
  if (!state.value("room_unavailable", false)) return false;
  const std::string url = state["page"]["url"].get<std::string>();
  if (auto pending = pending_room_url()) {
    if (auto room = douyin::room_number_of(*pending, endpoints_)) {
      // Right after a navigation the old page may still report its own error. With room 123
      // pending and the address still on 456, the flag is ignored until the address matches. If
      // the pending address holds no room number, the flag is taken as it stands.
      if (!douyin::url_is_room(url, *room, endpoints_)) {
        log::debug("[抖音弹幕] 页面提示房间异常，但 URL 尚未稳定到目标直播间: {}", url);
        return false;
      }
    }
  }
  return true;
}

void DouyinPageWay::_handle_page_login_state(const json& state) {
  const bool need_login = state.value("need_login", false);
  // True if either the stored mark or this snapshot shows a hooked socket. _consume_page_state
  // calls this function before it updates _ws_hooked, so a first hook is visible only in the
  // snapshot.
  const bool confirmed = _ws_hooked.load() || state.value("ws_hooked", false);
  const std::string url = state["page"]["url"].get<std::string>();
  std::optional<bool> previous;
  {
    std::lock_guard lk(login_mu_);
    previous = _last_need_login;
    // Working comments outweigh a login prompt on the page. _last_need_login is left alone, so the
    // prompt is judged afresh should the socket be lost.
    if (confirmed && need_login) {
      if (previous != true) log::debug("[抖音弹幕] 弹幕通道正常，忽略页面登录提示");
      return;
    }
    // A prompt that vanishes without a hooked socket proves no login, since it may just not be
    // drawn during a reload. Keeping the old status leaves the login window open.
    if (previous == true && !need_login && !confirmed) {
      log::info("[抖音弹幕] 登录提示已消失，但尚未确认弹幕通道恢复，继续保持登录窗口 url={} ready_state={} loading_visible={}",
                url, state["page"]["ready_state"].get<std::string>(),
                bool_text(state["page"]["loading_visible"].get<bool>()));
      return;
    }
    // An empty previous value equals neither true nor false, so the first snapshot passes in both
    // cases. Without a prompt it goes on to the logged-in branch below.
    if (previous == need_login) return;
    _last_need_login = need_login;
  }
  // Sent after login_mu_ is released, so a listener may ask for the login status from within its
  // handler.
  emit("douyin_login_status", {{"need_login", need_login}});
  if (need_login) {
    if (previous != true) log::info("[抖音弹幕] 检测到需要登录，显示扫码窗口");
    _is_logged_in.store(false);
    _set_window_status(false, "等待登录");
    _show_window_for_login(previous);
    return;
  }
  _hide_window_after_login();
  // The exchange lets only the first caller continue, so the login is announced and the navigation
  // below started once.
  if (_is_logged_in.exchange(true)) return;
  log::info("[抖音弹幕] 检测到登录成功");
  auto pending = pending_room_url();
  if (!pending) return;
  log::info("[抖音弹幕] 已在房间页，广播状态: {}", url);
  if (pending->find(endpoints_.live_host()) != std::string::npos) {
    std::string segment = douyin::last_path_segment(*pending);
    auto page_room = douyin::room_number_of(url, endpoints_);
    // After a login the page may have ended up elsewhere. With .../123 pending and the page on
    // .../456 or the home page it is sent to 123; on 123 already, nothing is loaded again.
    if (!segment.empty() && (!page_room || *page_room != segment)) {
      log::info("[抖音弹幕] 需要导航到: {}", *pending);
      navigate_to_room(*pending);
    }
  }
  _hide_window_if_needed();
  json data = {{"running", true}, {"room_url", *pending}};
  data.update(capture_mode_fields());
  emit("douyin_monitor_status", data);
}

// --- live end and missing room ---------------------------------------------------------------------

void DouyinPageWay::_reset_live_end_state() {
  std::lock_guard lk(live_end_mu_);
  _live_ended.store(false);
  {
    // refs_mu_ is taken while live_end_mu_ is held, in the same order as in _mark_live_ended.
    // Taking them the other way round somewhere could deadlock.
    std::lock_guard lk2(refs_mu_);
    _live_end_reason.clear();
  }
  _live_end_candidate_hits = 0;
  _last_live_end_candidate.clear();
}

bool DouyinPageWay::_observe_page_live_end(bool detected, const std::string& reason, const std::string& source) {
  std::string candidate;
  {
    std::lock_guard lk(live_end_mu_);
    // Reports true for every later call too, so the caller goes on skipping the work that makes no
    // sense after the end.
    if (_live_ended.load()) return true;
    // One observation without a notice clears the count, so the hits that confirm an end must
    // follow one another.
    if (!detected) {
      if (_live_end_candidate_hits > 0)
        log::debug("[抖音弹幕] 页面结束候选已清除: source={}, candidate={}, hits={}", source, _last_live_end_candidate,
                   _live_end_candidate_hits);
      _live_end_candidate_hits = 0;
      _last_live_end_candidate.clear();
      return false;
    }
    candidate = cut_chars(trim(reason.empty() ? "直播已结束" : reason), 80);
    // Only the same text counts as a further hit. With a limit of 2, the series A, B, B is
    // confirmed at the third call, as the change to B restarts the count at 1.
    if (candidate == _last_live_end_candidate) ++_live_end_candidate_hits;
    else {
      _last_live_end_candidate = candidate;
      _live_end_candidate_hits = 1;
    }
    log::info("[抖音弹幕] 页面结束候选: source={}, reason={}, hits={}/{}", source, candidate, _live_end_candidate_hits,
              douyin::LIVE_END_CONFIRMATION_HITS);
    if (_live_end_candidate_hits < douyin::LIVE_END_CONFIRMATION_HITS) return false;
  }
  // Called after the block has released live_end_mu_, which _mark_live_ended takes itself. If
  // another thread marks the end in between, that call changes nothing and the answer here is
  // still true.
  _mark_live_ended(candidate, source);
  return true;
}

bool DouyinPageWay::_mark_live_ended(const std::string& reason, const std::string& source) {
  const std::string r = cut_chars(trim(reason.empty() ? "直播已结束" : reason), 80);
  {
    // Single-shot: the end is reported once, whichever thread sees it first.
    std::lock_guard lk(live_end_mu_);
    // Test and set happen under one lock; a second reporter gets false and sends no events.
    if (_live_ended.load()) return false;
    _live_ended.store(true);
    {
      std::lock_guard lk2(refs_mu_);
      _live_end_reason = r;
    }
    _live_end_candidate_hits = 0;
    _last_live_end_candidate.clear();
  }
  log::info("[抖音弹幕] 直播已结束(source={}): {}", source, r);
  _set_window_status(false, r);
  emit("douyin_monitor_status", {{"running", false}});
  emit("douyin_live_ended", {{"ended", true}, {"reason", r}});
  return true;
}

void DouyinPageWay::_clear_room_not_found() {
  _room_not_found.store(false);
  std::lock_guard lk(refs_mu_);
  _room_not_found_reason.clear();
}

void DouyinPageWay::_mark_room_not_found(const std::string& reason, const std::optional<std::string>& room_url) {
  std::string url;
  {
    std::lock_guard lk(refs_mu_);
    // Without an address the pending one is kept and reported, so the event still names the room
    // when the caller only has a reason.
    if (room_url) _pending_room_url = room_url;
    url = _pending_room_url.value_or("");
    _room_not_found_reason = reason;
  }
  // Set after the reason has been stored, so whoever sees the flag also finds the text that
  // belongs to it.
  _room_not_found.store(true);
  _set_window_status(false, reason);
  emit("douyin_room_not_found", {{"exists", false}, {"reason", reason}, {"room_url", url}});
  emit("douyin_monitor_status", {{"running", false}, {"room_url", url}, {"reason", reason}});
}

void DouyinPageWay::_stop_monitor_for_invalid_room(const std::string& reason) {
  // The running marks fall before the slow teardown, so the periodic check ends at its next test
  // instead of working on a window that is about to go.
  _periodic_check_running.store(false);
  douyin_monitor_running.store(false);
  _monitor_requested.store(false);
  _backend_manual_open.store(false);
  _login_popup_consumed.store(false);
  _window_visible_requested.store(false);
  // Has to come before the teardown, which clears the pending address that the event carries. The
  // teardown is then told to keep the room error, so the reason can still be asked for afterwards.
  _mark_room_not_found(reason);
  _teardown_window(true, false);
}

// --- generations -----------------------------------------------------------------------------------

void DouyinPageWay::_invalidate_pending_work(const std::string& reason) {
  // fetch_add returns the old value, so the added 1 gives the new number. Work that carries an
  // earlier number can then be recognised as outdated.
  auto seq = _loaded_event_seq.fetch_add(1) + 1;
  log::debug("[抖音弹幕] 失效后台窗口异步任务: reason={} seq={}", reason, seq);
}

// --- the page window -------------------------------------------------------------------------------

bool DouyinPageWay::_queue_backend_window_creation(const std::string& initial_url, bool show_window) {
  WindowQueue queue;
  {
    std::lock_guard lk(refs_mu_);
    queue = window_queue_;
  }
  if (!queue) throw std::runtime_error("DanmakuWindowService 未注入");
  {
    std::lock_guard lk(_window_creation_lock);
    // One creation at a time: a second request is turned down instead of queueing a second window.
    if (_window_creation_pending) {
      log::info("[抖音弹幕] 后台窗口已在创建队列中");
      return false;
    }
    _window_creation_pending = true;
  }
  // Runs when the queued creation has finished. Success only clears the pending mark, since
  // create_douyin_window_sync has set the rest; a failure also forgets the window and drops the
  // running marks, so a later start begins afresh.
  auto done = guard_.bind([this](bool success, const std::string& error) {
    {
      std::lock_guard lk(_window_creation_lock);
      _window_creation_pending = false;
    }
    if (success) {
      log::info("[抖音弹幕] 后台窗口排队创建完成");
      return;
    }
    set_page_window(std::nullopt, "not_created");
    douyin_monitor_running.store(false);
    _monitor_requested.store(false);
    log::error("[抖音弹幕] 后台窗口排队创建失败: {}", error);
  });
  json config = {{"initial_url", initial_url}, {"show_window", show_window}};
  // Called without _window_creation_lock, because done takes it and the queue may call done before
  // returning. If the queue refuses, the mark is cleared here so that later starts are not
  // blocked.
  if (!queue(config, done)) {
    std::lock_guard lk(_window_creation_lock);
    _window_creation_pending = false;
    return false;
  }
  log::info("[抖音弹幕] 后台窗口已加入创建队列 initial_url={} show_window={}", initial_url, bool_text(show_window));
  return true;
}

bool DouyinPageWay::create_douyin_window_sync(const json& config) {
  std::string initial_url = config.is_object() && config.value("initial_url", json()).is_string()
                                ? config["initial_url"].get<std::string>()
                                : "";
  // A missing show_window means visible, but a present value that is not a boolean means hidden.
  bool show_window = config.is_object() && config.contains("show_window") ? config["show_window"].is_boolean() &&
                                                                                config["show_window"].get<bool>()
                                                                          : true;
  // Checked before any state is reset, so a missing script file leaves a current session as it
  // was.
  auto script = _load_inject_js();
  if (!script) throw std::runtime_error("拦截器文件不存在");
  std::string target = !initial_url.empty() ? initial_url : pending_room_url().value_or(live_home_url());
  set_pending_room_url(target);

  auto object = std::make_shared<host::ExposedObject>();
  // The third-party page reaches these three callbacks and nothing else of the system.
  object->def("on_douyin_raw_ws_data", [ref = guard(), this](const json& args) -> json {
    // The answer when ref.run does not execute the body, as can happen when the page calls while
    // this object is shutting down.
    json out = {{"success", true}, {"ignored", true}};
    ref.run([&] { out = on_douyin_raw_ws_data(args.is_array() && !args.empty() ? args[0] : json()); });
    return out;
  });
  object->def("on_douyin_raw_ws_batch", [ref = guard(), this](const json& args) -> json {
    json out = {{"success", true}, {"ignored", true}};
    ref.run([&] { out = on_douyin_raw_ws_batch(args.is_array() && !args.empty() ? args[0] : json()); });
    return out;
  });
  object->def("on_douyin_page_state", [ref = guard(), this](const json& args) -> json {
    json out = {{"success", true}, {"ignored", true}};
    ref.run([&] { out = on_douyin_page_state(args.is_array() && !args.empty() ? args[0] : json()); });
    return out;
  });

  host::WindowOptions o;
  o.title = DOUYIN_WINDOW_TITLE;
  o.url = "about:blank";  // the script goes in before the room page loads
  o.width = 1400;
  o.height = 900;
  o.resizable = true;
  o.on_top = show_window;
  o.hidden = !show_window;
  o.js_api = object;
  // The decoder and the marks of the previous window are reset before the new one exists; done
  // later, the reset could wipe out what the first load has already reported.
  decoder_.clear();
  _periodic_check_running.store(false);
  _login_window_forced.store(false);
  _login_popup_consumed.store(false);
  {
    std::lock_guard lk(_login_show_lock);
    _login_show_in_progress = false;
  }
  _ws_hooked.store(false);
  _reload_count.store(0);
  {
    std::lock_guard lk(_ws_check_lock);
    _ws_check_scheduled = false;
  }
  _document_created_script_added.store(false);
  _reset_page_state_tracking();

  // Created, adopted and subscribed in one UI-thread step, so the first load cannot pass unseen.
  struct Made {
    std::mutex mu;
    std::optional<host::WindowId> id;
    bool abandoned = false;
  };
  auto made = std::make_shared<Made>();
  auto create = [ref = guard(), this, o, made] {
    auto pin = ref.pin();
    // Held during the whole creation. A waiter that times out therefore blocks until the window is
    // complete and sees its id, or sets abandoned first, in which case no window is made. No
    // window can be left behind without an owner.
    std::lock_guard lk(made->mu);
    if (!pin || made->abandoned) return;
    auto id = host_.create_window(o);
    host_.add_listener(id, host::WindowEvent::Loaded, guard_.bind([this, id] {
      // The number is drawn when the event fires, so each load gets its own and a newer load
      // outdates the handling of an older one.
      auto seq = _next_loaded_seq();
      on_window_loaded(seq, id);
    }));
    host_.add_closing_handler(id, [ref = guard(), this, id]() -> bool {
      // Allows closing by default, so a window that outlives this object can still be closed.
      bool allow = true;
      ref.run([&] { allow = _on_douyin_window_closing(id); });
      return allow;
    });
    set_page_window(id, o.hidden ? "hidden" : "visible");
    _backend_window_visible.store(!o.hidden);
    _backend_manual_open.store(!o.hidden);
    made->id = id;
  };
  try {
    host_.run_on_ui_thread(create, seconds_d(control().profile().form_limit));
  } catch (const host::UiTimeout&) {
    std::lock_guard lk(made->mu);
    made->abandoned = true;
    // After a timeout with an id set, the window was finished just past the limit; it is kept and
    // the start goes on normally.
    if (!made->id) throw std::runtime_error("创建抖音后台窗口超时");
  }

  _ensure_raw_ws_decode_worker();
  _ensure_page_state_worker();
  douyin_monitor_running.store(true);
  _start_state_watchdog();
  return true;
}

bool DouyinPageWay::_on_douyin_window_closing(const host::WindowId& window) {
  // Closing is allowed in three cases: during teardown, when the program ends, or when the
  // destruction was requested. A close by the user is refused and turned into a hide, so the page
  // goes on delivering comments.
  if (_destroying_window.load() || app_closing() || _consume_window_destroy_requested(window)) return true;
  // The handler has to answer right away, whereas the hide waits for the UI thread, so it runs in
  // the background after a short pause.
  spawn_background("douyin-close-hide", guard_.bind([this] {
    if (nap(0.1)) return;
    _run_backend_transition(false, "user_close", false, false);
    emit("douyin_window_closed", {{"running", true}, {"hidden", true}});
  }));
  return false;
}

void DouyinPageWay::on_window_loaded(std::int64_t seq, host::WindowId window) {
  try {
    if (!_is_runtime_active(seq, window)) return;
    std::string href;
    try {
      auto v = _safe_evaluate_js(window, "window.location.href", 3.0, "location");
      if (v && v->is_string()) href = v->get<std::string>();
    } catch (const std::exception&) {
    }
    // An address that could not be read counts as blank, so the pending room is loaded instead of
    // a setup continuing on an unknown page.
    const bool blank = href.empty() || href.find("about:blank") != std::string::npos;
    auto script = _load_inject_js();
    if (!script) return;
    if (os_ == Os::Windows) {
      // The script is registered once per window and then runs for each new document, so
      // registering again on later loads would add it twice. The mark is cleared when a window is
      // created.
      if (!_document_created_script_added.load()) {
        bool added = false;
        std::string last_error;
        // The browser control may not be ready yet when the first load event fires. Up to 15 tries
        // with pauses of 0.2 s allow about 3 s plus the time of the tries. An outdated load or a
        // shutdown ends them early.
        for (int i = 0; i < 15 && !added; ++i) {
          if (!_is_runtime_active(seq, window)) return;
          try {
            _try_add_script_on_document_created(*script, window);
            added = _document_created_script_added.load();
          } catch (const std::exception& e) {
            last_error = e.what();
            log::debug("[抖音弹幕] CDP 重试中: {}", last_error);
          }
          if (!added && nap(0.2)) return;
        }
        // Not fatal: the handling goes on, and _on_page_loaded still injects the script into the
        // loaded page, though only after the page's own code has begun to run.
        if (!added) log::error("[抖音弹幕] CDP Hook 彻底注入失败，回退到普通策略！");
      }
    } else {
      _install_document_start_script(*script, window);
      _apply_native_audio_guard(window);
    }
    // First pass on the blank page: with the script registered and the sound off, the room address
    // is loaded. Its load event enters this function again and then takes the path to
    // _on_page_loaded.
    if (blank) {
      if (!_is_runtime_active(seq, window)) return;
      _mute_window_audio(window);
      if (os_ == Os::Windows && nap(1.5)) return;
      auto pending = pending_room_url();
      if (pending && _is_runtime_active(seq, window)) _load_url(*pending, window);
      return;
    }
    _on_page_loaded(*script, seq, window);
  } catch (const std::exception& e) {
    log::error("[抖音弹幕] on_loaded 处理失败: {}", e.what());
  }
}

void DouyinPageWay::_install_document_start_script(const std::string& script, const host::WindowId& window) {
  try {
    std::optional<host::ScriptHandle> old;
    {
      std::lock_guard lk(refs_mu_);
      old = _macos_user_script;
    }
    // The old registration is removed first, as this runs on every load and the scripts would
    // otherwise add up in the window. A failed removal does not keep the new script out.
    if (old) {
      try {
        host_.remove_document_start_script(*old);
      } catch (const std::exception&) {
      }
    }
    auto handle = host_.add_document_start_script(window, script);
    {
      std::lock_guard lk(refs_mu_);
      _macos_user_script = handle;
    }
    log::info("[抖音弹幕] ✅ 已安装 macOS documentStart 注入脚本");
  } catch (const std::exception& e) {
    log::debug("[抖音弹幕] 安装 macOS documentStart 脚本失败: {}", e.what());
  }
}

void DouyinPageWay::_try_add_script_on_document_created(const std::string& script, const host::WindowId& window) {
  // Without a form this returns and leaves the mark unset, which the retry loop in
  // on_window_loaded takes as a reason to try again.
  if (!_get_windows_browser_form(window)) return;
  try {
    _invoke_on_windows_browser_ui_thread(
        {"add_document_created_script",
         guard_.bind([this, script, window](WindowsForm&) { host_.add_document_start_script(window, script); })},
        window, 5.0, true);
  } catch (const std::exception& e) {
    log::error("[抖音弹幕] AddScriptToExecuteOnDocumentCreated 失败: {}", e.what());
    // Passed on so that the retry loop learns of the failure; the mark below is reached only after
    // a successful registration.
    throw;
  }
  _document_created_script_added.store(true);
  log::info("[抖音弹幕] ✅ 已通过 AddScriptToExecuteOnDocumentCreatedAsync 注入 Hook（页面 JS 执行前生效）");
}

void DouyinPageWay::_on_page_loaded(const std::string& script, std::int64_t seq, const host::WindowId& window) {
  if (!_is_runtime_active(seq, window)) return;
  // Names this page load for the delayed room check. A value above 0 also makes
  // _consume_page_state ignore snapshots of the blank page.
  const auto page_load = _page_load_seq.fetch_add(1) + 1;
  // With a document-start script the loaded document may have reported its hooked socket before
  // this event: that report stands (one "hooked" per document); anything older is reset.
  std::string loaded_doc;
  try {
    auto v = _safe_evaluate_js(window, "String(window.__douyin_doc_id__||'')", 1.0, "doc_id");
    if (v && v->is_string()) loaded_doc = v->get<std::string>();
  } catch (const std::exception&) {
  }
  {
    std::lock_guard lk(_page_state_lock);
    // If the hook was reported by document d1 and d1 is what has loaded, the mark stays. If d2 has
    // loaded, or the id is unreadable, it is cleared and the next hooked snapshot is announced
    // again. The lock is the one under which _consume_page_state sets both values.
    if (loaded_doc.empty() || loaded_doc != _hooked_doc_id) _ws_hooked.store(false);
  }
  _clear_room_not_found();
  _reset_page_state_tracking();
  {
    std::lock_guard lk(_ws_check_lock);
    _ws_check_scheduled = false;
  }
  try {
    // A failure is only logged, because _ensure_hook_injected checks for the script again further
    // down and then periodically.
    _safe_evaluate_js(window, script, 5.0, "inject");
    log::info("[抖音弹幕] JS 拦截器已注入（立即模式）");
  } catch (const std::exception& e) {
    log::debug("[抖音弹幕] JS 即时注入失败: {}", e.what());
  }
  // Polls every 0.1 s for at most 5 s until the page can reach the callbacks. Running out of time
  // is no error; the steps below are done anyway.
  const auto bridge_deadline = clock_.now() + seconds_d(5.0);
  while (clock_.now() < bridge_deadline && _is_runtime_active(seq, window)) {
    try {
      auto v = _safe_evaluate_js(window, kBridgeTest, 1.0, "bridge");
      if (v && v->is_boolean() && v->get<bool>()) break;
    } catch (const std::exception&) {
    }
    if (nap(0.1)) return;
  }
  if (!_is_runtime_active(seq, window)) return;
  _ensure_hook_injected();
  _mute_window_audio(window);
  _hide_window_if_needed();
  _start_periodic_check();
  // Done in the background with the load number and window of this moment, so the check can be
  // matched to the page it was started for.
  spawn_background("douyin-room-check", guard_.bind([this, page_load, window] {
    _check_room_exists_after_load(page_load, window);
  }));
}

void DouyinPageWay::_load_url(const std::string& url, const std::optional<host::WindowId>& window_ref) {
  // Without a given window the current one is used. Errors are thrown and not logged, so that
  // refresh_page and navigate_to_room can put them into their answers.
  auto window = window_ref ? window_ref : page_window();
  if (!window) throw std::runtime_error("抖音窗口未就绪");
  if (os_ == Os::Windows) {
    _invoke_on_windows_browser_ui_thread({"load_url", guard_.bind([this, w = *window, url](WindowsForm&) { host_.load_url(w, url); })},
                                         window, 5.0, true);
  } else {
    host_.load_url(*window, url);
  }
}

bool DouyinPageWay::_ensure_hook_injected() {
  auto window = page_window();
  auto script = _load_inject_js();
  if (!window || !script) return false;
  try {
    // The mark lives in the page and disappears with its document, so a false answer means that
    // the page was reloaded since the last injection.
    auto v = _safe_evaluate_js(window, "Boolean(window.__douyin_interceptor_injected__)", 3.0, "hook_check");
    if (v && v->is_boolean() && v->get<bool>()) return true;
    _safe_evaluate_js(window, *script, 5.0, "reinject");
    log::info("[抖音弹幕] 检测到页面刷新/重载，已重新注入 JS 拦截器");
    // A reload also brings new media elements, so muting has to be repeated together with the
    // script.
    _mute_window_audio(*window);
    return true;
  } catch (const std::exception& e) {
    log::debug("[抖音弹幕] 重新注入 JS 拦截器失败: {}", e.what());
    return false;
  }
}

void DouyinPageWay::_start_periodic_check() {
  std::lock_guard lk(_periodic_check_lock);
  // Both marks are needed: the first says that checking is wanted, the second that the thread
  // still runs. If a thread was told to stop or has already ended, a new one is started.
  if (_periodic_check_running.load() && periodic_alive_ && periodic_alive_->load()) return;
  _periodic_check_running.store(true);
  // Each thread owns its mark through a shared_ptr, so an old thread that ends late clears its own
  // and not that of its successor, and can do so even after this object is gone.
  auto alive = std::make_shared<std::atomic<bool>>(true);
  periodic_alive_ = alive;
  spawn_background("DouyinHookCheck", [alive, body = guard_.bind([this] {
                                         // Sleeps first, since the page has just been set up. The
                                         // marks are tested again after the sleep because a
                                         // teardown may have happened during it. An error in one
                                         // round does not end the loop.
                                         while (_periodic_check_running.load() && !nap(LOGIN_CHECK_INTERVAL)) {
                                           if (!_periodic_check_running.load() || !page_window() ||
                                               !douyin_monitor_running.load())
                                             break;
                                           try {
                                             _ensure_hook_injected();
                                             auto v = _safe_evaluate_js(page_window(), "window.location.href", 3.0,
                                                                        "location");
                                             if (v && v->is_string())
                                               log::debug("[抖音弹幕] 当前 URL: {}", v->get<std::string>());
                                           } catch (const std::exception&) {
                                           }
                                         }
                                         _periodic_check_running.store(false);
                                       })]() mutable {
    body();
    alive->store(false);
  });
}

void DouyinPageWay::_teardown_window(bool preserve_room_error, bool fast) {
  fast = _should_use_fast_window_cleanup(fast);
  // The workers stop first, so that no queued snapshot can set login, hook or live-end marks again
  // after they have been reset below.
  _stop_raw_ws_decode_worker();
  _stop_page_state_worker();
  _stop_state_watchdog();
  _periodic_check_running.store(false);
  _is_logged_in.store(false);
  set_pending_room_url(std::nullopt);
  _window_visible_requested.store(false);
  {
    std::lock_guard lk(login_mu_);
    _last_need_login.reset();
  }
  _reset_live_end_state();
  _reset_page_state_tracking();
  _reset_stale_recovery_state();
  _login_window_forced.store(false);
  _login_popup_consumed.store(false);
  _backend_window_visible.store(false);
  _backend_manual_open.store(false);
  _reset_startup_stuck_tracking(true);
  if (!preserve_room_error) _clear_room_not_found();
  {
    std::lock_guard lk(_ws_check_lock);
    _ws_check_scheduled = false;
  }
  decoder_.clear();
  // Raised before the window goes, so load handling and checks still under way find themselves
  // outdated.
  _invalidate_pending_work("teardown_window");

  auto window = page_window();
  // All marks are reset even when there is no window, so the function also serves to clean up
  // after a start that never got one.
  if (!window) return;
  // From here on page callbacks are answered as ignored and the closing handler lets the window
  // close instead of hiding it.
  _destroying_window.store(true);
  // The slower way asks the script to stop its callbacks and gives it 0.3 s to finish. The fast
  // way skips both and goes straight to destruction.
  if (!fast) {
    try {
      _safe_evaluate_js(window,
                        "(function(){if(typeof window.__douyin_interceptor_cleanup__==='function'){"
                        "window.__douyin_interceptor_cleanup__();}else{window.__douyin_interceptor_stopped__=true;}"
                        "return true;})()",
                        2.0, "cleanup");
      log::info("[抖音弹幕] 已请求页面停止回调");
    } catch (const std::exception&) {
    }
    nap(0.3);
  }
  try {
    _destroy_window_ref(window, fast);
  } catch (const std::exception& e) {
    log::warning("[抖音弹幕] 销毁窗口失败: {}", e.what());
  }
  // Emptied even if the destruction failed, so that the next start creates a new window instead of
  // using a broken one.
  set_page_window(std::nullopt, "not_created");
  _destroying_window.store(false);
}

// Ends the page's workers and watchdog but leaves the window, the pending address and the login
// state as they are, in contrast to _teardown_window.
void DouyinPageWay::_stop_page_workers_for_direct() {
  _stop_raw_ws_decode_worker();
  _stop_page_state_worker();
  _stop_state_watchdog();
  _reset_startup_stuck_tracking(true);
}

// --- mute ---------------------------------------------------------------------------------------------

std::string DouyinPageWay::_element_mute_js() {
  // Detaches the source besides muting, so the element stops loading media and cannot become
  // audible again through a volume change. The function text is shared by both mute scripts, which
  // place it inside their own scope.
  return "function __dyMute(el){try{el.muted=true;el.defaultMuted=true;el.autoplay=false;el.loop=false;"
         "el.preload='none';el.volume=0;try{el.pause();}catch(e){}if('srcObject' in el){try{el.srcObject=null;}catch(e){}}"
         "if(el.hasAttribute('src'))el.removeAttribute('src');el.removeAttribute('autoplay');"
         "el.style.visibility='hidden';el.style.display='none';}catch(e){}}";
}

std::string DouyinPageWay::_build_page_mute_script() const {
  return "(function(){" + _element_mute_js() +
         "var els=document.querySelectorAll('video,audio');for(var i=0;i<els.length;i++)__dyMute(els[i]);"
         "return els.length;})()";
}

std::string DouyinPageWay::_build_mute_guard_script() {
  // The mark on window makes a second run in the same document do nothing. play() is replaced by a
  // version that returns a resolved promise, so page code waiting for playback carries on.
  // Elements added later are caught by the observer, and by a pass every second in case it misses
  // one.
  return "(function(){if(window.__douyin_mute_guard_installed__)return;window.__douyin_mute_guard_installed__=true;" +
         _element_mute_js() + R"JS(
['MediaSource','RTCPeerConnection','webkitRTCPeerConnection'].forEach(function(n){try{delete window[n];}catch(e){}try{window[n]=undefined;}catch(e){}});
try{var MP=HTMLMediaElement.prototype;MP.play=function(){try{this.muted=true;this.defaultMuted=true;this.volume=0;this.pause();}catch(e){}return Promise.resolve();};
MP.load=function(){try{this.muted=true;this.volume=0;this.pause();this.removeAttribute('src');}catch(e){}};}catch(e){}
try{var NA=window.Audio;if(NA){var A=function(src){var a=new NA(src);a.muted=true;a.volume=0;try{a.pause();}catch(e){}return a;};A.prototype=NA.prototype;window.Audio=A;}}catch(e){}
['AudioContext','webkitAudioContext'].forEach(function(n){try{var C=window[n];if(!C)return;var P=C.prototype;
P.resume=function(){return Promise.resolve();};P.suspend=function(){return Promise.resolve();};
P.createMediaElementSource=function(){throw new Error('media element audio disabled');};}catch(e){}});
try{if(navigator.mediaSession){navigator.mediaSession.setActionHandler('play',function(){});navigator.mediaSession.setActionHandler('pause',function(){});}}catch(e){}
function all(){var els=document.querySelectorAll('video,audio');for(var i=0;i<els.length;i++)__dyMute(els[i]);}
function start(){all();try{new MutationObserver(function(ms){ms.forEach(function(m){m.addedNodes&&m.addedNodes.forEach(function(n){
if(n.tagName==='VIDEO'||n.tagName==='AUDIO')__dyMute(n);else if(n.querySelectorAll){var l=n.querySelectorAll('video,audio');for(var i=0;i<l.length;i++)__dyMute(l[i]);}});});})
.observe(document.documentElement,{childList:true,subtree:true});}catch(e){}setInterval(all,1000);}
if(document.readyState==='loading')document.addEventListener('DOMContentLoaded',start);else start();})();)JS";
}

void DouyinPageWay::_apply_native_audio_guard(const host::WindowId& window) {
  try {
    invoke_on_main_thread([](windows::BrowserView& v) { v.host->set_muted(v.id, true); }, window, 2.0);
    // A failure here leaves the script-level mute of _mute_window_audio, which does not depend on
    // the native one.
    log::info("[抖音弹幕] ✅ 已启用 macOS WKWebView 原生静音保护");
  } catch (const std::exception& e) {
    log::debug("[抖音弹幕] macOS 原生静音保护失败: {}", e.what());
  }
}

void DouyinPageWay::_mute_window_audio(const host::WindowId& window) {
  if (os_ == Os::Windows) {
    try {
      _invoke_on_windows_browser_ui_thread(
          {"mute_webview", guard_.bind([this, window](WindowsForm&) { host_.set_muted(window, true); })}, window, 5.0, true);
      log::info("[抖音弹幕] ✅ 已启用 Windows WebView2 原生静音保护");
    } catch (const std::exception& e) {
      log::debug("[抖音弹幕] Windows 原生静音保护失败: {}", e.what());
    }
  } else {
    _apply_native_audio_guard(window);
  }
  // Runs in addition to the native mute: that one silences the window, this one also takes the
  // sources off the elements present now.
  try {
    _safe_evaluate_js(window, _build_page_mute_script(), 3.0, "mute");
  } catch (const std::exception& e) {
    log::debug("[抖音弹幕] 静音页面失败: {}", e.what());
  }
}

// --- visibility ---------------------------------------------------------------------------------------

bool DouyinPageWay::_run_backend_transition(bool target_visible, const std::string& reason, bool force_on_top,
                                            bool manual) {
  log::debug("[抖音弹幕][DIAG] 后台窗口切换 target_visible={} reason={} force_on_top={} manual={}",
             bool_text(target_visible), reason, bool_text(force_on_top), bool_text(manual));
  // Shows and hides from different threads run one after another. The atomic mark beside the lock
  // lets toggle_window_visibility see a running switch without waiting for it.
  std::lock_guard lk(_backend_transition_lock);
  _backend_transition_in_progress.store(true);
  bool ok = false;
  try {
    ok = target_visible ? _show_backend_window_impl(force_on_top) : _hide_backend_window_impl();
  } catch (const std::exception& e) {
    log::warning("[抖音弹幕] 后台窗口切换失败: {}", e.what());
  }
  // Changed only after success and only for a wish of the user: showing with manual set, or hiding
  // for one of the three named reasons. An automatic hide such as "auto_hide" or "login_recovered"
  // leaves the mark as it was.
  if (ok && target_visible && manual) _backend_manual_open.store(true);
  if (ok && !target_visible && (reason == "user_close" || reason == "stop_monitor" || reason == "manual_toggle"))
    _backend_manual_open.store(false);
  _backend_transition_in_progress.store(false);
  return ok;
}

bool DouyinPageWay::_show_backend_window_impl(bool force_on_top) {
  auto window = page_window();
  if (!window) {
    _backend_window_visible.store(false);
    return false;
  }
  const auto started = clock_.now();
  try {
    if (os_ == Os::Windows) _get_windows_backend_window_snapshot(window);
    // Waited (with a limit) so that the visible mark follows what the window really did.
    host_.run_on_ui_thread(
        guard_.bind([this, w = *window, force_on_top] {
          try {
            // A failure to set the top-most state is swallowed, so the window is shown in any
            // case.
            host_.set_on_top(w, force_on_top);
          } catch (const std::exception&) {
          }
          host_.show(w);
        }),
        seconds_d(control().profile().form_limit));
    if (os_ == Os::Windows) _restore_windows_backend_window(window, force_on_top);
  } catch (const std::exception& e) {
    log::warning("[抖音弹幕] 显示后台窗口失败: {}", e.what());
    return false;
  }
  _backend_window_visible.store(true);
  // The window may have been replaced during the wait on the UI thread; naming it keeps the state
  // of a newer window from being overwritten.
  set_state_if_current(*window, "visible");
  if (os_ == Os::Windows || force_on_top) _bring_backend_window_to_front();
  log::debug("[抖音弹幕][DIAG] 显示后台窗口完成 耗时={:.3f}s", clock_.seconds_since(started));
  return true;
}

bool DouyinPageWay::_hide_backend_window_impl() {
  auto window = page_window();
  if (!window) {
    _backend_window_visible.store(false);
    return false;
  }
  // Repeating a hide counts as success, so callers can ask for it without knowing the present
  // state.
  if (!_backend_window_visible.load()) {
    log::debug("[抖音弹幕] 后台窗口已隐藏，跳过重复 hide");
    return true;
  }
  try {
    if (os_ == Os::Windows) {
      _invoke_on_windows_browser_ui_thread({"hide_backend_window",
                                            guard_.bind([this, w = *window](WindowsForm&) {
                                              host_.set_on_top(w, false);
                                              host_.hide(w);
                                            })},
                                           window, 5.0, true);
    } else {
      host_.run_on_ui_thread(
          guard_.bind([this, w = *window] {
            host_.set_on_top(w, false);
            host_.hide(w);
          }),
          seconds_d(control().profile().form_limit));
    }
  } catch (const std::exception& e) {
    log::warning("[抖音弹幕] 隐藏后台窗口失败: {}", e.what());
    return false;
  }
  // Reached only when the hide went through; after a failure the window still counts as visible
  // and a later hide is tried again.
  _backend_window_visible.store(false);
  set_state_if_current(*window, "hidden");
  return true;
}

void DouyinPageWay::_hide_window_if_needed() {
  // Leaves the window alone when the user or the login step has asked for it to be visible.
  if (page_window() && !_window_visible_requested.load()) _run_backend_transition(false, "auto_hide", false, false);
}

json DouyinPageWay::toggle_window_visibility() {
  auto window = page_window();
  if (!window) {
    auto pending = pending_room_url();
    // With no window but a monitor that was asked for, toggling means showing: the page is opened
    // for the pending room. A running direct client is stopped first, so comments do not come in
    // over both ways.
    if (pending && (douyin_monitor_running.load() || _monitor_requested.load() || _direct_client_running())) {
      if (_direct_client_running()) _stop_direct_client();
      auto r = start_douyin_monitor(*pending, true);
      if (r.value("success", false)) return {{"success", true}, {"message", "已显示后台挂机窗口"}};
      return r;
    }
    return {{"success", false}, {"message", "监控窗口尚未创建"}};
  }
  // Read without the transition lock: a toggle during a transition answers at once.
  if (_backend_transition_in_progress.load()) return {{"success", true}, {"message", "窗口切换进行中"}};
  bool visible = _backend_window_visible.load();
  bool minimized = false;
  if (os_ == Os::Windows && visible) {
    try {
      auto snap = _get_windows_backend_window_snapshot(window);
      minimized = snap.is_object() && snap.value("minimized", false);
    } catch (const std::exception& e) {
      log::debug("[抖音弹幕] 读取后台窗口状态失败: {}", e.what());
    }
  }
  // A minimised window is marked visible although the user cannot see it, so toggling brings it
  // back. Visible and minimised gives show, visible gives hide, hidden gives show.
  const bool target = minimized ? true : !visible;
  _window_visible_requested.store(target);
  _backend_transition_in_progress.store(true);  // until the transition thread takes over
  // The switch runs in the background and the answer names its target, so the message is given
  // before the window has changed.
  spawn_background("douyin-toggle", guard_.bind([this, target] {
    _run_backend_transition(target, "manual_toggle", false, target);
  }));
  return {{"success", true}, {"message", target ? "已显示后台挂机窗口" : "已隐藏后台挂机窗口"}};
}

std::string DouyinPageWay::login_marks() const {
  return fmt::format("forced={} consumed={} manual_open={} visible_requested={}", bool_text(_login_window_forced.load()),
                     bool_text(_login_popup_consumed.load()), bool_text(_backend_manual_open.load()),
                     bool_text(_window_visible_requested.load()));
}

void DouyinPageWay::_show_window_for_login(std::optional<bool> previous_need_login) {
  if (!page_window()) return;
  {
    std::lock_guard lk(_login_show_lock);
    // One automatic popup for each period without login: if the user hides the window, further
    // prompts do not bring it up again. The mark is reset when the login recovers, on teardown and
    // for a new window.
    if (_login_popup_consumed.load()) {
      log::info("[抖音弹幕] 当前未登录阶段已自动弹窗，跳过重复拉起 {}", login_marks());
      return;
    }
    if (_login_window_forced.load() || _login_show_in_progress) return;
    // Set under the lock and before the slow show, so a second thread arriving in the meantime
    // turns back above.
    _login_show_in_progress = true;
  }
  _window_visible_requested.store(true);
  // The marks are set only after a successful show, so a failed attempt can be repeated at the
  // next change of the login status.
  if (_run_backend_transition(true, "login_required", true, false)) {
    _login_window_forced.store(true);
    _login_popup_consumed.store(true);
    log::info("[抖音弹幕] 已自动显示登录窗口 {}", login_marks());
  } else {
    log::warning("[抖音弹幕] 自动显示登录窗口失败 {}", login_marks());
  }
  std::lock_guard lk(_login_show_lock);
  _login_show_in_progress = false;
}

void DouyinPageWay::_hide_window_after_login() {
  // Acts only on a window that the login step itself brought up; one opened by the user is not
  // hidden by a login.
  if (!page_window() || !_login_window_forced.load()) return;
  _login_window_forced.store(false);
  _login_popup_consumed.store(false);
  {
    std::lock_guard lk(_login_show_lock);
    _login_show_in_progress = false;
  }
  // If the user had also opened the window by hand, it stays visible after the login; otherwise it
  // goes back to the background.
  _window_visible_requested.store(_backend_manual_open.load());
  _apply_backend_visibility_for_login_state(false, true, !_backend_manual_open.load());
}

void DouyinPageWay::_apply_backend_visibility_for_login_state(bool need_login, std::optional<bool> previous_need_login,
                                                              bool force_hide_when_logged_in) {
  if (!page_window()) {
    _backend_window_visible.store(false);
    return;
  }
  // Without a running request or a window opened by hand, there is no reason to change what is
  // shown.
  if (!_monitor_requested.load() && !_backend_manual_open.load()) return;
  if (need_login) {
    _show_window_for_login(previous_need_login);
    return;
  }
  if (_login_popup_consumed.load())
    log::info("[抖音弹幕] 登录恢复，重置自动弹窗资格 previous_need_login={}",
              previous_need_login ? bool_text(*previous_need_login) : "None");
  _login_popup_consumed.store(false);
  if (_backend_manual_open.load()) {
    _window_visible_requested.store(true);
    return;
  }
  // Hides when told to, when the earlier status is unknown, or when a login was needed before. A
  // status that was already "no login needed" leaves the window as it is.
  if (force_hide_when_logged_in || !previous_need_login || *previous_need_login) {
    _window_visible_requested.store(false);
    _run_backend_transition(false, "login_recovered", false, false);
  }
}

// --- refresh and login reset --------------------------------------------------------------------------

json DouyinPageWay::refresh_page() {
  auto window = page_window();
  if (!window) return {{"success", false}, {"message", "监控窗口尚未创建"}};
  try {
    std::string url;
    try {
      auto v = _safe_evaluate_js(window, "window.location.href", 3.0, "location");
      if (v && v->is_string()) url = v->get<std::string>();
    } catch (const std::exception&) {
    }
    // A blank or unreadable address is replaced by the pending room, so refreshing also rescues a
    // window that never got past its first page.
    if (url.empty() || url.find("about:blank") != std::string::npos) url = pending_room_url().value_or("");
    if (!url.empty()) {
      _load_url(url, window);
      log::info("[抖音弹幕] 已通过 load_url 刷新后台页面: {}", url);
      return {{"success", true}, {"message", "已刷新后台页面"}};
    }
    // Reached only when neither the page nor the pending address is known, so there is nothing to
    // load by name.
    _safe_evaluate_js(window, "window.location.reload()", 3.0, "reload");
    log::info("[抖音弹幕] 已通过 JS 刷新后台页面");
    return {{"success", true}, {"message", "已刷新后台页面"}};
  } catch (const std::exception& e) {
    log::error("[抖音弹幕] 刷新后台页面失败: {}", e.what());
    return {{"success", false}, {"message", std::string("刷新失败: ") + e.what()}};
  }
}

json DouyinPageWay::clear_cache(bool fast) {
  fast = _should_use_fast_window_cleanup(fast);
  // Noted before the teardown empties the slot, because the closing message depends on it.
  const bool had_window = page_window().has_value();
  std::vector<std::string> problems;
  if (had_window) {
    log::info("[抖音弹幕] 清除登录态前先销毁后台窗口");
    try {
      // The page window goes before its data is cleared; a live page could otherwise write cookies
      // and storage again right afterwards.
      _stop_direct_client();
      _teardown_window(false, fast);
    } catch (const std::exception& e) {
      log::warning("[抖音弹幕] 清除登录态前销毁后台窗口失败: {}", e.what());
      // Collected and not returned, so the site data is still cleared, while the answer in the end
      // reports the incomplete run.
      problems.push_back(std::string("销毁后台窗口失败: ") + e.what());
    }
  } else {
    _stop_direct_client();
  }
  if (os_ == Os::Windows && !main_window()) return {{"success", false}, {"message", "主窗口 WebView2 未就绪，无法清除抖音登录态"}};

  bool cleared = false;
  std::string error;
  const auto hosts = douyin_hosts();
  if (os_ == Os::Windows) {
    // The profile is shared by every window of the process: clearing through the main window
    // also clears the page window's Douyin data.
    try {
      _invoke_on_windows_browser_ui_thread({"clear_douyin_site_data",
                                            guard_.bind([this, hosts](WindowsForm&) {
                                              host_.remove_website_data_sync(hosts, seconds_d(3.0));
                                            })},
                                           main_window(), 5.0, !fast);
      log::info("[抖音弹幕] 已发起抖音站点数据定向清理 requests={}", hosts.size());
      cleared = true;
    } catch (const std::exception& e) {
      log::warning("[抖音弹幕] Windows 定向清理缓存失败: {}", e.what());
      error = e.what();
    }
  } else {
    try {
      // Limited to the Douyin hosts, so data of other sites is kept. Cookies are removed in a step
      // of their own, and an error in either step makes the clearing count as failed.
      host_.remove_website_data_sync(hosts, seconds_d(3.0));
      host_.remove_cookies_sync(hosts, seconds_d(3.0));
      log::info("[抖音弹幕] ✅ 已通过 Mac WebKit 定向清理抖音站点数据 matched_records={} removed_records={}",
                hosts.size(), hosts.size());
      cleared = true;
    } catch (const std::exception& e) {
      log::warning("[抖音弹幕] Mac WebKit 定向清理失败: {}", e.what());
      error = e.what();
    }
  }

  // The marks are reset whether or not the clearing worked, since the monitor has been stopped in
  // both cases.
  _is_logged_in.store(false);
  _ws_hooked.store(false);
  {
    std::lock_guard lk(login_mu_);
    _last_need_login.reset();
  }
  _login_popup_consumed.store(false);
  _login_window_forced.store(false);
  douyin_monitor_running.store(false);
  _monitor_requested.store(false);
  _backend_manual_open.store(false);
  _window_visible_requested.store(false);
  _reset_page_state_tracking();
  _set_window_status(false, "未连接");
  std::function<void()> reset;
  {
    std::lock_guard lk(refs_mu_);
    // Copied so that the callback runs without refs_mu_; an error in it does not change the result
    // of the clearing.
    reset = connection_reset_;
  }
  if (reset) {
    try {
      reset();
    } catch (const std::exception& e) {
      log::debug("[抖音弹幕] 重置弹幕连接状态失败: {}", e.what());
    }
  }
  emit("douyin_monitor_status", {{"running", false}});

  // A clear that could only partly run says so.
  if (!cleared || !problems.empty()) {
    // Names the clearing error first, then the first collected problem, then a general text. If
    // only the teardown failed, the prefix says that the data itself is gone.
    std::string why = !error.empty() ? error : !problems.empty() ? problems.front() : "底层站点数据清理未执行成功";
    if (cleared) why = "站点数据已清除，但" + why;
    return {{"success", false}, {"message", "抖音登录态清理失败: " + why}};
  }
  return {{"success", true},
          {"message", had_window ? "已销毁抖音后台窗口并清除登录态；下次打开后台页面时请重新扫码"
                                 : "已清除抖音登录态；下次打开后台页面时请重新扫码"}};
}

// --- start, resume, navigate ----------------------------------------------------------------------------

json DouyinPageWay::start_douyin_monitor(const std::optional<std::string>& initial_url, bool show_window) {
  try {
    // Set before anything is created, as the visibility rules and toggle_window_visibility take
    // this mark as a sign that a monitor is wanted.
    _monitor_requested.store(true);
    _window_visible_requested.store(show_window);
    _reset_live_end_state();
    _reset_stale_recovery_state();
    _reset_startup_stuck_tracking(true);
    _clear_room_not_found();
    if (page_window()) {
      try {
        // Only an address with the live host causes a navigation. Without one the window resumes
        // on the page it already shows.
        if (initial_url && initial_url->find(endpoints_.live_host()) != std::string::npos) {
          auto nav = navigate_to_room(*initial_url);
          // Thrown to reach the handler below, which gives up the old window and goes on to create
          // a new one.
          if (!nav.value("success", false)) throw std::runtime_error(nav.value("message", std::string("导航失败")));
        }
        if (show_window) {
          _run_backend_transition(true, "resume_monitor", false, true);
        } else {
          bool need = last_page_needs_login();
          // A hidden resume still shows the window if the last snapshot asked for a login, as the
          // user could not scan the code otherwise.
          _apply_backend_visibility_for_login_state(need, need, true);
        }
        _ensure_raw_ws_decode_worker();
        _ensure_page_state_worker();
        douyin_monitor_running.store(true);
        _start_state_watchdog();
        return {{"success", true}, {"message", show_window ? "抖音弹幕监听已恢复" : "抖音页面已在后台恢复"}};
      } catch (const std::exception& e) {
        log::warning("[抖音弹幕] 恢复后台窗口失败，重新创建: {}", e.what());
        // Forgotten only, the old window would keep its live page (and its push socket) running
        // hidden beside the new one.
        auto old = page_window();
        // Emptied before the destruction, so callbacks still coming from the old page find no
        // window and are ignored.
        set_page_window(std::nullopt, "not_created");
        if (old) {
          try {
            _destroy_window_ref(old, app_closing());
          } catch (const std::exception& e2) {
            log::warning("[抖音弹幕] 销毁窗口失败: {}", e2.what());
          }
        }
      }
    }
    // Reached only when a new window is to be made; load handling and checks of the old one must
    // not act on it.
    _invalidate_pending_work("start_douyin_monitor");
    if (!_load_inject_js()) return {{"success", false}, {"message", "拦截器文件不存在"}};
    // Order of choice: the address given, the room still pending, the live home page. The result
    // is stored because on_window_loaded takes its target from there.
    std::string target = initial_url && !initial_url->empty() ? *initial_url : pending_room_url().value_or(live_home_url());
    set_pending_room_url(target);
    if (os_ == Os::Windows) {
      bool pending;
      {
        std::lock_guard lk(_window_creation_lock);
        pending = _window_creation_pending;
      }
      // On Windows the creation goes through the injected queue and ends later, so the answer only
      // says that it has begun. A failure shows up in the callback of the queue request.
      if (!pending) _queue_backend_window_creation(target, show_window);
      return {{"success", true}, {"message", show_window ? "抖音监听窗口创建中..." : "抖音页面后台创建中..."}};
    }
    const json opened = {{"success", true}, {"message", show_window ? "抖音监听窗口已打开，请登录" : "抖音页面已在后台加载"}};
    {
      // An overlapping start finds the creation under way and makes no second window.
      std::lock_guard lk(_window_creation_lock);
      if (_window_creation_pending) {
        log::info("[抖音弹幕] 后台窗口正在创建，跳过重复创建");
        return opened;
      }
      _window_creation_pending = true;
    }
    auto created = [this] {
      std::lock_guard lk(_window_creation_lock);
      _window_creation_pending = false;
    };
    try {
      create_douyin_window_sync({{"initial_url", target}, {"show_window", show_window}});
    } catch (...) {
      // The mark is cleared on both ways out; left set after an error, it would make each later
      // start believe that a creation is still running.
      created();
      throw;
    }
    created();
    return opened;
  } catch (const std::exception& e) {
    log::error("[抖音弹幕] 启动失败: {}", e.what());
    return {{"success", false}, {"message", e.what()}};
  }
}

json DouyinPageWay::_start_with_webview_mode(const std::string& room_url) {
  const std::string webrid = douyin::room_number_of(room_url, endpoints_).value_or("");
  // A window with a login is reused by navigating it, which spares the user another scan;
  // otherwise the room is opened in the background.
  if (has_logged_in_window()) {
    log::info("[抖音弹幕] 已登录，直接跳转新方案: {} (webrid={})", room_url, webrid);
    return _navigate_logged_in_window(room_url);
  }
  log::info("[抖音弹幕] 后台加载房间页: {} (webrid={})", room_url, webrid);
  auto r = start_douyin_monitor(room_url, false);
  if (r.value("success", false)) r["message"] = "抖音页面已在后台加载";
  return r;
}

json DouyinPageWay::_navigate_logged_in_window(const std::string& room_url) {
  auto r = navigate_to_room(room_url);
  // Events are sent only after a successful navigation; a failed one is returned to the caller
  // unchanged.
  if (r.value("success", false)) {
    _hide_window_if_needed();
    json data = {{"running", true}, {"room_url", room_url}};
    data.update(capture_mode_fields());
    emit("douyin_monitor_status", data);
  }
  return r;
}

json DouyinPageWay::navigate_to_room(const std::string& room_url) {
  if (!page_window()) return {{"success", false}, {"message", "抖音窗口未打开"}};
  const std::string url = trim(room_url);
  auto webrid = douyin::room_number_of(url, endpoints_);
  // Stricter than room_number_of: the whole address must be origin, slash and number. "/123?x=1"
  // yields 123 there but differs from the rebuilt address and is refused, so the pending address
  // is stored in one plain form.
  if (!webrid || url != endpoints_.live_origin + "/" + *webrid)
    return {{"success", false}, {"message", "请输入格式为 " + endpoints_.live_origin + "/xxxx 的直播间地址"}};
  // Stored before loading, so that the first snapshots of the new page are already compared with
  // the new room.
  set_pending_room_url(url);
  log::info("[抖音弹幕] 导航到: {} (webrid={})", url, *webrid);
  // Live end, recovery counts and room errors belong to the room being left; kept, an earlier end
  // would make _observe_page_live_end report the new room as ended at once.
  _reset_live_end_state();
  _reset_stale_recovery_state();
  _reset_startup_stuck_tracking(true);
  _clear_room_not_found();
  try {
    _load_url(url);
    return {{"success", true}, {"message", "正在跳转到: " + url}};
  } catch (const std::exception& e) {
    log::error("[抖音弹幕] 导航失败: {}", e.what());
    return {{"success", false}, {"message", e.what()}};
  }
}

}  // namespace orvalis
