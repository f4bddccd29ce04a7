#pragma once
// Live transcription: one recognition client per selected device, each on a thread of its own and
// delivering to the transcript processor; clients that end while transcription runs are replaced
// with growing pauses; a stop flushes the pending text and clears or keeps the history.
//
// Everything a start needs (devices, test file, recognition key and address) is checked before
// any server record is made or any client started.
//
// Threading: start and stop come from any thread and are serialised by the session service's
// transcription_transition_lock; each client runs (and is replaced) on a thread of its own that
// holds only the shared state. One mutex guards the per-device maps and is never held while
// waiting for a client or a thread; is_running is read without a lock.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/json.h"
#include "services/audio/transcription_client.h"
#include "services/cloud/auth_service.h"
#include "services/common/transcript_sink.h"

namespace orvalis {

class SessionService;

// The part of a recognition client the recording service drives (the real client, or a test's).
class RecognitionClient {
 public:
  virtual ~RecognitionClient() = default;
  virtual void run() = 0;  // blocks until the client ends
  virtual void close_websocket(const std::string& reason) = 0;
  virtual bool is_shutdown_complete() const = 0;
  virtual bool has_stream() const = 0;
  virtual std::optional<std::string> stop_reason() const = 0;
  virtual std::optional<std::string> connect_id() const = 0;
  virtual bool is_expected_shutdown_exception(const std::exception& error) const = 0;
};

struct RecognitionClientRequest {
  RecognitionSettings recognition;
  std::optional<int> device_index;                 // none: the test file
  std::optional<std::filesystem::path> audio_file;
  // (session number, text, segments): every result batch of the client.
  std::function<void(int, const std::string&, const std::vector<TranscriptSegment>&)> on_result;
};
using RecognitionClientFactory = std::function<std::shared_ptr<RecognitionClient>(const RecognitionClientRequest&)>;

// The real client: VolcengineTranscriptionClient with the given options.
RecognitionClientFactory volcengine_client_factory(TranscriptionClientOptions options);

// An automatic extraction that runs while transcription runs (background facts, answers): the
// start sets its interval, the stop stops it, a stop that clears the history clears its history.
// Empty members are skipped.
struct TranscriptionCompanion {
  std::function<void(Duration interval)> set_auto_extract_interval;
  std::function<void()> stop;
  std::function<void()> clear_history;
};

class RecordingService {
 public:
  static constexpr int max_reconnect_attempts = 10;
  static constexpr Duration STABLE_RUN = std::chrono::seconds(10);  // a run this long resets the device's counter
  static constexpr Duration MAX_RECONNECT_PAUSE = std::chrono::seconds(10);
  static constexpr Duration CLIENT_SHUTDOWN_WAIT = std::chrono::seconds(5);
  static constexpr Duration CLIENT_THREAD_WAIT = std::chrono::seconds(3);
  static constexpr Duration AFTER_CLEANUP_PAUSE = std::chrono::seconds(2);
  static constexpr Duration AUTO_EXTRACT_INTERVAL = std::chrono::seconds(5);

  RecordingService(SessionService& session, TranscriptSink& transcript, Clock& clock = system_clock());
  ~RecordingService();
  RecordingService(const RecordingService&) = delete;
  RecordingService& operator=(const RecordingService&) = delete;

  void set_client_factory(RecognitionClientFactory factory);
  void set_recognition_settings_fn(std::function<RecognitionSettings()> fn);
  // The device test, which a start must not overlap.
  void set_audio_test_running_fn(std::function<bool()> fn);
  // The background and answer extractions, in that order for the interval and the stop; the
  // answer history is cleared before the background one.
  void set_companions(TranscriptionCompanion background, TranscriptionCompanion answer);

  void set_audio_devices(json devices);
  json audio_devices() const;
  bool has_audio_devices() const;

  // Frontend calls.
  json start_transcription(const json& selected_devices, const json& speaker_names, bool test_mode,
                           const std::optional<std::string>& test_file_path = std::nullopt,
                           const std::optional<std::string>& viewer_name = std::nullopt,
                           const json& viewer_id = nullptr);
  bool stop_transcription(bool clear_history = true);

  bool is_running() const;
  // Replacements in a row of one device (tests, console).
  int reconnect_attempts(const std::string& device_id) const;
  size_t client_count() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace orvalis
