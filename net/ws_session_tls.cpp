#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/ws_session.h"

namespace orvalis::net::detail {

using TlsStream = beast::ssl_stream<BatchedWriteStream<asio::ip::tcp::socket>>;

template class Session<TlsStream>;

std::shared_ptr<SessionBase> make_tls_session(WsServer::Impl* server, asio::ip::tcp::socket socket,
                                              asio::ssl::context& tls) {
  return std::make_shared<Session<TlsStream>>(server, std::move(socket), tls);
}

}  // namespace orvalis::net::detail
