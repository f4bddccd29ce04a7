// The open TLS connection's writing and closing; its reading is in douyin_push_tls_read.cpp.
#include "peers/douyin_push_io.h"

namespace orvalis::testing::push_detail {

extern template void Conn<TlsStream>::read_loop();

template void Conn<TlsStream>::do_write();
template void Conn<TlsStream>::send(std::string);
template void Conn<TlsStream>::close_clean();
template void Conn<TlsStream>::close_abrupt();

}  // namespace orvalis::testing::push_detail
