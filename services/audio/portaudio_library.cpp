/*
 * Supplies the table of PortAudio functions that the backend calls through. The entry points are
 * looked up by name at run time, and a library that cannot be loaded is logged and reported as
 * AudioError.
 */
#include "services/audio/portaudio_library.h"

#include "core/log.h"
#include "platform/dynamic_library.h"
#include "services/audio/audio_backend.h"
#include "services/audio/audio_chatter.h"

namespace orvalis {
namespace {

// Each name must stay paired with the field of the same signature: the pointer is later called
// through that field's type, and a mismatch would show only at run time.
PortAudioApi resolve(const DynamicLibrary& lib) {
  PortAudioApi api;
  lib.get("Pa_Initialize", api.Initialize);
  lib.get("Pa_Terminate", api.Terminate);
  lib.get("Pa_GetErrorText", api.GetErrorText);
  lib.get("Pa_GetDeviceCount", api.GetDeviceCount);
  lib.get("Pa_GetDeviceInfo", api.GetDeviceInfo);
  lib.get("Pa_GetDefaultInputDevice", api.GetDefaultInputDevice);
  lib.get("Pa_HostApiTypeIdToHostApiIndex", api.HostApiTypeIdToHostApiIndex);
  lib.get("Pa_GetHostApiInfo", api.GetHostApiInfo);
  lib.get("Pa_OpenStream", api.OpenStream);
  lib.get("Pa_StartStream", api.StartStream);
  lib.get("Pa_StopStream", api.StopStream);
  lib.get("Pa_CloseStream", api.CloseStream);
  lib.get("Pa_IsStreamActive", api.IsStreamActive);
  lib.get("Pa_ReadStream", api.ReadStream);
  lib.get("Pa_WriteStream", api.WriteStream);
  lib.get("Pa_GetStreamReadAvailable", api.GetStreamReadAvailable);
  return api;
}

}  // namespace

const PortAudioApi& portaudio_api(const std::string& library) {
  try {
    return function_table<PortAudioApi>(library, resolve, [&library](const PortAudioApi&) {
      // PortAudio's libraries are mapped now; its first enumeration is still to come.
      route_audio_library_messages_to_log();
      log::debug("[音频] 已加载 PortAudio: {}", library);
    });
  } catch (const DynamicLibraryError& e) {
    log::warning("[音频] 无法加载 PortAudio ({}): {}", library, e.what());
    // Translated so that callers deal with AudioError alone, whether loading or a later PortAudio
    // call failed.
    throw AudioError(std::string("无法加载 PortAudio: ") + e.what());
  }
}

}  // namespace orvalis
