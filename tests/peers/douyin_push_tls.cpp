// The TLS connection's handshakes (TLS, then the upgrade request). The upgrade's refusal, its
// acceptance and the open connection's reading and writing are each in a unit of their own.
#include "peers/douyin_push_handshake.h"

namespace orvalis::testing::push_detail {

template void Conn<TlsStream>::start();
template void Conn<TlsStream>::read_request();

void start_tls_connection(std::shared_ptr<DouyinPushPeer::State> state, tcp::socket socket) {
  auto& tls = *state->tls_ctx;
  std::make_shared<Conn<TlsStream>>(std::move(state), std::move(socket), tls)->start();
}

}  // namespace orvalis::testing::push_detail
