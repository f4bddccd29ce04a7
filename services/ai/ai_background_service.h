#pragma once
// A running summary of what is known about the viewer the host is talking to: while
// transcription runs a timer asks the background workflow to merge the whole transcript into
// the previous summary; every summary is kept in a history, streamed to the frontend and stored
// for the current viewer. On request it also summarises a live-comment user from that user's
// comments and stores the result with the user.
//
// Threading: every operation may be called from any thread; frontend calls block their thread
// until their stream ends. The timer runs on a thread of its own; summaries are stored by one
// worker, in the order they were made.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/serial_queue.h"
#include "core/signal.h"
#include "services/ai/ai_common.h"
#include "services/ai/dify_client.h"
#include "services/cloud/auth_service.h"
#include "services/cloud/product_api.h"
#include "services/cloud/session_service.h"
#include "services/common/event_sink.h"

namespace orvalis {

struct BackgroundEntry {
  std::string timestamp;  // local "2025/3/7 09:05:03"
  std::string content;
  bool operator==(const BackgroundEntry&) const = default;
};

// Local time as year/month/day without leading zeros and two-digit hours, minutes and seconds.
std::string background_timestamp(WallTime t);

class AIBackgroundService : public std::enable_shared_from_this<AIBackgroundService>,
                            public TimedExtraction<AIBackgroundService> {
 public:
  AIBackgroundService(std::shared_ptr<EventSink> ws, std::shared_ptr<AuthService> auth,
                      std::shared_ptr<SessionService> session, Clock& clock = system_clock(), DifySource source = {});

  // Frontend calls.
  std::string extract_student_background();
  std::string extract_background_from_danmaku(const std::string& user_id, const json& messages);

  // Operations for the recording service and the transcript's clear.
  void stop();
  void clear_history();

  std::vector<BackgroundEntry> bg_history() const;
  int current_bg_index() const;
  size_t last_bg_extract_index() const;
  // Waits (real time, at most `limit`) until every summary handed to storage so far was stored.
  bool wait_storage_idle(Duration limit) const { return store_queue_->wait_idle(limit); }

 private:
  friend class TimedExtraction<AIBackgroundService>;
  size_t extracted_line_count() const { return last_bg_extract_index(); }
  void extract_on_timer(const std::shared_ptr<ExtractionTimer::Run>& run) { _extract_student_background(run); }

  std::string _extract_student_background(const std::shared_ptr<ExtractionTimer::Run>& run);
  json bg_event(const std::string& text, bool final) const;
  void store_user_background(const std::string& user_id, const std::string& background);

  mutable std::mutex mu_;
  std::vector<BackgroundEntry> bg_history_;
  int current_bg_index_ = -1;
  size_t last_bg_extract_index_ = 0;
  StreamRequests extractions_;  // viewer extractions under way, closed by stop
  std::shared_ptr<SerialQueue> store_queue_;
};

}  // namespace orvalis
