#pragma once
// The audio device calls (the pattern: services/common/call_registry.h).
#include <memory>

#include "services/common/call_registry.h"

namespace orvalis {

class AudioService;

void register_audio_calls(CallRegistry& r, const std::shared_ptr<AudioService>& audio);

}  // namespace orvalis
