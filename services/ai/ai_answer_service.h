#pragma once
// Questions picked out of the live transcript by a workflow (automatically while transcription
// runs, or on request), two-stage answers to them, free answers and answers to single comments.
// Every result streams to the frontend as events; questions and answers are stored on the
// product server.
//
// Threading: every operation may be called from any thread; frontend calls block their thread
// until their stream ends. The timer runs on a background thread of its own.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/signal.h"
#include "services/ai/ai_common.h"
#include "services/ai/dify_client.h"
#include "services/cloud/auth_service.h"
#include "services/cloud/product_api.h"
#include "services/cloud/session_service.h"
#include "services/common/event_sink.h"

namespace orvalis {

class AIAnswerService : public std::enable_shared_from_this<AIAnswerService>,
                        public TimedExtraction<AIAnswerService> {
 public:
  // Lines before the last extraction point that the next extraction sees again.
  static constexpr size_t QUESTION_CONTEXT_LINES = 5;
  static const std::vector<std::string>& invalid_question_markers();

  // source: where the workflow client reads its configuration; the account's when empty.
  AIAnswerService(std::shared_ptr<EventSink> ws, std::shared_ptr<AuthService> auth,
                  std::shared_ptr<SessionService> session, Clock& clock = system_clock(), DifySource source = {});

  // Frontend calls.
  std::string extract_question();
  std::string generate_answer(const std::string& question);
  std::string generate_answer_for_question(const std::string& question_id, const std::string& question,
                                           const json& viewer_id = nullptr);
  std::string generate_answer_for_message(const std::string& message_id, const std::string& message,
                                          const json& user_messages = nullptr);
  void cancel_answer_requests();

  // Operations for the recording service and the transcript's clear.
  void stop();
  void clear_history();

  std::vector<std::string> history_questions() const;
  size_t last_q_extract_index() const;
  bool stop_answer_event_set() const { return stop_answer_event_.is_set(); }

 private:
  friend class TimedExtraction<AIAnswerService>;
  size_t extracted_line_count() const { return last_q_extract_index(); }
  void extract_on_timer(const std::shared_ptr<ExtractionTimer::Run>& run) { _extract_question(run); }

  struct AnswerStream {
    std::string id;     // question or comment id; empty for free answers
    std::string phase;  // "quick", "expanded" or empty
  };
  // One extraction; `run` is the timer loop's token when the timer runs it.
  std::string _extract_question(const std::shared_ptr<ExtractionTimer::Run>& run);
  // An answer workflow's call for one phase of a request: its limits, stop test and chunk events.
  WorkflowCall answer_call(const std::shared_ptr<StreamRequest>& request, const AnswerStream& which,
                           const std::string& token_key, json inputs);
  std::string _stream_answer(const std::shared_ptr<StreamRequest>& request, const AnswerStream& which,
                             const std::string& token_key, json inputs, bool* final_sent = nullptr);
  // Registered for cancellation before its first stream; the shared event is cleared.
  StreamRequests::Scope begin_answer_request();
  void broadcast_question(const std::string& text, bool start, bool chunk, bool final, bool valid,
                          const json& usage = json::object());
  void broadcast_answer(const AnswerStream& which, const std::string& text, bool start, bool chunk, bool final,
                        bool error, const json& usage = json::object());
  void store_question(const std::string& id, const std::string& text);
  void store_answers(const std::string& question_id, const std::string& quick, const std::string& answer);
  void store_message_answer(const std::string& message_id, const std::string& message, const std::string& answer);

  mutable std::mutex mu_;
  std::vector<std::string> history_questions_;
  size_t last_q_extract_index_ = 0;
  StreamRequests question_requests_;  // extractions under way, closed by stop

  Signal stop_answer_event_;
  StreamRequests answer_requests_;  // answer streams a cancellation reaches
};

}  // namespace orvalis
