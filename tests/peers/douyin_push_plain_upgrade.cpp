/*
 * Instantiates the acceptance of an upgrade for the plain stream.
 */
#include "peers/douyin_push_upgrade.h"

namespace orvalis::testing::push_detail {

template void Conn<PlainStream>::accept_upgrade();

}  // namespace orvalis::testing::push_detail
