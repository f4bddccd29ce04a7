#pragma once
#include <string>

#include "services/audio/audio_backend.h"

namespace orvalis {

// Creates a PortAudio instance (Pa_Initialize; terminate() is Pa_Terminate), opening the library
// on first use. Throws AudioError, also when the library cannot be loaded. Plain PortAudio: no
// loopback devices.
std::shared_ptr<AudioBackend> make_portaudio_backend();
// The same for the PortAudio at `library` (a soname or a path).
AudioBackendFactory portaudio_backend_from(std::string library);

}  // namespace orvalis
