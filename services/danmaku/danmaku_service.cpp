#include "services/danmaku/danmaku_service.h"

#include "services/wechat/wechat_service.h"

#include <algorithm>
#include <ctime>

#include "core/encoding.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/threads.h"
#include "platform/system.h"
#include "services/cloud/auth_service.h"
#include "services/cloud/session_service.h"
#include "services/douyin/douyin_room.h"
#include "services/douyin/douyin_service.h"

namespace orvalis {

struct DanmakuService::Pending {
  json record;
  json session_id;  // the session current when the comment entered the buffer
};

namespace {

// A record field as text: texts as they are, numbers as their digits, anything else empty.
std::string text_field(const json& r, const char* key) {
  auto it = r.find(key);
  if (it == r.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer() || it->is_number_unsigned()) return it->dump();
  if (it->is_number_float()) {
    auto i = truncate_to_int64(it->get<double>());
    return i ? std::to_string(*i) : std::string();
  }
  return it->dump();
}

std::int64_t int_field(const json& r, const char* key) {
  auto it = r.find(key);
  if (it == r.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
  if (it->is_number_float()) {
    const double v = it->get<double>();
    return v > 0 && v < 9.2e18 ? static_cast<std::int64_t>(v) : 0;
  }
  if (it->is_string()) {
    try {
      return std::stoll(it->get<std::string>());
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

// UTC ISO 8601 with exactly three decimals and "Z".
std::string iso_utc_millis(WallTime t) {
  const auto ms_total = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::tm tm = utc_calendar(static_cast<std::time_t>(ms_total / 1000));
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03d}Z", buf, static_cast<int>(ms_total % 1000));
}

// The comment payload, its keys in their stated order.
ordered_json build_payload(const json& r) {
  auto text = [&](const char* key, const char* fallback) {
    auto it = r.find(key);
    return it != r.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
  };
  auto avatars = r.find("avatarThumb");
  // Room for every key first: the map is a vector whose const-keyed entries are copied, not
  // moved, each time it grows.
  ordered_json out = ordered_json::object();
  out.get_ref<ordered_json::object_t&>().reserve(9);
  out["id"] = text("id", "");
  out["user_id"] = text("user_id", "");
  out["user_short_id"] = text("user_short_id", "");
  out["secUid"] = text("secUid", "");
  out["username"] = text("username", "匿名");
  out["content"] = text("content", "");
  out["avatarThumb"] = avatars != r.end() && avatars->is_array() ? ordered_json(*avatars) : ordered_json::array();
  out["timestamp"] = int_field(r, "timestamp");
  out["platform"] = text("platform", "douyin");
  return out;
}

json result(bool success, const std::string& message) { return {{"success", success}, {"message", message}}; }

}  // namespace

DanmakuService::DanmakuService(EventSink& ws, AuthService& auth, SessionService& session, host::WebviewHost& host,
                               Clock& clock)
    : ws_(ws), auth_(auth), session_(session), host_(host), clock_(clock), api_(auth, ws, clock) {}

DanmakuService::~DanmakuService() {
  closing_ = true;
  queue_wake_.set();
  save_wake_.set();
  retry_wake_.set();
  std::shared_ptr<DouyinDanmakuClient> client;
  {
    std::lock_guard lk(control_mu_);
    client = std::move(danmaku_client_);
  }
  if (client) client->stop();
  guard_.revoke();
}

// --- wiring ----------------------------------------------------------------------------------

void DanmakuService::set_window(std::optional<host::WindowId> window) {
  std::lock_guard lk(refs_mu_);
  _window = std::move(window);
}

void DanmakuService::set_danmaku_window_service(CommentWindows* windows) {
  std::lock_guard lk(refs_mu_);
  _danmaku_window_service = windows;
}

void DanmakuService::set_douyin_service(std::weak_ptr<DouyinService> douyin) {
  std::lock_guard lk(refs_mu_);
  _douyin_service = std::move(douyin);
}

std::shared_ptr<DouyinService> DanmakuService::douyin_service() const {
  std::lock_guard lk(refs_mu_);
  return _douyin_service.lock();
}

void DanmakuService::set_direct_client_template(DirectClientOptions options) {
  std::lock_guard lk(refs_mu_);
  client_template_ = std::move(options);
}

CommentWindows* DanmakuService::windows() const {
  std::lock_guard lk(refs_mu_);
  return _danmaku_window_service;
}

// --- intake ----------------------------------------------------------------------------------

std::string DanmakuService::normalise_platform(const std::string& platform) {
  return platform == "wechat" ? "wechat" : "douyin";
}

std::int64_t DanmakuService::now_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wall_now().time_since_epoch()).count();
}

std::int64_t DanmakuService::_get_window_display_epoch(const std::string& platform) {
  std::lock_guard lk(_window_display_epoch_lock);
  return _window_display_epochs[normalise_platform(platform)];
}

std::int64_t DanmakuService::advance_window_display_epoch(const std::string& platform) {
  std::lock_guard lk(_window_display_epoch_lock);
  return ++_window_display_epochs[normalise_platform(platform)];
}

json DanmakuService::advance_all_window_display_epochs() {
  const auto douyin = advance_window_display_epoch("douyin");
  const auto wechat = advance_window_display_epoch("wechat");
  return {{"douyin", douyin}, {"wechat", wechat}};
}

void DanmakuService::clear_user_cache() {
  std::lock_guard lk(danmaku_save_lock);
  danmaku_user_cache.clear();
}

void DanmakuService::_on_danmaku_message(const json& in) {
  if (closing_.load()) return;
  _on_danmaku_message(in.is_object() ? json(in) : json::object());
}

void DanmakuService::_on_danmaku_message(json&& in) {
  if (closing_.load()) return;
  if (auth_.is_shutting_down()) {
    log::info("[弹幕] 应用关闭中，忽略新的弹幕存储请求");
    return;
  }
  json r = in.is_object() ? std::move(in) : json::object();
  std::string username = text_field(r, "username");
  if (username.empty()) username = "匿名";
  std::string content = text_field(r, "content");
  std::string user_id = text_field(r, "user_id");
  std::string id = text_field(r, "id");
  if (user_id == "111111") user_id = "anonymous_" + md5_hex(username).substr(0, 8);
  std::string platform = text_field(r, "platform");
  if (platform.empty()) platform = "douyin";
  std::int64_t ts = int_field(r, "timestamp");
  if (ts <= 0) ts = now_ms();
  if (content.empty() && id.empty()) return;
  r["username"] = std::move(username);
  r["content"] = std::move(content);
  r["user_id"] = std::move(user_id);
  r["_window_display_epoch"] = _get_window_display_epoch(platform);
  r["platform"] = std::move(platform);
  r["timestamp"] = ts;
  r["id"] = std::move(id);
  _enqueue_danmaku_message(std::move(r));
}

void DanmakuService::ensure_workers() {
  if (fanout_alive_.load() && save_alive_.load()) return;
  std::lock_guard lk(workers_mu_);
  if (!fanout_alive_.load()) {
    fanout_alive_ = true;
    spawn_background("DanmakuFanoutWorker", [ref = guard_.ref(), this] {
      for (;;) {
        auto pin = ref.pin();
        if (!pin || closing_.load()) return;
        _danmaku_fanout_loop();  // one batch (or one empty wait)
      }
    });
  }
  if (!save_alive_.load()) {
    save_alive_ = true;
    spawn_background("DanmakuSaveWorker", [ref = guard_.ref(), this] {
      for (;;) {
        auto pin = ref.pin();
        if (!pin || closing_.load()) return;
        _danmaku_save_loop();  // one round
      }
    });
  }
}

void DanmakuService::_enqueue_danmaku_message(json record) {
  ensure_workers();
  size_t size;
  {
    std::lock_guard lk(queue_mu_);
    if (incoming_danmaku_queue.size() >= INCOMING_DANMAKU_QUEUE_MAXSIZE) {
      incoming_danmaku_queue.pop_front();
      const auto drops = ++fanout_drop_count;
      if (drops == 1 || drops % 100 == 0)
        log::warning("[弹幕] fanout 队列已丢弃旧消息: drop_count={}, queue_size={}", drops, incoming_danmaku_queue.size());
    }
    incoming_danmaku_queue.push_back(std::move(record));
    size = incoming_danmaku_queue.size();
  }
  queue_wake_.set();
  size_t peak = fanout_queue_peak.load();
  while (size > peak && !fanout_queue_peak.compare_exchange_weak(peak, size)) {
  }
  if (size > peak) log::debug("[弹幕] fanout 队列峰值更新: {}", size);
}

size_t DanmakuService::take_queued(std::vector<json>& batch) {
  std::lock_guard lk(queue_mu_);
  size_t n = 0;
  while (batch.size() < FANOUT_BATCH_SIZE && !incoming_danmaku_queue.empty()) {
    batch.push_back(std::move(incoming_danmaku_queue.front()));
    incoming_danmaku_queue.pop_front();
    ++n;
  }
  return n;
}

void DanmakuService::_danmaku_fanout_loop() {
  // The wake flag is cleared before each look at the queue, so a record queued after the look
  // cuts the following wait short. The idle wait paces nothing (it only lets the worker see the
  // service close), so it is real time; the batch's interval is the clock's.
  std::vector<json> batch;
  batch.reserve(FANOUT_BATCH_SIZE);
  queue_wake_.reset();
  if (take_queued(batch) == 0) {
    queue_wake_.wait_for(std::chrono::milliseconds(500));
    if (closing_.load()) return;
    queue_wake_.reset();
    if (take_queued(batch) == 0) return;
  }
  const auto deadline = clock_.now() + seconds_d(FANOUT_FLUSH_INTERVAL_SECONDS);
  while (batch.size() < FANOUT_BATCH_SIZE && !closing_.load()) {
    const auto now = clock_.now();
    if (now >= deadline) break;
    clock_.sleep_for(deadline - now, &queue_wake_);
    queue_wake_.reset();
    take_queued(batch);
  }
  size_t peak = fanout_batch_peak.load();
  if (batch.size() > peak && fanout_batch_peak.compare_exchange_strong(peak, batch.size()))
    log::debug("[弹幕] fanout 批次峰值更新: {}", batch.size());
  try {
    _flush_danmaku_fanout_batch(batch);
  } catch (const std::exception& e) {
    log::error("[弹幕] fanout 批次处理失败: {}", e.what());
  }
}

void DanmakuService::_flush_danmaku_fanout_batch(std::vector<json>& batch) {
  std::map<std::string, json> window_batches;
  std::vector<std::pair<std::string, ordered_json>> events;
  std::vector<json> to_store;
  events.reserve(batch.size());
  std::int64_t epochs[2];
  {
    std::lock_guard lk(_window_display_epoch_lock);
    epochs[0] = _window_display_epochs["douyin"];
    epochs[1] = _window_display_epochs["wechat"];
  }
  for (auto& r : batch) {
    ordered_json payload = build_payload(r);
    const bool wechat = payload["platform"].get_ref<const std::string&>() == "wechat";
    auto epoch = r.find("_window_display_epoch");
    const auto current = epochs[wechat ? 1 : 0];
    if (epoch == r.end() || !epoch->is_number_integer() || epoch->get<std::int64_t>() == current) {
      auto& wb = window_batches[wechat ? "wechat" : "douyin"];
      if (wb.is_null()) wb = json::array();
      json item = json::object();
      item["username"] = payload["username"].get_ref<const std::string&>();
      item["content"] = payload["content"].get_ref<const std::string&>();
      wb.push_back(std::move(item));
    }
    const bool storable = !payload["user_id"].get_ref<const std::string&>().empty() &&
                          !payload["id"].get_ref<const std::string&>().empty();
    events.emplace_back("danmaku_message", std::move(payload));
    if (storable) to_store.push_back(std::move(r));
  }
  // Each sink on its own: one failing never costs the others the batch.
  if (auto* w = windows()) {
    for (auto& [platform, messages] : window_batches) {
      try {
        w->add_messages(platform, messages);
      } catch (const std::exception& e) {
        log::warning("[弹幕] 推送悬浮窗失败 ({}): {}", platform, e.what());
      }
    }
  }
  try {
    ws_.broadcast_many_ordered(events);
  } catch (const std::exception& e) {
    log::warning("[弹幕] 广播弹幕失败: {}", e.what());
  }
  try {
    _buffer_danmaku_for_save(to_store);
  } catch (const std::exception& e) {
    log::warning("[弹幕] 加入保存缓冲失败: {}", e.what());
  }
}

void DanmakuService::count_save_drops(size_t n, const char* why) {
  if (n == 0) return;
  const auto before = save_drop_count.fetch_add(n);
  const auto after = before + n;
  if (before == 0 || before / 100 != after / 100)
    log::warning("[弹幕] 待保存弹幕已丢弃: {} 条 ({}), drop_count={}", n, why, after);
}

void DanmakuService::_buffer_danmaku_for_save(std::vector<json>& records) {
  if (records.empty()) return;
  const json session_id = session_.current_session_id();
  size_t size, dropped = 0;
  {
    std::lock_guard lk(danmaku_buffer_lock);
    for (auto& r : records) {
      if (danmaku_buffer.size() >= SAVE_BUFFER_MAXSIZE) {
        danmaku_buffer.pop_front();
        ++dropped;
      }
      danmaku_buffer.push_back({std::move(r), session_id});
    }
    _last_buffered_danmaku_at = clock_.now();
    danmaku_save_event = true;
    size = danmaku_buffer.size();
  }
  save_wake_.set();
  count_save_drops(dropped, "保存缓冲已满，丢弃最旧");
  size_t peak = save_buffer_peak.load();
  if (size > peak && save_buffer_peak.compare_exchange_strong(peak, size))
    log::debug("[弹幕] 保存缓冲峰值更新: {}", size);
}

bool DanmakuService::take_save_event() {
  std::lock_guard lk(danmaku_buffer_lock);
  if (closing_.load() || !danmaku_save_event) return false;
  danmaku_save_event = false;
  return true;
}

void DanmakuService::_danmaku_save_loop() {
  // As in the fan-out: the wake flag is cleared before the event is looked at, and the idle
  // wait is real time while the quiet period is the clock's.
  save_wake_.reset();
  if (!take_save_event()) {
    save_wake_.wait_for(std::chrono::milliseconds(500));
    if (closing_.load()) return;
    save_wake_.reset();
    if (!take_save_event()) return;
  }
  if (auth_.is_shutting_down()) {
    size_t n;
    {
      std::lock_guard lk(danmaku_buffer_lock);
      n = danmaku_buffer.size();
      danmaku_buffer.clear();
    }
    count_save_drops(n, "应用关闭中");
    return;
  }
  // Quiet period: a full batch goes at once, a smaller one after 0.2 s without additions.
  for (;;) {
    SteadyTime due;
    {
      std::lock_guard lk(danmaku_buffer_lock);
      const size_t n = danmaku_buffer.size();
      if (n == 0) return;
      if (n >= SAVE_BATCH_SIZE) break;
      due = _last_buffered_danmaku_at + seconds_d(SAVE_IDLE_FLUSH_SECONDS);
      danmaku_save_event = false;
    }
    const auto now = clock_.now();
    if (now >= due) break;
    clock_.sleep_for(due - now, &save_wake_);
    save_wake_.reset();
    if (closing_.load()) return;
  }
  for (;;) {
    if (closing_.load()) return;
    if (!_save_danmaku_batch()) {
      // Kept for a retry after the back-off; a flush or the end of the service cuts it short.
      double delay;
      {
        std::lock_guard lk(danmaku_save_lock);
        delay = retry_delay_;
      }
      retry_wake_.reset();
      clock_.sleep_for(seconds_d(delay), &retry_wake_);
      std::lock_guard lk(danmaku_buffer_lock);
      danmaku_save_event = true;
      return;
    }
    std::lock_guard lk(danmaku_buffer_lock);
    if (danmaku_buffer.size() >= SAVE_BATCH_SIZE) continue;
    if (!danmaku_buffer.empty()) danmaku_save_event = true;  // the rest waits for its quiet period
    return;
  }
}

bool DanmakuService::_save_danmaku_batch() {
  std::lock_guard save_lk(danmaku_save_lock);
  std::vector<Pending> batch;
  {
    std::lock_guard lk(danmaku_buffer_lock);
    if (danmaku_buffer.empty()) return true;
    if (auth_.is_shutting_down()) {
      log::info("[弹幕] 应用关闭中，丢弃待保存弹幕批次");
      const size_t n = danmaku_buffer.size();
      danmaku_buffer.clear();
      count_save_drops(n, "应用关闭中");
      return true;
    }
    if (!auth_.is_logged_in()) {
      log::debug("[弹幕] 未登录，跳过云端保存");
      const size_t n = danmaku_buffer.size();
      danmaku_buffer.clear();
      count_save_drops(n, "未登录");
      return true;
    }
    const size_t take = std::min(danmaku_buffer.size(), SAVE_REQUEST_MAX_RECORDS);
    batch.reserve(take);
    for (size_t i = 0; i < take; ++i) {
      batch.push_back(std::move(danmaku_buffer.front()));
      danmaku_buffer.pop_front();
    }
  }
  const std::string created_at = iso_utc_millis(clock_.wall_now());
  json users = json::array(), messages = json::array();
  std::unordered_set<std::string> batch_users;  // the batch's new users; a burst of 500 may come from 500 viewers
  for (const auto& p : batch) {
    const json& r = p.record;
    const std::string user_id = text_field(r, "user_id");
    if (user_id.empty() || danmaku_user_cache.count(user_id) || !batch_users.insert(user_id).second) continue;
    auto avatars = r.find("avatarThumb");
    std::string username = text_field(r, "username");
    std::string platform = text_field(r, "platform");
    users.push_back({{"user_id", user_id},
                     {"user_short_id", text_field(r, "user_short_id")},
                     {"username", username.empty() ? "匿名" : username},
                     {"sec_uid", text_field(r, "secUid")},
                     {"avatar_thumb", avatars != r.end() && avatars->is_array() ? *avatars : json::array()},
                     {"platform", platform.empty() ? "douyin" : platform}});
  }
  // Each entry filled in place: a brace list copies every value once more, 500 times a request.
  auto& entries = messages.get_ref<json::array_t&>();
  entries.reserve(batch.size());
  for (const auto& p : batch) {
    const json& r = p.record;
    auto& m = entries.emplace_back(json::object()).get_ref<json::object_t&>();
    m.emplace("id", text_field(r, "id"));
    m.emplace("user_id", text_field(r, "user_id"));
    m.emplace("session_id", p.session_id);
    m.emplace("content", text_field(r, "content"));
    m.emplace("timestamp", int_field(r, "timestamp"));
    m.emplace("created_at", created_at);
    m.emplace("platform", text_field(r, "platform"));
  }
  size_t peak = save_batch_peak.load();
  if (batch.size() > peak && save_batch_peak.compare_exchange_strong(peak, batch.size()))
    log::debug("[弹幕] 保存批次峰值更新: {}", batch.size());

  auto keep_for_retry = [&] {
    ++save_failures_;
    retry_delay_ = retry_delay_ <= 0 ? SAVE_RETRY_INITIAL_SECONDS : std::min(retry_delay_ * 2, SAVE_RETRY_MAX_SECONDS);
    size_t dropped = 0;
    {
      std::lock_guard lk(danmaku_buffer_lock);
      for (auto it = batch.rbegin(); it != batch.rend(); ++it) danmaku_buffer.push_front(std::move(*it));
      while (danmaku_buffer.size() > SAVE_BUFFER_MAXSIZE) {
        danmaku_buffer.pop_front();
        ++dropped;
      }
    }
    count_save_drops(dropped, "保存缓冲已满，丢弃最旧");
    return false;
  };
  ++save_requests_;
  static const auto kSaveMessages = ProductEndpoint("POST").within(SAVE_REQUEST_TIMEOUT);
  // Moved into the body: a brace list would copy every record of the batch once more.
  json body = json::object();
  body["messages"] = std::move(messages);
  body["users"] = std::move(users);
  const auto answer = api_.call(kSaveMessages, "/danmaku/messages", body);
  switch (answer.outcome) {
    case ProductAnswer::Outcome::Ok:
      danmaku_user_cache.merge(batch_users);
      retry_delay_ = 0;
      log::debug("[弹幕] 批量保存到云端成功: {} 条消息", batch.size());
      return true;
    case ProductAnswer::Outcome::Error:
      log::error("[弹幕] 批量保存到云端失败: {}", answer.error);
      return keep_for_retry();
    case ProductAnswer::Outcome::NotLoggedIn:
      count_save_drops(batch.size(), "未登录");
      return true;
    default:
      break;
  }
  log::error("[弹幕] 云端保存失败: {}", answer.status);
  if (answer.status >= 500 || answer.status == 429 || answer.status == 408) return keep_for_retry();
  // The server refused this content: sending it again would be refused again.
  ++save_failures_;
  count_save_drops(batch.size(), "服务器拒绝");
  return true;
}

void DanmakuService::flush_danmaku_buffer() {
  std::vector<json> taken;
  {
    std::lock_guard lk(queue_mu_);
    taken.assign(std::make_move_iterator(incoming_danmaku_queue.begin()),
                 std::make_move_iterator(incoming_danmaku_queue.end()));
    incoming_danmaku_queue.clear();
  }
  const bool shutting_down = auth_.is_shutting_down();
  if (!taken.empty() && !shutting_down) _flush_danmaku_fanout_batch(taken);
  if (shutting_down) {
    size_t n;
    {
      std::lock_guard lk(danmaku_buffer_lock);
      n = danmaku_buffer.size();
      danmaku_buffer.clear();
      danmaku_save_event = false;
    }
    count_save_drops(n, "应用关闭中");
    return;
  }
  for (;;) {
    if (!_save_danmaku_batch()) {
      std::lock_guard lk(danmaku_buffer_lock);
      danmaku_save_event = true;  // the save worker retries
      break;
    }
    std::lock_guard lk(danmaku_buffer_lock);
    if (danmaku_buffer.empty()) break;
  }
  save_wake_.set();
}

DanmakuService::Stats DanmakuService::stats() const {
  Stats s;
  s.fanout_drop_count = fanout_drop_count.load();
  s.save_drop_count = save_drop_count.load();
  s.fanout_queue_peak = fanout_queue_peak.load();
  s.fanout_batch_peak = fanout_batch_peak.load();
  s.save_buffer_peak = save_buffer_peak.load();
  s.save_batch_peak = save_batch_peak.load();
  s.save_requests = save_requests_.load();
  s.save_failures = save_failures_.load();
  std::lock_guard lk(danmaku_buffer_lock);
  s.save_buffer_size = danmaku_buffer.size();
  return s;
}

// --- signature -------------------------------------------------------------------------------

std::string DanmakuService::get_douyin_signature(const std::string& room_id, const std::string& user_unique_id) {
  try {
    const std::string stub = md5_hex(signature_stub_text(room_id, user_unique_id));
    log::info("[抖音签名] MD5: {}", stub);
    return _get_frontend_signature(stub);
  } catch (const std::exception& e) {
    log::error("[抖音签名] 获取签名失败: {}", e.what());
    return {};
  }
}

std::string DanmakuService::_get_frontend_signature(const std::string& x_ms_stub) {
  std::optional<host::WindowId> window;
  {
    std::lock_guard lk(refs_mu_);
    window = _window;
  }
  if (!window) return {};
  const std::string script =
      std::string("window.") + DOUYIN_SIGNATURE_JS_FUNCTION + "(" + json(x_ms_stub).dump() + ")";
  auto res = host_.evaluate_js_sync(*window, script, seconds_d(SIGNATURE_EVAL_TIMEOUT));
  if (!res.ok()) {
    log::warning("[抖音弹幕] 获取签名失败: {}", res.error);
    return {};
  }
  // Only a text is a signature.
  return res.value.is_string() ? res.value.get<std::string>() : std::string();
}

// --- direct start and stop -------------------------------------------------------------------

std::string DanmakuService::connection_state() const {
  std::lock_guard lk(control_mu_);
  return danmaku_connection_state;
}

std::shared_ptr<DouyinDanmakuClient> DanmakuService::danmaku_client() const {
  std::lock_guard lk(control_mu_);
  return danmaku_client_;
}

void DanmakuService::set_state(const std::string& state) {
  std::lock_guard lk(control_mu_);
  danmaku_connection_state = state;
}

void DanmakuService::_update_window_status(bool connected, const std::string& text) {
  if (auto* w = windows()) {
    try {
      w->update_status("douyin", connected, text);
    } catch (const std::exception& e) {
      log::debug("[弹幕] 更新悬浮窗状态失败: {}", e.what());
    }
  }
}

void DanmakuService::_broadcast_status() {
  try {
    ws_.broadcast("danmaku_status", get_danmaku_status());
  } catch (const std::exception& e) {
    log::debug("[弹幕] 广播状态失败: {}", e.what());
  }
}

void DanmakuService::broadcast_monitor_status(bool running, const std::string& room_id) {
  try {
    ws_.broadcast("douyin_monitor_status",
                  {{"running", running}, {"room_id", running ? json(room_id) : json(nullptr)}});
  } catch (const std::exception& e) {
    log::debug("[弹幕] 广播状态失败: {}", e.what());
  }
}

json DanmakuService::start_danmaku(const std::string& room_url) {
  const std::string url = trim(room_url);
  if (auto* w = windows()) {
    try {
      w->set_display_platform("douyin", false);
      w->set_generic_platform("douyin");
    } catch (const std::exception& e) {
      log::debug("[弹幕] 设置悬浮窗平台失败: {}", e.what());
    }
  }
  DirectClientOptions options;
  {
    std::lock_guard lk(refs_mu_);
    options = client_template_;
  }
  auto monitor = douyin_service();
  const bool douyin_address =
      url.find("douyin.com") != std::string::npos || url.find(options.endpoints.live_host()) != std::string::npos;
  if (douyin_address && monitor) {
    const auto webrid = monitor->_extract_room_web_rid(url);
    if (!webrid) {
      set_state("error");
      _broadcast_status();
      log::warning("[弹幕] 抖音直播间 URL 格式无效: {}", room_url);
      return result(false, monitor->format_message());
    }
    log::info("[弹幕] 检测到抖音 URL，走浏览器注入方案: webrid={}", *webrid);
    set_state("starting");
    json started = monitor->start_with_room(url);
    // The monitor's own state decides what the status shows from here; a failed start is no
    // start in progress.
    const bool ok = started.is_object() && started.value("success", false);
    set_state(ok ? "running" : "error");
    if (ok) save_danmaku_url(url);
    _broadcast_status();
    return started;
  }
  try {
    auto info = douyin::fetch_room_info(url, options.endpoints, http_);
    if (!info) {
      set_state("error");
      _broadcast_status();
      return result(false, "无法获取直播间信息，请检查 URL");
    }
    const std::string room_id = info->room_id;
    bool already = false;
    {
      std::lock_guard lk(control_mu_);
      if (danmaku_client_ && danmaku_client_->is_running() && danmaku_room_id == room_id) {
        already = true;
        danmaku_connection_state = "running";
      } else {
        danmaku_connection_state = "starting";
      }
    }
    if (already) {
      _update_window_status(true, "房间 " + room_id);
      broadcast_monitor_status(true, room_id);
      _broadcast_status();
      log::info("[抖音弹幕] 直播间 {} 已在运行，忽略重复启动", room_id);
      return result(true, "已连接直播间 " + room_id);
    }

    auto slot = std::make_shared<std::weak_ptr<DouyinDanmakuClient>>();
    options.room_id = room_id;
    options.cookies = info->cookies;
    options.on_message = guard_.bind([this](const json& record) { _on_danmaku_message(record); });
    options.get_signature = [ref = guard_.ref(), this](const std::string& stub) -> std::string {
      auto pin = ref.pin();
      return pin ? _get_frontend_signature(stub) : std::string();
    };
    options.on_ended = guard_.bind([slot, this] {
      if (auto client = slot->lock()) on_client_ended(client);
    });
    auto client = DouyinDanmakuClient::create(std::move(options));
    *slot = client;

    // Swap under the lock and stop the displaced client: overlapping starts leave one running.
    std::shared_ptr<DouyinDanmakuClient> old;
    std::string old_room;
    {
      std::lock_guard lk(control_mu_);
      old = std::exchange(danmaku_client_, client);
      old_room = std::exchange(danmaku_room_id, room_id);
    }
    if (old) old->stop();
    if (old_room.empty()) {
      log::info("[抖音弹幕] 首次连接直播间 {}，清空弹幕", room_id);
      ws_.broadcast("danmaku_clear", json::object());
    } else if (old_room != room_id) {
      log::info("[抖音弹幕] 切换直播间：{} -> {}，清空弹幕", old_room, room_id);
      ws_.broadcast("danmaku_clear", json::object());
    } else {
      log::info("[抖音弹幕] 重连直播间 {}，保留历史弹幕", room_id);
    }
    client->start();
    {
      std::lock_guard lk(control_mu_);
      if (danmaku_client_ == client) danmaku_connection_state = "running";
    }
    _update_window_status(true, "房间 " + room_id);
    broadcast_monitor_status(true, room_id);
    _broadcast_status();
    save_danmaku_url(url);
    log::info("[抖音弹幕] 已启动，房间: {}", room_id);
    return result(true, "已连接直播间 " + room_id);
  } catch (const std::exception& e) {
    set_state("error");
    _broadcast_status();
    log::error("[抖音弹幕] 启动失败: {}", e.what());
    return result(false, e.what());
  }
}

void DanmakuService::on_client_ended(const std::shared_ptr<DouyinDanmakuClient>& client) {
  {
    std::lock_guard lk(control_mu_);
    if (danmaku_client_ != client) return;
    danmaku_client_.reset();
    danmaku_room_id.clear();
    danmaku_connection_state = "stopped";
  }
  log::warning("[抖音弹幕] 直连客户端已结束: room_id={}", client->room_id());
  _update_window_status(false, "未连接");
  broadcast_monitor_status(false, {});
  _broadcast_status();
}

json DanmakuService::stop_danmaku() {
  try {
    if (auto monitor = douyin_service();
        monitor && (monitor->douyin_monitor_running.load() || monitor->direct_client() || monitor->douyin_window()))
      monitor->stop_douyin_monitor();
    if (auto* w = windows()) {
      try {
        w->clear_messages("douyin");
      } catch (const std::exception& e) {
        log::debug("[弹幕] 清空悬浮窗失败: {}", e.what());
      }
    }
    std::shared_ptr<DouyinDanmakuClient> client;
    {
      std::lock_guard lk(control_mu_);
      client = danmaku_client_;
      danmaku_connection_state = client ? "stopping" : "stopped";
    }
    if (!client) {
      _update_window_status(false, "未连接");
      _broadcast_status();
      return result(true, "弹幕未在运行");
    }
    client->stop();
    {
      std::lock_guard lk(control_mu_);
      if (danmaku_client_ == client) {
        danmaku_client_.reset();
        danmaku_room_id.clear();
      }
      danmaku_connection_state = "stopped";
    }
    _update_window_status(false, "未连接");
    broadcast_monitor_status(false, {});
    _broadcast_status();
    log::info("[抖音弹幕] 已停止");
    return result(true, "弹幕已停止");
  } catch (const std::exception& e) {
    set_state("error");
    _broadcast_status();
    log::error("[抖音弹幕] 停止失败: {}", e.what());
    return result(false, e.what());
  }
}

void DanmakuService::reset_douyin_connection_state() {
  std::shared_ptr<DouyinDanmakuClient> client;
  {
    std::lock_guard lk(control_mu_);
    client = std::move(danmaku_client_);
    danmaku_client_.reset();
    danmaku_room_id.clear();
    danmaku_connection_state = "stopped";
  }
  // A forgotten client would go on delivering comments nobody can stop: it ends in the background.
  if (client) spawn_background("danmaku-reset-stop", [client] { client->stop(); });
  _update_window_status(false, "未连接");
  broadcast_monitor_status(false, {});
  _broadcast_status();
}

void DanmakuService::set_wechat_service(std::weak_ptr<WechatService> wechat) {
  std::lock_guard lk(refs_mu_);
  _wechat_service = std::move(wechat);
}

json DanmakuService::get_danmaku_status() {
  std::string platform = "douyin";
  json douyin_window = {{"exists", false}, {"visible", false}, {"state", "not_created"}, {"status_text", "未连接"},
                        {"connected", false}};
  json wechat_window = {{"exists", false}, {"visible", false}, {"state", "not_created"}, {"status_text", "未启动"},
                        {"connected", false}};
  if (auto* w = windows()) {
    try {
      platform = normalise_platform(w->generic_platform());
      douyin_window = w->get_platform_window_status("douyin");
      wechat_window = w->get_platform_window_status("wechat");
    } catch (const std::exception& e) {
      log::debug("[弹幕] 读取悬浮窗状态失败: {}", e.what());
    }
  }
  std::string room_id, state;
  std::shared_ptr<DouyinDanmakuClient> client;
  {
    std::lock_guard lk(control_mu_);
    room_id = danmaku_room_id;
    state = danmaku_connection_state;
    client = danmaku_client_;
  }
  std::string text;
  bool monitor_capturing = false;
  std::string mode = "auto", mode_label = "自动(老优先)";
  if (auto monitor = douyin_service()) {
    mode = monitor->capture_mode();
    mode_label = DouyinService::capture_mode_label(mode);
    if (monitor->douyin_monitor_running.load()) {
      if (auto pending = monitor->pending_room_url()) room_id = *pending;
      if (monitor->is_live_ended()) {
        state = "ended";
        text = monitor->get_live_end_reason();
      } else {
        state = "running";
        monitor_capturing = true;
      }
    } else if (monitor->is_room_not_found()) {
      if (auto pending = monitor->pending_room_url()) room_id = *pending;
      state = "error";
      text = monitor->get_room_not_found_reason();
    }
  }
  const bool douyin_running = (client && client->is_running()) || monitor_capturing;
  if (!douyin_running && state == "running") state = "stopped";
  if (text.empty())
    text = state == "running"    ? "已连接"
           : state == "starting" ? "连接中..."
           : state == "stopping" ? "断开中..."
           : state == "error"    ? "连接异常"
                                 : "未连接";
  douyin_window["connected"] = douyin_running;
  douyin_window["status_text"] = text;

  // WeChat Channels: its monitor's snapshot (which may read its page, a few seconds at most).
  bool wechat_running = false;
  std::string wechat_state = "stopped", wechat_connection = "stopped", wechat_text = "未启动";
  json wechat_room = nullptr;
  std::shared_ptr<WechatService> wechat;
  {
    std::lock_guard lk(refs_mu_);
    wechat = _wechat_service.lock();
  }
  if (wechat) {
    try {
      json snap = wechat->get_wechat_monitor_status();
      auto text_of = [&](const char* key) {
        return snap.contains(key) && snap[key].is_string() ? snap[key].get<std::string>() : std::string();
      };
      wechat_state = text_of("state");
      if (wechat_state.empty()) wechat_state = text_of("live_state");
      if (wechat_state.empty()) wechat_state = "stopped";
      const bool snap_running = snap.value("running", false);
      wechat_running = snap_running && wechat_state == "live";
      if (!text_of("status_text").empty()) wechat_text = text_of("status_text");
      wechat_connection = wechat_state == "need_login"   ? "need_login"
                          : wechat_state == "live"       ? "running"
                          : wechat_state == "confirming" ? "starting"
                          : snap_running                 ? "idle"
                                                         : "stopped";
      const std::string url = wechat->live_status_url();
      if (!url.empty()) wechat_room = url;
      wechat_window["connected"] = wechat_running;
      wechat_window["status_text"] = wechat_text;
    } catch (const std::exception& e) {
      log::debug("[弹幕] 读取微信弹幕状态失败: {}", e.what());
    }
  }
  const bool wechat_active = platform == "wechat";
  const json& active = wechat_active ? wechat_window : douyin_window;
  return {{"running", wechat_active ? wechat_running : douyin_running},
          {"room_id", wechat_active ? wechat_room : room_id.empty() ? json(nullptr) : json(room_id)},
          {"platform", platform},
          {"visible", active.value("visible", false)},
          {"window_exists", active.value("exists", false)},
          {"window_state", active.value("state", std::string("not_created"))},
          {"connection_state", wechat_active ? wechat_connection : state},
          {"status_text", wechat_active ? active.value("status_text", wechat_text) : text},
          {"connected", active.value("connected", false)},
          {"capture_mode", mode},
          {"capture_mode_label", mode_label},
          {"douyin_window", douyin_window},
          {"wechat_window", wechat_window}};
}

bool DanmakuService::save_danmaku_url(const std::string& raw) {
  const std::string url = trim(raw);
  if (auto monitor = douyin_service(); monitor && !monitor->_extract_room_web_rid(url)) {
    log::warning("[抖音弹幕] 拒绝保存无效 URL: {}", url);
    return false;
  }
  static const auto kPutSettings = ProductEndpoint("PUT").within(SAVE_REQUEST_TIMEOUT).on_failure("[抖音弹幕] 保存 URL 失败", false);
  const auto answer = api_.call(kPutSettings, "/settings", {{"app", {{"danmaku_room_url", url}}}});
  if (!answer.ok()) return false;
  log::info("[抖音弹幕] 已保存直播间 URL 到云端: {}", url);
  return true;
}

std::string DanmakuService::get_saved_danmaku_url() {
  static const auto kGetSettings = ProductEndpoint("GET").within(SAVE_REQUEST_TIMEOUT).on_failure("[抖音弹幕] 获取保存的 URL 失败", false);
  const auto answer = api_.call(kGetSettings, "/settings");
  if (!answer.ok() || !answer.body.is_object()) return {};
  const json& body = answer.body;
  const json& settings = body.contains("data") && body["data"].is_object() ? body["data"] : body;
  std::string url;
  if (auto app = settings.find("app"); app != settings.end() && app->is_object()) {
    if (auto entry = app->find("danmaku_room_url"); entry != app->end()) {
      if (entry->is_object()) {
        auto v = entry->find("value");
        if (v != entry->end() && v->is_string()) url = v->get<std::string>();
      } else if (entry->is_string()) {
        url = entry->get<std::string>();
      }
    }
  }
  log::info("[抖音弹幕] get_saved_danmaku_url: url={}", url);
  return url;
}

bool DanmakuService::mark_danmaku_user_read(const std::string& user_id) {
  static const auto kMarkRead = ProductEndpoint("PUT")
                                    .within(SAVE_REQUEST_TIMEOUT)
                                    .if_logged_out(log::Level::Warning, "[弹幕已读] 未登录，跳过云端保存")
                                    .on_failure("❌ 标记已读失败");
  const auto answer = api_.call(kMarkRead, "/danmaku/users/" + net::encode_path_segment(user_id),
                                {{"last_read_time", iso_utc_millis(clock_.wall_now())}});
  if (!answer.ok()) return false;
  log::info("✅ 标记用户 {} 的消息为已读", user_id);
  return true;
}

}  // namespace orvalis
