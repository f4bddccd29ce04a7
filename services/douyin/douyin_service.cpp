#include "services/douyin/douyin_service.h"

#include "core/log.h"
#include "core/strings.h"
#include "core/threads.h"
#include "services/douyin/douyin_page_state.h"
#include "services/douyin/douyin_room.h"

namespace orvalis {

namespace {

json result(bool success, const std::string& message) { return {{"success", success}, {"message", message}}; }

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

const std::vector<std::string> DouyinService::CAPTURE_MODE_ORDER = {CAPTURE_MODE_AUTO, CAPTURE_MODE_FORCE_WEBVIEW,
                                                                     CAPTURE_MODE_FORCE_DIRECT};

DouyinService::DouyinService(host::WebviewHost& host, Os os, Clock& clock, std::shared_ptr<Lifecycle> lifecycle)
    : DouyinPageWay(host, os, clock, lifecycle ? std::move(lifecycle) : Lifecycle::create()), monitor_clock_(clock) {
  client_template_.clock = &clock;
}

DouyinService::~DouyinService() {
  // The page way's workers call the hooks below: they stop before this object's members go.
  _shutdown_page_way();
  monitor_guard_.revoke();
  std::shared_ptr<DouyinDanmakuClient> client;
  {
    std::lock_guard lk(state_mu_);
    client = std::move(_direct_client);
  }
  if (client) client->stop();
}

// --- wiring ------------------------------------------------------------------------------------

void DouyinService::set_signature_source(std::function<std::string(const std::string&)> source) {
  std::lock_guard lk(wiring_mu_);
  signature_source_ = std::move(source);
}

void DouyinService::set_direct_client_template(DirectClientOptions options) {
  std::lock_guard lk(wiring_mu_);
  if (!options.clock) options.clock = &monitor_clock_;
  client_template_ = std::move(options);
}

// --- modes -------------------------------------------------------------------------------------

std::string DouyinService::capture_mode_label(const std::string& mode) {
  if (mode == CAPTURE_MODE_FORCE_WEBVIEW) return "强制新方案";
  if (mode == CAPTURE_MODE_FORCE_DIRECT) return "强制老方案";
  return "自动(老优先)";
}

std::string DouyinService::capture_mode() const {
  std::lock_guard lk(state_mu_);
  return _capture_mode;
}

std::string DouyinService::_get_capture_mode_label() const { return capture_mode_label(capture_mode()); }

json DouyinService::capture_mode_fields() const {
  const std::string mode = capture_mode();
  return {{"capture_mode", mode}, {"capture_mode_label", capture_mode_label(mode)}};
}

json DouyinService::get_douyin_capture_mode() const {
  const std::string mode = capture_mode();
  return {{"success", true}, {"mode", mode}, {"label", capture_mode_label(mode)}};
}

json DouyinService::cycle_douyin_capture_mode() {
  std::string mode;
  {
    std::lock_guard lk(state_mu_);
    size_t i = 0;
    while (i < CAPTURE_MODE_ORDER.size() && CAPTURE_MODE_ORDER[i] != _capture_mode) ++i;
    _capture_mode = CAPTURE_MODE_ORDER[(i + 1) % CAPTURE_MODE_ORDER.size()];
    mode = _capture_mode;
  }
  const std::string label = capture_mode_label(mode);
  log::info("[抖音弹幕] 已切换获取模式: {} ({})", mode, label);
  return {{"success", true}, {"mode", mode}, {"label", label}, {"message", "已切换为" + label}};
}

std::shared_ptr<DouyinDanmakuClient> DouyinService::direct_client() const {
  std::lock_guard lk(state_mu_);
  return _direct_client;
}

bool DouyinService::_direct_client_running() const {
  auto client = direct_client();
  return client && client->is_running();
}

json DouyinService::get_douyin_monitor_status() const {
  json status = {{"running", douyin_monitor_running.load()}, {"need_login", last_page_needs_login()}};
  status.update(capture_mode_fields());
  return status;
}

// --- rooms ---------------------------------------------------------------------------------------

std::optional<std::string> DouyinService::_normalize_room_url(const std::string& url) const {
  const std::string trimmed = trim(url);
  const std::string prefix = endpoints().live_origin + "/";
  if (trimmed.size() <= prefix.size() || trimmed.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  if (!all_digits(std::string_view(trimmed).substr(prefix.size()))) return std::nullopt;
  return trimmed;
}

std::optional<std::string> DouyinService::_extract_room_web_rid(const std::string& url) const {
  auto normal = _normalize_room_url(url);
  if (!normal) return std::nullopt;
  return normal->substr(endpoints().live_origin.size() + 1);
}

std::string DouyinService::format_message() const {
  return "请输入格式为 " + endpoints().live_origin + "/xxxx 的直播间地址";
}

bool DouyinService::_html_indicates_room_not_found(std::string_view html) {
  return douyin::html_indicates_room_not_found(html);
}

std::pair<bool, std::string> DouyinService::_precheck_room_availability(const std::string& room_url) {
  try {
    auto page = douyin::fetch_room_page(room_url, http_);
    if (_html_indicates_room_not_found(page.body)) return {false, douyin::ROOM_NOT_FOUND_REASON};
  } catch (const std::exception& e) {
    log::debug("[抖音弹幕] 房间预检失败，继续走页面方案: {}", e.what());
  }
  return {true, ""};
}

json DouyinService::start_with_room(const std::string& room_url) {
  try {
    const auto webrid = _extract_room_web_rid(room_url);
    if (!webrid) {
      log::warning("[抖音弹幕] 无效的直播间 URL: {}", room_url);
      return result(false, format_message());
    }
    const std::string url = trim(room_url);
    set_pending_room_url(url);
    if (auto [exists, reason] = _precheck_room_availability(url); !exists) {
      _mark_room_not_found(reason, url);
      log::warning("[抖音弹幕] 启动前预检判定房间不存在: {}", url);
      return result(false, douyin::ROOM_NOT_FOUND_REASON);
    }
    _window_visible_requested = false;
    _reset_live_end_state();
    _reset_stale_recovery_state();
    _clear_room_not_found();

    const std::string mode = capture_mode();
    log::info("[抖音弹幕] 本次连接使用获取模式: {} ({})", mode, capture_mode_label(mode));
    if (mode == CAPTURE_MODE_FORCE_WEBVIEW) {
      log::info("[抖音弹幕] 已强制切换到新方案，跳过直连");
      return _start_with_webview_mode(url);
    }
    auto live_end_answer = [&] {
      const std::string reason = get_live_end_reason();
      return result(false, reason.empty() ? "直播已结束(未开播/已下播)" : reason);
    };
    if (mode == CAPTURE_MODE_FORCE_DIRECT) {
      log::info("[抖音弹幕] 已强制切换到老方案，仅尝试直连");
      if (_try_direct_websocket(url, *webrid)) return _handle_direct_connect_success(url);
      if (is_live_ended()) {
        log::info("[抖音弹幕] 直连已确认直播结束，不再继续");
        return live_end_answer();
      }
      return result(false, "老方案直连失败，未降级到新方案");
    }
    if (has_logged_in_window()) {
      log::info("[抖音弹幕] 已登录，直接跳转: {} (webrid={})", url, *webrid);
      return _navigate_logged_in_window(url);
    }
    if (_try_direct_websocket(url, *webrid)) return _handle_direct_connect_success(url);
    if (is_live_ended()) {
      log::info("[抖音弹幕] 直连已确认直播结束，取消降级到 WebView");
      return live_end_answer();
    }
    log::info("[抖音弹幕] 直连失败，降级到 WebView 注入方案");
    return _start_with_webview_mode(url);
  } catch (const std::exception& e) {
    log::error("[抖音弹幕] 启动失败: {}", e.what());
    return result(false, e.what());
  }
}

bool DouyinService::_try_direct_websocket(const std::string& room_url, const std::string& webrid) {
  log::info("[抖音弹幕] 尝试纯 WebSocket 直连（老方案）...");
  DirectClientOptions options;
  {
    std::lock_guard lk(wiring_mu_);
    options = client_template_;
  }
  // One owner of the addresses: the page way's endpoints.
  options.endpoints = endpoints();
  std::optional<douyin::RoomInfo> info;
  try {
    info = douyin::fetch_room_info(room_url, options.endpoints, http_);
  } catch (const std::exception& e) {
    log::warning("[抖音弹幕] 直连失败：获取房间信息异常: {}", e.what());
    return false;
  }
  if (!info) {
    log::warning("[抖音弹幕] 直连失败：无法获取房间信息");
    return false;
  }
  log::info("[抖音弹幕] 获取房间信息成功: webrid={}, room_id={}", webrid, info->room_id);
  try {
    auto slot = std::make_shared<std::weak_ptr<DouyinDanmakuClient>>();
    auto ref = monitor_guard_.ref();
    options.room_id = info->room_id;
    options.cookies = info->cookies;
    options.on_message = [ref, this](const json& record) {
      ref.run([&] { _deliver_comment(record); });
    };
    options.get_signature = [ref, this](const std::string& stub) {
      std::string out;
      ref.run([&] { out = _get_signature_for_direct(stub); });
      return out;
    };
    options.on_open = [ref, this, slot] {
      ref.run([&] {
        if (auto c = slot->lock()) on_direct_open(c);
      });
    };
    options.on_live_end = [ref, this, slot](const std::string& reason) {
      ref.run([&] {
        if (auto c = slot->lock()) on_direct_live_end(c, reason);
      });
    };
    options.on_ended = [ref, this, slot] {
      ref.run([&] {
        if (auto c = slot->lock()) on_direct_ended(c);
      });
    };
    auto client = DouyinDanmakuClient::create(std::move(options));
    *slot = client;
    // Swapped in under the lock; the displaced client (an earlier or overlapping start) stops.
    std::shared_ptr<DouyinDanmakuClient> old;
    {
      std::lock_guard lk(state_mu_);
      old = std::exchange(_direct_client, client);
      direct_room_url_ = room_url;
      direct_opened_ = false;
    }
    if (old) {
      old->stop();
      log::info("[抖音弹幕] 纯 WebSocket 直连客户端已停止");
    }
    _set_window_status(false, "连接中...");
    client->start();

    // The direct way's live-end page, polled while this client is the current one.
    std::weak_ptr<DouyinDanmakuClient> weak = client;
    spawn_background("DouyinDirectLiveEnd", [ref, this, room_url, weak] {
      ref.run([&] {
        _poll_direct_ws_page_live_end(
            room_url,
            [ref, this, weak] {
              bool current = false;
              ref.run([&] {
                auto c = weak.lock();
                std::lock_guard lk(state_mu_);
                current = c && c == _direct_client && c->is_running();
              });
              return current;
            },
            [weak] {
              if (auto c = weak.lock()) c->stop();
            });
      });
    });
    return true;
  } catch (const std::exception& e) {
    log::warning("[抖音弹幕] 直连客户端启动失败: {}", e.what());
    return false;
  }
}

json DouyinService::_handle_direct_connect_success(const std::string& room_url) {
  _stop_page_workers_for_direct();
  douyin_monitor_running = true;
  json status = {{"running", true}, {"room_url", room_url}};
  status.update(capture_mode_fields());
  emit("douyin_monitor_status", status);
  return result(true, "弹幕已通过 WebSocket 直连成功");
}

void DouyinService::on_direct_open(const std::shared_ptr<DouyinDanmakuClient>& client) {
  {
    std::lock_guard lk(state_mu_);
    if (client != _direct_client || direct_opened_) return;
    direct_opened_ = true;
  }
  // Reported only once the push service really answered, not when the client merely started.
  _set_window_status(true, "已连接(直连)");
  _broadcast_hook_status("hooked", "WebSocket 直连成功");
}

void DouyinService::on_direct_live_end(const std::shared_ptr<DouyinDanmakuClient>& client, const std::string& reason) {
  {
    std::lock_guard lk(state_mu_);
    if (client != _direct_client) return;
  }
  _mark_live_ended(reason, "direct_ws");
  douyin_monitor_running = false;
}

void DouyinService::on_direct_ended(const std::shared_ptr<DouyinDanmakuClient>& client) {
  bool opened;
  std::string room_url;
  {
    std::lock_guard lk(state_mu_);
    if (client != _direct_client) return;
    _direct_client.reset();
    opened = direct_opened_;
    direct_opened_ = false;
    room_url = std::exchange(direct_room_url_, std::string());
  }
  // A client that gave up is no capture: the flag and the status say so, and its live-end page
  // (a second live page with its own push socket) goes with it.
  douyin_monitor_running = false;
  log::warning("[抖音弹幕] 直连客户端已结束: room_url={}", room_url);
  _teardown_direct_ws_detector_window();
  if (!is_live_ended()) _set_window_status(false, "未连接");
  json status = {{"running", false}, {"room_url", room_url}};
  status.update(capture_mode_fields());
  emit("douyin_monitor_status", status);

  // Auto mode: a room the direct way never reached goes the page way (an existing page window
  // is resumed there).
  if (opened || is_live_ended() || capture_mode() != CAPTURE_MODE_AUTO) return;
  if (!_extract_room_web_rid(room_url)) return;
  log::info("[抖音弹幕] 直连失败，降级到 WebView 注入方案");
  spawn_background("DouyinFallback", [ref = monitor_guard_.ref(), this, room_url] {
    ref.run([&] { _start_with_webview_mode(room_url); });
  });
}

// --- stop and exit -------------------------------------------------------------------------------

json DouyinService::stop_douyin_monitor() {
  try {
    _monitor_requested = false;
    _window_visible_requested = false;
    _invalidate_pending_work("stop_douyin_monitor");
    _stop_direct_client();
    if (!douyin_monitor_running.load() && !douyin_window()) {
      emit("douyin_monitor_status", {{"running", false}});
      return result(true, "抖音弹幕监听未在运行");
    }
    douyin_monitor_running = false;
    _teardown_window(false, app_closing());
    emit("douyin_monitor_status", {{"running", false}});
    return result(true, "抖音弹幕监听页面已关闭");
  } catch (const std::exception& e) {
    log::error("[抖音弹幕] 停止失败: {}", e.what());
    return result(false, e.what());
  }
}

void DouyinService::_stop_direct_client() {
  std::shared_ptr<DouyinDanmakuClient> client;
  {
    std::lock_guard lk(state_mu_);
    client = std::move(_direct_client);
    _direct_client.reset();
    direct_opened_ = false;
    direct_room_url_.clear();
  }
  if (client) {
    try {
      if (app_closing()) {
        // The exit does not wait for the close handshake.
        spawn_background("DouyinDirectStop", [client] { client->stop(); });
      } else {
        client->stop();
      }
      log::info("[抖音弹幕] 纯 WebSocket 直连客户端已停止");
    } catch (const std::exception& e) {
      log::debug("[抖音弹幕] 停止直连客户端失败: {}", e.what());
    }
  }
  _teardown_direct_ws_detector_window();
}

void DouyinService::destroy() {
  log::info("[抖音弹幕] 正在清理...");
  _stop_direct_client();
  douyin_monitor_running = false;
  _monitor_requested = false;
  _window_visible_requested = false;
  _teardown_window(false, app_closing());
  log::info("[抖音弹幕] 窗口已销毁");
}

std::string DouyinService::_get_signature_for_direct(const std::string& stub) {
  std::function<std::string(const std::string&)> source;
  {
    std::lock_guard lk(wiring_mu_);
    source = signature_source_;
  }
  if (!source) {
    log::warning("[抖音直连] DanmakuService 未注入，无法获取签名");
    return {};
  }
  try {
    std::string signature = source(stub);
    // Never logged, not even in part: it authenticates the connection.
    if (signature.empty()) log::warning("[抖音直连] 前端签名返回空值");
    else log::info("[抖音直连] 获取到前端签名 (长度 {})", signature.size());
    return signature;
  } catch (const std::exception& e) {
    log::warning("[抖音直连] 获取前端签名失败: {}", e.what());
    return {};
  }
}

}  // namespace orvalis
