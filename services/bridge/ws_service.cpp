#include "services/bridge/ws_service.h"

#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <span>

#include "core/clock.h"
#include "core/log.h"
#include "core/signal.h"
#include "core/strings.h"
#include "core/threads.h"
#include "net/ws_server.h"

namespace orvalis {

namespace {

bool is_logged_event(const std::string& event) {
  return event == "status_update" || event == "transcript_update" || event == "transcript_pending";
}

std::string envelope(const std::string& event_type, const json& data) {
  // Built by hand so that the key order is exactly type, data.
  std::string out = "{\"type\":";
  out += json(event_type).dump();
  out += ",\"data\":";
  out += data.dump();
  out += '}';
  return out;
}

// The same envelope with the data's own key order; text that is not UTF-8 is replaced.
std::string ordered_envelope(const std::string& event_type, const ordered_json& data) {
  std::string out = "{\"type\":";
  out += json(event_type).dump();
  out += ",\"data\":";
  out += data.dump(-1, ' ', false, json::error_handler_t::replace);
  out += '}';
  return out;
}

using Message = std::shared_ptr<const std::string>;
using Connection = std::shared_ptr<net::WsConnection>;

}  // namespace

std::optional<std::string> canonical_origin(std::string_view url) {
  std::string text = trim(url);
  auto sep = text.find("://");
  if (sep == std::string::npos || sep == 0) return std::nullopt;
  std::string scheme = to_lower(text.substr(0, sep));
  for (char c : scheme)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  std::string rest = text.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string::npos) return std::nullopt;  // origins carry no user info
  std::string host;
  std::string port;
  if (!rest.empty() && rest[0] == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
    std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    auto colon = rest.rfind(':');
    host = rest.substr(0, colon);
    if (colon != std::string::npos) port = rest.substr(colon + 1);
  }
  host = to_lower(host);
  if (host.empty()) return std::nullopt;
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  if (port.empty()) {
    if (scheme == "http" || scheme == "ws") port = "80";
    else if (scheme == "https" || scheme == "wss") port = "443";
    else return std::nullopt;
  }
  if (port.size() > 5 || std::stoi(port) > 65535) return std::nullopt;
  port = std::to_string(std::stoi(port));
  return scheme + "://" + host + ":" + port;
}

// Everything one server run owns on its loop thread.
struct Loop {
  std::shared_ptr<net::WsServer> server;
  std::vector<Connection> clients;  // loop thread only: who each batch goes to
  std::vector<Connection> scratch;  // loop thread only: the batch's copy, reused

  // Messages broadcast since the loop last took them. Only the broadcast that finds this empty
  // posts to the loop, so a burst of events costs one hand-off, not one each.
  // Bounded like a client's queue: a loop that stops taking them (starved, or stuck in a handler)
  // drops new events instead of holding them all.
  std::mutex pending_mu;
  std::vector<Message> pending;
  size_t pending_bytes = 0;
  bool pending_overflowed = false;  // warned for the current overflow
  std::vector<Message> taking;  // loop thread only: the taken messages, storage reused
};

struct WSService::State : std::enable_shared_from_this<State> {
  int ws_port = DEFAULT_WS_PORT;

  std::mutex start_lock;  // serialises start and the first step of stop
  Signal server_ready;

  mutable std::mutex mu;  // guards everything below
  std::shared_ptr<Loop> ws_loop;
  bool ws_server = false;  // listening
  int bound_port = 0;
  BackgroundThread ws_thread;
  std::map<uint64_t, Connection> ws_clients;  // changed on the current loop only
  std::function<std::string(const std::string&)> scheme_resolver;
  std::string frontend_mode = "remote";
  Os os = compiled_os();
  std::optional<CertDirContext> cert_dirs;
  const CertAuthority* authority = nullptr;
  std::vector<std::string> allowed_origins;  // canonical
  std::chrono::milliseconds send_limit{5000};
  size_t max_queued_bytes = DEFAULT_MAX_QUEUED_BYTES;
  std::shared_ptr<const Lifecycle> lifecycle;

  size_t client_count() const {
    std::lock_guard lk(mu);
    return ws_clients.size();
  }
  bool is_running() const {
    std::lock_guard lk(mu);
    return ws_server && ws_loop && !ws_loop->server->closed() && ws_thread.alive();
  }

