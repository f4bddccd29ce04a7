/*
 * Runs the life of a broadcast against the product server: it creates a session, tracks the
 * current session and viewer, saves viewer data, transcripts and background history, and closes
 * the session with its duration. Calls go through ProductApi with the endpoint constants below,
 * and failures come back as null, false or an empty list. The current ids, start time, broadcast
 * state and hooks are shared between threads under state_mu_, which is released before a request
 * is sent or a hook is run. A session must be created before ending a broadcast can succeed.
 */
#include "services/cloud/session_service.h"

#include <cstdio>
#include <ctime>

#include "core/json.h"
#include "core/log.h"
#include "core/strings.h"
#include "platform/system.h"

namespace orvalis {

namespace {

// Seconds. Applies to the session update and to the viewer saves made while the program exits.
constexpr double SHUTDOWN_TIMEOUT_S = 0.2;
constexpr double UPDATE_VIEWER_TIMEOUT_S = 10.0;

// Text for log lines and URL paths: a string comes without quotes, the number 42 as "42", null as
// "None". Ids must be checked before they go into a path, or "None" would be sent as one.
std::string text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  return v.dump();
}

// Only null and the empty string count as no id, so a numeric 0 is an id. This is looser than
// usable_session_id, which also refuses objects, booleans and fractions.
bool has_id(const json& v) { return !v.is_null() && !(v.is_string() && v.get<std::string>().empty()); }

// Invalid UTF-8 is replaced instead of making dump throw, and non-ASCII text is written unescaped.
std::string dump_text(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

using Level = log::Level;

// The product server's session endpoints, with this service's limits and texts.
const auto kCreateSession = ProductEndpoint("POST")
                                .through_pool("create_session")
                                .if_logged_out(Level::Warning, "❌ 未登录，无法创建 session")
                                .on_unauthorized("❌ 创建 session 失败: 账号已被禁用或 token 无效")
                                .on_failure("❌ 创建 session 失败");
// The only endpoint here with an exit limit of its own. It has no unauthorized text, so a 401 is
// logged as an ordinary failure and does not trigger the auth reaction.
const auto kUpdateSession = ProductEndpoint("PUT")
                                .on_exit_within(SHUTDOWN_TIMEOUT_S)
                                .through_pool("update_session")
                                .if_logged_out(Level::Warning, "❌ 未登录，无法更新 session")
                                .on_failure("❌ 更新 session 失败");
const auto kSessionsByMonth =
    ProductEndpoint().if_logged_out(Level::Warning, "☁️ [历史] 未登录，无法获取历史场次").on_failure("❌ 获取历史场次失败");
const auto kSessionDanmaku =
    ProductEndpoint().if_logged_out(Level::Warning, "☁️ [弹幕] 未登录，无法获取弹幕消息").on_failure("❌ 获取弹幕消息失败");
const auto kSessionViewers = ProductEndpoint()
                                 .if_logged_out(Level::Debug, "☁️ [加载] 未登录，无法加载观众数据")
                                 .on_failure("❌ [加载] 加载观众数据失败");
const auto kCreateViewer = ProductEndpoint("POST")
                               .through_pool("create_viewer")
                               .if_logged_out(Level::Warning, "❌ 未登录，无法创建 viewer")
                               .on_failure("❌ 创建 viewer 失败");
// The caller picks the limit (10 s, or the exit's limit for the saves sent during exit); an
// unsuccessful status is only the answer false.
const auto kUpdateViewer =
    ProductEndpoint("PUT").through_pool("update_viewer").on_failure("❌ 更新 viewer 失败", /*log_status=*/false);
const auto kSaveTranscript =
    ProductEndpoint("POST").if_logged_out(Level::Debug, "[转录] 未登录，跳过云端保存").on_failure("[转录] 云端保存失败");
const auto kSaveBgHistory =
    ProductEndpoint("POST").if_logged_out(Level::Debug, "[背景] 未登录，跳过云端保存").on_failure("[背景] 云端保存失败");

// A session id that can name a resource: a non-empty text or an integer. Anything else (none,
// an object) would become a path such as /sessions/None and is refused before any request.
bool usable_session_id(const json& v) { return (v.is_string() && !v.get_ref<const std::string&>().empty()) || v.is_number_integer(); }

// Callers check the id with usable_session_id first. Id 42 with the tail "/viewers" gives
// "/sessions/42/viewers".
std::string session_path(const json& session_id, const char* tail = "") {
  return "/sessions/" + net::encode_path_segment(text_of(session_id)) + tail;
}

// A list under "data", or an empty list.
json data_list(const ProductAnswer& answer) {
  // An object or null under "data" also becomes an empty list, so callers can count and iterate
  // without checking.
  auto data = answer.data();
  return data.is_array() ? data : json::array();
}

}  // namespace

// The calendar part comes from whole seconds and the fraction is appended separately, since
// strftime has no field for it. 1.5 seconds after the epoch gives
// "1970-01-01T00:00:01.500000+00:00".
std::string iso_utc_micros(WallTime t) {
  auto tt = std::chrono::system_clock::to_time_t(t);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000;
  if (us < 0) us += 1000000;
  std::tm tm = utc_calendar(tt);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:06d}+00:00", buf, static_cast<long long>(us));
}

