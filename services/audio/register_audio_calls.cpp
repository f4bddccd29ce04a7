#include "services/audio/register_audio_calls.h"

#include "services/audio/audio_service.h"

namespace orvalis {

void register_audio_calls(CallRegistry& r, std::shared_ptr<AudioService> audio) {
  auto start = r.runtime_start_fn();
  r.def("load_audio_devices", [start](const PageArgs&) {
    start(true, true);
    return true;
  });
  r.def("get_audio_devices", [start, audio](const PageArgs&) {
    start(true, false);
    return audio->get_audio_devices();
  });
  r.def("get_platform", [audio](const PageArgs&) { return audio->get_platform(); });
}

}  // namespace orvalis
