// The plain connection's upgrade request. The upgrade's refusal, its acceptance and the open
// connection's reading and writing are each in a unit of their own (douyin_push_plain_*.cpp).
#include "peers/douyin_push_handshake.h"

namespace orvalis::testing::push_detail {

template void Conn<PlainStream>::start();
template void Conn<PlainStream>::read_request();

void start_plain_connection(std::shared_ptr<DouyinPushPeer::State> state, tcp::socket socket) {
  std::make_shared<Conn<PlainStream>>(std::move(state), std::move(socket))->start();
}

}  // namespace orvalis::testing::push_detail
