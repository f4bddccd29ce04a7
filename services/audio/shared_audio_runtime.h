#pragma once
// The process-wide PortAudio lock and the shared audio runtime. On Windows every recording
// client uses one reference-counted PortAudio instance, so that microphone and loopback streams
// recorded side by side never live in separate instances; elsewhere each client has its own.
//
// Threading: any thread; the runtime lock is taken before the PortAudio lock, never after.
#include <memory>
#include <mutex>
#include <utility>

#include "platform/os.h"
#include "services/audio/audio_backend.h"

namespace orvalis {

// Holds the process-wide re-entrant PortAudio lock for the scope of the returned object.
std::unique_lock<std::recursive_mutex> guard_portaudio();

class SharedAudioRuntime {
 public:
  explicit SharedAudioRuntime(Os os) : os_(os) {}

  bool should_share() const { return os_ == Os::Windows; }
  // The instance and whether it is the shared one.
  std::pair<std::shared_ptr<AudioBackend>, bool> acquire(const AudioBackendFactory& factory);
  void release(const std::shared_ptr<AudioBackend>& instance, bool shared);

  int reference_count() const;
  std::shared_ptr<AudioBackend> shared_instance() const;

 private:
  Os os_;
  mutable std::recursive_mutex mu_;  // the runtime lock; taken before the PortAudio lock
  std::shared_ptr<AudioBackend> shared_;
  int count_ = 0;
};

// The one runtime of the process, for the platform it was built for.
SharedAudioRuntime& shared_audio_runtime();

}  // namespace orvalis
