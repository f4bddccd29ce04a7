#pragma once
// Internal to net/: one WebSocket session over a plain or a TLS stream. Only
// ws_session_plain.cpp and ws_session_tls.cpp include this, each instantiating one kind.
#include <chrono>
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
        send_timer_(server->ioc),
        close_timer_(server->ioc) {}

  uint64_t id() const override { return id_; }

  void start() override {
    if constexpr (std::is_same_v<NextLayer, beast::tcp_stream>) {
      read_request();
    } else {
      beast::get_lowest_layer(ws_).expires_after(HANDSHAKE_LIMIT);
      ws_.next_layer().async_handshake(asio::ssl::stream_base::server,
                                       [self = self()](beast::error_code ec) {
                                         if (ec) return self->finish(ec);
                                         self->read_request();
                                       });
    }
  }

  void send_text(std::shared_ptr<const std::string> message,
                 std::function<void(const std::string&)> done) override {
    if (finished_ || closing_ || failed_) {
      std::string error = failed_ ? failed_error_ : std::string("connection is closed");
      asio::post(server_->ioc, [done = std::move(done), error] { done(error); });
      return;
    }
    queue_.push_back({std::move(message), std::move(done)});
    if (opened_ && !writing_) write_next();
  }

  void close() override {
    if (finished_ || closing_) return;
    closing_ = true;
    if (!opened_ || writing_) {
      drop_socket();
      return;
    }
    ws_.async_close(websocket::close_code::going_away, [self = self()](beast::error_code) {});
    close_timer_.expires_after(CLOSE_LIMIT);
    close_timer_.async_wait([self = self()](beast::error_code ec) {
      if (!ec) self->drop_socket();
    });
  }

 private:
  struct Pending {
    std::shared_ptr<const std::string> message;
    std::function<void(const std::string&)> done;
  };

  std::shared_ptr<Session> self() { return std::static_pointer_cast<Session>(shared_from_this()); }

  void read_request() {
    beast::get_lowest_layer(ws_).expires_after(HANDSHAKE_LIMIT);
    http::async_read(ws_.next_layer(), buffer_, request_,
                     [self = self()](beast::error_code ec, size_t) {
                       if (ec) return self->finish(ec);
                       self->on_request();
                     });
  }

  void on_request() {
    auto origin = request_.find(http::field::origin);
    if (websocket::is_upgrade(request_) && origin != request_.end()) {
      std::string value(origin->value());
      if (!server_->opts.accept_origin || !server_->opts.accept_origin(value)) return refuse();
    }
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(MAX_INCOMING_MESSAGE);
    ws_.text(true);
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

  void refuse() {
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

  void read_loop() {
    ws_.async_read(incoming_, [self = self()](beast::error_code ec, size_t) {
      if (ec) return self->finish(ec);
      self->incoming_.consume(self->incoming_.size());
      self->read_loop();
    });
  }

  void write_next() {
    writing_ = true;
    uint64_t generation = ++write_generation_;
    current_ = queue_.front().message;  // the buffer must outlive the write
    send_timer_.expires_after(server_->opts.send_limit);
    send_timer_.async_wait([self = self(), generation](beast::error_code ec) {
      if (ec || !self->writing_ || self->write_generation_ != generation || self->failed_) return;
      // The write stays pending (cancelling it would break the stream); the owner decides
      // when to close the connection.
      self->fail_all("send timed out");
    });
    ws_.async_write(asio::buffer(*current_), [self = self()](beast::error_code ec, size_t) {
      self->writing_ = false;
      self->current_.reset();
      self->send_timer_.cancel();
      if (self->failed_) return;  // already reported
      if (ec) return self->fail_all(ec.message());
      Pending item = std::move(self->queue_.front());
      self->queue_.pop_front();
      item.done(std::string());
      if (!self->queue_.empty() && !self->writing_ && !self->failed_ && !self->finished_) self->write_next();
    });
  }

  void fail_all(const std::string& error) {
    failed_ = true;
    failed_error_ = error;
    auto pending = std::move(queue_);
    queue_.clear();
    for (auto& p : pending) p.done(error);
  }

  void drop_socket() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void finish(beast::error_code ec) {
    if (finished_) return;
    finished_ = true;
    send_timer_.cancel();
    close_timer_.cancel();
    drop_socket();
    if (!queue_.empty()) fail_all(ec ? ec.message() : std::string("connection is closed"));
    std::string error;
    if (ec && ec != websocket::error::closed && ec != asio::error::operation_aborted && !closing_)
      error = ec.message();
    if (registered_) {
      if (server_->opts.on_close) server_->opts.on_close(self(), error);
      server_->session_ended(id_);
    }
  }

  WsServer::Impl* server_;
  websocket::stream<NextLayer> ws_;
  uint64_t id_;
  beast::flat_buffer buffer_;
  beast::flat_buffer incoming_;
  http::request<http::string_body> request_;
  asio::steady_timer send_timer_;
  asio::steady_timer close_timer_;
  std::deque<Pending> queue_;
  uint64_t write_generation_ = 0;
  bool writing_ = false;
  bool registered_ = false;  // counted among the clients
  bool opened_ = false;      // handshake done: writes may start
  bool finished_ = false;
  bool closing_ = false;
  bool failed_ = false;  // a send failed: the stream takes no more
  std::string failed_error_;
  std::shared_ptr<const std::string> current_;
};

}  // namespace orvalis::net::detail
