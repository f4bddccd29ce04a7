#pragma once
// The floating comment windows' calls (the pattern: services/common/call_registry.h).
#include <memory>

#include "services/common/call_registry.h"

namespace orvalis {

class DanmakuWindowService;

void register_danmaku_calls(CallRegistry& r, std::shared_ptr<DanmakuWindowService> danmaku_win);

}  // namespace orvalis
