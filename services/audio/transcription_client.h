#pragma once
// Streams one audio input to the recognition service in a chain of short connections
// ("sessions", rotated every 60 s) and hands every result to a callback as segments.
// A reader thread fills a bounded drop-oldest queue, so capture never waits for the network
// and audio captured during a reconnection is sent on the next session.
//
// Threading: run() blocks its calling thread (the run thread) and owns the connection; stop()
// and the queries may be called from any thread and never wait; the reader thread only fills
// the queue.
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/log.h"
#include "core/signal.h"
#include "core/threads.h"
#include "net/ws_client.h"
#include "services/audio/audio_backend.h"
#include "services/audio/audio_chunks.h"
#include "services/audio/shared_audio_runtime.h"
#include "services/common/transcript_sink.h"

namespace orvalis {

struct TranscriptionClientOptions {
  Clock* clock = nullptr;                       // default: the system clock
  SharedAudioRuntime* runtime = nullptr;        // default: shared_audio_runtime()
  AudioBackendFactory audio_factory;            // default: PortAudio
  // Stream this 16-bit PCM WAV file, paced in real time, instead of an input device.
  std::optional<std::filesystem::path> audio_file;
  Clock* file_clock = nullptr;                  // pacing clock of the file (default: clock)
  WsClientOptions ws;
  Duration session_max = std::chrono::seconds(60);  // then the session is rotated
  // Limit of the wait for the answer to the configuration request.
  std::chrono::milliseconds request_answer_timeout{10000};
};

// Times the stall rule reads; a default (zero) time means never.
struct StallTimes {
  SteadyTime session_start{};
  SteadyTime last_chunk{};
  SteadyTime last_voice{};  // last chunk at or above -45 dB
  SteadyTime last_message{};
  SteadyTime last_result{};
};
// A session is stalled when it is at least 6 s old, audio and voice both arrived within 10 s, and
// either no result came yet and the later of start and last message is 8 s back, or a result came
// and the latest of start, last message and last result is 15 s back.
bool session_stalled(const StallTimes& t, SteadyTime now);

// The client's own log channel: INFO unless start-up, reading ORVALIS_ASR_DEBUG, asks for DEBUG.
log::Channel& asr_log();
// "1", "on", "yes", "true" (trimmed, any case) switch the client's debug lines on.
bool asr_debug_requested(const char* value);

class VolcengineTranscriptionClient {
 public:
  static constexpr int DEFAULT_SAMPLE_RATE = 16000;
  static constexpr int CHUNK_SIZE = 3200;
  static constexpr size_t AUDIO_QUEUE_MAX_CHUNKS = 128;
  static constexpr int SESSION_MAX_SECONDS = 60;
  static constexpr int MAX_CONSECUTIVE_FAILURES = 5;

  // Opens the device (or file) at once; never fails because of it: stream() is then null.
  VolcengineTranscriptionClient(std::string api_key, std::string url, TranscriptionCallback transcription_callback,
                                std::optional<int> input_device_index = std::nullopt,
                                TranscriptionClientOptions options = {});
  ~VolcengineTranscriptionClient();
  VolcengineTranscriptionClient(const VolcengineTranscriptionClient&) = delete;
  VolcengineTranscriptionClient& operator=(const VolcengineTranscriptionClient&) = delete;

  // Runs sessions until stopped, five failed sessions in a row, or the end of a file source.
  // Blocks the calling thread; raises nothing.
  void operator()() { run(); }
  void run();

  // Any thread; does not wait.
  void close_websocket(const std::string& reason = "stop");
  bool is_shutdown_complete() const { return _shutdown_complete.is_set(); }
  std::optional<std::string> get_stop_reason() const;
  bool is_expected_shutdown_exception(const std::exception& error) const;

  AudioInputStream* stream() const;
  std::optional<int> input_device_index() const { return input_device_index_; }
  int rate() const { return rate_; }
  int channels() const { return channels_; }
  std::optional<std::string> connect_id() const;
  int session_number() const { return _session_number; }
  const std::string& user_uid() const { return _user_uid; }
  bool using_shared_audio() const { return _using_shared_audio; }

  // One result frame's utterance list (the session's whole list so far). Run thread only.
  void _process_utterances(const json& utterances);
  // Start of a session's bookkeeping (delivered counts, overflow accounting).
  void _reset_session_state();

  struct Shared;

 private:
  enum class SessionOutcome { Stopped, Rotated, Failed, InputEnded };
  SessionOutcome run_session();
  void run_loop();
  void start_reader();
  void release_audio();

  std::string api_key_;
  std::string url_;
  TranscriptionCallback transcription_callback;
  std::optional<int> input_device_index_;
  TranscriptionClientOptions options_;
  Clock& clock_;
  SharedAudioRuntime& runtime_;

  std::shared_ptr<AudioBackend> audio;
  bool _using_shared_audio = false;
  int rate_ = DEFAULT_SAMPLE_RATE;
  int channels_ = 1;

  mutable std::mutex mu_;  // connect_id and stop reason
  std::optional<std::string> connect_id_;
  std::optional<std::string> _stop_reason;
  Signal _shutdown_complete;

  std::shared_ptr<Shared> shared_;  // state the reader thread shares
  BackgroundThread _reader_thread;

  int _logged_count = 0;
  std::string _last_partial;
  std::atomic<int> _session_number{0};
  std::string _user_uid;
};

using TranscriptionClient = VolcengineTranscriptionClient;

}  // namespace orvalis
