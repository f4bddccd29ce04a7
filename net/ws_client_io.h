/*
 * Runs an open client connection: each asynchronous operation's handler holds the connection alive
 * and starts the next step, so reading, writing and keep-alive are three chains on the I/O thread.
 * They share the stream and the write queue, and all end in drop, which closes the socket. Since
 * finish keeps the first error it is given, a more telling error must be passed to it before drop
 * adds its plain Closed.
 */
#pragma once
// Internal to net/: an open client connection's reading, writing, keep-alive and closing.
#include "net/ws_client_connection.h"

namespace orvalis::ws_client_detail {

// Each tick arms the next before it decides whether to ping. With a 5 s interval and a 12 s pong
// limit, a ping at 5 s unanswered makes the ticks at 10 and 15 s send nothing, and the connection
// fails at about 17 s.
template <class WS>
void Connection<WS>::schedule_keepalive() {
  if (options.ping_interval.count() <= 0) return;
  auto self = this->shared_from_this();
  ping_timer.expires_after(options.ping_interval);
  ping_timer.async_wait([self](beast::error_code ec) {
    if (ec || !self->ws->is_open()) return;
    self->schedule_keepalive();
    // A ping whose pong is still due keeps its own limit running.
    if (self->ping_in_flight || self->awaiting_pong) return;
    // Set before the ping goes out, so a pong handled ahead of the ping's own handler still clears
    // it.
    self->awaiting_pong = true;
    self->ping_in_flight = true;
    self->ws->async_ping({}, [self](beast::error_code ec) {
      self->ping_in_flight = false;
      if (ec) return;
      self->pong_timer.expires_after(self->options.pong_timeout);
      self->pong_timer.async_wait([self](beast::error_code ec) {
        // Cancelling cannot recall a handler already queued, hence the second check.
        if (ec || !self->awaiting_pong) return;
        WsError e(WsErrorKind::Timeout, "no pong within the limit");
        self->fail_writes(e);
        self->finish(e);
        self->drop();
      });
    });
  });
}

template <class WS>
void Connection<WS>::read_loop() {
  auto self = this->shared_from_this();
  ws->async_read(buffer, [self](beast::error_code ec, size_t) {
    if (ec) {
      WsError e = to_ws_error(ec, "read");
      if (ec == websocket::error::closed) {
        const auto reason = self->ws->reason();
        e = WsError(WsErrorKind::Closed, "WebSocket connection is closed: code=" + std::to_string(reason.code), 0,
                    static_cast<int>(reason.code));
      }
      self->fail_writes(e);
      self->finish(e);
      self->drop();
      return;
    }
    WsMessage m{self->ws->got_binary(), beast::buffers_to_string(self->buffer.data())};
    // async_read appends, so leftover bytes would become the start of the next message.
    self->buffer.consume(self->buffer.size());
    // The limit is checked after storing: with 63 MiB held, a 16 MiB message is still kept, and
    // reading pauses at 79 MiB.
    if (self->deliver(std::move(m))) self->read_loop();
  });
}

template <class WS>
void Connection<WS>::start_write() {
  // Beast allows one write at a time; the handler starts the next.
  if (writing || writes.empty()) return;
  writing = true;
  auto self = this->shared_from_this();
  ws->binary(writes.front().binary);
  ws->async_write(asio::buffer(writes.front().data), [self](beast::error_code ec, size_t) {
    self->writing = false;
    // fail_writes may have emptied the queue meanwhile, settling this promise too.
    if (self->writes.empty()) return;
    auto w = std::move(self->writes.front());
    // Removed before fail_writes runs, which would otherwise settle the same promise twice.
    self->writes.pop_front();
    if (ec) {
      WsError e = to_ws_error(ec, "write");
      w.done->set_exception(std::make_exception_ptr(e));
      self->fail_writes(e);
      self->drop();
      return;
    }
    w.done->set_value();
    self->start_write();
  });
}

template <class WS>
void Connection<WS>::start_close(std::shared_ptr<std::promise<void>> done) {
  auto self = this->shared_from_this();
  if (!ws->is_open()) {
    done->set_value();
    return;
  }
  ws->async_close(websocket::close_code::normal, [self, done](beast::error_code) {
    done->set_value();
    self->drop();
  });
}

// Leaves awaiting_pong alone, so the keep-alive limit does not apply; the answer shows only in
// pongs.
template <class WS>
void Connection<WS>::start_ping() {
  if (!ws->is_open() || ping_in_flight) return;  // a ping on its way gets the same pong
  auto self = this->shared_from_this();
  ping_in_flight = true;
  ws->async_ping({}, [self](beast::error_code ec) {
    self->ping_in_flight = false;
    if (ec) self->drop();
  });
}

template <class WS>
void Connection<WS>::reset() {
  beast::error_code ec;
  // Zero linger makes the close abortive, so it must be set before drop.
  beast::get_lowest_layer(*ws).socket().set_option(asio::socket_base::linger(true, 0), ec);
  drop();
}

// May run repeatedly: socket errors are ignored, and closing makes a pending read fail and come
// here again.
template <class WS>
void Connection<WS>::drop() {
  beast::error_code ec;
  resolver.cancel();
  ping_timer.cancel();
  pong_timer.cancel();
  beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(*ws).socket().close(ec);
  finish(WsError(WsErrorKind::Closed, "WebSocket connection is closed"));
}

}  // namespace orvalis::ws_client_detail
