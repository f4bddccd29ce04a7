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

class AIBackgroundService : public std::enable_shared_from_this<AIBackgroundService> {
 public:
  AIBackgroundService(std::shared_ptr<EventSink> ws, std::shared_ptr<AuthService> auth,
                      std::shared_ptr<SessionService> session, Clock& clock = system_clock(), DifySource source = {});
  ~AIBackgroundService();
  AIBackgroundService(const AIBackgroundService&) = delete;
  AIBackgroundService& operator=(const AIBackgroundService&) = delete;

  // Wiring by the facade.
  void set_transcript_processor(std::weak_ptr<TranscriptProcessor> p) {
    view_.set_transcript_fn(transcript_fn_of(std::move(p)));
  }
  void set_transcript_fn(TranscriptFn fn) { view_.set_transcript_fn(std::move(fn)); }
  void set_is_running_fn(std::function<bool()> fn) { view_.set_is_running_fn(std::move(fn)); }

  // Frontend calls.
  std::string extract_student_background();
  std::string extract_background_from_danmaku(const std::string& user_id, const json& messages);

  // Operations for the recording service and the transcript's clear.
  void set_auto_extract_interval(double seconds);
  void stop();
  void clear_history();

  std::vector<BackgroundEntry> bg_history() const;
  int current_bg_index() const;
  size_t last_bg_extract_index() const;
  bool auto_extract_running() const { return timer_.running(); }
  // Waits (real time, at most `limit`) until every summary handed to storage so far was stored.
  bool wait_storage_idle(Duration limit) const { return store_queue_->wait_idle(limit); }

 private:
  std::string _extract_student_background(const std::shared_ptr<ExtractionTimer::Run>& run);
  void _auto_extract(const std::shared_ptr<ExtractionTimer::Run>& run);
  json bg_event(const std::string& text, bool final) const;
  void store_user_background(const std::string& user_id, const std::string& background);
  std::vector<TranscriptEntry> transcript() const { return view_.lines(); }
  bool is_running() const { return view_.running(); }

  std::shared_ptr<EventSink> ws_;
  std::shared_ptr<AuthService> auth_;
  std::shared_ptr<SessionService> session_;
  Clock& clock_;
  DifyClient dify_;
  ProductApi api_;

  mutable std::mutex mu_;
  std::vector<BackgroundEntry> bg_history_;
  int current_bg_index_ = -1;
  size_t last_bg_extract_index_ = 0;
  TranscriptView view_;
  ExtractionTimer timer_;  // with its stop flag and event
  StreamRequests extractions_;  // viewer extractions under way, closed by stop
  std::shared_ptr<SerialQueue> store_queue_;
};

}  // namespace orvalis
