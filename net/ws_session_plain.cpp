/*
 * Compiles every member of the plain session in this unit and builds such sessions, unstarted, for
 * the listener.
 */
#include "net/ws_session.h"

namespace orvalis::net::detail {

template class Session<BatchedWriteStream<asio::ip::tcp::socket>>;

std::shared_ptr<SessionBase> make_plain_session(WsServer::Impl* server, asio::ip::tcp::socket socket) {
  return std::make_shared<Session<BatchedWriteStream<asio::ip::tcp::socket>>>(server, std::move(socket));
}

}  // namespace orvalis::net::detail
