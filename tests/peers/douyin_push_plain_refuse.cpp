/*
 * Instantiates the refusal of an upgrade for the plain stream.
 */
#include "peers/douyin_push_upgrade.h"

namespace orvalis::testing::push_detail {

template void Conn<PlainStream>::refuse(int);

}  // namespace orvalis::testing::push_detail
