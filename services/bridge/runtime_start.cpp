#include "services/bridge/runtime_start.h"

#include "services/audio/audio_service.h"
#include "services/bridge/ws_service.h"

namespace orvalis {

RuntimeStart::RuntimeStart(std::shared_ptr<WSService> ws, std::shared_ptr<AudioService> audio,
                           std::shared_ptr<const Lifecycle> lifecycle)
    : ws_(std::move(ws)), audio_(std::move(audio)), lifecycle_(std::move(lifecycle)) {}

void RuntimeStart::add_worker_start(std::function<void()> start) { worker_starts_.push_back(std::move(start)); }

void RuntimeStart::add_device_list_receiver(std::function<void(const json&)> receiver) {
  device_receivers_.push_back(std::move(receiver));
}

void RuntimeStart::hand_out_devices() {
  if (device_receivers_.empty()) return;
  const json devices = audio_->get_audio_devices();
  for (auto& r : device_receivers_) r(devices);
}

void RuntimeStart::ensure(bool load_audio_devices, bool force_audio_reload) {
  // Once the exit began, the services it stops stay stopped.
  if (lifecycle_->closing()) return;
  bool load_due = false;
  {
    std::lock_guard lk(_runtime_lock);
    for (auto& start : worker_starts_) start();
    ws_->start();
    if (load_audio_devices) load_due = force_audio_reload || !_audio_devices_loaded;
  }
  if (!load_audio_devices) return;
  if (!load_due) {
    hand_out_devices();
    return;
  }
  // Loading takes the PortAudio lock and may be slow: it runs under its own lock only, and a
  // second caller that waited finds the list loaded and does not load again.
  std::lock_guard load_lk(_audio_runtime_load_lock);
  bool still_due;
  {
    std::lock_guard lk(_runtime_lock);
    still_due = force_audio_reload || !_audio_devices_loaded;
  }
  if (still_due) {
    audio_->load_audio_devices();
    std::lock_guard lk(_runtime_lock);
    _audio_devices_loaded = true;
  }
  hand_out_devices();
}

}  // namespace orvalis
