#include "services/douyin/douyin_danmaku_client.h"

#include <cmath>

#include "core/encoding.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/threads.h"
#include "net/ws_client.h"
#include "services/douyin/push_decoder.h"

namespace orvalis {
namespace {

std::chrono::milliseconds ms(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); }

std::int64_t unix_ms(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

const char* flag(bool b) { return b ? "True" : "False"; }

std::string one_decimal(double v) { return fmt::format("{:.1f}", v); }

std::string error_kind(const WsError& e) {
  switch (e.kind()) {
    case WsErrorKind::Connect: return "ConnectError";
    case WsErrorKind::Handshake: return "InvalidStatus";
    case WsErrorKind::ConnectionReset: return "ConnectionClosedError";
    case WsErrorKind::Closed: return e.is_normal_close() ? "ConnectionClosedOK" : "ConnectionClosedError";
    case WsErrorKind::Timeout: return "TimeoutError";
    case WsErrorKind::Io: return "OSError";
  }
  return "Error";
}

}  // namespace

std::string generate_user_unique_id(WallTime now) {
  // Seven digits, 1000000-9999999 (the modulo's bias is below 1e-12).
  const auto digits = 1000000 + random_u64() % 9000000;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return "75" + std::to_string(secs) + std::to_string(digits);
}

std::string signature_stub_text(const std::string& room_id, const std::string& user_unique_id) {
  return "live_id=1,aid=6383,version_code=180800,webcast_sdk_version=1.0.15,room_id=" + room_id +
         ",sub_room_id=,sub_channel_id=,did_rule=3,user_unique_id=" + user_unique_id +
         ",device_platform=web,device_type=,ac=,identity=audience";
}

std::shared_ptr<DouyinDanmakuClient> DouyinDanmakuClient::create(DirectClientOptions options) {
  return std::shared_ptr<DouyinDanmakuClient>(new DouyinDanmakuClient(std::move(options)));
}

DouyinDanmakuClient::DouyinDanmakuClient(DirectClientOptions options)
    : options_(std::move(options)), clock_(options_.clock ? *options_.clock : system_clock()) {
  if (options_.user_unique_id.empty()) options_.user_unique_id = generate_user_unique_id(clock_.wall_now());
  log::info(
      "[抖音直连] 客户端初始化: room_id={}, user_unique_id={}, has_cookies={}, has_signature_fn={}, "
      "has_live_end_fn={}, max_reconnect={}",
      options_.room_id, options_.user_unique_id, flag(!options_.cookies.empty()),
      flag(static_cast<bool>(options_.get_signature)), flag(static_cast<bool>(options_.on_live_end)),
      max_reconnect_attempts);
}

DouyinDanmakuClient::~DouyinDanmakuClient() = default;

std::shared_ptr<DouyinDanmakuClient> DouyinDanmakuClient::from_url(
    const std::string& url, std::function<void(const json&)> on_message,
    std::function<std::string(const std::string&)> get_signature, const douyin::DouyinEndpoints& endpoints,
    net::HttpClient& http) {
  auto info = douyin::fetch_room_info(url, endpoints, http);
  if (!info) {
    log::error("无法获取直播间信息: {}", url);
    return nullptr;
  }
  DirectClientOptions o;
  o.room_id = info->room_id;
  o.on_message = std::move(on_message);
  o.get_signature = std::move(get_signature);
  o.cookies = info->cookies;
  o.endpoints = endpoints;
  return create(std::move(o));
}

std::string DouyinDanmakuClient::_get_x_ms_stub() const {
  return md5_hex(signature_stub_text(options_.room_id, options_.user_unique_id));
}

std::string DouyinDanmakuClient::_compute_signature() const {
  if (!options_.get_signature) return {};
  return options_.get_signature(_get_x_ms_stub());
}

std::string DouyinDanmakuClient::_build_ws_url(const std::string& signature, std::int64_t ts_ms) const {
  const std::string ts = std::to_string(ts_ms);
  const std::string& room = options_.room_id;
  const std::string& did = options_.user_unique_id;
  const std::string internal_ext = "internal_src:dim|wss_push_room_id:" + room + "|wss_push_did:" + did +
                                   "|first_req_ms:" + ts + "|fetch_time:" + ts + "|seq:1|wss_info:0-" + ts + "-0-0";
  // The page's own host parameter names the live site over https, whatever serves it here.
  const std::string site = "https://" + options_.endpoints.live_host();
  const std::pair<const char*, std::string> params[] = {
      {"app_name", "douyin_web"},
      {"version_code", "180800"},
      {"webcast_sdk_version", "1.0.15"},
      {"update_version_code", "1.0.15"},
      {"compress", "gzip"},
      {"device_platform", "web"},
      {"cookie_enabled", "true"},
      {"screen_width", "1920"},
      {"screen_height", "1080"},
      {"browser_language", "zh-CN"},
      {"browser_platform", "MacIntel"},
      {"browser_name", "Mozilla"},
      {"browser_version", std::string(douyin::BROWSER_USER_AGENT).substr(8)},
      {"browser_online", "true"},
      {"tz_name", "Asia/Shanghai"},
      {"cursor", ""},
      {"internal_ext", internal_ext},
      {"host", site},
      {"aid", "6383"},
      {"live_id", "1"},
      {"did_rule", "3"},
      {"endpoint", "live_pc"},
      {"support_wrds", "1"},
      {"user_unique_id", did},
      {"im_path", "/webcast/im/fetch/"},
      {"identity", "audience"},
      {"need_persist_msg_count", "15"},
      {"insert_task_id", ""},
      {"live_reason", ""},
      {"room_id", room},
      {"heartbeatDuration", "0"},
      {"signature", signature},
  };
  std::string query;
  for (const auto& [key, value] : params) {
    if (!query.empty()) query += '&';
    query += key;
    query += '=';
    query += form_encode(value);
  }
  return options_.endpoints.push_origin + "/webcast/im/push/v2/?" + query;
}

std::vector<std::pair<std::string, std::string>> DouyinDanmakuClient::_handshake_headers() const {
  std::vector<std::pair<std::string, std::string>> headers = {
      {"User-Agent", douyin::BROWSER_USER_AGENT},
      {"Origin", options_.endpoints.live_origin},
      {"Referer", options_.endpoints.live_origin + "/" + options_.room_id},
  };
  if (!options_.cookies.empty()) {
    std::string cookie;
    for (const auto& [name, value] : options_.cookies) {
      if (!cookie.empty()) cookie += "; ";
      cookie += name + "=" + value;
    }
    headers.emplace_back("Cookie", std::move(cookie));
  } else {
    log::warning("未设置 cookies，可能导致连接失败");
  }
  return headers;
}

std::vector<json> DouyinDanmakuClient::_parse_message(std::string_view data) {
  auto frame = douyin::parse_direct_frame(data, unix_ms(clock_.wall_now()));
  if (frame.live_end_reason && !live_end_reported_.exchange(true)) {
    is_running_ = false;
    stop_signal_.set();
    if (options_.on_live_end) {
      try {
        options_.on_live_end(*frame.live_end_reason);
      } catch (const std::exception& e) {
        log::warning("[抖音直连] 直播结束回调失败: {}", e.what());
      }
    }
  }
  return std::move(frame.records);
}

void DouyinDanmakuClient::start() {
  if (is_running_.load() || started_.exchange(true)) {
    log::warning("[抖音直连] 客户端已在运行，忽略重复启动");
    return;
  }
  is_running_ = true;
  auto self = shared_from_this();
  spawn_background("douyin-direct", [self] { self->_run_loop(); });
  log::info("[抖音直连] ✅ 客户端已启动，room_id={}", options_.room_id);
}

bool DouyinDanmakuClient::wait_finished(Duration limit) const {
  return !started_.load() || finished_.wait_for(limit);
}

void DouyinDanmakuClient::stop() {
  stopped_by_owner_ = true;
  is_running_ = false;
  stop_signal_.set();
  log::info("[抖音直连] 客户端已停止，room_id={}", options_.room_id);
  close_current(options_.timings.stop_wait);
}

void DouyinDanmakuClient::close_current(Duration limit) {
  std::shared_ptr<WsClient> ws;
  {
    std::lock_guard lk(ws_mu_);
    ws = ws_;
  }
  if (!ws) return;
  try {
    // The close handshake and the I/O thread's end together stay inside the limit.
    const auto half = std::max(std::chrono::milliseconds(1), ms(limit) * 3 / 4);
    ws->close(half);
  } catch (...) {
  }
}

void DouyinDanmakuClient::_run_loop() {
  log::info("[抖音直连] 事件循环线程启动");
  try {
    _connect();
  } catch (const std::exception& e) {
    if (is_running_.load()) log::error("[抖音直连] 事件循环异常: {}", e.what());
  }
  log::info("[抖音直连] 事件循环结束，设置 is_running=False");
  is_running_ = false;
  {
    std::lock_guard lk(ws_mu_);
    ws_.reset();
  }
  if (!stopped_by_owner_.load() && options_.on_ended) {
    try {
      options_.on_ended();
    } catch (const std::exception& e) {
      log::warning("[抖音直连] 结束回调失败: {}", e.what());
    }
  }
  finished_.set();
}

void DouyinDanmakuClient::_connect() {
  log::info("[抖音直连] 开始连接流程，最大重连次数: {}", max_reconnect_attempts);
  int attempts = 0;
  while (is_running_.load()) {
    const auto began = clock_.now();
    const Attempt result = _connect_once();
    const double lasted = clock_.seconds_since(began);
    const bool finished = result == Attempt::Finished;
    log::info("[抖音直连] 连接尝试结束: success={}, 持续时间={}秒, is_running={}", flag(finished), one_decimal(lasted),
              flag(is_running_.load()));
    if (finished || !is_running_.load()) {
      log::info("[抖音直连] 退出连接循环: success={}, is_running={}", flag(finished), flag(is_running_.load()));
      break;
    }
    if (lasted > SERIES_RESET_SECONDS) {
      log::info("[抖音直连] 连接持续了 {} 秒，重置重连计数", one_decimal(lasted));
      attempts = 0;
    }
    ++attempts;
    if (attempts > max_reconnect_attempts) {
      log::error("[抖音直连] 已达到最大重连次数 {}，停止重连", max_reconnect_attempts);
      break;
    }
    const double delay = std::min(reconnect_delay * std::pow(2.0, attempts - 1), MAX_RECONNECT_DELAY);
    log::info("[抖音直连] 第 {}/{} 次重连，等待 {} 秒后重试...", attempts, max_reconnect_attempts,
              static_cast<int>(delay));
    const int steps = static_cast<int>(delay * 2);
    for (int i = 0; i < steps && is_running_.load(); ++i) clock_.sleep_for(seconds_d(0.5), &stop_signal_);
  }
  log::info("[抖音直连] 连接流程已完全结束");
}

DouyinDanmakuClient::Attempt DouyinDanmakuClient::_connect_once() {
  log::info("[抖音直连] === 开始单次连接尝试 ===");
  const std::string stub = _get_x_ms_stub();
  std::string signature;
  try {
    signature = _compute_signature();
  } catch (const std::exception& e) {
    log::warning("[抖音直连] 获取前端签名失败: {}", e.what());
  }
  // The signature itself never reaches the log, not even in part.
  log::info("[抖音直连] 签名计算完成: stub={}..., signature={}", stub.substr(0, 16), signature.empty() ? "空" : "有效");
  if (signature.empty()) log::warning("[抖音直连] 签名为空，尝试无签名连接...");

  const std::string url = _build_ws_url(signature, unix_ms(clock_.wall_now()));
  log::info("正在连接弹幕服务器...");
  const auto headers = _handshake_headers();
  const auto& t = options_.timings;
  WsClientOptions wo;
  wo.connect_timeout = ms(t.handshake_timeout);
  wo.ping_interval = ms(t.ping_interval);
  wo.pong_timeout = ms(t.pong_timeout);
  wo.extra_ca_file = options_.extra_ca_file;
  wo.max_message_bytes = douyin::MAX_INFLATED_BYTES;

  std::shared_ptr<WsClient> ws;
  try {
    ws = WsClient::connect(url, headers, wo);
  } catch (const WsError& e) {
    const bool running = is_running_.load();
    if (e.kind() == WsErrorKind::Connect && std::string(e.what()).find("timed out") != std::string::npos) {
      if (!running) {
        log::info("[抖音直连] 连接超时但已主动停止，不重连");
        return Attempt::Finished;
      }
      log::error("[抖音直连] ❌ 连接超时（30秒），触发重连");
      return Attempt::Reconnect;
    }
    if (!running) {
      log::info("[抖音直连] 连接异常但已主动停止 ({}): {}", error_kind(e), e.what());
      return Attempt::Finished;
    }
    log::error("[抖音直连] ❌ 连接异常 ({}): {}", error_kind(e), e.what());
    return Attempt::Reconnect;
  }
  {
    std::lock_guard lk(ws_mu_);
    ws_ = ws;
  }
  if (!is_running_.load()) {
    ws->close(ms(t.close_timeout));
    return Attempt::Finished;
  }
  log::info("[抖音直连] ✅ WebSocket 连接成功！开始接收消息...");
  if (options_.on_open) {
    try {
      options_.on_open();
    } catch (const std::exception& e) {
      log::warning("[抖音直连] 连接回调失败: {}", e.what());
    }
  }
  Attempt result = Attempt::Finished;
  try {
    while (is_running_.load()) {
      auto message = ws->receive(t.idle_timeout);
      if (!message) {
        if (!is_running_.load()) break;
        if (!ws->ping(ms(t.idle_ping_limit))) {
          if (!is_running_.load()) break;
          log::warning("[抖音直连] 心跳超时，连接可能已断开，触发重连");
          result = Attempt::Reconnect;
          break;
        }
        continue;
      }
      if (!message->binary) continue;
      for (auto& record : _parse_message(message->data)) {
        if (!options_.on_message) continue;
        try {
          options_.on_message(record);
        } catch (const std::exception& e) {
          log::warning("[抖音直连] 消息回调失败: {}", e.what());
        }
      }
    }
  } catch (const WsError& e) {
    const bool running = is_running_.load();
    if (!running) {
      log::info("[抖音直连] 连接已正常关闭（主动停止）");
      result = Attempt::Finished;
    } else if (e.kind() == WsErrorKind::ConnectionReset || (e.kind() == WsErrorKind::Closed && !e.is_normal_close()) ||
               e.kind() == WsErrorKind::Timeout) {
      log::error("[抖音直连] ❌ 连接意外断开（ConnectionClosedError），触发重连");
      result = Attempt::Reconnect;
    } else {
      log::error("[抖音直连] ❌ 连接异常 ({}): {}", error_kind(e), e.what());
      result = Attempt::Reconnect;
    }
  }
  {
    std::lock_guard lk(ws_mu_);
    ws_.reset();
  }
  ws->close(ms(t.close_timeout));
  return result;
}

}  // namespace orvalis
