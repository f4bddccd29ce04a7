#pragma once
// What the three AI services share: their parts (events, account, session, workflow client,
// product server), the transcript they read, the automatic-extraction timer with its tick, and
// the per-request cancellation of answer streams.
//
// Threading: every member may be called from any thread.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/signal.h"
#include "core/threads.h"
#include "services/ai/dify_client.h"
#include "services/cloud/auth_service.h"
#include "services/cloud/product_api.h"
#include "services/cloud/session_service.h"
#include "services/common/event_sink.h"
#include "services/transcript/transcript_processor.h"

namespace orvalis {

using TranscriptFn = std::function<std::vector<TranscriptEntry>()>;
TranscriptFn transcript_fn_of(std::weak_ptr<TranscriptProcessor> processor);

// "[timestamp] [speaker]: text" or "[speaker]: text", joined by line feeds, from line `from`.
std::string transcript_lines(const std::vector<TranscriptEntry>& lines, size_t from, bool with_time);
// Local time as "2025-03-07 09:05:03".
std::string local_timestamp(WallTime t);
// True when nothing but white space (ASCII and the ideographic space).
bool is_blank(const std::string& s);
// The readable text of a workflow's error data: its `error`, else its `message`, else the data.
std::string workflow_error_text(const json& data);
// The `content` of each object of a list, joined by line feeds ("" for anything else).
std::string join_contents(const json& items);

// What an extraction reads: the live transcript and whether transcription runs (false until
// the facade says how to tell).
class TranscriptView {
 public:
  void set_transcript_fn(TranscriptFn fn);
  void set_is_running_fn(std::function<bool()> fn);
  std::vector<TranscriptEntry> lines() const;
  bool running() const;

 private:
  mutable std::mutex mu_;
  TranscriptFn transcript_;
  std::function<bool()> running_;
};

// Closes a stream whatever way its call leaves.
struct CloseOnExit {
  WorkflowResponsePtr response;
  ~CloseOnExit() { response->close(); }
};

// A repeating extraction timer. Each start gets a run token of its own, so a restarted timer
// never leaves the previous loop running, and an extraction still inside the old loop sees its
// own token stopped and ends at its next line. Its stop flag (with its event) is raised by every
// stop and restart and cleared once a new loop runs.
class ExtractionTimer {
 public:
  struct Run {
    Signal stop;
    std::atomic<bool> stopped{false};
    std::atomic<std::thread::id> thread{};
  };
  using Body = std::function<void(const std::shared_ptr<Run>& run)>;

  ExtractionTimer(std::string name, std::string stop_log, Clock& clock);
  // Stops the running loop (waiting up to 1 s, unless called from it), and with an interval
  // above 0 starts a new one that calls body after every interval until stopped.
  void restart(Duration interval, Body body);
  void stop();
  bool running() const;
  bool stop_requested() const { return stop_requested_.load(); }

  // The token of the running loop, or none.
  std::shared_ptr<Run> current() const;

 private:
  void stop_locked(std::unique_lock<std::mutex>& lk);

  const std::string name_;
  const std::string stop_log_;
  Clock& clock_;
  mutable std::mutex restart_mu_;  // restarts one at a time
  mutable std::mutex mu_;
  std::shared_ptr<Run> run_;
  BackgroundThread thread_;
  std::atomic<bool> stop_requested_{false};
  Signal stop_event_;
};

// The parts every AI service is made of. `source`: where the workflow client reads its
// configuration; the account's when empty.
class AIWorkflowService {
 protected:
  AIWorkflowService(std::shared_ptr<EventSink> ws, std::shared_ptr<AuthService> auth,
                    std::shared_ptr<SessionService> session, Clock& clock, DifySource source);

