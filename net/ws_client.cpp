/*
 * Offers blocking calls over one asynchronous WebSocket connection. connect starts a thread that
 * runs the connection's io context; the other calls post their work to it and wait on a promise or
 * on the condition variable cv. The state both sides share (inbox, ended, pongs, read_paused) is
 * accessed here under mu. Once ended is set it holds the error that later sends throw, and that
 * receive throws when the inbox is empty.
 */
#include "net/ws_client.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "core/strings.h"
#include "net/ws_client_impl.h"

namespace orvalis {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;

WsUrl parse_ws_url(const std::string& url) {
  WsUrl u;
  std::string rest;
  // The lower-case copy only serves to test the scheme; the parts are cut from the original, since
  // a target is case-sensitive.
  const std::string lower = to_lower(url);
  if (lower.rfind("wss://", 0) == 0) {
    u.tls = true;
    rest = url.substr(6);
  } else if (lower.rfind("ws://", 0) == 0) {
    rest = url.substr(5);
  } else {
    throw WsError(WsErrorKind::Connect, "unsupported WebSocket address: " + url);
  }
  const size_t slash = rest.find_first_of("/?");
  std::string authority = rest.substr(0, slash);
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (!u.target.empty() && u.target[0] == '?') u.target = "/" + u.target;
  if (const size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) throw WsError(WsErrorKind::Connect, "bad WebSocket address: " + url);
    u.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') u.port = authority.substr(close + 2);
  } else if (const size_t colon = authority.rfind(':'); colon != std::string::npos) {
    u.host = authority.substr(0, colon);
    u.port = authority.substr(colon + 1);
  } else {
    u.host = authority;
  }
  if (u.port.empty()) u.port = u.tls ? "443" : "80";
  if (u.host.empty()) throw WsError(WsErrorKind::Connect, "bad WebSocket address: " + url);
  return u;
}

namespace ws_client_detail {

WsError to_ws_error(const boost::system::error_code& ec, const char* what) {
  const std::string text = std::string(what) + ": " + ec.message();
  if (ec == websocket::error::closed) return WsError(WsErrorKind::Closed, "WebSocket connection is closed");
  // These all mean that the peer or the network went away without a WebSocket closing handshake.
  if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
      ec == asio::error::connection_aborted || ec == ssl::error::stream_truncated ||
      ec == beast::http::error::end_of_stream) {
    return WsError(WsErrorKind::ConnectionReset, text);
  }
  if (ec == beast::error::timeout || ec == asio::error::timed_out) return WsError(WsErrorKind::Timeout, text);
  // Asio reports this to operations cancelled by closing the socket, so callers see an ordinary
  // closed connection.
  if (ec == asio::error::operation_aborted) return WsError(WsErrorKind::Closed, "WebSocket connection is closed");
  return WsError(WsErrorKind::Io, text);
}

}  // namespace ws_client_detail

