#pragma once
#include "services/audio/audio_backend.h"

namespace orvalis {

// Creates a PortAudio instance (Pa_Initialize; terminate() is Pa_Terminate). Throws AudioError.
// Plain PortAudio: no loopback devices.
std::shared_ptr<AudioBackend> make_portaudio_backend();

}  // namespace orvalis
