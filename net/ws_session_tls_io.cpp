/*
 * Compiles the TLS session's read loop, its close and its queued writes, where write_next goes on
 * until the queue is empty.
 */
#include "net/ws_session_tls.h"

namespace orvalis::net::detail {

template void Session<TlsStream>::read_loop();
template void Session<TlsStream>::send_text(std::shared_ptr<const std::string>);
template void Session<TlsStream>::write_next();
template void Session<TlsStream>::arm_deadline(std::chrono::steady_clock::time_point);
template void Session<TlsStream>::close();

}  // namespace orvalis::net::detail
