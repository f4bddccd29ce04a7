// The open TLS connection's reading; the rest of its input and output is in ws_client_tls_io.cpp.
#include "net/ws_client_io.h"

namespace orvalis::ws_client_detail {

extern template void Connection<TlsWs>::drop();

template void Connection<TlsWs>::read_loop();

}  // namespace orvalis::ws_client_detail
