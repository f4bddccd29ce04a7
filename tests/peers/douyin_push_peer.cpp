/*
 * Runs two local servers on one shared State: a WebSocket acceptor on its own io thread and, if
 * asked for, an HTTP server for the room page. accept_next() hands each socket to a plain or TLS
 * connection, which asks the State how to treat its upgrade and lists itself there once open. The
 * test's thread sets those answers, reads the records and sends or closes through the list, with
 * the State's mutex between the two sides.
 */
#include "peers/douyin_push_peer.h"

#include <algorithm>

#include "core/strings.h"
#include "peers/douyin_push_connection.h"

namespace orvalis::testing {

// For "/push?a=1&b=x=y&flag" the path is "/push" and the pairs are (a, 1), (b, x=y) and (flag,
// empty): the first '=' splits a part, and a part without one is all name.
PushUpgrade push_detail::record_upgrade(const http::request<http::string_body>& req) {
  PushUpgrade up;
  const std::string target(req.target());
  const auto q = target.find('?');
  up.path = target.substr(0, q);
  if (q != std::string::npos) {
    for (const auto& part : split(target.substr(q + 1), '&')) {
      const auto eq = part.find('=');
      up.query.emplace_back(form_decode(part.substr(0, eq)), eq == std::string::npos ? "" : form_decode(part.substr(eq + 1)));
    }
  }
  for (const auto& field : req) up.headers.emplace_back(to_lower(std::string(field.name_string())), std::string(field.value()));
  return up;
}

// The first match wins; an absent header and an empty one look the same.
std::string PushUpgrade::header(const std::string& lower_name) const {
  for (const auto& [k, v] : headers)
    if (k == lower_name) return v;
  return {};
}

std::string PushUpgrade::query_value(const std::string& key) const {
  for (const auto& [k, v] : query)
    if (k == key) return v;
  return {};
}

// The first script holds JSON inside a JavaScript string, hence the backslashes before its quotes.
// The id goes in unaltered, so it must need no escaping, as a run of digits does.
std::string room_page_html(const std::string& room_id) {
  return "<!DOCTYPE html><html><head><title>live</title></head><body><script>"
         "self.__pace_f.push([1,\"{\\\"state\\\":{\\\"roomStore\\\":{\\\"roomInfo\\\":{\\\"room\\\":{\\\"id_str\\\":\\\"" +
         room_id + "\\\",\\\"status\\\":2}}}}}\"]);</script><script>window.__INIT__={\"roomId\":\"" + room_id +
         "\",\"web_rid\":\"1\"};</script></body></html>";
}


void DouyinPushPeer::State::accept_next() {
  auto self = shared_from_this();
  // The strand keeps one connection's handlers from overlapping. An accept error, such as the
  // acceptor being closed, ends the chain.
  acceptor.async_accept(asio::make_strand(io), [self](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    if (self->tls_ctx) push_detail::start_tls_connection(self, std::move(socket));
    else push_detail::start_plain_connection(self, std::move(socket));
    self->accept_next();
  });
}

DouyinPushPeer::DouyinPushPeer(std::optional<PeerTls> tls) : DouyinPushPeer(Options{std::move(tls)}) {}

DouyinPushPeer::DouyinPushPeer(Options options) : state_(std::make_shared<State>()) {
  auto& s = *state_;
  if (options.tls) {
    s.tls_ctx.emplace(ssl::context::tls_server);
    s.tls_ctx->use_certificate_chain_file(options.tls->cert_file);
    s.tls_ctx->use_private_key_file(options.tls->key_file, ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address(options.host), static_cast<unsigned short>(options.port));
  s.acceptor.open(ep.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(ep);
  s.acceptor.listen();
  // With port 0 the system picks the port, so the real one is read back after the bind.
  s.port = s.acceptor.local_endpoint().port();
  // The guard keeps run() from returning while no handler is pending.
  s.work.emplace(asio::make_work_guard(s.io));
  s.accept_next();
  s.thread = std::thread([st = state_] { st->io.run(); });
  if (!options.room_page) return;

  // The State owns the page server and so its handlers; a shared pointer here would be a cycle
  // that is never freed.
  std::weak_ptr<State> weak = state_;
  s.page.server().Get(R"(/(\d+))", [weak](const httplib::Request&, httplib::Response& res) {
    auto st = weak.lock();
    if (!st) return;
    std::string body;
    {
      std::lock_guard lk(st->mu);
      ++st->page_requests;
      body = st->page_body ? *st->page_body : room_page_html(st->room_id);
    }
    res.set_header("Set-Cookie", "ttwid=1%7Cstandin; Path=/; HttpOnly");
    // set_header() adds rather than replaces, so both cookies are sent.
    res.set_header("Set-Cookie", "__ac_nonce=0123456789abcdef; Path=/");
    res.set_content(body, "text/html; charset=utf-8");
  });
  s.page.start();
}

// Closing the acceptor and the connections is posted to the io thread, which works with them. The
// destructor joins that thread and so must not run on it.
DouyinPushPeer::~DouyinPushPeer() {
  state_->page.stop();
  asio::post(state_->io, [st = state_] {
    beast::error_code ec;
    st->acceptor.close(ec);
    std::vector<std::shared_ptr<push_detail::ConnBase>> conns;
    {
      std::lock_guard lk(st->mu);
      conns = st->conns;
    }
    for (auto& c : conns) c->close_abrupt();
  });
  // Without the guard, run() returns once nothing is pending. A socket still waiting for its
  // upgrade request is not in the list, so its read holds the loop until 200 waits of 5 ms, one
  // second, have passed and stop() ends it.
  state_->work.reset();
  // Handlers still queued run, then the loop ends; a stuck one is cut off by stopping it.
  for (int i = 0; i < 200 && !state_->io.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  state_->io.stop();
  state_->thread.join();
  std::lock_guard lk(state_->mu);
  state_->conns.clear();
}

std::string DouyinPushPeer::push_origin() const {
  return std::string(state_->tls_ctx ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(state_->port);
}

std::string DouyinPushPeer::live_origin() const { return state_->page.url(); }

void DouyinPushPeer::set_room(const std::string& room_id) {
  std::lock_guard lk(state_->mu);
  state_->room_id = room_id;
}

void DouyinPushPeer::set_page_body(std::optional<std::string> body) {
  std::lock_guard lk(state_->mu);
  state_->page_body = std::move(body);
}

int DouyinPushPeer::page_requests() const {
  std::lock_guard lk(state_->mu);
  return state_->page_requests;
}

// Wrapped in the two-argument form, so both setters fill the same slot and the later call wins.
void DouyinPushPeer::set_mode(std::function<PushMode(int)> mode) {
  set_upgrade_mode([mode = std::move(mode)](int index, const PushUpgrade&) { return mode(index); });
}

// The function is called on the peer's thread with the mutex held, so it must keep away from the
// peer's locking methods.
void DouyinPushPeer::set_upgrade_mode(std::function<PushMode(int, const PushUpgrade&)> mode) {
  std::lock_guard lk(state_->mu);
  state_->mode = std::move(mode);
}

void DouyinPushPeer::set_refuse_status(int status) {
  std::lock_guard lk(state_->mu);
  state_->refuse_status = status;
}

void DouyinPushPeer::set_on_upgrade(std::function<void(int)> fn) {
  std::lock_guard lk(state_->mu);
  state_->on_upgrade = std::move(fn);
}

int DouyinPushPeer::upgrade_count() const {
  std::lock_guard lk(state_->mu);
  return static_cast<int>(state_->upgrades.size());
}

std::vector<PushUpgrade> DouyinPushPeer::upgrades() const {
  std::lock_guard lk(state_->mu);
  return state_->upgrades;
}

int DouyinPushPeer::open_connections() const {
  std::lock_guard lk(state_->mu);
  int n = 0;
  for (auto& c : state_->conns) n += c->open.load();
  return n;
}

int DouyinPushPeer::pings_received() const { return state_->pings.load(); }

// The count is tested before the clock, so an n already reached succeeds even with a limit of
// zero.
bool DouyinPushPeer::wait_for_open(int n, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (open_connections() < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool DouyinPushPeer::send(const std::string& frame) {
  std::shared_ptr<push_detail::ConnBase> target;
  {
    std::lock_guard lk(state_->mu);
    // accept_upgrade() appends, so searching from the back finds the newest.
    for (auto it = state_->conns.rbegin(); it != state_->conns.rend(); ++it)
      if ((*it)->open) {
        target = *it;
        break;
      }
  }
  if (!target) return false;
  target->send(frame);
  // True means queued: the write happens later on the peer's thread and may still fail.
  return true;
}

int DouyinPushPeer::broadcast(const std::string& frame) {
  std::vector<std::shared_ptr<push_detail::ConnBase>> targets;
  {
    std::lock_guard lk(state_->mu);
    for (auto& c : state_->conns)
      if (c->open) targets.push_back(c);
  }
  for (auto& c : targets) c->send(frame);
  return static_cast<int>(targets.size());
}

// The mutex can stay held, as each call only posts its work to the connection's executor.
void DouyinPushPeer::close_clean() {
  std::lock_guard lk(state_->mu);
  for (auto& c : state_->conns)
    if (c->open) c->close_clean();
}

void DouyinPushPeer::close_abrupt() {
  std::lock_guard lk(state_->mu);
  for (auto& c : state_->conns)
    if (c->open) c->close_abrupt();
}

}  // namespace orvalis::testing
