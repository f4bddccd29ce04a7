/*
 * Instantiates the reading, writing and closing of an open connection for the plain stream.
 */
#include "peers/douyin_push_io.h"

namespace orvalis::testing::push_detail {

template void Conn<PlainStream>::read_loop();
template void Conn<PlainStream>::do_write();
template void Conn<PlainStream>::send(std::string);
template void Conn<PlainStream>::close_clean();
template void Conn<PlainStream>::close_abrupt();

}  // namespace orvalis::testing::push_detail
