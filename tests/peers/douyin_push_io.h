/*
 * Runs an upgraded connection: read_loop() discards what the client sends, send() queues frames
 * that do_write() writes one at a time, and two closes end it. send() and the closes post to the
 * stream's executor, where the queue and the writing flag are used without a lock.
 */
#pragma once
// Internal to the Douyin push stand-in: an open connection's reading, writing and closing.
#include "peers/douyin_push_connection.h"

namespace orvalis::testing::push_detail {

template <class Stream>
void Conn<Stream>::read_loop() {
  auto self = this->shared_from_this();
  buf.consume(buf.size());
  // Beast answers pings and close frames inside a read, so one is kept pending.
  ws.async_read(buf, [self](beast::error_code ec, size_t) {
    if (ec) {
      self->open = false;
      return;
    }
    self->read_loop();
  });
}

template <class Stream>
void Conn<Stream>::do_write() {
  // One write may run at a time; its handler starts the next, so a call made meanwhile can just
  // return.
  if (writing || out.empty() || !open) return;
  writing = true;
  auto self = this->shared_from_this();
  ws.binary(true);
  ws.async_write(asio::buffer(out.front()), [self](beast::error_code ec, size_t) {
    self->writing = false;
    // The write's buffer only points at the front string, which must stay queued until now.
    self->out.pop_front();
    if (ec) {
      self->open = false;
      return;
    }
    self->do_write();
  });
}

template <class Stream>
void Conn<Stream>::send(std::string data) {
  auto self = this->shared_from_this();
  asio::post(ws.get_executor(), [self, d = std::move(data)]() mutable {
    self->out.push_back(std::move(d));
    self->do_write();
  });
}

template <class Stream>
void Conn<Stream>::close_clean() {
  auto self = this->shared_from_this();
  asio::post(ws.get_executor(), [self] {
    self->ws.async_close(websocket::close_code::normal, [self](beast::error_code) { self->open = false; });
  });
}

template <class Stream>
void Conn<Stream>::close_abrupt() {
  auto self = this->shared_from_this();
  asio::post(ws.get_executor(), [self] {
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(self->ws).socket();
    // Lingering for zero seconds turns the close into a TCP reset, so it must be set first.
    sock.set_option(asio::socket_base::linger(true, 0), ec);
    sock.close(ec);
    self->open = false;
  });
}

}  // namespace orvalis::testing::push_detail