WsClient::WsClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<WsClient> WsClient::connect(const std::string& url, const Headers& headers,
                                            const WsClientOptions& options) {
  const WsUrl u = parse_ws_url(url);
  std::shared_ptr<Impl> impl;
  try {
    impl = u.tls ? ws_client_detail::make_tls_connection(options) : ws_client_detail::make_plain_connection(options);
  } catch (const std::exception& e) {
    throw WsError(WsErrorKind::Connect, std::string("TLS set-up failed: ") + e.what());
  }
  // Shared, because the handler may still finish the promise after this call has given up waiting.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  asio::post(impl->io, [impl, u, headers, done] { impl->start_connect(u, headers, done); });
  impl->thread.start("ws-client", [impl] {
    auto guard = asio::make_work_guard(impl->io);
    // The work guard keeps run() alive while the connection is idle; drop() and close end it.
    for (;;) {
      // Running in slices lets the loop look at ended every 200 ms. The lambda holds impl, so the
      // connection outlives the WsClient for as long as the thread runs.
      impl->io.run_for(std::chrono::milliseconds(200));
      std::lock_guard lk(impl->mu);
      if (impl->ended) break;
    }
    // Without the guard the last run returns as soon as no work is left, and after 200 ms at most,
    // which gives handlers still queued a chance to finish.
    guard.reset();
    impl->io.run_for(std::chrono::milliseconds(200));
  });
  // The connect chain has its own timer; the extra second covers a resolver that ignores it.
  if (future.wait_for(options.connect_timeout + std::chrono::seconds(1)) != std::future_status::ready) {
    asio::post(impl->io, [impl] { impl->drop(); });
    throw WsError(WsErrorKind::Connect, "connect timed out");
  }
  // Rethrows the error if the connect chain stored one.
  future.get();
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

// Can block: up to 200 ms for the closing handshake, then the wait for the thread in close.
WsClient::~WsClient() { close(std::chrono::milliseconds(200)); }

namespace {
void send_message(const std::shared_ptr<WsClient::Impl>& impl, std::string_view data, bool binary) {
  {
    std::lock_guard lk(impl->mu);
    if (impl->ended) throw *impl->ended;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  // The data is copied because the caller's buffer may be gone before the write is done, for
  // instance after a time-out. The queue is filled on the I/O thread, so messages leave in the
  // order they were posted.
  asio::post(impl->io, [impl, d = std::string(data), binary, done]() mutable {
    impl->writes.push_back({std::move(d), binary, done});
    impl->start_write();
  });
  if (future.wait_for(impl->options.write_timeout) != std::future_status::ready) {
    // A message that timed out may be partly sent and cannot be withdrawn, so the whole connection
    // is dropped.
    asio::post(impl->io, [impl] { impl->drop(); });
    throw WsError(WsErrorKind::Timeout, "WebSocket send timed out");
  }
  future.get();
}
}  // namespace

void WsClient::send_binary(std::string_view data) { send_message(impl_, data, true); }

void WsClient::send_text(std::string_view data) { send_message(impl_, data, false); }

std::optional<WsMessage> WsClient::receive(std::chrono::nanoseconds limit) {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait_for(lk, limit, [&] { return !impl_->inbox.empty() || impl_->ended.has_value(); });
  // The inbox comes before ended, so messages that arrived before the end are still delivered;
  // only then does receive throw. An empty result means that the limit passed.
  if (!impl_->inbox.empty()) {
    WsMessage m = std::move(impl_->inbox.front());
    impl_->inbox.pop_front();
    impl_->inbox_bytes -= m.data.size();
    // Reading resumes once the buffer is below its limit. Clearing read_paused under the lock
    // keeps a second receive from posting another read_loop.
    if (impl_->read_paused && !impl_->ended && impl_->inbox_bytes < impl_->options.max_buffered_bytes) {
      impl_->read_paused = false;
      auto impl = impl_;
      asio::post(impl->io, [impl] { impl->read_loop(); });
    }
    return m;
  }
  if (impl_->ended) throw *impl_->ended;
  return std::nullopt;
}

void WsClient::close(std::chrono::milliseconds limit) {
  if (!impl_) return;
  bool was_open;
  {
    std::lock_guard lk(impl_->mu);
    was_open = !impl_->ended.has_value();
  }
  if (was_open) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    auto impl = impl_;
    asio::post(impl->io, [impl, done] { impl->start_close(done); });
    // The outcome does not matter, since drop follows either way. A call after the end skips all
    // this and only waits for the thread.
    future.wait_for(limit);
    asio::post(impl->io, [impl] { impl->drop(); });
  }
  impl_->thread.join_for(std::chrono::milliseconds(500));
}

bool WsClient::ping(std::chrono::milliseconds limit) {
  std::unique_lock lk(impl_->mu);
  if (impl_->ended) return false;
  // Read before the ping is posted, so even a very quick pong changes the count that the wait
  // compares.
  const uint64_t before = impl_->pongs;
  lk.unlock();
  auto impl = impl_;
  asio::post(impl->io, [impl] { impl->start_ping(); });
  lk.lock();
  // A pong only arrives while the connection reads; a full inbox pauses reading.
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->pongs != before || impl_->ended.has_value(); }) &&
         impl_->pongs != before;
}

// Skips the closing handshake that close attempts, and waits only for the thread.
void WsClient::abort() {
  if (!impl_) return;
  auto impl = impl_;
  asio::post(impl->io, [impl] { impl->reset(); });
  impl_->thread.join_for(std::chrono::milliseconds(500));
}

bool WsClient::is_open() const {
  std::lock_guard lk(impl_->mu);
  return impl_->open && !impl_->ended;
}

}  // namespace orvalis
