#pragma once
// The runtime start: the event socket and, when asked, the audio device list. Idempotent, so
// every frontend call that needs the runtime may run it first.
//
// Threading: ensure() may be called from any thread at once; the socket start and the load
// decision run under `_runtime_lock`, the device load under `_audio_runtime_load_lock` only
// (taken in that order, never the reverse).
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/json.h"
#include "core/lifecycle.h"

namespace orvalis {

class WSService;
class AudioService;

class RuntimeStart {
 public:
  RuntimeStart(std::shared_ptr<WSService> ws, std::shared_ptr<AudioService> audio,
               std::shared_ptr<const Lifecycle> lifecycle);

  void ensure(bool load_audio_devices = false, bool force_audio_reload = false);
  // A worker of another family that starts with the runtime (idempotent; run under the
  // runtime lock before the socket). Added during construction only.
  void add_worker_start(std::function<void()> start);
  // Handed the input device list whenever a start asked for audio (loaded now or earlier).
  // Added during construction only.
  void add_device_list_receiver(std::function<void(const json& devices)> receiver);

 private:
  const std::shared_ptr<WSService> ws_;
  const std::shared_ptr<AudioService> audio_;
  const std::shared_ptr<const Lifecycle> lifecycle_;
  std::recursive_mutex _runtime_lock;
  std::mutex _audio_runtime_load_lock;
  bool _audio_devices_loaded = false;
  std::vector<std::function<void()>> worker_starts_;
  std::vector<std::function<void(const json&)>> device_receivers_;
  void hand_out_devices();
};

}  // namespace orvalis
