#include "services/audio/audio_chatter.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "core/log.h"

namespace orvalis {
namespace {

// ALSA formats its own message; a long one is cut rather than allocated for.
void on_alsa_message(const char* file, int line, const char* function, int err, const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (err != 0)
    log::debug("[音频] ALSA {}:{} ({}) {}: {}", file ? file : "?", line, function ? function : "?", text, snd_strerror(err));
  else
    log::debug("[音频] ALSA {}:{} ({}) {}", file ? file : "?", line, function ? function : "?", text);
}

void on_jack_error(const char* msg) { log::debug("[音频] JACK {}", msg ? msg : ""); }
void on_jack_info(const char* msg) { log::debug("[音频] JACK {}", msg ? msg : ""); }

}  // namespace

void route_audio_library_messages_to_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    snd_lib_error_set_handler(on_alsa_message);
    jack_set_error_function(on_jack_error);
    jack_set_info_function(on_jack_info);
  });
}

}  // namespace orvalis