  void serve(std::shared_ptr<Loop> loop);
  std::shared_ptr<net::TlsServerContext> create_tls_context(const std::string& mode_text,
                                                            const std::function<std::string(const std::string&)>& resolver);
  void on_open(const std::shared_ptr<Loop>& loop, const Connection& c);
  void on_send_failed(const std::shared_ptr<Loop>& loop, const Connection& c, const std::string& error);
  void on_close(const std::shared_ptr<Loop>& loop, const Connection& c, const std::string& error);
  bool accept_origin(const std::string& origin);
  std::shared_ptr<Loop> current_loop() const {
    std::lock_guard lk(mu);
    return ws_loop;
  }
  // The running loop when there is one with clients (and how many), under one lock.
  std::shared_ptr<Loop> loop_with_clients(size_t& count) const {
    std::lock_guard lk(mu);
    count = ws_clients.size();
    if (!ws_server || !ws_loop || ws_loop->server->closed() || !ws_thread.alive()) return nullptr;
    return ws_loop;
  }
  // Starts the server unless it runs. A start for a broadcast is refused during the exit: the
  // check is made under the start lock, which the exit's stop takes too, so a stop either finds
  // the server this start made or comes before the check.
  bool start(bool for_broadcast);
  // The running loop with clients (and how many), started first for the broadcast if stopped.
  std::shared_ptr<Loop> loop_for_broadcast(size_t& count);
  void post_messages(const std::shared_ptr<Loop>& loop, std::span<Message> messages);
};

namespace {

// Loop thread: hands every message taken to each client's queue, in the order broadcast.
void deliver_pending(Loop& loop) {
  {
    std::lock_guard lk(loop.pending_mu);
    loop.taking.swap(loop.pending);
    loop.pending_bytes = 0;
    loop.pending_overflowed = false;
  }
  // A copy: a client failing while it is handed the batch leaves the list meanwhile.
  loop.scratch.assign(loop.clients.begin(), loop.clients.end());
  for (auto& c : loop.scratch)
    for (auto& m : loop.taking) c->send_text(m);
  loop.scratch.clear();
  loop.taking.clear();
}

// A handler still queued when the loop stops must not own the loop: the loop owns the server that
// owns the queue, and the cycle would keep both (and their sockets) forever.
auto deliver_on(const std::shared_ptr<Loop>& loop) {
  return [weak = std::weak_ptr<Loop>(loop)] {
    if (auto l = weak.lock()) deliver_pending(*l);
  };
}

void erase_client(std::vector<Connection>& list, const Connection& c) {
  std::erase_if(list, [&](const Connection& x) { return x == c; });
}

// Under the loop's pending lock: false (and warned once per overflow) when the message would
// take the pending list past its bound.
bool push_pending(Loop& loop, Message message) {
  if (loop.pending_bytes > 0 && loop.pending_bytes + message->size() > WSService::MAX_PENDING_BYTES) {
    if (!loop.pending_overflowed) log::warning("WebSocket 广播积压超过上限，丢弃新事件: {} 字节", loop.pending_bytes);
    loop.pending_overflowed = true;
    return false;
  }
  loop.pending_bytes += message->size();
  loop.pending.push_back(std::move(message));
  return true;
}

}  // namespace

// One hand-off to the loop per batch; there each client's own queue takes the messages in
// order, so nobody waits for a slow client (its queue bound or send limit drops it instead).
void WSService::State::post_messages(const std::shared_ptr<Loop>& loop, std::span<Message> messages) {
  bool first;
  {
    std::lock_guard lk(loop->pending_mu);
    const bool was_empty = loop->pending.empty();
    for (auto& m : messages)
      if (!push_pending(*loop, std::move(m))) break;  // later ones would leave a gap in the order
    first = was_empty && !loop->pending.empty();
  }
  if (first) loop->server->post(deliver_on(loop));
}

void WSService::State::on_open(const std::shared_ptr<Loop>& loop, const Connection& c) {
  size_t count;
  {
    std::lock_guard lk(mu);
    if (ws_loop != loop) {
      // A handshake that finished while this server was being stopped.
      c->close();
      return;
    }
    ws_clients[c->id()] = c;
    count = ws_clients.size();
  }
  loop->clients.push_back(c);
  log::info("✅ WebSocket 客户端已连接: {} (总连接数: {})", c->id(), count);
}

void WSService::State::on_send_failed(const std::shared_ptr<Loop>& loop, const Connection& c,
                                      const std::string& error) {
  log::warning("WebSocket 发送失败: {}", error);
  erase_client(loop->clients, c);
  bool removed;
  size_t remaining;
  {
    std::lock_guard lk(mu);
    removed = ws_clients.erase(c->id()) > 0;
    remaining = ws_clients.size();
  }
  if (removed) log::info("已移除失败的 WebSocket 客户端，剩余客户端数: {}", remaining);
}

