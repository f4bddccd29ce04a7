/*
 * Binds the transcript and overlay functions to the names the frontend calls, and adds the step
 * that destroys the overlay window at exit.
 */
#include "services/transcript/register_transcript_calls.h"

#include "core/log.h"
#include "services/audio/recording_service.h"
#include "services/transcript/overlay_service.h"
#include "services/transcript/transcript_processor.h"

namespace orvalis {

using namespace std::chrono_literals;

void register_transcript_calls(CallRegistry& r, const std::shared_ptr<TranscriptProcessor>& transcript,
                               const std::shared_ptr<OverlayService>& overlay,
                               const std::shared_ptr<RecordingService>& recording, std::function<void()> clear_histories) {
  using T = TranscriptProcessor;
  r.def("to_simplified", transcript, [](T& t, const PageArgs& a) { return t.to_simplified(a.text(0)); });
  r.def("save_transcript", transcript, [](T& t, const PageArgs& a) { return t.save_transcript(a.text(0)); });
  // The AI histories join here with their services.
  std::weak_ptr<RecordingService> rec = recording;
  // Stops the recording, clears the transcript, then the histories. An exception at one step skips
  // the rest and answers false, so an earlier step may already have taken effect. The weak pointer
  // keeps this handler from prolonging the recording service's life.
  r.def("clear_transcript", transcript, [rec, clear_histories](T& t, const PageArgs&) {
    try {
      // A transcript cleared under a running recording would fill again at once.
      if (auto r = rec.lock(); r && r->is_running()) r->stop_transcription(true);
      t.clear();
      if (clear_histories) clear_histories();
      return true;
    } catch (const std::exception& e) {
      log::error("清空转录失败: {}", e.what());
      return false;
    }
  });
  auto start = r.runtime_start_fn();
  r.def("toggle_overlay", overlay, [start](OverlayService& o, const PageArgs&) {
    // Runs ahead of each toggle, whether that shows or hides the window.
    start(false, false);
    return o.toggle_overlay();
  });
  r.def("get_overlay_html", [](const PageArgs&) { return OverlayService::get_overlay_html(); });
  // The first function does the work; the second tells whether a window is still there. Both share
  // ownership of the overlay service.
  r.exit_step({ExitOrder::DestroyOverlay, "销毁悬浮窗", 50ms, [overlay] { overlay->destroy_overlay_window(); },
               [overlay] { return overlay->overlay_window().has_value(); }, {}, {}});
}

}  // namespace orvalis
