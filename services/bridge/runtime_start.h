#pragma once
// The runtime start: the event socket and, when asked, the audio device list. Idempotent, so
// every frontend call that needs the runtime may run it first.
//
// Threading: ensure() may be called from any thread at once; the socket start and the load
// decision run under `_runtime_lock`, the device load under `_audio_runtime_load_lock` only
// (taken in that order, never the reverse).
#include <memory>
#include <mutex>

#include "core/lifecycle.h"

namespace orvalis {

class WSService;
class AudioService;

class RuntimeStart {
 public:
  RuntimeStart(std::shared_ptr<WSService> ws, std::shared_ptr<AudioService> audio,
               std::shared_ptr<const Lifecycle> lifecycle);

  void ensure(bool load_audio_devices = false, bool force_audio_reload = false);

 private:
  const std::shared_ptr<WSService> ws_;
  const std::shared_ptr<AudioService> audio_;
  const std::shared_ptr<const Lifecycle> lifecycle_;
  std::recursive_mutex _runtime_lock;
  std::mutex _audio_runtime_load_lock;
  bool _audio_devices_loaded = false;
};

}  // namespace orvalis
