/*
 * Instantiates the refusal of an upgrade for the TLS stream.
 */
#include "peers/douyin_push_upgrade.h"

namespace orvalis::testing::push_detail {

template void Conn<TlsStream>::refuse(int);

}  // namespace orvalis::testing::push_detail
