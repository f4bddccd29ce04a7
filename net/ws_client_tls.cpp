#include "net/ws_client_connection.h"

namespace orvalis::ws_client_detail {

std::shared_ptr<WsClient::Impl> make_tls_connection(const WsClientOptions& options) {
  return std::make_shared<Connection<TlsWs>>(options);
}

}  // namespace orvalis::ws_client_detail
