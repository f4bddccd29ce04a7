#include "net/ws_client_handshake.h"
#include "net/ws_client_io.h"

namespace orvalis::ws_client_detail {

template struct Connection<PlainWs>;

std::shared_ptr<WsClient::Impl> make_plain_connection(const WsClientOptions& options) {
  return std::make_shared<Connection<PlainWs>>(options);
}

}  // namespace orvalis::ws_client_detail
