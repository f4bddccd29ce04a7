#pragma once
// PortAudio opened on first use. Linked, it maps ALSA, JACK and Berkeley DB into every start
// and has the loader resolve their symbols before the window shows, for a library that a
// session without recording never calls. The audio layer calls PortAudio through this table.
//
// Threading: any thread; the first call of a library loads it under a lock of its own.
#include <portaudio.h>

#include <string>

namespace orvalis {

// The PortAudio functions the audio layer uses, named as in the library without "Pa_".
struct PortAudioApi {
  decltype(&Pa_Initialize) Initialize = nullptr;
  decltype(&Pa_Terminate) Terminate = nullptr;
  decltype(&Pa_GetErrorText) GetErrorText = nullptr;
  decltype(&Pa_GetDeviceCount) GetDeviceCount = nullptr;
  decltype(&Pa_GetDeviceInfo) GetDeviceInfo = nullptr;
  decltype(&Pa_GetDefaultInputDevice) GetDefaultInputDevice = nullptr;
  decltype(&Pa_HostApiTypeIdToHostApiIndex) HostApiTypeIdToHostApiIndex = nullptr;
  decltype(&Pa_GetHostApiInfo) GetHostApiInfo = nullptr;
  decltype(&Pa_OpenStream) OpenStream = nullptr;
  decltype(&Pa_StartStream) StartStream = nullptr;
  decltype(&Pa_StopStream) StopStream = nullptr;
  decltype(&Pa_CloseStream) CloseStream = nullptr;
  decltype(&Pa_IsStreamActive) IsStreamActive = nullptr;
  decltype(&Pa_ReadStream) ReadStream = nullptr;
  decltype(&Pa_WriteStream) WriteStream = nullptr;
  decltype(&Pa_GetStreamReadAvailable) GetStreamReadAvailable = nullptr;
};

// The runtime name of the PortAudio the build's headers are for (v19).
inline constexpr const char* PORTAUDIO_LIBRARY = "libportaudio.so.2";

// The functions of the PortAudio at `library` (a soname or a path), opened on the first call
// that names it and kept for the life of the process. ALSA's and JACK's messages are routed to
// the log before PortAudio can first talk to them. Throws AudioError ("无法加载 PortAudio: ...",
// logged once per failed attempt) when the library or one of its functions is missing; a later
// call tries again.
const PortAudioApi& portaudio_api(const std::string& library = PORTAUDIO_LIBRARY);

}  // namespace orvalis
