#pragma once
// Internal to net/: the TLS session's members are instantiated in three units, since Beast's TLS
// stream templates made one unit of them the slowest compile of the sanitizer tree (the upgrade's
// accept alone is most of it). Every unit that includes this instantiates only the members it
// names after it; the declarations below keep it from compiling the others' again (the members
// are defined outside the class in ws_session.h: inline ones would be compiled anyway). A new
// member that starts one of the stream's operations goes on these lists (left off, it still
// links, but is compiled again in every unit that calls it).
//   ws_session_tls.cpp         construction, TLS handshake, the upgrade request and its refusal,
//                              the ending
//   ws_session_tls_accept.cpp  the upgrade's checks and its accept
//   ws_session_tls_io.cpp      the open session's reading, writing and closing
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/ws_session.h"

namespace orvalis::net::detail {

using TlsStream = beast::ssl_stream<BatchedWriteStream<asio::ip::tcp::socket>>;

extern template void Session<TlsStream>::start();
extern template void Session<TlsStream>::arm_handshake_limit();
extern template void Session<TlsStream>::read_request();
extern template void Session<TlsStream>::fail(const std::string&);
extern template void Session<TlsStream>::drop_socket();
extern template void Session<TlsStream>::finish(beast::error_code);
extern template void Session<TlsStream>::refuse();

extern template void Session<TlsStream>::on_request();

extern template void Session<TlsStream>::read_loop();
extern template void Session<TlsStream>::send_text(std::shared_ptr<const std::string>);
extern template void Session<TlsStream>::write_next();
extern template void Session<TlsStream>::arm_deadline(std::chrono::steady_clock::time_point);
extern template void Session<TlsStream>::close();

}  // namespace orvalis::net::detail