void WSService::State::on_close(const std::shared_ptr<Loop>& loop, const Connection& c, const std::string& error) {
  if (!error.empty()) log::warning("WebSocket 连接异常: {}", error);
  erase_client(loop->clients, c);
  size_t count;
  {
    std::lock_guard lk(mu);
    ws_clients.erase(c->id());
    count = ws_clients.size();
  }
  log::info("❌ WebSocket 客户端已断开: {} (剩余连接数: {})", c->id(), count);
}

bool WSService::State::accept_origin(const std::string& origin) {
  auto canonical = canonical_origin(origin);
  bool allowed = false;
  if (canonical) {
    std::lock_guard lk(mu);
    for (auto& a : allowed_origins) allowed = allowed || a == *canonical;
  }
  if (!allowed) log::warning("WebSocket 握手被拒绝：来源不在允许列表中，origin={}", origin);
  return allowed;
}

void WSService::State::serve(std::shared_ptr<Loop> loop) {
  struct Ready {
    Signal& s;
    ~Ready() { s.set(); }
  } ready_on_exit{server_ready};
  try {
    {
      std::lock_guard lk(mu);
      ws_loop = loop;
    }
    std::string mode;
    std::function<std::string(const std::string&)> resolver;
    net::WsServerOptions options;
    {
      std::lock_guard lk(mu);
      mode = frontend_mode;
      resolver = scheme_resolver;
      options.send_limit = send_limit;
      options.max_queued_bytes = max_queued_bytes;
    }
    std::string scheme = resolver ? resolver(mode) : std::string("ws");
    if (scheme == "wss") {
      options.tls = create_tls_context(mode, resolver);
      if (!options.tls) throw std::runtime_error("当前前端配置要求本地 wss 证书链，但 TLS 上下文创建失败");
      log::info("使用 wss:// 协议（远端 https 前端）");
    } else {
      scheme = "ws";
      log::info("{} 前端模式使用 ws:// 协议", mode);
    }
    options.host = "localhost";
    options.port = static_cast<uint16_t>(ws_port);
    // The server lives inside the loop: its callbacks hold both weakly.
    std::weak_ptr<State> weak = shared_from_this();
    std::weak_ptr<Loop> weak_loop = loop;
    options.accept_origin = [weak](const std::string& origin) {
      auto st = weak.lock();
      return st && st->accept_origin(origin);
    };
    options.on_open = [weak, weak_loop](const Connection& c) {
      auto st = weak.lock();
      auto l = weak_loop.lock();
      if (st && l) st->on_open(l, c);
    };
    options.on_send_failed = [weak, weak_loop](const Connection& c, const std::string& error) {
      auto st = weak.lock();
      auto l = weak_loop.lock();
      if (st && l) st->on_send_failed(l, c, error);
    };
    options.on_close = [weak, weak_loop](const Connection& c, const std::string& error) {
      auto st = weak.lock();
      auto l = weak_loop.lock();
      if (st && l) st->on_close(l, c, error);
    };
    loop->server->listen(std::move(options));
    int port = loop->server->port();
    {
      std::lock_guard lk(mu);
      ws_server = true;
      bound_port = port;
    }
    log::info("🚀 WebSocket 服务器已启动: {}://localhost:{}", scheme, port);
    server_ready.set();
    loop->server->run();
  } catch (const std::exception& e) {
    log::error("❌ WebSocket 服务器启动失败: {}", e.what());
    std::lock_guard lk(mu);
    ws_server = false;
  }
  loop->server->stop_loop();  // the loop is closed whatever happened
}

