#pragma once
// Internal to net/: one WebSocket session over a plain or a TLS stream, each on a socket that
// gathers the writes of a draining queue. Only ws_session_plain.cpp and the TLS session's units
// (ws_session_tls.h) include this, each instantiating one kind.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/log.h"
#include "net/batched_write_stream.h"
#include "net/ws_server_impl.h"

namespace orvalis::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

inline constexpr auto HANDSHAKE_LIMIT = std::chrono::seconds(30);
inline constexpr auto CLOSE_LIMIT = std::chrono::seconds(1);
inline constexpr size_t MAX_INCOMING_MESSAGE = 1u << 20;  // what clients send is read and dropped

template <class NextLayer>
class Session final : public SessionBase {
 public:
  template <class... Args>
  Session(WsServer::Impl* server, Args&&... args)
      : server_(server),
        ws_(std::forward<Args>(args)...),
        id_(next_connection_id()),
        handshake_timer_(server->ioc),
        deadline_timer_(server->ioc),
        close_timer_(server->ioc) {}

  uint64_t id() const override { return id_; }
  size_t queued_bytes() const override { return queued_bytes_; }

  // The members that run the stream's operations are defined below the class, not inside it:
  // those would be inline, and an inline member is compiled in every unit that uses it whatever
  // extern template says (the TLS session's units, ws_session_tls.h).
  void start() override;
  void send_text(std::shared_ptr<const std::string> message) override;
  void close() override;

 private:
  std::shared_ptr<Session> self() { return std::static_pointer_cast<Session>(shared_from_this()); }

  BatchedWriteStream<asio::ip::tcp::socket>& batch() {
    if constexpr (std::is_same_v<NextLayer, BatchedWriteStream<asio::ip::tcp::socket>>) return ws_.next_layer();
    else return ws_.next_layer().next_layer();
  }

  void arm_handshake_limit();
  void read_request();
  void on_request();
  void refuse();
  void read_loop();
  void write_next();
  void arm_deadline(std::chrono::steady_clock::time_point due);
  void fail(const std::string& error);
  void drop_socket();
  void finish(beast::error_code ec);

  WsServer::Impl* server_;
  websocket::stream<NextLayer> ws_;
  uint64_t id_;
  beast::flat_buffer buffer_;
  beast::flat_buffer incoming_;
  http::request<http::string_body> request_;
  asio::steady_timer handshake_timer_;
  asio::steady_timer deadline_timer_;
  asio::steady_timer close_timer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::shared_ptr<const std::string> current_;
  size_t queued_bytes_ = 0;
  std::chrono::steady_clock::time_point write_started_;
  bool deadline_armed_ = false;
  bool writing_ = false;
  bool registered_ = false;  // counted among the clients
  bool opened_ = false;      // handshake done: writes may start
  bool finished_ = false;
  bool closing_ = false;
  bool peer_closing_ = false;  // the peer sent its close: nothing more is held back
  bool failed_ = false;  // a send failed: the stream takes no more
};

template <class NextLayer>
void Session<NextLayer>::start() {
  if constexpr (std::is_same_v<NextLayer, BatchedWriteStream<asio::ip::tcp::socket>>) {
    read_request();
  } else {
    arm_handshake_limit();
    ws_.next_layer().async_handshake(asio::ssl::stream_base::server, [self = self()](beast::error_code ec) {
      if (ec) return self->finish(ec);
      self->read_request();
    });
  }
}

template <class NextLayer>
void Session<NextLayer>::send_text(std::shared_ptr<const std::string> message) {
  if (finished_ || closing_ || failed_) return;
  const size_t size = message->size();
  if (queued_bytes_ > 0 && queued_bytes_ + size > server_->opts.max_queued_bytes)
    return fail("send queue over its bound (" + std::to_string(queued_bytes_ + size) + " bytes)");
  queued_bytes_ += size;
  queue_.push_back(std::move(message));
  if (opened_ && !writing_) write_next();
}

template <class NextLayer>
void Session<NextLayer>::close() {
  if (finished_ || closing_) return;
  closing_ = true;
  queue_.clear();
  queued_bytes_ = current_ ? current_->size() : 0;
  if (!opened_ || writing_) {
    drop_socket();
    return;
  }
  batch().hold(false);
  ws_.async_close(websocket::close_code::going_away, [self = self()](beast::error_code) {});
  close_timer_.expires_after(CLOSE_LIMIT);
  close_timer_.async_wait([self = self()](beast::error_code ec) {
    if (!ec) self->drop_socket();
  });
}

// Until the upgrade is answered the socket is dropped when the client is too slow; after it the
// stream's own time-outs apply. A bare socket below the stream keeps every frame's write cheap.
template <class NextLayer>
void Session<NextLayer>::arm_handshake_limit() {
  handshake_timer_.expires_after(HANDSHAKE_LIMIT);
  handshake_timer_.async_wait([self = self()](beast::error_code ec) {
    if (!ec) self->drop_socket();
  });
}

template <class NextLayer>
void Session<NextLayer>::read_request() {
  arm_handshake_limit();
  http::async_read(ws_.next_layer(), buffer_, request_, [self = self()](beast::error_code ec, size_t) {
    if (ec) return self->finish(ec);
    self->on_request();
  });
}

