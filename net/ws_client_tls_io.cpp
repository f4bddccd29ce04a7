// The open TLS connection's writing, keep-alive and closing; its reading is in
// ws_client_tls_read.cpp (Beast's TLS read is enough to fill a unit of its own).
#include "net/ws_client_io.h"

namespace orvalis::ws_client_detail {

extern template void Connection<TlsWs>::read_loop();

template void Connection<TlsWs>::schedule_keepalive();
template void Connection<TlsWs>::start_write();
template void Connection<TlsWs>::start_close(std::shared_ptr<std::promise<void>>);
template void Connection<TlsWs>::start_ping();
template void Connection<TlsWs>::reset();
template void Connection<TlsWs>::drop();

}  // namespace orvalis::ws_client_detail
