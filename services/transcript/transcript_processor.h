#pragma once
// The live transcript: recognition batches from every device become ordered, deduplicated lines in
// simplified Chinese. Each line is broadcast, shown in the subtitle overlay and stored on the
// product server by one storage worker, in order, with retries.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "services/common/event_sink.h"
#include "services/common/transcript_sink.h"

namespace orvalis {

class OverlayService;

struct TranscriptEntry {
  std::string id;
  std::string timestamp;  // local "YYYY-MM-DD HH:MM:SS"
  std::string speaker;
  std::string text;
  bool operator==(const TranscriptEntry&) const = default;
};
void to_json(json& j, const TranscriptEntry& e);

// The line a device is still speaking.
struct PendingText {
  std::string speaker;
  std::string text;
  bool operator==(const PendingText&) const = default;
};

// What storing one line came to. Skipped: nothing to retry (not logged in, shutting down).
enum class TranscriptStoreResult { Stored, Skipped, Failed };
using TranscriptStoreFn =
    std::function<TranscriptStoreResult(const json& viewer_id, const TranscriptEntry& entry)>;

class TranscriptProcessor final : public TranscriptSink {
 public:
  // Batches waiting for the queue worker; the oldest goes first when full (each batch carries a
  // client's whole set of new lines, so a later one supersedes the interim text of an older one).
  static constexpr size_t MAX_QUEUED_BATCHES = 1000;
  // Lines waiting to be stored; the oldest is dropped (counted and logged) when full.
  static constexpr size_t MAX_UNSENT_LINES = 5000;
  static constexpr Duration QUEUE_POLL = std::chrono::milliseconds(100);
  static constexpr Duration STORE_RETRY_FIRST = std::chrono::milliseconds(500);
  static constexpr Duration STORE_RETRY_MAX = std::chrono::seconds(30);

  explicit TranscriptProcessor(EventSink& ws, Clock& clock = system_clock());
  ~TranscriptProcessor();
  TranscriptProcessor(const TranscriptProcessor&) = delete;
  TranscriptProcessor& operator=(const TranscriptProcessor&) = delete;

  // Wiring by the facade.
  // Held weakly: the worker never keeps the overlay alive, nor uses it after it is gone.
  void set_overlay_service(std::weak_ptr<OverlayService> overlay);
  void set_is_running_fn(std::function<bool()> fn);
  void set_viewer_id_fn(std::function<json()> fn);        // current viewer id, null without one
  void set_shutting_down_fn(std::function<bool()> fn);
  void set_store_fn(TranscriptStoreFn fn);

  // A callback for a recognition client of one device: it only enqueues the batch.
  TranscriptionCallback create_callback(const std::string& device_id, const std::string& speaker);
  // The same, for clients that number their sessions: a new number restarts the device's tracking.
  TranscriptSessionCallback create_session_callback(const std::string& device_id, const std::string& speaker) override;

  // Starts the queue worker (true when started now) and makes sure the storage worker runs.
  bool start_queue_processor();

  void process_segments(const std::string& device_id, const std::string& speaker,
                        const std::vector<TranscriptSegment>& segments, std::optional<int> session = std::nullopt);
  void flush_pending_segments() override;
  void flush_pending_for_reconnect(const std::string& device_id) override;

  // Tracking restarts: all devices (transcription start) or one (before its client is replaced).
  void reset_tracking() override;
  void reset_device_tracking(const std::string& device_id) override;

  std::string to_simplified(const std::string& text);
  bool save_transcript(const std::string& file_name);
  void clear() override;

  std::vector<TranscriptEntry> full_transcript() const;
  std::optional<PendingText> pending_of(const std::string& device_id) const;
  size_t unsent_line_count() const;
  size_t dropped_line_count() const;
  size_t queued_batch_count() const;

  // Where save_transcript writes: "out" under the working directory unless set.
  void set_output_dir(std::string dir);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// The file name save_transcript uses: the last path component, or none when that is empty,
// "." or "..".
std::optional<std::string> transcript_file_name(const std::string& given);

}  // namespace orvalis