// Whole seconds from an ISO time to now, or none when the text cannot be parsed. With
// "2024-05-01T10:00:00+08:00" the start is 02:00:00 UTC, so at 02:01:30 UTC the result is 90. A
// start in the future gives a negative number.
std::optional<long long> seconds_since_iso(const std::string& iso_in, WallTime now) {
  auto iso = trim(iso_in);
  int y, mo, d, h, mi;
  double s;
  int consumed = 0;
  // The separator may be T or a space; it is matched but not stored, so six conversions are
  // expected. Seconds are read as a double to accept a fraction, and %n records where the zone
  // suffix begins.
  if (std::sscanf(iso.c_str(), "%4d-%2d-%2d%*1[T ]%2d:%2d:%lf%n", &y, &mo, &d, &h, &mi, &s, &consumed) != 6) return std::nullopt;
  long long offset_s = 0;
  std::string rest = iso.substr(static_cast<size_t>(consumed));
  // No suffix is read as UTC, the same as Z. Otherwise a sign and at least the hours are required;
  // "+08" leaves the minutes at 0.
  if (!rest.empty() && rest != "Z" && rest != "z") {
    int oh = 0, om = 0;
    char sign = rest[0];
    if ((sign != '+' && sign != '-') || std::sscanf(rest.c_str() + 1, "%2d:%2d", &oh, &om) < 1) return std::nullopt;
    // "+08:00" gives 28800 and "-05:30" gives -19800. The offset is subtracted below because local
    // time east of UTC is ahead of it.
    offset_s = (oh * 3600LL + om * 60LL) * (sign == '-' ? -1 : 1);
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  // The seconds are added to the converted base later, as a double, so that their fraction is
  // kept.
  tm.tm_sec = 0;
  auto base = utc_time(tm);
  double start = static_cast<double>(base) + s - static_cast<double>(offset_s);
  double now_s = std::chrono::duration<double>(now.time_since_epoch()).count();
  // The cast drops the fraction: 90.9 seconds counts as 90.
  return static_cast<long long>(now_s - start);
}

// The event sink is also handed to api_, which passes it to the auth service when a 401 is
// reported.
SessionService::SessionService(EventSink& ws, AuthService& auth, Clock& clock)
    : ws_(ws), auth_(auth), clock_(clock), api_(auth, ws, clock, "[会话HTTP]") {}

void SessionService::set_danmaku_service(DanmakuHooks hooks) {
  std::lock_guard lk(state_mu_);
  danmaku_ = std::move(hooks);
}

json SessionService::current_session_id() const {
  std::lock_guard lk(state_mu_);
  return current_session_id_;
}
std::optional<std::string> SessionService::current_session_start_time() const {
  std::lock_guard lk(state_mu_);
  return current_session_start_time_;
}
// Id and start time change under one lock, so a reader that takes the lock cannot see the new id
// with the old time. The broadcast state is left as it is.
void SessionService::set_current_session(const json& session_id, const std::optional<std::string>& start_time) {
  std::lock_guard lk(state_mu_);
  current_session_id_ = session_id;
  current_session_start_time_ = start_time;
}
void SessionService::clear_current_session() { set_current_session(nullptr, std::nullopt); }
json SessionService::current_viewer_id() const {
  std::lock_guard lk(state_mu_);
  return current_viewer_id_;
}
void SessionService::set_current_viewer_id(const json& viewer_id) {
  std::lock_guard lk(state_mu_);
  current_viewer_id_ = viewer_id;
}
std::string SessionService::broadcast_state() const {
  std::lock_guard lk(state_mu_);
  return broadcast_state_;
}
void SessionService::set_save_completed_callback(std::function<void()> callback) {
  std::lock_guard lk(state_mu_);
  save_completed_callback_ = std::move(callback);
}
json SessionService::get_current_session_id() const { return current_session_id(); }

// Null without a session. The end time and duration are always null because a session held here is
// still running.
json SessionService::get_current_session_info() const {
  std::lock_guard lk(state_mu_);
  if (!has_id(current_session_id_)) return nullptr;
  return {{"id", current_session_id_},
          {"startTime", current_session_start_time_ ? json(*current_session_start_time_) : json()},
          {"endTime", nullptr},
          {"duration", nullptr}};
}

// A missing or unreadable start time counts as 0 seconds instead of failing, which lets the exit
// step still send an update.
long long SessionService::current_session_duration_seconds() const {
  auto start = current_session_start_time();
  if (!start) return 0;
  return seconds_since_iso(*start, clock_.wall_now()).value_or(0);
}

// The request runs first and shared state changes only once the server has returned an id, so a
// failed creation leaves the previous session untouched. Success also sets the state to "running",
// even when the page calls this directly rather than through start_broadcast.
json SessionService::create_session() {
  auto answer = api_.call(kCreateSession, "/sessions", json::object());
  if (!answer.ok()) return nullptr;
  json id = answer.data_id();
  if (!has_id(id)) {
    log::error("❌ 服务端未返回 session_id");
    return nullptr;
  }
  json start = answer.data().value("start_time", json());
  // A start time that is not text is dropped; the session is still accepted.
  std::optional<std::string> start_text;
  if (start.is_string()) start_text = start.get<std::string>();
  {
    std::lock_guard lk(state_mu_);
    current_session_id_ = id;
    current_session_start_time_ = start_text;
    broadcast_state_ = "running";
  }
  log::info("✅ 创建新的直播场次: {}, 时间: {}", text_of(id), start_text.value_or("None"));
  return id;
}

// Works in three stages: decide under the locks, create the session without them, then publish the
// result. Repeated calls are harmless to the server: while one is starting, or a session already
// exists, the answer is success with the known id and no second session is created.
json SessionService::start_broadcast() {
  {
    // The transition lock is taken before state_mu_; keep this order wherever both are held. Both
    // are released at the end of the block, so other threads can read the state during the slow
    // request.
    std::lock_guard lk(broadcast_transition_lock_);
    std::lock_guard st(state_mu_);
    auto start_time = current_session_start_time_ ? json(*current_session_start_time_) : json();
    if (broadcast_state_ == "starting") {
      log::info("⚠️ 开始直播请求进行中，忽略重复调用");
      return {{"success", true}, {"message", "开始直播进行中"}, {"sessionId", current_session_id_}, {"startTime", start_time}};
    }
    if (has_id(current_session_id_)) {
      log::warning("⚠️ 已有正在进行的直播场次，复用当前场次");
      broadcast_state_ = "running";
      return {{"success", true}, {"message", "已有正在进行的直播场次"}, {"sessionId", current_session_id_}, {"startTime", start_time}};
    }
    // This mark is what makes a second call return early while the first is waiting for the
    // server. Each way out below must replace it with "running" or "idle", or later starts would
    // be ignored.
    broadcast_state_ = "starting";
  }
  try {
    auto id = create_session();
    std::lock_guard st(state_mu_);
    if (has_id(id)) {
      broadcast_state_ = "running";
      // When the server gave no start time the page gets the present time; this value goes only
      // into the reply.
      std::string start = current_session_start_time_ ? *current_session_start_time_ : iso_utc_micros(clock_.wall_now());
      return {{"success", true}, {"sessionId", id}, {"startTime", start}};
    }
    broadcast_state_ = "idle";
    return {{"success", false}, {"message", "创建直播场次失败"}};
  } catch (const std::exception& e) {
    {
      std::lock_guard st(state_mu_);
      broadcast_state_ = "idle";
    }
    log::error("❌ 开始直播失败: {}", e.what());
    return {{"success", false}, {"message", e.what()}};
  }
}

// Order matters: flush the buffered messages, record the duration, finish the viewer, clear the
// current ids, then stop the message connection. False means there was no session, the update
// failed or something threw.
bool SessionService::end_broadcast(double duration) {
  try {
    json session_id, viewer_id;
    DanmakuHooks danmaku;
    {
      // Works on copies so that the hooks and requests below run without the lock.
      std::lock_guard st(state_mu_);
      session_id = current_session_id_;
      viewer_id = current_viewer_id_;
      danmaku = danmaku_;
    }
    if (!has_id(session_id)) {
      log::warning("⚠️ 没有正在进行的直播场次");
      std::lock_guard st(state_mu_);
      broadcast_state_ = "idle";
      return false;
    }
    // The flush comes while the session is still current, before the ids are cleared below.
    if (danmaku.flush_danmaku_buffer) danmaku.flush_danmaku_buffer();
    // A failed update is reported and the session stays current, so that ending again (or
    // the exit) can still record its duration.
    if (!update_session(session_id, duration)) {
      log::error("❌ 结束直播失败: 更新场次 {} 失败", text_of(session_id));
      return false;
    }
    if (has_id(viewer_id)) {
      // The result is not consulted: once the session's duration is recorded, a failed viewer
      // update does not keep the broadcast open.
      update_viewer(viewer_id, {{"final_duration", duration}, {"is_finished", true}});
      log::info("✅ 更新观众状态: {}", text_of(viewer_id));
    }
    {
      std::lock_guard st(state_mu_);
      // Ids are cleared only if they are still the ones copied at the start. If another thread set
      // a new session during the requests, that session stays current.
      if (current_viewer_id_ == viewer_id) current_viewer_id_ = nullptr;
      if (current_session_id_ == session_id) {
        current_session_id_ = nullptr;
        current_session_start_time_.reset();
      }
      broadcast_state_ = "idle";
    }
    // Has its own try block because the session is already closed: a hook that throws is logged
    // and the answer remains true.
    if (danmaku.stop_danmaku) {
      try {
        danmaku.stop_danmaku();
        log::info("✅ 已自动停止弹幕连接");
      } catch (const std::exception& e) {
        log::error("停止弹幕失败: {}", e.what());
      }
    }
    return true;
  } catch (const std::exception& e) {
    {
      std::lock_guard st(state_mu_);
      broadcast_state_ = "idle";
    }
    log::error("❌ 结束直播失败: {}", e.what());
    return false;
  }
}

// Does not touch the current session; callers clear it themselves, which lets end_broadcast keep
// it after a failure.
bool SessionService::update_session(const json& session_id, double duration) {
  if (!usable_session_id(session_id)) {
    log::error("❌ 更新直播场次失败: 没有有效的 session_id");
    return false;
  }
  // Whole durations are sent as integers: 95.0 becomes 95, while 95.5 stays 95.5.
  json d = duration == static_cast<double>(static_cast<long long>(duration)) ? json(static_cast<long long>(duration))
                                                                               : json(duration);
  if (!api_.call(kUpdateSession, session_path(session_id), {{"duration", d}}).ok()) return false;
  log::info("✅ 更新直播场次: {}, 时长: {}秒", text_of(session_id), d.dump());
  return true;
}

// A failed request and a month without sessions both return an empty list; only the log tells them
// apart.
json SessionService::get_sessions_by_month(int year, int month) {
  auto path = net::with_query("/sessions", {{"year", std::to_string(year)}, {"month", std::to_string(month)}});
  auto answer = api_.call(kSessionsByMonth, path);
  if (!answer.ok()) return json::array();
  auto data = data_list(answer);
  log::info("☁️ 查询到 {} 个直播场次 ({}-{:02d})", data.size(), year, month);
  return data;
}

// Serialises the list for the page and turns an exception into "[]", so the page receives a JSON
// array either way.
std::string SessionService::get_history_sessions(int year, int month) {
  try {
    return dump_text(get_sessions_by_month(year, month));
  } catch (const std::exception& e) {
    log::error("❌ 获取历史场次失败: {}", e.what());
    return "[]";
  }
}

// An unusable id, a failed request and a session without messages give the same "[]". The id is
// checked before the path is built, so a bad one causes no request.
std::string SessionService::get_session_danmaku_messages(const json& session_id) {
  if (!usable_session_id(session_id)) {
    log::warning("⚠️ 没有有效的 session_id，不加载弹幕消息");
    return "[]";
  }
  auto answer = api_.call(kSessionDanmaku, session_path(session_id, "/danmaku"));
  if (!answer.ok()) return "[]";
  auto data = data_list(answer);
  log::info("☁️ 加载场次 {} 的 {} 条弹幕消息", text_of(session_id), data.size());
  return dump_text(data);
}

// The viewer is tied to the session current at the time of the call, or to null when there is
// none. The new id is only returned; making it the current viewer takes a separate
// set_current_viewer_id call.
json SessionService::create_viewer(const std::string& viewer_name) {
  std::string name = viewer_name.empty() ? "未命名观众" : viewer_name;
  auto answer = api_.call(kCreateViewer, "/viewers", {{"name", name}, {"session_id", current_session_id()}});
  if (!answer.ok()) return nullptr;
  json id = answer.data_id();
  if (!has_id(id)) {
    log::error("❌ 服务端未返回 viewer_id");
    return nullptr;
  }
  log::info("✅ 创建观众: {}, 名称: {}", text_of(id), name);
  return id;
}

// Refuses while the program exits. Saves that must still go out then call _update_viewer directly,
// as _save_viewers does.
bool SessionService::update_viewer(const json& viewer_id, const json& fields) {
  if (auth_.is_shutting_down()) {
    log::info("[观众] 应用关闭中，跳过观众更新: {}", text_of(viewer_id));
    return false;
  }
  return _update_viewer(viewer_id, fields, seconds_d(UPDATE_VIEWER_TIMEOUT_S));
}

// within() returns a changed copy, so the shared constant keeps its limit. As that endpoint has no
// exit limit, the timeout passed in holds during exit too.
bool SessionService::_update_viewer(const json& viewer_id, const json& fields, Duration timeout) {
  auto endpoint = kUpdateViewer.within(std::chrono::duration<double>(timeout).count());
  return api_.call(endpoint, "/viewers/" + net::encode_path_segment(text_of(viewer_id)), fields).ok();
}

// Null covers exit, no login and a failed request. A success without an id also returns null, but
// without the error line that create_viewer writes.
json SessionService::save_transcript(const json& viewer_id, const std::string& item_id, const std::string& timestamp,
                                     const std::string& speaker, const std::string& text) {
  if (auth_.is_shutting_down()) {
    log::info("[转录] 应用关闭中，跳过云端保存: {}", item_id);
    return nullptr;
  }
  auto answer = api_.call(kSaveTranscript, "/transcripts",
                          {{"viewer_id", viewer_id}, {"item_id", item_id}, {"timestamp", timestamp},
                           {"speaker", speaker}, {"text", text}});
  if (!answer.ok()) return nullptr;
  json id = answer.data_id();
  log::debug("[转录] 已保存到云端: {}", text_of(id));
  return id;
}

json SessionService::save_bg_history(const json& viewer_id, const std::string& timestamp, const std::string& content) {
  if (auth_.is_shutting_down()) {
    log::info("[背景] 应用关闭中，跳过历史云端保存: {}", text_of(viewer_id));
    return nullptr;
  }
  // Read once, so the request and the log line below name the same session even if it changes in
  // between.
  auto session = current_session_id();
  auto answer = api_.call(kSaveBgHistory, "/bg-history",
                          {{"viewer_id", viewer_id}, {"timestamp", timestamp}, {"content", content},
                           {"session_id", session}});
  if (!answer.ok()) return nullptr;
  json id = answer.data_id();
  log::debug("[背景] 已保存到云端: {}, session_id: {}", text_of(id), text_of(session));
  return id;
}

bool SessionService::save_viewers_data(const std::string& viewers_json) { return _save_viewers(viewers_json, false); }
bool SessionService::save_onsite_viewers_data(const std::string& viewers_json) { return _save_viewers(viewers_json, true); }

// False means that the text was invalid or something threw. True means the list was gone through,
// or skipped for lack of a login; the answers to individual updates are not part of the result.
bool SessionService::_save_viewers(const std::string& viewers_json, bool onsite) {
  try {
    // During exit these saves are what the frontend sends in answer to save_before_close:
    // they still go out, with the shortened limit, instead of being dropped.
    bool shutting_down = auth_.is_shutting_down();
    JsonFailure why = JsonFailure::None;
    // Parsed before the login check, so malformed data is reported as a failure even when nobody
    // is logged in.
    auto parsed = parse_outside_json(viewers_json, {}, &why);
    if (!parsed) throw std::runtime_error(std::string("观众数据无效: ") + to_string(why));
    json& list = *parsed;
    if (!list.is_array()) throw std::runtime_error("观众数据不是列表");
    // Checked once here because the viewer endpoint has no logged-out line; otherwise each item
    // would be turned away silently.
    if (!auth_.is_logged_in()) {
      if (onsite) log::debug("⚠️ [保存] 未登录，跳过保存现场观众数据");
      else log::debug("⚠️ [保存] 未登录，跳过保存观众数据");
      return true;
    }
    auto timeout = seconds_d(shutting_down ? SHUTDOWN_TIMEOUT_S : UPDATE_VIEWER_TIMEOUT_S);
    for (auto& item : list) {
      // Entries without an id cannot be addressed and are skipped. contains() must come before
      // item["id"], since indexing a mutable object with a missing key would insert a null.
      if (!item.is_object() || !item.contains("id") || !has_id(item["id"])) continue;
      // Renames the page's keys to the server's and fills gaps. From the onsite list, {"id": 7,
      // "name": "A"} becomes name "A", background null, is_finished false, final_duration 0 and
      // the onsite type.
      json fields = {
          {"name", item.value("name", json())},
          {"background", item.value("background", json())},
          {"is_finished", item.value("isFinished", json(false))},
          {"final_duration", item.value("finalDuration", json(0))},
          {"viewer_type", item.value("viewerType", json(onsite ? ViewerType::ONSITE : ViewerType::ONLINE))},
      };
      // Items are sent one after another and the limit applies to each: during exit, five viewers
      // may take up to 5 × 0.2 = 1 second.
      _update_viewer(item["id"], fields, timeout);
    }
    if (onsite) log::info("✅ [现场] 观众状态已更新到云端: {} 个观众", list.size());
    else log::info("✅ [连麦] 观众状态已更新到云端: {} 个观众", list.size());
    return true;
  } catch (const std::exception& e) {
    if (onsite) log::error("保存现场观众数据失败: {}", e.what());
    else log::error("保存连麦观众数据失败: {}", e.what());
    return false;
  }
}

// The server's list is returned as it came; an unusable id or a failed request gives "[]".
std::string SessionService::load_viewers_data(const json& session_id) {
  if (!usable_session_id(session_id)) {
    log::info("⚠️ [加载] 没有 session_id，返回空观众列表");
    return "[]";
  }
  auto answer = api_.call(kSessionViewers, session_path(session_id, "/viewers"));
  if (!answer.ok()) return "[]";
  auto data = data_list(answer);
  log::info("☁️ [加载] 从云端加载 {} 个观众", data.size());
  for (auto& v : data) {
    // The type checks matter because an element may not be an object. The name and transcript
    // count serve only the log line and are not written back.
    std::string name = v.is_object() && v.contains("name") && v["name"].is_string() ? v["name"].get<std::string>() : "未命名";
    size_t t = v.is_object() && v.contains("transcript") && v["transcript"].is_array() ? v["transcript"].size() : 0;
    log::info("  👤 {}: {} 条转录", name, t);
  }
  return dump_text(data);
}

bool SessionService::notify_save_completed() {
  try {
    // The callback is copied under the lock and run outside it, so it may use this service without
    // holding state_mu_. With none set the answer is false, as it is when the callback throws.
    std::function<void()> callback;
    {
      std::lock_guard lk(state_mu_);
      callback = save_completed_callback_;
    }
    if (!callback) return false;
    callback();
    log::info("✅ [关闭保存] 前端已通知保存完成");
    return true;
  } catch (const std::exception& e) {
    log::error("通知保存完成失败: {}", e.what());
    return false;
  }
}

}  // namespace orvalis
