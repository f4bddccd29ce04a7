/*
 * Connects the page's audio calls to the audio, recording and device test services. Apart from
 * get_platform and stop_transcription, the calls first run the registry's start function, with
 * flags that say how much they need. start_transcription does the most: it gets a device list for
 * live mode, hands everything to the recording service and logs where the time went. An exit step
 * stops the recording when the program closes.
 */
#include "services/audio/register_audio_calls.h"

#include "core/clock.h"
#include "core/log.h"
#include "services/audio/audio_service.h"
#include "services/audio/audio_test_service.h"
#include "services/audio/recording_service.h"

namespace orvalis {

using namespace std::chrono_literals;

void register_audio_calls(CallRegistry& r, const std::shared_ptr<AudioService>& audio,
                          const std::shared_ptr<RecordingService>& recording,
                          const std::shared_ptr<AudioTestService>& audio_test) {
  using A = AudioService;
  using Rec = RecordingService;
  using T = AudioTestService;
  auto start = r.runtime_start_fn();
  r.def("load_audio_devices", [start](const PageArgs&) {
    start(true, true);
    return true;
  });
  r.def("get_audio_devices", audio, [start](A& s, const PageArgs&) {
    start(true, false);
    return s.get_audio_devices();
  });
  r.def("get_platform", audio, [](A& s, const PageArgs&) { return s.get_platform(); });

  // Held weakly, so the start_transcription handler does not keep the audio service alive.
  std::weak_ptr<A> devices = audio;
  r.def("start_transcription", recording, [start, devices](Rec& rec, const PageArgs& a) {
    Clock& clock = system_clock();
    const auto begun = clock.now();
    start(false, false);
    const double runtime_s = clock.seconds_since(begun);
    const bool test_mode = a.flag(2);
    double prepare_s = 0;
    // Live mode needs the device list; test mode never loads it.
    if (!test_mode && !rec.has_audio_devices()) {
      // If the service is gone the list stays empty, which leads to the same full device start as
      // an empty cache.
      auto audio_service = devices.lock();
      json cached = audio_service ? audio_service->get_audio_devices() : json::array();
      if (!cached.empty()) {
        rec.set_audio_devices(std::move(cached));
      } else {
        const auto t = clock.now();
        // Timed separately, so the log tells a slow device scan from a slow runtime start.
        start(true, false);  // loads and hands the list over
        prepare_s = clock.seconds_since(t);
      }
    }
    json result = rec.start_transcription(a.value(0, json::array()), a.value(1, json::object()), test_mode,
                                          a.optional_text(3), a.optional_text(4), a.value(5));
    // May be absent or null, logged as None. A string is printed without JSON quotes, any other
    // type as its JSON text, so the number 7 appears as 7.
    const json viewer = result.value("viewer_id", json());
    log::info("[开始转录] runtime_ready={:.2f}s audio_prepare={:.2f}s total={:.2f}s success={} viewer_id={}", runtime_s,
              prepare_s, clock.seconds_since(begun), result.value("success", false) ? "True" : "False",
              viewer.is_null() ? std::string("None") : viewer.is_string() ? viewer.get<std::string>() : viewer.dump());
    return result;
  });
  // Without an argument the flag is true and the history is cleared.
  r.def("stop_transcription", recording, [](Rec& rec, const PageArgs& a) { return rec.stop_transcription(a.flag(0, true)); });

  r.def("start_audio_test", audio_test, [start](T& t, const PageArgs& a) {
    start(false, false);
    return t.start_audio_test(a.value(0), a.value(1));
  });
  r.def("stop_audio_test", audio_test, [start](T& t, const PageArgs&) {
    start(false, false);
    return t.stop_audio_test();
  });
  r.def("get_audio_test_status", audio_test, [start](T& t, const PageArgs&) {
    start(false, false);
    return t.get_audio_test_status();
  });
  r.def("play_audio_test_tone", audio_test, [start](T& t, const PageArgs& a) {
    start(false, false);
    return t.play_test_tone(a.value(0), a.value(1));
  });

  // The captured pointer keeps the recording service alive as long as the step is. The call uses
  // the default argument, so the history is cleared here too.
  r.exit_step({ExitOrder::StopRecording, "停止录音", 150ms, [recording] { recording->stop_transcription(); },
               {}, {}, "保存 session 失败"});
}

}  // namespace orvalis
