#pragma once
// The Douyin capture's calls and steps (the pattern: services/common/call_registry.h).
#include <memory>

#include "services/common/call_registry.h"

namespace orvalis {

class DouyinService;

void register_douyin_calls(CallRegistry& r, const std::shared_ptr<DouyinService>& douyin);

}  // namespace orvalis
