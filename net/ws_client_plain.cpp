#include "net/ws_client_connection.h"

namespace orvalis::ws_client_detail {

std::shared_ptr<WsClient::Impl> make_plain_connection(const WsClientOptions& options) {
  return std::make_shared<Connection<PlainWs>>(options);
}

}  // namespace orvalis::ws_client_detail