  std::shared_ptr<EventSink> ws_;
  std::shared_ptr<AuthService> auth_;
  std::shared_ptr<SessionService> session_;
  Clock& clock_;
  DifyClient dify_;
  ProductApi api_;
};

// An AI service that extracts from the live transcript, on request and on a timer. Each tick,
// while transcription runs and the transcript has grown past what the last extraction read,
// runs Derived::extract_on_timer; a failure is logged as "{failure_log}: {error}". Derived
// (owned by a shared_ptr, enable_shared_from_this) provides `size_t extracted_line_count() const`
// and `void extract_on_timer(const std::shared_ptr<ExtractionTimer::Run>&)`.
template <class Derived>
class TimedExtraction : public AIWorkflowService {
 public:
  // Wiring by the facade.
  void set_transcript_processor(std::weak_ptr<TranscriptProcessor> p) {
    view_.set_transcript_fn(transcript_fn_of(std::move(p)));
  }
  void set_transcript_fn(TranscriptFn fn) { view_.set_transcript_fn(std::move(fn)); }
  void set_is_running_fn(std::function<bool()> fn) { view_.set_is_running_fn(std::move(fn)); }

  // For the recording service: restarts the timer with this interval (0: stops it).
  void set_auto_extract_interval(Duration interval) {
    // The loop reaches the service only while it lives.
    std::weak_ptr<Derived> owner = static_cast<Derived&>(*this).weak_from_this();
    timer_.restart(interval, [owner](const std::shared_ptr<ExtractionTimer::Run>& run) {
      auto self = owner.lock();
      if (!self) {
        run->stopped.store(true);
        return;
      }
      static_cast<TimedExtraction&>(*self).tick(run);
    });
  }
  bool auto_extract_running() const { return timer_.running(); }

 protected:
  TimedExtraction(std::shared_ptr<EventSink> ws, std::shared_ptr<AuthService> auth,
                  std::shared_ptr<SessionService> session, Clock& clock, DifySource source, std::string timer_name,
                  std::string stop_log, std::string failure_log)
      : AIWorkflowService(std::move(ws), std::move(auth), std::move(session), clock, std::move(source)),
        timer_(std::move(timer_name), std::move(stop_log), clock),
        failure_log_(std::move(failure_log)) {}
  ~TimedExtraction() { timer_.stop(); }
  TimedExtraction(const TimedExtraction&) = delete;
  TimedExtraction& operator=(const TimedExtraction&) = delete;

  std::vector<TranscriptEntry> transcript() const { return view_.lines(); }
  bool is_running() const { return view_.running(); }

  ExtractionTimer timer_;  // with its stop flag and event

 private:
  void tick(const std::shared_ptr<ExtractionTimer::Run>& run) {
    auto& self = static_cast<Derived&>(*this);
    try {
      if (is_running() && transcript().size() > self.extracted_line_count()) self.extract_on_timer(run);
    } catch (const std::exception& e) {
      log::error("{}: {}", failure_log_, e.what());
    }
  }

  TranscriptView view_;
  const std::string failure_log_;
};

// One request of answer streams that a cancellation reaches: its own flag and the stream it
// reads at the moment. A request registered before its first stream can never be revived by a
// later request clearing a shared flag.
class StreamRequest {
 public:
  bool cancelled() const { return cancelled_.load(); }
  void cancel();
  // A new stream for this request (already closed when the request was cancelled).
  WorkflowResponsePtr open_stream();

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  WorkflowResponsePtr current_;
};

// The requests under way, for cancel-all.
class StreamRequests {
 public:
  // A request under way until its scope ends.
  class Scope {
   public:
    Scope(StreamRequests& set, std::shared_ptr<StreamRequest> r) : set_(set), request_(std::move(r)) {}
    ~Scope() { set_.end(request_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    const std::shared_ptr<StreamRequest>& request() const { return request_; }

   private:
    StreamRequests& set_;
    std::shared_ptr<StreamRequest> request_;
  };
  Scope scope() { return Scope(*this, begin()); }
  std::shared_ptr<StreamRequest> begin();
  void end(const std::shared_ptr<StreamRequest>& r);
  // Cancels and forgets every request under way; returns how many.
  size_t cancel_all();

 private:
  std::mutex mu_;
  std::set<std::shared_ptr<StreamRequest>> live_;
};

}  // namespace orvalis