std::shared_ptr<net::TlsServerContext> WSService::State::create_tls_context(
    const std::string& mode_text, const std::function<std::string(const std::string&)>& resolver) {
  Os system;
  std::optional<CertDirContext> dirs;
  const CertAuthority* ca;
  {
    std::lock_guard lk(mu);
    system = os;
    dirs = cert_dirs;
    ca = authority;
  }
  if (!dirs || !ca) {
    log::error("加载 SSL 证书失败: {}", "no certificate folder configured");
    return nullptr;
  }
  const std::string mode = trim_lower(mode_text);
  const bool managed =
      system == Os::Windows && mode == "remote" && resolver && resolver(mode_text) == "wss";
  std::filesystem::path dir = managed ? get_wss_cert_dir(*dirs, true) : get_wss_cert_dir(*dirs);
  const auto cert_file = dir / WSS_LEAF_CERT_FILENAME;
  const auto key_file = dir / WSS_LEAF_KEY_FILENAME;
  std::error_code ec;
  const bool missing = !std::filesystem::exists(cert_file, ec) || !std::filesystem::exists(key_file, ec);
  if (missing && managed) {
    // Prepared before the main window exists; the server never makes managed certificates.
    log::error("Windows 远端前端缺少 localhost 服务器证书，请先完成证书预备流程");
    return nullptr;
  }
  if (missing) {
    log::info("开发/非 Windows 模式下缺少 localhost 证书，生成临时自签证书");
    try {
      // The throw-away root lives only in memory and is never trusted.
      auto root_key = ca->new_private_key();
      auto root = ca->_build_root_certificate(root_key.get());
      auto leaf_key = ca->new_private_key();
      auto leaf = ca->_build_leaf_certificate(root.get(), root_key.get(), leaf_key.get());
      CertAuthority::_write_private_key(leaf_key.get(), key_file);
      CertAuthority::_write_certificate(leaf.get(), cert_file);
      log::info("✅ 临时 localhost 证书已生成: {}", cert_file.string());
    } catch (const std::exception& e) {
      log::error("生成 SSL 证书失败: {}", e.what());
      return nullptr;
    }
  }
  try {
    return net::TlsServerContext::from_pem_files(cert_file, key_file);
  } catch (const std::exception& e) {
    log::error("加载 SSL 证书失败: {}", e.what());
    return nullptr;
  }
}

WSService::WSService(int port) : st_(std::make_shared<State>()) { st_->ws_port = port; }

WSService::~WSService() { stop(std::chrono::milliseconds(500)); }

void WSService::set_frontend_mode(std::string mode) {
  std::lock_guard lk(st_->mu);
  st_->frontend_mode = std::move(mode);
}

void WSService::set_scheme_resolver(std::function<std::string(const std::string&)> resolver) {
  std::lock_guard lk(st_->mu);
  st_->scheme_resolver = std::move(resolver);
}

void WSService::set_certificates(Os os, CertDirContext dirs, const CertAuthority* authority) {
  std::lock_guard lk(st_->mu);
  st_->os = os;
  st_->cert_dirs = std::move(dirs);
  st_->authority = authority;
}

void WSService::set_allowed_origins(const std::vector<std::string>& origins) {
  std::vector<std::string> canonical;
  for (auto& o : origins)
    if (auto c = canonical_origin(o)) canonical.push_back(*c);
  std::lock_guard lk(st_->mu);
  st_->allowed_origins = std::move(canonical);
}

void WSService::add_allowed_origin(const std::string& origin) {
  auto c = canonical_origin(origin);
  if (!c) return;
  std::lock_guard lk(st_->mu);
  for (auto& a : st_->allowed_origins)
    if (a == *c) return;
  st_->allowed_origins.push_back(*c);
}

bool WSService::origin_allowed(const std::string& origin) const {
  auto c = canonical_origin(origin);
  if (!c) return false;
  std::lock_guard lk(st_->mu);
  for (auto& a : st_->allowed_origins)
    if (a == *c) return true;
  return false;
}

void WSService::set_send_limit(std::chrono::milliseconds limit) {
  std::lock_guard lk(st_->mu);
  st_->send_limit = limit;
}

void WSService::set_max_queued_bytes(size_t bytes) {
  std::lock_guard lk(st_->mu);
  st_->max_queued_bytes = bytes;
}

bool WSService::is_running() const { return st_->is_running(); }
int WSService::ws_port() const { return st_->ws_port; }
size_t WSService::client_count() const { return st_->client_count(); }
int WSService::bound_port() const {
  std::lock_guard lk(st_->mu);
  return st_->ws_server ? st_->bound_port : 0;
}

void WSService::set_lifecycle(std::shared_ptr<const Lifecycle> lifecycle) {
  std::lock_guard lk(st_->mu);
  st_->lifecycle = std::move(lifecycle);
}

bool WSService::start() { return st_->start(false); }

