#pragma once
// The AI family's frontend calls and its exit step.
#include <memory>

#include "services/common/call_registry.h"

namespace orvalis {

class AIAnswerService;
class AIBackgroundService;
class AIQAService;

void register_ai_calls(CallRegistry& r, const std::shared_ptr<AIAnswerService>& answer,
                       const std::shared_ptr<AIBackgroundService>& background, const std::shared_ptr<AIQAService>& qa);

}  // namespace orvalis
