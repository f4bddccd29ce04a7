#pragma once
// The settings and window-appearance calls (the pattern: services/common/call_registry.h).
#include <memory>

#include "services/common/call_registry.h"

namespace orvalis {

class SettingsService;

void register_settings_calls(CallRegistry& r, const std::shared_ptr<SettingsService>& settings);

}  // namespace orvalis
