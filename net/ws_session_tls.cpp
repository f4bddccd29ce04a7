/*
 * Compiles how a TLS session begins, is refused and ends, and builds such sessions for the
 * listener.
 */
#include "net/ws_session_tls.h"

namespace orvalis::net::detail {

template void Session<TlsStream>::start();
template void Session<TlsStream>::arm_handshake_limit();
template void Session<TlsStream>::read_request();
template void Session<TlsStream>::fail(const std::string&);
template void Session<TlsStream>::drop_socket();
template void Session<TlsStream>::finish(beast::error_code);
template void Session<TlsStream>::refuse();

std::shared_ptr<SessionBase> make_tls_session(WsServer::Impl* server, asio::ip::tcp::socket socket,
                                              asio::ssl::context& tls) {
  // Nothing runs yet: start() needs shared_from_this, which works only once make_shared has
  // returned.
  return std::make_shared<Session<TlsStream>>(server, std::move(socket), tls);
}

}  // namespace orvalis::net::detail
