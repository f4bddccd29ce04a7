#include "services/audio/audio_chatter.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "core/log.h"
#include "platform/dynamic_library.h"

namespace orvalis {
namespace {

// ALSA is not linked: its error texts come from where its handler was installed.
std::atomic<decltype(&snd_strerror)> alsa_strerror{nullptr};

// ALSA formats its own message; a long one is cut rather than allocated for.
void on_alsa_message(const char* file, int line, const char* function, int err, const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (err != 0) {
    auto error_text = alsa_strerror.load();
    const std::string reason = error_text ? error_text(err) : std::to_string(err);
    log::debug("[音频] ALSA {}:{} ({}) {}: {}", file ? file : "?", line, function ? function : "?", text, reason);
  } else {
    log::debug("[音频] ALSA {}:{} ({}) {}", file ? file : "?", line, function ? function : "?", text);
  }
}

void on_jack_error(const char* msg) { log::debug("[音频] JACK {}", msg ? msg : ""); }
void on_jack_info(const char* msg) { log::debug("[音频] JACK {}", msg ? msg : ""); }

}  // namespace

void route_audio_library_messages_to_log() {
  // PortAudio is opened at run time, so ALSA and JACK are found where it brought them in; a
  // library that is not loaded yet gets its handler on a later call.
  static std::mutex* mu = new std::mutex();
  static bool alsa_routed = false, jack_routed = false;
  std::lock_guard lk(*mu);
  try {
    if (!alsa_routed) {
      if (auto alsa = DynamicLibrary::if_loaded("libasound.so.2")) {
        alsa_strerror = alsa.get<decltype(&snd_strerror)>("snd_strerror");
        alsa.get<decltype(&snd_lib_error_set_handler)>("snd_lib_error_set_handler")(on_alsa_message);
        alsa_routed = true;
      }
    }
    if (!jack_routed) {
      if (auto jack = DynamicLibrary::if_loaded("libjack.so.0")) {
        jack.get<decltype(&jack_set_error_function)>("jack_set_error_function")(on_jack_error);
        jack.get<decltype(&jack_set_info_function)>("jack_set_info_function")(on_jack_info);
        jack_routed = true;
      }
    }
  } catch (const DynamicLibraryError& e) {
    log::debug("[音频] 无法接管音频库的消息: {}", e.what());
  }
}

}  // namespace orvalis
