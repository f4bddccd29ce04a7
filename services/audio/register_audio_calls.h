#pragma once
// The audio calls: devices, live transcription and the device test (the pattern:
// services/common/call_registry.h).
#include <memory>

#include "services/common/call_registry.h"

namespace orvalis {

class AudioService;
class RecordingService;
class AudioTestService;

void register_audio_calls(CallRegistry& r, const std::shared_ptr<AudioService>& audio,
                          const std::shared_ptr<RecordingService>& recording,
                          const std::shared_ptr<AudioTestService>& audio_test);

}  // namespace orvalis
