#include "services/douyin/douyin_service.h"

namespace orvalis {

DouyinService::DouyinService(host::WebviewHost& host, Os os, Clock& clock, std::shared_ptr<Lifecycle> lifecycle)
    : DouyinPageWay(host, os, clock, lifecycle ? std::move(lifecycle) : Lifecycle::create()) {}

}  // namespace orvalis
