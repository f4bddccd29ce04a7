#pragma once
// The transcript family's frontend calls and its exit step.
#include <functional>
#include <memory>

#include "services/common/call_registry.h"

namespace orvalis {

class TranscriptProcessor;
class OverlayService;
class RecordingService;

// clear_histories: what clear_transcript clears beside the transcript (the AI histories).
void register_transcript_calls(CallRegistry& r, const std::shared_ptr<TranscriptProcessor>& transcript,
                               const std::shared_ptr<OverlayService>& overlay,
                               const std::shared_ptr<RecordingService>& recording, std::function<void()> clear_histories = {});

}  // namespace orvalis
