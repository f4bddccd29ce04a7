#include "net/ws_client_io.h"

namespace orvalis::ws_client_detail {

template void Connection<PlainWs>::schedule_keepalive();
template void Connection<PlainWs>::read_loop();
template void Connection<PlainWs>::start_write();
template void Connection<PlainWs>::start_close(std::shared_ptr<std::promise<void>>);
template void Connection<PlainWs>::start_ping();
template void Connection<PlainWs>::reset();
template void Connection<PlainWs>::drop();

}  // namespace orvalis::ws_client_detail
