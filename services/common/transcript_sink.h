#pragma once
// Where recognised speech goes: the recording service hands each client's batches to a sink and
// tells it when devices start, reconnect and stop, without knowing what keeps the transcript.
//
// Threading: every operation may be called from any thread; a session callback is called on its
// client's run thread and must return quickly.
#include <functional>
#include <string>
#include <vector>

#include "core/json.h"

namespace orvalis {

struct TranscriptSegment {
  std::string text;
  double start = 0;  // seconds from the start of the session's audio
  double end = 0;
  bool completed = false;
  bool operator==(const TranscriptSegment&) const = default;
};
void to_json(json& j, const TranscriptSegment& s);

// (segment texts joined by single spaces, segments). Called on the run thread; must return quickly.
using TranscriptionCallback = std::function<void(const std::string& text, const std::vector<TranscriptSegment>& segments)>;
// The same, for clients that number their sessions: a new number restarts the device's tracking.
using TranscriptSessionCallback =
    std::function<void(int session, const std::string& text, const std::vector<TranscriptSegment>& segments)>;

class TranscriptSink {
 public:
  virtual ~TranscriptSink() = default;
  // A callback for one device's recognition client: it only enqueues the batch.
  virtual TranscriptSessionCallback create_session_callback(const std::string& device_id,
                                                            const std::string& speaker) = 0;
  // Every device's line still being spoken becomes final (stop, exit).
  virtual void flush_pending_segments() = 0;
  // One device's, before its client is replaced.
  virtual void flush_pending_for_reconnect(const std::string& device_id) = 0;
  // Tracking restarts: all devices (transcription start) or one (before its client is replaced).
  virtual void reset_tracking() = 0;
  virtual void reset_device_tracking(const std::string& device_id) = 0;
  // Forgets the transcript (a clearing stop).
  virtual void clear() = 0;
};

}  // namespace orvalis
