#pragma once
// What the three AI services share: the transcript they read, the automatic-extraction timer and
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
#include "core/signal.h"
#include "core/threads.h"
#include "services/ai/dify_client.h"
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
  void restart(double interval_seconds, Body body);
  void stop();
  bool running() const;
  bool stop_requested() const { return stop_requested_.load(); }

  // A body that calls owner->*tick while the owner lives.
  template <class T>
  static Body bind(std::weak_ptr<T> owner, void (T::*tick)(const std::shared_ptr<Run>&)) {
    return [owner = std::move(owner), tick](const std::shared_ptr<Run>& run) {
      auto self = owner.lock();
      if (!self) {
        run->stopped.store(true);
        return;
      }
      ((*self).*tick)(run);
    };
  }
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
