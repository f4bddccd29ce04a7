/*
 * Answers an upgrade request: refuse() sends an HTTP response and closes the socket, while
 * accept_upgrade() completes the WebSocket handshake, lists the connection in the shared state and
 * starts its reading. A refused connection is never listed, so it does not count as open.
 */
#pragma once
// Internal to the Douyin push stand-in: a read upgrade request's refusal or acceptance.
#include "peers/douyin_push_connection.h"

namespace orvalis::testing::push_detail {

template <class Stream>
void Conn<Stream>::refuse(int status) {
  auto self = this->shared_from_this();
  auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
  res->set(http::field::content_type, "text/plain");
  res->body() = "refused";
  res->keep_alive(false);
  res->prepare_payload();
  // The handler holds the response, which must live until the write ends.
  http::async_write(ws.next_layer(), *res, [self, res](beast::error_code, size_t) {
    beast::error_code ec;
    beast::get_lowest_layer(self->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(self->ws).socket().close(ec);
  });
}

template <class Stream>
void Conn<Stream>::accept_upgrade() {
  auto self = this->shared_from_this();
  // The connection owns the stream that stores this callback, so a strong pointer would keep both
  // alive for good.
  self->ws.control_callback([weak = std::weak_ptr<Conn>(self)](websocket::frame_type kind, beast::string_view) {
    if (auto me = weak.lock(); me && kind == websocket::frame_type::ping) ++me->st->pings;
  });
  self->ws.async_accept(self->req, [self](beast::error_code ec) {
    if (ec) return;
    // Set before listing, since the next upgrade drops entries that are not open.
    self->open = true;
    {
      std::lock_guard lk(self->st->mu);
      // Closed connections go, so that a long-running stand-in keeps only the live ones.
      auto& conns = self->st->conns;
      conns.erase(std::remove_if(conns.begin(), conns.end(), [](const auto& c) { return !c->open; }), conns.end());
      conns.push_back(self);
    }
    // Without a read, pings are neither answered nor counted, and a client's leaving goes
    // unnoticed until a write fails.
    if (self->mode != PushMode::NoPong) self->read_loop();
  });
}

}  // namespace orvalis::testing::push_detail
