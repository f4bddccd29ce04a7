#pragma once
// The device test: one microphone (or, on Windows, one loopback capture) opened on its own, apart
// from the recording clients, streaming live levels to the frontend for a meter; it notices a
// device that disappears, and plays a short tone on the output a loopback device captures.
// At most one test runs at a time, and a test and live transcription exclude each other.
//
// Threading: the frontend calls come from any thread; the test runs on a thread of its own that
// holds only shared state. The service lock guards the state and the status broadcasts; the
// PortAudio lock is taken for stream set-up and tear-down only, never across a read or a tone.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/json.h"
#include "platform/os.h"
#include "services/audio/audio_backend.h"
#include "services/common/event_sink.h"

namespace orvalis {

class AudioService;

// The input stream a test opens on a device record.
InputStreamParams audio_test_stream_params(const json& device);

class AudioTestService {
 public:
  // The levels themselves are compute_levels' (audio_chunks.h), with these bounds.
  static constexpr double MIN_DB = -60.0;
  static constexpr double CLIPPED_THRESHOLD = 0.98;
  static constexpr Duration DEVICE_POLL_INTERVAL = std::chrono::seconds(1);
  static constexpr Duration LEVEL_INTERVAL = seconds_d(1.0 / 12.0);
  static constexpr Duration LEVEL_LOG_INTERVAL = std::chrono::seconds(2);
  static constexpr Duration STOP_JOIN = std::chrono::seconds(3);
  static constexpr int TONE_CHUNK_FRAMES = 4096;
  static constexpr const char* TEST_TONE_RELATIVE_PATH = "assets/audio/test_speaker.wav";

  static constexpr const char* STATUS_IDLE = "idle";
  static constexpr const char* STATUS_STARTING = "starting";
  static constexpr const char* STATUS_RUNNING = "running";
  static constexpr const char* STATUS_STOPPING = "stopping";
  static constexpr const char* STATUS_ERROR = "error";

  // `library` opens a private library reference for each test and each tone; `resource_dir`
  // holds the tone.
  AudioTestService(EventSink& ws, AudioService& audio, Os os, AudioBackendFactory library,
                   std::filesystem::path resource_dir, Clock& clock = system_clock());
  ~AudioTestService();
  AudioTestService(const AudioTestService&) = delete;
  AudioTestService& operator=(const AudioTestService&) = delete;

  // Whether transcription runs (the recording service's is_running).
  void set_recording_service(std::function<bool()> recording_running);

  // Frontend calls.
  json start_audio_test(const json& device_id, const json& device_type);
  json stop_audio_test();
  json get_audio_test_status() const;
  json play_test_tone(const json& device_id, const json& device_type);

  // A test runs or its thread is still alive.
  bool is_running() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace orvalis
