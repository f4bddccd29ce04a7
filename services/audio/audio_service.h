#pragma once
// The audio devices the system can transcribe (microphones and, on Windows with the loopback
// build, loopback captures of the outputs) and the real output devices, with each loopback
// device linked to the output it captures.
//
// Threading: any thread; loading and reading the lists serialise on one lock, taken before the
// PortAudio lock.
#include <mutex>
#include <optional>
#include <string>

#include "core/json.h"
#include "platform/os.h"
#include "services/audio/audio_backend.h"

namespace orvalis {

class AudioService {
 public:
  // `portaudio` creates plain instances; `wasapi_loopback_build` (Windows only, may be empty)
  // creates instances of the build that lists loopback devices.
  AudioService(Os os, AudioBackendFactory portaudio, AudioBackendFactory wasapi_loopback_build = nullptr);

  // Replaces both lists. Never throws: a failure leaves an empty input list.
  void load_audio_devices();
  json get_audio_devices() const;   // copies of the input device records
  json get_output_devices() const;  // copies of the output device records
  bool devices_loaded() const;

  // index: an integer or the text of one.
  std::optional<json> find_device(const json& index) const;
  std::optional<json> find_output_device(const json& index) const;
  std::optional<json> resolve_playback_device(const json& index,
                                              const std::optional<std::string>& expected_type = std::nullopt) const;
  std::string get_platform() const;

  // Frontend calls.
  json api_get_audio_devices();   // loads first when never loaded
  bool api_load_audio_devices();  // true after reloading
  std::string api_get_platform() const { return get_platform(); }

  // "[Loopback]" suffix, white space and case folded away, for linking a loopback to its output.
  static std::string normalize_device_name(const std::string& name);
  // Fills the linked-output keys of every input record.
  static void link_loopback_devices(json& inputs, const json& outputs);

 private:
  std::optional<json> find_in(const json& list, const json& index, const char* what) const;

  Os os_;
  AudioBackendFactory portaudio_;
  AudioBackendFactory wasapi_loopback_build_;
  mutable std::recursive_mutex load_mu_;  // guards the lists; taken before the PortAudio lock
  json audio_devices = json::array();
  json output_devices = json::array();
  bool loaded_ = false;
};

}  // namespace orvalis
