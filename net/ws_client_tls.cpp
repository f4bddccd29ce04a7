// The TLS connection's set-up and connect chain; its reading is in ws_client_tls_read.cpp, its
// writing, keep-alive and closing in ws_client_tls_io.cpp.
#include "net/ws_client_handshake.h"

namespace orvalis::ws_client_detail {

template Connection<TlsWs>::Connection(const WsClientOptions&);
template void Connection<TlsWs>::start_connect(const WsUrl&, const WsClient::Headers&,
                                               std::shared_ptr<std::promise<void>>);

std::shared_ptr<WsClient::Impl> make_tls_connection(const WsClientOptions& options) {
  return std::make_shared<Connection<TlsWs>>(options);
}

}  // namespace orvalis::ws_client_detail
