/*
 * Takes a new connection up to the decision on its upgrade: start() does the TLS handshake if the
 * stream has one, then read_request() reads the HTTP request, records it and hands over to
 * refuse() or accept_upgrade().
 */
#pragma once
// Internal to the Douyin push stand-in: a connection's TLS handshake and its upgrade request.
#include "peers/douyin_push_connection.h"

namespace orvalis::testing::push_detail {

template <class Stream>
void Conn<Stream>::start() {
  auto self = this->shared_from_this();
  if constexpr (kTls) {
    ws.next_layer().async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
      if (!ec) self->read_request();
    });
  } else {
    read_request();
  }
}

template <class Stream>
void Conn<Stream>::read_request() {
  auto self = this->shared_from_this();
  http::async_read(ws.next_layer(), buf, req, [self](beast::error_code ec, size_t) {
    if (ec) return;
    int index;
    std::function<void(int)> hook;
    int status;
    {
      // The hook is copied out under the lock and run after it, so that it may call locking
      // methods such as upgrade_count().
      std::lock_guard lk(self->st->mu);
      index = static_cast<int>(self->st->upgrades.size());
      self->st->upgrades.push_back(record_upgrade(self->req));
      self->mode = self->st->mode(index, self->st->upgrades.back());
      hook = self->st->on_upgrade;
      status = self->st->refuse_status;
    }
    if (hook) hook(index);
    // A request that is no WebSocket upgrade is refused whatever the mode, after being counted.
    if (self->mode == PushMode::Refuse || !websocket::is_upgrade(self->req)) self->refuse(status);
    else self->accept_upgrade();
  });
}

}  // namespace orvalis::testing::push_detail
