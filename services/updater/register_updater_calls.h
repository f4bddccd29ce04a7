#pragma once
// The update calls (the pattern: services/common/call_registry.h).
#include <memory>

#include "services/common/call_registry.h"

namespace orvalis {

class UpdateService;

void register_updater_calls(CallRegistry& r, const std::shared_ptr<UpdateService>& update);

}  // namespace orvalis
