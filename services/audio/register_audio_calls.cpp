#include "services/audio/register_audio_calls.h"

#include "services/audio/audio_service.h"

namespace orvalis {

void register_audio_calls(CallRegistry& r, const std::shared_ptr<AudioService>& audio) {
  using A = AudioService;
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
}

}  // namespace orvalis
