#pragma once
// The live-comment calls and the floating comment windows' calls (the pattern: services/common/call_registry.h).
#include <memory>

#include "services/common/call_registry.h"

namespace orvalis {

class DanmakuWindowService;
class DanmakuService;

void register_danmaku_calls(CallRegistry& r, const std::shared_ptr<DanmakuWindowService>& danmaku_win,
                            const std::shared_ptr<DanmakuService>& danmaku);

}  // namespace orvalis
