// The open TLS connection's reading; its writing and closing are in douyin_push_tls_io.cpp.
#include "peers/douyin_push_io.h"

namespace orvalis::testing::push_detail {

template void Conn<TlsStream>::read_loop();

}  // namespace orvalis::testing::push_detail