bool WSService::State::start(bool for_broadcast) {
  const auto ready_wait = READY_WAIT;
  {
    std::lock_guard start_lk(start_lock);
    if (is_running()) return true;
    BackgroundThread current;
    {
      std::lock_guard lk(mu);
      if (for_broadcast && lifecycle && lifecycle->closing()) return false;
      current = ws_thread;
    }
    if (current.alive() && !server_ready.is_set()) {
      server_ready.wait_for(ready_wait);
      return is_running();
    }
    if (current.alive()) current.join_for(ready_wait);  // a failed start still leaving
    server_ready.reset();
    auto loop = std::make_shared<Loop>();
    loop->server = std::make_shared<net::WsServer>();
    {
      std::lock_guard lk(mu);
      ws_server = false;
      ws_loop = nullptr;
    }
    BackgroundThread thread;
    thread.start("ws-server", [st = shared_from_this(), loop] { st->serve(loop); });
    {
      std::lock_guard lk(mu);
      ws_thread = thread;
    }
    log::info("WebSocket 服务器线程已启动");
  }
  server_ready.wait_for(ready_wait);
  return is_running();
}

std::shared_ptr<Loop> WSService::State::loop_for_broadcast(size_t& count) {
  auto loop = loop_with_clients(count);
  if (loop) return loop;
  start(true);
  return loop_with_clients(count);
}

bool WSService::wait_start_outcome(std::chrono::nanoseconds limit) const {
  return st_->server_ready.wait_for(limit);
}

bool WSService::stop(Duration limit) {
  std::shared_ptr<Loop> loop;
  BackgroundThread thread;
  auto closed = std::make_shared<Signal>();
  {
    // First step, under the start lock: a start under way settles, the running server leaves
    // the service and stops listening. A start or broadcast after this builds a fresh server
    // instead of waiting for this one's clients to go.
    std::lock_guard start_lk(st_->start_lock);
    {
      std::lock_guard lk(st_->mu);
      thread = st_->ws_thread;
    }
    if (thread.alive() && !st_->server_ready.is_set()) st_->server_ready.wait_for(limit);
    {
      std::lock_guard lk(st_->mu);
      loop = st_->ws_loop;
      thread = st_->ws_thread;
      st_->ws_server = false;
      st_->ws_loop = nullptr;
      st_->ws_thread = BackgroundThread();
      st_->ws_clients.clear();
    }
    if (!loop || loop->server->closed()) return true;
    auto listening_ended = std::make_shared<Signal>();
    loop->server->post([weak = std::weak_ptr<Loop>(loop), closed, listening_ended] {
      auto loop = weak.lock();
      if (!loop) return;
      auto clients = std::move(loop->clients);
      loop->clients.clear();
      for (auto& c : clients) {
        try {
          c->close();
        } catch (const std::exception& e) {
          log::debug("关闭 WebSocket 客户端失败: {}", e.what());
        }
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(SERVER_CLOSE_WAIT);
      loop->server->close_listeners_and_wait(wait, [closed](bool all_closed) {
        if (!all_closed) log::debug("等待 WebSocket 服务器关闭失败: {}", "timeout");
        closed->set();
      });
      listening_ended->set();
    });
    listening_ended->wait_for(limit);
  }
  if (!closed->wait_for(limit)) log::warning("停止 WebSocket 服务器超时或失败: {}", "timeout");
  if (!loop->server->closed()) {
    try {
      loop->server->stop_loop();
    } catch (const std::exception& e) {
      log::debug("停止 WebSocket 事件循环失败: {}", e.what());
    }
  }
  return thread.join_for(limit);
}

void WSService::broadcast(const std::string& event_type, const json& data) {
  size_t count = 0;
  auto loop = st_->loop_for_broadcast(count);
  if (count == 0 || !loop) {
    if (is_logged_event(event_type))
      log::warning("WebSocket 广播跳过：当前没有客户端连接，event={}", event_type);
    return;
  }
  Message message = std::make_shared<const std::string>(envelope(event_type, data));
  if (is_logged_event(event_type)) log::info("WebSocket 广播: event={}, clients={}", event_type, count);
  st_->post_messages(loop, std::span(&message, 1));
}

void WSService::broadcast_built(size_t n, const std::function<std::string(size_t)>& build) {
  if (n == 0) return;
  size_t count = 0;
  auto loop = st_->loop_for_broadcast(count);
  if (count == 0 || !loop) return;
  std::vector<Message> messages;
  messages.reserve(n);
  for (size_t i = 0; i < n; ++i) messages.push_back(std::make_shared<const std::string>(build(i)));
  st_->post_messages(loop, messages);
}

void WSService::broadcast_many(const std::vector<std::pair<std::string, json>>& events) {
  broadcast_built(events.size(), [&](size_t i) { return envelope(events[i].first, events[i].second); });
}

void WSService::broadcast_many_ordered(const std::vector<std::pair<std::string, ordered_json>>& events) {
  broadcast_built(events.size(), [&](size_t i) { return ordered_envelope(events[i].first, events[i].second); });
}

}  // namespace orvalis