template <class NextLayer>
void Session<NextLayer>::on_request() {
  const auto [first, last] = request_.equal_range(http::field::origin);
  const auto origins = std::distance(first, last);
  // Which of several Origin headers a browser or proxy would honour is anybody's guess.
  if (origins > 1) {
    log::warning("WebSocket 握手被拒绝：请求带有多个 Origin 头");
    return refuse();
  }
  if (websocket::is_upgrade(request_) && origins == 1) {
    std::string value(first->value());
    if (!server_->opts.accept_origin || !server_->opts.accept_origin(value)) return refuse();
  }
  handshake_timer_.cancel();
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws_.read_message_max(MAX_INCOMING_MESSAGE);
  ws_.text(true);
  // Beast answers a peer's close on its own: that reply (and over TLS the close_notify after
  // it) must not be held back behind messages that will never be written. The callback lives
  // in the stream, a member, and runs only inside its operations.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close) return;
    peer_closing_ = true;
    batch().hold(false);
  });
  // The client counts as connected before its 101 answer goes out: a page may react to its
  // socket opening (asking for a broadcast) before this loop ran the accept's completion.
  // Messages sent meanwhile wait in the queue until the handshake is done.
  registered_ = true;
  server_->sessions[id_] = self();
  if (server_->opts.on_open) server_->opts.on_open(self());
  ws_.async_accept(request_, [self = self()](beast::error_code ec) {
    if (ec) return self->finish(ec);
    self->opened_ = true;
    if (!self->queue_.empty() && !self->writing_ && !self->failed_ && !self->closing_) self->write_next();
    self->read_loop();
  });
}

template <class NextLayer>
void Session<NextLayer>::refuse() {
  auto res = std::make_shared<http::response<http::string_body>>(http::status::forbidden, request_.version());
  res->set(http::field::content_type, "text/plain");
  res->body() = "Origin not allowed\n";
  res->keep_alive(false);
  res->prepare_payload();
  http::async_write(ws_.next_layer(), *res, [self = self(), res](beast::error_code ec, size_t) {
    self->drop_socket();
    self->finish(ec);
  });
}

template <class NextLayer>
void Session<NextLayer>::read_loop() {
  ws_.async_read(incoming_, [self = self()](beast::error_code ec, size_t) {
    if (ec) return self->finish(ec);
    self->incoming_.consume(self->incoming_.size());
    self->read_loop();
  });
}

// The frame being written stays in current_ (its buffer must outlive the write) and counted
// in queued_bytes_ until the write completes. While more wait behind it, its bytes are held
// back and go out with the next one's: a burst costs a few socket writes, not one per message.
template <class NextLayer>
void Session<NextLayer>::write_next() {
  writing_ = true;
  current_ = std::move(queue_.front());
  queue_.pop_front();
  batch().hold(!queue_.empty() && !peer_closing_);
  write_started_ = std::chrono::steady_clock::now();
  if (!deadline_armed_) arm_deadline(write_started_ + server_->opts.send_limit);
  ws_.async_write(asio::buffer(*current_), [self = self()](beast::error_code ec, size_t) {
    self->writing_ = false;
    self->queued_bytes_ -= std::min(self->queued_bytes_, self->current_->size());
    self->current_.reset();
    if (self->failed_ || self->finished_ || self->closing_) return;
    if (ec) return self->fail(ec.message());
    if (!self->queue_.empty() && !self->closing_) self->write_next();
  });
}

// One timer per session, not per frame: it wakes at most once per send limit while writes go
// on and checks the write under way then.
template <class NextLayer>
void Session<NextLayer>::arm_deadline(std::chrono::steady_clock::time_point due) {
  deadline_armed_ = true;
  deadline_timer_.expires_at(due);
  deadline_timer_.async_wait([self = self()](beast::error_code ec) {
    self->deadline_armed_ = false;
    if (ec || self->finished_ || self->failed_ || self->closing_ || !self->writing_) return;
    const auto due = self->write_started_ + self->server_->opts.send_limit;
    if (std::chrono::steady_clock::now() >= due) return self->fail("send timed out");
    self->arm_deadline(due);
  });
}

// The stream takes no more: the owner hears it once and the socket is dropped (a stuck write
// cannot be cancelled any other way), which ends the session.
template <class NextLayer>
void Session<NextLayer>::fail(const std::string& error) {
  if (failed_ || finished_) return;
  failed_ = true;
  queue_.clear();
  queued_bytes_ = current_ ? current_->size() : 0;
  if (registered_ && server_->opts.on_send_failed) server_->opts.on_send_failed(self(), error);
  drop_socket();
}

template <class NextLayer>
void Session<NextLayer>::drop_socket() {
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).close(ignored);
}

template <class NextLayer>
void Session<NextLayer>::finish(beast::error_code ec) {
  if (finished_) return;
  finished_ = true;
  handshake_timer_.cancel();
  deadline_timer_.cancel();
  close_timer_.cancel();
  drop_socket();
  queue_.clear();
  std::string error;
  if (ec && ec != websocket::error::closed && ec != asio::error::operation_aborted && !closing_ && !failed_)
    error = ec.message();
  if (registered_) {
    if (server_->opts.on_close) server_->opts.on_close(self(), error);
    server_->session_ended(id_);
  }
}

}  // namespace orvalis::net::detail
