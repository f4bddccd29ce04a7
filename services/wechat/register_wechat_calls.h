#pragma once
// The WeChat family's frontend calls, its exit step and its logout step.
#include <memory>

#include "services/common/call_registry.h"

namespace orvalis {

class WechatService;

void register_wechat_calls(CallRegistry& r, const std::shared_ptr<WechatService>& wechat);

}  // namespace orvalis
