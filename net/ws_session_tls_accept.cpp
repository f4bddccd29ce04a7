/*
 * Compiles on_request for TLS, entered once read_request has the whole request.
 */
#include "net/ws_session_tls.h"

namespace orvalis::net::detail {

template void Session<TlsStream>::on_request();

}  // namespace orvalis::net::detail
