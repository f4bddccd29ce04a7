#include "services/audio/portaudio_library.h"

#include <gtest/gtest.h>

#include <string>

#include "core/log.h"
#include "services/audio/audio_service.h"
#include "services/audio/portaudio_backend.h"

namespace orvalis {
namespace {

// A PortAudio that cannot be opened, or a library that is not PortAudio, is the audio layer's
// ordinary failure with the reason in the log; a later attempt tries again.
TEST(PortAudioLibrary, AMissingOrForeignLibraryIsAnAudioError) {
  struct Case {
    const char* library;
    const char* reason;
  };
  const Case cases[] = {
      {"libportaudio-not-here.so.2", "libportaudio-not-here.so.2"},
      {"/nonexistent/libportaudio.so.2", "/nonexistent/libportaudio.so.2"},
      {"libz.so.1", "Pa_Initialize"},
  };
  for (const auto& c : cases) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      log::Capture cap;
      std::string error;
      try {
        portaudio_backend_from(c.library)();
      } catch (const AudioError& e) {
        error = e.what();
      }
      EXPECT_EQ(error.rfind("无法加载 PortAudio: ", 0), 0u) << c.library << ": " << error;
      EXPECT_NE(error.find(c.reason), std::string::npos) << c.library << ": " << error;
      EXPECT_EQ(cap.count(std::string("[WARNING] [音频] 无法加载 PortAudio (") + c.library + "): "), 1u)
          << cap.text();
    }
  }
}

TEST(PortAudioLibrary, DeviceListingWithoutTheLibraryIsEmpty) {
  AudioService svc(Os::Linux, portaudio_backend_from("libportaudio-not-here.so.2"));
  log::Capture cap;
  svc.load_audio_devices();
  EXPECT_EQ(svc.get_audio_devices(), json::array());
  EXPECT_FALSE(svc.devices_loaded());
  EXPECT_TRUE(cap.contains("[ERROR] 加载音频设备失败: 无法加载 PortAudio: ")) << cap.text();
}

// The installed library answers through every entry of the table.
TEST(PortAudioLibrary, TheInstalledLibraryFillsTheTable) {
  const PortAudioApi& pa = portaudio_api();
  const void* entries[] = {
      reinterpret_cast<const void*>(pa.Initialize), reinterpret_cast<const void*>(pa.Terminate),
      reinterpret_cast<const void*>(pa.GetErrorText), reinterpret_cast<const void*>(pa.GetDeviceCount),
      reinterpret_cast<const void*>(pa.GetDeviceInfo), reinterpret_cast<const void*>(pa.GetDefaultInputDevice),
      reinterpret_cast<const void*>(pa.HostApiTypeIdToHostApiIndex), reinterpret_cast<const void*>(pa.GetHostApiInfo),
      reinterpret_cast<const void*>(pa.OpenStream), reinterpret_cast<const void*>(pa.StartStream),
      reinterpret_cast<const void*>(pa.StopStream), reinterpret_cast<const void*>(pa.CloseStream),
      reinterpret_cast<const void*>(pa.IsStreamActive), reinterpret_cast<const void*>(pa.ReadStream),
      reinterpret_cast<const void*>(pa.WriteStream), reinterpret_cast<const void*>(pa.GetStreamReadAvailable),
  };
  for (size_t i = 0; i < std::size(entries); ++i) EXPECT_NE(entries[i], nullptr) << i;
  EXPECT_STREQ(pa.GetErrorText(paNoError), "Success");
  EXPECT_EQ(&portaudio_api(), &pa) << "opened once";
  // Without initialising, the library refuses politely: the table points at the real functions.
  EXPECT_EQ(pa.GetDeviceCount(), paNotInitialized);
}

}  // namespace
}  // namespace orvalis
